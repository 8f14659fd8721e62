// Which interpreter this copy of the layer serves. Each extension module
// links its own copy, so this is one module's one-interpreter rule: the
// module belongs to one interpreter at a time, from the moment that
// interpreter executes it until the interpreter is finalised or the
// execution fails; the next interpreter to import it then has it afresh.
// Interpreters are told apart by their ids, which the runtime never hands
// out twice while it lives; the address of a destroyed interpreter's state
// is given to the next one as often as not.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace py::holding {

enum class holder { none, this_interpreter, another };

// Who holds the module, as seen from the running interpreter.
holder who();

// Makes the running interpreter the holder unless another one is.
enum class claim_result { claimed, already_held, held_by_another };
claim_result claim();

// The number of the present holding, each holding a number of its own;
// objects made while it lasts record it, so that whatever outlives it can
// tell it ended.
std::uint64_t number();
bool is(std::uint64_t holding) noexcept;

// Ends the present holding: any interpreter may claim the module from then
// on. The holder has dropped everything of its own by then.
void release() noexcept;

}  // namespace py::holding
