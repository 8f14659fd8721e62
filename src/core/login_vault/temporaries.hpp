// Profiles under construction (a clone, an import): built in a hidden
// temporary directory beside the profiles and renamed into place whole, so
// that a failure, Ctrl-C or a kill leaves no half profile under a profile's
// name. list_profiles skips hidden entries, so a temporary is never listed.
#pragma once

#include "login_vault/vault.hpp"

namespace vault::temporaries {

// ".<purpose>-<random>.tmp" in the profiles root, mode 0700, removed when
// the object goes unless it was placed. Its writer's lock (the liveness
// rule of every sweep of temporaries) is held for the object's life.
class profile_temporary {
public:
    // `root`: the profiles root (a path object); `purpose`: a short word
    // ("clone", "import") that shows in the name.
    profile_temporary(py::handle root, const char* purpose);
    profile_temporary(const profile_temporary&) = delete;
    profile_temporary& operator=(const profile_temporary&) = delete;
    // Removes the directory unless placed; an exception in flight is kept,
    // and a failed removal is logged (a later sweep takes what is left).
    ~profile_temporary();

    // The directory, a path of the root's own class.
    py::handle path() const { return path_; }

    // Everything below the directory on the disk (one flush of the file
    // system, or one per file where the system has no such flush).
    void make_durable();

    // Renames the directory to `target`, which must not exist
    // (FileExistsError), and flushes the root: afterwards the profile is
    // whole under its name, also after a crash.
    void place(py::handle target);

private:
    py::ref path_;
    bool placed_ = false;
};

}  // namespace vault::temporaries
