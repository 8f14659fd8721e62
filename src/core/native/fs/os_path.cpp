// The system's view of a genuine pathlib path, and errors as the os module
// reports them.
#include "native/py/errors.hpp"
#include "native/fs/native.hpp"

#include <cerrno>
#include <cstring>

namespace fs::native {

os_path encode(handle path, const char* null_message) {
    ref text = ref::steal(PyOS_FSPath(path.get()));
    ref encoded = ref::steal(PyUnicode_EncodeFSDefault(text.get()));
    if (std::strlen(PyBytes_AS_STRING(encoded.get())) != static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))) {
        py::raise(PyExc_ValueError, null_message);
    }
    return {std::move(text), std::move(encoded)};
}

void raise_os_error(int err, handle filename) {
    errno = err;
    if (filename) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.get());
    } else {
        PyErr_SetFromErrno(PyExc_OSError);
    }
    py::throw_error();
}

}  // namespace fs::native
