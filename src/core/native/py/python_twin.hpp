// The Python function that a declaration stands for, compiled by the running
// interpreter from the declared interface:
//     class Owner:
//         def name(self, category: 'str' = '', **kwargs) -> 'Return':
//             """the docstring"""
// Its code object and its annotations (the dict, and __annotate__ where the
// interpreter has one) are then what a Python function of the same
// interface carries on this release, so no rule of the compiler's
// (code flags, how string annotations are stored and evaluated, which
// formats __annotate__ answers) is copied here to drift on the next one.
#pragma once

#include "native/py/function.hpp"

#include <string>

namespace py {

// The twin of `declared`, with `doc` as its docstring. Its functions are made
// in `globals` (their __globals__ and __module__ are the defining module's),
// but nothing is bound there. Its body only raises AssertionError, so that
// running its code by mistake fails loudly.
ref compile_twin(const declaration& declared, const std::string& doc, handle globals);

// The same interface, whose body returns its arguments as bound: a tuple of
// the parameters in order, then the ** dict where there is one. The
// interpreter's own binding, for the calls the native binder leaves to it.
ref compile_binder(const declaration& declared, handle globals);

}  // namespace py
