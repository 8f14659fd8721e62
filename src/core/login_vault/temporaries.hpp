// Profiles under construction (a clone, an import): built in a hidden
// temporary directory beside the profiles and renamed into place whole, so
// that a failure, Ctrl-C or a kill leaves no half profile under a profile's
// name. list_profiles skips hidden entries, so a temporary is never listed.
#pragma once

#include "login_vault/vault.hpp"
#include "native/fs/temporary_claim.hpp"

#include <memory>

namespace vault::temporaries {

// ".<purpose>-<random>.tmp" in the profiles root, mode 0700, removed when
// the object goes unless it was placed. The writer's claim on it (the rule
// of every sweep of temporaries: fs::temporary_claim) is held for the
// object's whole life, so that no sweep takes it while it is being built,
// however long that takes.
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

    // After the directory was exchanged with the profile at its target
    // (fs::exchange_entries): the claim went with it, and the temporary's
    // name now holds the replaced profile, which is removed by that name.
    void exchanged();

private:
    py::ref path_;
    std::unique_ptr<fs::temporary_claim> claim_;
    bool placed_ = false;
};

// Removes the profile temporaries in the profiles root `root` that earlier
// clones and imports left (killed, or their removal failed): only those no
// live writer owns and older than a minute (fs::temporary_claim::leftover),
// never by age alone. Best effort: what cannot be removed is logged and
// left for the next sweep.
void sweep(py::handle root);

}  // namespace vault::temporaries
