/*
 * Carries failures between C++ exceptions and Python's error indicator, and builds the TypeErrors
 * for exact type checks. The raising helpers set the indicator first and then leave through
 * throw_error; at the boundary, the current C++ exception is turned back into a Python error.
 */
#include "native/py/errors.hpp"

namespace py {

void set_error_from_current_exception() noexcept {
    try {
        // Rethrows the exception being handled so the clauses below can sort it by type. This must
        // run inside a catch block: with no current exception, a bare throw terminates the
        // process.
        throw;
    } catch (const error_already_set&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "native error raised without a Python exception set");
        }
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its clause has to precede the general one to
        // become a MemoryError.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "unexpected native exception: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected native exception");
    }
}

void reraise(ref exc) {
    // PyErr_SetRaisedException takes over the reference, so it is released rather than borrowed.
    PyErr_SetRaisedException(exc.release());
    throw_error();
}

void raise(PyObject* exc_type, const char* message) {
    PyErr_SetString(exc_type, message);
    throw_error();
}

void raise(PyObject* exc_type, handle message) {
    PyErr_SetObject(exc_type, message.get());
    throw_error();
}

ref kwnames(std::initializer_list<const name*> names) {
    ref tuple = ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, so each name gets a new one and keeps its own.
    for (const name* n : names) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(n->get()));
    return tuple;
}

ref type_name(handle o) { return ref::steal(PyType_GetName(Py_TYPE(o.get()))); }

namespace {

[[noreturn]] void raise_with_subclass_note(ref message, bool subclass, PyTypeObject* expected, handle value) {
    PyErr_SetObject(PyExc_TypeError, message.get());
    if (!subclass) throw_error();
    // Taking the exception out yields an instance that can carry a note, and clears the indicator,
    // which must not be set while add_note is called.
    ref exc = ref::steal(PyErr_GetRaisedException());
    ref actual = type_name(value);
    ref note = format(
        "%S is a subclass of %s; subclasses of built-in types are rejected here, pass a plain %s instead",
        actual.get(), expected->tp_name, expected->tp_name);
    static constinit name add_note{"add_note"};
    call_method(exc, add_note, note);
    reraise(std::move(exc));
}

}  // namespace

// Passing True where int is expected for "n" gives "Argument 'n' has incorrect type (expected int,
// got bool)" plus the subclass note, because bool derives from int; a str gets the message alone.
void require_exact(handle value, PyTypeObject* expected, const char* param, bool allow_none) {
    if (Py_IS_TYPE(value.get(), expected)) return;
    if (allow_none && value.is_none()) return;
    ref actual = type_name(value);
    ref message = format("Argument '%s' has incorrect type (expected %s, got %S)", param, expected->tp_name,
                         actual.get());
    raise_with_subclass_note(std::move(message), PyObject_TypeCheck(value.get(), expected) != 0, expected, value);
}

// Unlike require_exact, this has no exemption for None and adds no subclass note.
void expect_exact(handle value, PyTypeObject* expected) {
    if (Py_IS_TYPE(value.get(), expected)) return;
    ref actual = type_name(value);
    raise(PyExc_TypeError, format("Expected %s, got %S", expected->tp_name, actual.get()));
}

}  // namespace py
