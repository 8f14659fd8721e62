// Module frame: multi-phase initialisation with the one-interpreter rule,
// the module namespace that bodies read at call time, and the helpers that
// bind a module's names (imports, classes, logging).
#pragma once

#include "native/py/declarations.hpp"

#include <span>

namespace py {

// A part of the shared layer that keeps Python objects of its own (types,
// modules, functions it compares against). `setup` runs in the module's
// exec slot before any name is bound, so that no lazily initialised static
// ever calls Python (two threads making their first call at once would
// deadlock on it); `forget` drops those objects once the module's holding
// ends (its interpreter is finalised, or the execution failed: holding.hpp),
// without calling Python, so that the next interpreter to hold the module
// sets them up afresh.
struct layer {
    void (*setup)();
    void (*forget)();
};

// The function type's own layer (function.cpp), set up before all others.
extern const layer function_layer;

// Holds `object` until the module's holding ends, and returns it borrowed;
// for what a layer's `setup` creates, or a body makes once for the holding.
handle keep(ref object);

struct module_frame {
    const char* short_name;  // shown in the re-initialisation error
    const char* doc;
    void (*bind_names)(handle module);  // binds every module-level name, in order
    std::span<const layer* const> layers;  // set up in this order, before bind_names
};

// The module initialisation function's result for `frame` (PyModuleDef_Init).
// One frame per extension module; the frame must be static.
PyObject* init_module(const module_frame& frame);

// The namespace of this extension module, valid once its execution started.
handle module_globals();
const char* module_name();

// Reads a module-level name at the moment of use; NameError when absent,
// as Python code would raise.
ref global(const name& key);
void set_global(const name& key, handle value);

// `import module` (absolute) and `from module import attr`.
ref import_module(const char* module);
ref import_from(const char* module, const name& attr);
ref import_from(const name& module, const name& attr);

// A class of this module: its name, its docstring, and the names of its
// methods in the order of the class body (an order of their own, which no
// file's order gives). Each method is declared beside its body, with this
// class as its owner.
struct class_definition {
    const char* name;
    const char* doc;
    std::span<const char* const> methods;
};

// Creates the plain class by calling `type(name, (object,), namespace)`,
// once its method order is checked against the declarations. Its __module__
// is this module's name.
ref make_class(const class_definition& definition);

// The module-level function declared under this name, with this module as
// its __module__.
ref make_module_function(const name& function_name);

// Log levels; each log call reads the module-level `logger` at call time
// and passes one formatted string.
extern name debug, info, warning, error;
void log(const name& level, handle message);

// `try: body() except Exception as e: logger.<level>(f"{what} ({subject()}): {e}")`,
// the way the bodies go on past a failure they only report: true when `body`
// finished, false when it raised and the failure was logged. The subject is
// read only once the body has failed, as the except clause reads it.
template <class Subject, class Body>
bool run_or_log(const name& level, const char* what, Subject&& subject, Body&& body) {
    ref failure = catch_exception(std::forward<Body>(body));
    if (!failure) return true;
    auto shown = subject();
    log(level, format("%s (%S): %S", what, handle(shown).get(), failure.get()));
    return false;
}

// The same without a subject: `logger.<level>(f"{what}: {e}")`.
template <class Body>
bool run_or_log(const name& level, const char* what, Body&& body) {
    ref failure = catch_exception(std::forward<Body>(body));
    if (!failure) return true;
    log(level, format("%s: %S", what, failure.get()));
    return false;
}

}  // namespace py
