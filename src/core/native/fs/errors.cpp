#include "native/fs/errors.hpp"

#include "native/py/errors.hpp"

namespace fs {

bool unlocked::resume(void* self) {
    auto* gil = static_cast<unlocked*>(self);
    // The handlers run in the main thread only; elsewhere the call simply
    // goes on, as the interpreter's own calls do (PEP 475).
    return gil->locked([] { py::check(PyErr_CheckSignals()); });
}

bool unlocked::run_catching_impl(void (*call)(void*), void* body) {
    try {
        call(body);
        return true;
    } catch (...) {
        py::set_error_from_current_exception();
        return false;
    }
}

void raise(const os::error& e, const native_path* origin) {
    if (e.no_memory) {
        PyErr_NoMemory();
        py::throw_error();
    }
    ref filename = py::none();
    if (e.path) filename = origin != nullptr && *e.path == origin->native ? origin->fspath.copy() : decoded(*e.path);
    std::string text = os::describe(e);
    ref message = ref::steal(PyUnicode_DecodeLocaleAndSize(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                           "surrogateescape"));
    ref code = py::from_ssize(e.code);
    // The arguments the interpreter's own errors carry: no filename slot when
    // there is no file to name.
    ref exc = e.winerror != 0 ? py::call(PyExc_OSError, code, message, filename,
                                         ref::steal(PyLong_FromUnsignedLong(e.winerror)))
              : e.path        ? py::call(PyExc_OSError, code, message, filename)
                              : py::call(PyExc_OSError, code, message);
    PyErr_SetRaisedException(exc.release());
    py::throw_error();
}

}  // namespace fs
