// What the profile module offers the catalogue for its profile check
// (`_check_profile_exists`): the check as the profile module's own code
// does it, which leaves out the profile object and its path objects while
// nobody could see them (the manager, its class, LoginVault and the
// functions they run are the module's own, unchanged, and the paths are the
// platform's pathlib class), and otherwise runs every Python step.
//
// The catalogue finds the table through py::offered, so it needs the
// profile module's exported header only, never its code; the two modules
// share no C++ runtime, so nothing crosses but C calls and Python objects.
#pragma once

#include "native/py/object.hpp"

namespace vault::probe {

// Numbered: a table of another layout is never taken for this one.
inline constinit py::name key{"core.login_vault profile check, layout 1"};

// What the checks of one call share: the profiles root of the manager they
// last saw, whose resolution each check confirms or makes again.
struct session;

struct table {
    // nullptr with the exception set (MemoryError) when there is no room.
    session* (*open)() noexcept;
    void (*close)(session*) noexcept;
    // `get_login_vault_manager().get_profile(name).is_initialized()`, where
    // `get_login_vault_manager` is what the check imported: a new reference
    // to the result, or nullptr with the exception set.
    PyObject* (*initialized)(session*, PyObject* get_login_vault_manager, PyObject* name) noexcept;
};

}  // namespace vault::probe
