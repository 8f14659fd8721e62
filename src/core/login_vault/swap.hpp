// Putting a profile made in a temporary in the place of an existing one.
// Where the system swaps two directories in one step (Linux, macOS), the
// old profile leaves as the new one arrives. Elsewhere two renames do it,
// and a crash between them leaves no profile at the name, only the two
// temporaries: `.<name>.outgoing.tmp` (the old profile) and
// `.<name>.incoming.tmp` (the new one). The marker `.<name>.incoming.whole`,
// written once the new profile is whole and before the old one leaves,
// decides which of the two the next clone or import puts at the name: the
// new one with the marker, else the old one.
#pragma once

#include "native/py/module.hpp"

namespace vault {

// shutil.rmtree(path) through the module's shutil; a failure is logged as a
// warning, since what is left is a temporary that a later sweep removes.
void remove_tree(py::handle path);

// Puts `incoming` (a whole, flushed profile directory in `root`) at
// `target`, whose old profile is removed. On failure the old profile is at
// `target` again where it can be put back.
void swap_in(py::handle root, py::handle incoming, py::handle target, py::handle name);

// Finishes every swap in `root` that a crash interrupted, by the marker's
// rule, and removes its temporaries.
void restore_interrupted_swaps(py::handle root);

}  // namespace vault
