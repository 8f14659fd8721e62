// Who owns a temporary (os::temporary_claim), for the Python-facing code
// that makes temporaries of its own (a profile's temporary copy) or sweeps
// them: the writer claims what it creates, the sweeper removes only what it
// could claim. Paths are any path-like object (through os.fspath); every
// call runs without the interpreter lock and raises what the system said.
#pragma once

#include "native/fs/files.hpp"

#include <memory>

namespace fs {

class temporary_claim {
public:
    // The writer's claim on the temporary (file or directory) it has just
    // created at `path`; keep it until the temporary was renamed into
    // place (rename_to) or removed. Raises OSError (a link at `path` is
    // refused with ELOOP).
    static std::unique_ptr<temporary_claim> new_temporary(handle path);

    // The sweeper's claim on the temporary at `path` when no live writer
    // owns it and it is older than os::leftover_age; nullptr otherwise
    // (owned, too young, missing, a link, a file system without locks).
    // Remove the leftover (a directory after emptying it) with remove()
    // while holding the claim. Raises OSError only for a failure of this
    // process (no descriptor left).
    static std::unique_ptr<temporary_claim> leftover(handle path);

    ~temporary_claim();
    temporary_claim(const temporary_claim&) = delete;
    temporary_claim& operator=(const temporary_claim&) = delete;

    // Whether the lock is held: false only where the file system has none.
    bool held() const;

    // Renames the claimed temporary to `target`, replacing what stands
    // there, keeping the claim (the path it had is forgotten).
    void rename_to(handle target);

    // Renames the claimed temporary to `target`, which must not exist
    // (FileExistsError), keeping the claim, and flushes the directory that
    // holds `target`. On Windows the only way: the claim shares no right
    // to rename the temporary by its name.
    void place_at(handle target);

    // Removes the claimed temporary, a directory only once empty, while its
    // name still names the file claimed. Raises OSError.
    void remove();

    struct state;  // the file layer's own

private:
    explicit temporary_claim(std::unique_ptr<state> s);
    std::unique_ptr<state> state_;
};

}  // namespace fs
