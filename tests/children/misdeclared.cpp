// A module made with the shared layer whose functions are declared with at
// most one fault, chosen when it is compiled (-DFAULT_...), for
// tests/test_declaration_checks.py: the class Widget with the methods spin
// and stop, and the module-level function make_widget.
#include "native/py/module.hpp"

namespace {

// A small Python extension module is built here whose declarations agree with its class and its
// bound names unless a FAULT_ macro upsets one of them. All declarations share this body, which
// ignores its arguments and returns 42, so a fault lies in how things are declared, listed or
// bound and not in what they do. On import, init_module receives the frame, which carries
// bind_names to put the class and the function into the module.
py::ref answer(const py::args&) { return py::from_ssize(42); }

const py::declare spin_declaration{{.owner = "Widget", .name = "spin", .params = {py::self_param}, .body = answer}};
const py::declare stop_declaration{{.owner = "Widget", .name = "stop", .params = {py::self_param}, .body = answer}};
const py::declare make_widget_declaration{{.name = "make_widget", .returns = "Widget", .body = answer}};

#if defined(FAULT_DECLARED_TWICE)
const py::declare spin_again_declaration{{.owner = "Widget", .name = "spin", .body = answer}};
#elif defined(FAULT_CLASS_NOT_DEFINED)
const py::declare gadget_spin_declaration{{.owner = "Gadget", .name = "spin", .body = answer}};
#elif defined(FAULT_NOT_BOUND)
// Declared only: bind_names has no matching make_module_function call under this macro.
const py::declare make_gadget_declaration{{.name = "make_gadget", .body = answer}};
#elif defined(FAULT_TOO_MANY_PARAMETERS)
const py::declare wide_declaration{{
    .name = "wide",
    .params = {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}, {"g"}, {"h"}, {"i"}},
    .body = answer,
}};
#elif defined(FAULT_REQUIRED_AFTER_DEFAULT)
// b has no default but follows a, which defaults to None.
const py::declare shuffled_declaration{{
    .name = "shuffled",
    .params = {{"a", nullptr, py::accept::any, py::default_value::none}, {"b"}},
    .body = answer,
}};
#endif

// Should name each method declared with owner Widget exactly once; the faults drop stop, add the
// undeclared jump, or repeat spin.
constexpr const char* widget_methods[] = {
#if defined(FAULT_MISSING)
    "spin",
#elif defined(FAULT_UNKNOWN)
    "spin", "stop", "jump",
#elif defined(FAULT_LISTED_TWICE)
    "spin", "stop", "spin",
#else
    "spin", "stop",
#endif
};
constexpr py::class_definition widget{"Widget", "A thing with two methods.", widget_methods};

constinit py::name n_Widget{"Widget"}, n_make_widget{"make_widget"};

void bind_names(py::handle) {
    py::set_global(n_Widget, py::make_class(widget));
    py::set_global(n_make_widget, py::make_module_function(n_make_widget));
#if defined(FAULT_NOT_DECLARED)
    // The reverse of FAULT_NOT_BOUND: the name is bound, but under this macro no declaration for
    // it exists.
    static constinit py::name n_make_gadget{"make_gadget"};
    py::set_global(n_make_gadget, py::make_module_function(n_make_gadget));
#endif
}

constexpr py::module_frame frame{"misdeclared", "Declared with a fault.", bind_names, {}};

}  // namespace

PyMODINIT_FUNC PyInit_misdeclared() { return py::init_module(frame); }
