// Python steps whose errors the interpreter words differently from one
// version to the next: the bodies run them as Python code, compiled once
// per holding of the module, so that the outcome is always the running one's.
#pragma once

#include "native/py/module.hpp"

namespace py {

// Set up with the function type, before every other layer.
extern const layer steps_layer;

// `a, b = value`: exact tuples and lists of two are taken apart directly;
// anything else is unpacked by the interpreter, with its own errors.
std::array<ref, 2> unpack_pair(handle value);

// `from <module> import <attr>` (absolute), performed by the interpreter in
// this module's globals: the value, or the statement's own ImportError.
ref from_import(handle module, handle attr);

}  // namespace py
