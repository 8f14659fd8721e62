// The per-user data root, resolved the same way by both modules:
// ~/.nolvexa unless ~/.nolvexa/config.json names another directory in its
// key "data_dir". Uses the calling module's `Path`, `json` and `os`.
#pragma once

#include "native/py/object.hpp"

namespace py {

// The data root / leaf, for a plain name `leaf`.
ref data_root_child(const char* leaf);

}  // namespace py
