// Error handling: the function boundary, the "except Exception" guard and the
// exact-type argument checks.
#pragma once

#include "native/py/object.hpp"

#include <new>
#include <stdexcept>

namespace py {

// Converts anything thrown by a body into a set Python error. Used at the
// boundary of every Python-visible function so that no C++ exception
// reaches the interpreter.
void set_error_from_current_exception() noexcept;

template <class F>
PyObject* boundary(F&& body) noexcept {
    try {
        return body().release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Runs `body` like a Python `try: ... except <family> as e:` block: returns
// the caught exception (cleared from the thread state), or an empty ref when
// the body finished. Anything outside the Exception family (KeyboardInterrupt,
// SystemExit, GeneratorExit) keeps propagating.
template <class F>
ref catch_family(PyObject* family, F&& body) {
    try {
        body();
        return {};
    } catch (const error_already_set&) {
        if (!PyErr_ExceptionMatches(family)) throw;
        return ref::steal(PyErr_GetRaisedException());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        if (!PyErr_ExceptionMatches(family)) throw error_already_set{};
        return ref::steal(PyErr_GetRaisedException());
    }
}

template <class F>
ref catch_exception(F&& body) {
    return catch_family(PyExc_Exception, std::forward<F>(body));
}

// `try: ... except OSError as e:`
template <class F>
ref catching_os_error(F&& body) {
    return catch_family(PyExc_OSError, std::forward<F>(body));
}

// Re-raises an exception obtained from catch_exception.
[[noreturn]] void reraise(ref exc);

// The name a message shows for an object's type (its __name__).
ref type_name(handle o);

// Exact built-in type of a parameter. `None` passes only when `allow_none`.
// Otherwise TypeError "Argument '{param}' has incorrect type (expected
// {expected}, got {actual})", with a note for instances of subclasses.
void require_exact(handle value, PyTypeObject* expected, const char* param, bool allow_none);

// Exact built-in type of a local result: TypeError "Expected {expected}, got
// {actual}".
void expect_exact(handle value, PyTypeObject* expected);

}  // namespace py
