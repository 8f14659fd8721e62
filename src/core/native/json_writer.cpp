/*
 * Calls Python's own json.dumps and copies the resulting str out as UTF-8, so layout and errors
 * come from the interpreter.
 */
#include "native/json_writer.hpp"

#include "native/errors.hpp"

namespace json {

std::string dumps_indented(py::handle value) {
    static constinit py::name n_dumps{"dumps"}, n_ensure_ascii{"ensure_ascii"}, n_indent{"indent"};
    py::ref module = py::ref::steal(PyImport_ImportModule("json"));
    py::ref dumps = py::getattr(module, n_dumps);
    py::ref names = py::kwnames({&n_ensure_ascii, &n_indent});
    py::ref text = py::call_kw(dumps, names, value, py::boolean(false), py::from_ssize(2));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data == nullptr) py::throw_error();
    // The UTF-8 bytes belong to the str that `text` holds, so they are copied before that
    // reference goes.
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace json
