#include "native/fs/names.hpp"

#include "native/fs/errors.hpp"
#include "native/py/errors.hpp"

namespace fs {
namespace {

// The interpreter's own functions, held while the interpreter lives:
// os.path.normcase, os.path.isreserved where the platform has reserved
// names (only Windows' path module does), and str.casefold, which folds
// the text itself whatever a subclass of str defines.
PyObject* normcase = nullptr;
PyObject* isreserved = nullptr;
PyObject* casefold = nullptr;

void setup() {
    static constinit py::name n_normcase{"normcase"}, n_isreserved{"isreserved"}, n_casefold{"casefold"};
    ref os_path = ref::steal(PyImport_ImportModule("os.path"));
    normcase = py::keep(py::getattr(os_path, n_normcase)).get();
    casefold = py::keep(py::getattr(reinterpret_cast<PyObject*>(&PyUnicode_Type), n_casefold)).get();
    PyObject* found = nullptr;
    py::check(PyObject_GetOptionalAttr(os_path.get(), n_isreserved.get(), &found));
    isreserved = found ? py::keep(ref::steal(found)).get() : nullptr;
}

void forget() { normcase = isreserved = casefold = nullptr; }

}  // namespace

const py::layer names_layer{setup, forget};

bool is_misread_file_name(handle name) {
    if (isreserved == nullptr) return false;
    Py_ssize_t colon = PyUnicode_FindChar(name.get(), U':', 0, PyUnicode_GET_LENGTH(name.get()), 1);
    if (colon == -2) py::throw_error();
    return colon >= 0 || py::truthy(py::call(isreserved, name));
}

bool names_a_file_among(handle name, handle names, handle dir) {
    if (py::contains(names, name)) return true;
    // A directory that cannot be converted has no volume to ask; the
    // platform layer then answers for an unknown one.
    std::optional<native_path> where = native_form(dir);
    bool folds = false;
    {
        unlocked gil;
        folds = os::folds_case(where ? where->native : os::native_string(), gil.hook());
    }
    ref normal = py::call(normcase, name);
    ref folded = folds ? py::call(casefold, name) : ref();
    auto same = [](handle a, handle b) { return py::check(PyObject_RichCompareBool(a.get(), b.get(), Py_EQ)) != 0; };
    ref keys = ref::steal(PySequence_List(names.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); i++) {
        handle key = PyList_GET_ITEM(keys.get(), i);
        if (!PyUnicode_Check(key.get())) continue;
        if (same(normal, py::call(normcase, key))) return true;
        if (folds && same(folded, py::call(casefold, key))) return true;
    }
    return false;
}

}  // namespace fs
