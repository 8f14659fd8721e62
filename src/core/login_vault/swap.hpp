// Putting a profile made in a temporary in the place of an existing one.
// Where the system swaps two directories in one step (Linux, macOS), the
// old profile leaves as the new one arrives. Elsewhere it takes two
// renames: the old profile to `.<name>.outgoing.tmp`, then the new one to
// the name. A crash between them leaves no profile at the name, only the
// two temporaries; the marker `.<name>.incoming.whole`, written once the new
// profile is whole and before the old one leaves, names the new one's
// temporary and decides which of the two the next clone or import puts at
// the name: the new one with the marker, else the old one.
#pragma once

#include "login_vault/temporaries.hpp"

namespace vault {

// Puts the filled, durable `incoming` at `target`, whose profile is
// removed. On a failure the old profile is at `target` again wherever it
// can be put back.
void swap_in(py::handle root, temporaries::profile_temporary& incoming, py::handle target, py::handle name);

// Finishes, by the marker's rule, every swap in `root` that a crash
// interrupted and whose writer is gone (the rule of every sweep of
// temporaries: fs::temporary_claim::leftover), and removes its temporaries.
void restore_interrupted_swaps(py::handle root);

}  // namespace vault
