/*
 * Judges file names with functions borrowed from `os.path`, which `setup` must load before either
 * query runs. A null `isreserved` doubles as the sign of a platform without reserved names, where
 * no name counts as misread. `normcase` has no such fallback: `names_a_file_among` calls it
 * whenever the exact lookup fails.
 */
#include "native/fs/names.hpp"

#include "native/py/errors.hpp"

namespace fs {
namespace {

// The interpreter's own functions, held while the interpreter lives:
// os.path.normcase, and os.path.isreserved where the platform has reserved
// names (only Windows' path module does).
PyObject* normcase = nullptr;
PyObject* isreserved = nullptr;

void setup() {
    static constinit py::name n_normcase{"normcase"}, n_isreserved{"isreserved"};
    ref os_path = ref::steal(PyImport_ImportModule("os.path"));
    normcase = py::keep(py::getattr(os_path, n_normcase)).get();
    PyObject* found = nullptr;
    // A missing attribute leaves `found` null without an error; other failures are thrown.
    py::check(PyObject_GetOptionalAttr(os_path.get(), n_isreserved.get(), &found));
    isreserved = found ? py::keep(ref::steal(found)).get() : nullptr;
}

void forget() { normcase = isreserved = nullptr; }

}  // namespace

const py::layer names_layer{setup, forget};

bool is_misread_file_name(handle name) {
    if (isreserved == nullptr) return false;
    Py_ssize_t colon = PyUnicode_FindChar(name.get(), U':', 0, PyUnicode_GET_LENGTH(name.get()), 1);
    // -1 means no colon, -2 a failed search.
    if (colon == -2) py::throw_error();
    return colon >= 0 || py::truthy(py::call(isreserved, name));
}

bool names_a_file_among(handle name, handle names) {
    if (py::contains(names, name)) return true;
    ref folded = py::call(normcase, name);
    ref keys = ref::steal(PySequence_List(names.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); i++) {
        handle key = PyList_GET_ITEM(keys.get(), i);
        // Keys such as an int would make `normcase` raise TypeError.
        if (!PyUnicode_Check(key.get())) continue;
        // Where case is folded, "A.json" matches the key "a.json". A failed comparison gives -1,
        // which the next line picks up.
        if (PyObject_RichCompareBool(folded.get(), py::call(normcase, key).get(), Py_EQ) == 1) return true;
        if (PyErr_Occurred()) py::throw_error();
    }
    return false;
}

}  // namespace fs
