// The one function type behind every Python-visible function and method.
//
// A function is declared once, as data: its owner, name, parameters (with
// accepted type, annotation and default), return annotation, docstring and
// C++ body. The function object binds arguments exactly as a Python
// function would (same TypeError messages), checks exact types, binds as a
// method when stored in a class, and exposes the introspection attributes
// that `inspect` and `help()` use.
#pragma once

#include "native/py/errors.hpp"

#include <cstddef>
#include <initializer_list>
#include <string>

namespace py {

// What a parameter accepts. Exact built-in types only; "or_none" variants
// also take None.
enum class accept : unsigned char { any, str, str_or_none, dict, dict_or_none, list, list_or_none };

// Parameter defaults used by this system.
// one_day is 86400.0, the seconds of a day; playwright the str "playwright";
// four_gib the integer 4294967296 (4 GiB).
enum class default_value : unsigned char { required, none, empty_str, true_, false_, one_day, playwright, four_gib };

struct param {
    const char* name;
    const char* annotation = nullptr;  // nullptr: no annotation
    accept accepts = accept::any;
    default_value dflt = default_value::required;
};

// Bound arguments as the body sees them: one borrowed object per declared
// parameter, in declaration order, and the extra keywords when the function
// takes **kwargs (a new dict, possibly empty).
class args {
public:
    args(PyObject* const* values, PyObject* kwargs) : values_(values), kwargs_(kwargs) {}
    handle operator[](std::size_t i) const { return values_[i]; }
    handle self() const { return values_[0]; }
    handle kwargs() const { return kwargs_; }

private:
    PyObject* const* values_;
    PyObject* kwargs_;
};

using body_fn = ref (*)(const args&);

inline constexpr std::size_t max_params = 8;

// A function's parameters in order, held inside its declaration. Checked as
// it is compiled: a list that is too long, or a parameter without a default
// after one with a default (which Python's own grammar refuses), does not
// compile.
class parameters {
public:
    consteval parameters() = default;
    consteval parameters(std::initializer_list<param> list) {
        if (list.size() > max_params) throw "too many parameters for a native function";
        bool defaulted = false;
        for (const param& p : list) {
            if (p.dflt != default_value::required) {
                defaulted = true;
            } else if (defaulted) {
                throw "a parameter without a default follows one with a default";
            }
            items_[count_++] = p;
        }
    }
    const param* begin() const { return items_; }
    const param* end() const { return items_ + count_; }
    std::size_t size() const { return count_; }

private:
    param items_[max_params] = {};
    std::size_t count_ = 0;
};

// Everything about one Python-visible function: where it lives, its
// signature, its docstring and its body. The qualified name follows from
// the owner and the name, as Python's own does.
struct declaration {
    const char* owner = nullptr;  // the class whose method it is; nullptr: a module-level function
    const char* name = nullptr;
    parameters params = {};
    const char* var_keyword = nullptr;  // name of **kwargs, if taken
    const char* returns = nullptr;      // return annotation; nullptr: none
    const char* doc = "";               // text after the generated signature line
    body_fn body = nullptr;
};

inline constexpr param self_param{"self"};

// Python's rule: a method's qualified name is its class's, a dot and its
// own; a module-level function's (owner nullptr) is its name.
std::string qualified_name(const char* owner, const char* function_name);

// Creates the function object for `declaration`, defined in the module whose
// namespace is `globals` (its __globals__; __module__ is its "__name__").
// The declaration must outlive the function (declarations are static data).
ref make_function(const declaration& declared, handle globals);

// Whether `object` is the function made from `declared`.
bool is_made_from(handle object, const declaration& declared);

// Whether `function` is one made by make_function whose __defaults__ still
// hold the declared defaults, so that a call leaving them out binds as
// declared.
bool has_declared_defaults(handle function);

// One call of one of our functions, counted against the recursion limits
// while it lives. Our functions call one another through Python
// (self.method(), module-level names), so a rebinding can make them recurse
// without end. Each call counts as the Python frame it stands for, against
// the limit of sys.setrecursionlimit(), so recursion stops where the same
// code in Python would stop, with its RecursionError; and as a C call,
// against the interpreter's C recursion limit (Py_EnterRecursiveCall), so
// that a raised Python limit still cannot run the C stack out. A body that
// does a function's work without calling it holds one for that call.
class call_depth {
public:
    call_depth() : thread_(PyThreadState_GetUnchecked()) {
        // The interpreter's own check on entering a Python frame; the
        // headroom lets the handling of a RecursionError run.
        if (thread_->py_recursion_remaining-- <= 0 && thread_->recursion_headroom == 0) {
            thread_->py_recursion_remaining++;
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
            throw_error();
        }
        if (Py_EnterRecursiveCall("")) {
            thread_->py_recursion_remaining++;
            throw_error();
        }
    }
    ~call_depth() {
        Py_LeaveRecursiveCall();
        thread_->py_recursion_remaining++;
    }
    call_depth(const call_depth&) = delete;
    call_depth& operator=(const call_depth&) = delete;

private:
    PyThreadState* thread_;
};

}  // namespace py
