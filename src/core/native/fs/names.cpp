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
// pathlib.PurePath, and whether its stems agreed with the cut below at import.
PyObject* pure_path = nullptr;
bool stems_cut_natively = false;

constinit py::name n_stem{"stem"};

// name[:name.rfind(".")] when that holds a character other than a dot; else
// nothing, and pathlib must say.
ref cut_stem(handle name) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name.get());
    const Py_ssize_t dot = py::check_size(PyUnicode_FindChar(name.get(), '.', 0, n, -1));
    if (dot <= 0) return {};
    const int kind = PyUnicode_KIND(name.get());
    const void* data = PyUnicode_DATA(name.get());
    for (Py_ssize_t i = 0; i < dot; i++) {
        if (PyUnicode_READ(kind, data, i) != '.') return ref::steal(PyUnicode_Substring(name.get(), 0, dot));
    }
    return {};
}

// The names whose stems the cut gives, as glob("*.json") may list them.
constexpr const char* stem_samples[] = {"a.json", "a.b.json", "a..json", ".a.json", "..a.json", "a .json",
                                        " .json", "a.JSON", "\xc3\xa9t\xc3\xa9.json"};

bool pathlib_cuts_stems_so() {
    for (const char* sample : stem_samples) {
        ref name = py::str(sample);
        ref cut = cut_stem(name);
        ref stem = py::getattr(py::call(pure_path, name), n_stem);
        if (!cut || !PyUnicode_CheckExact(stem.get()) || PyUnicode_Compare(cut.get(), stem.get()) != 0) {
            if (PyErr_Occurred()) py::throw_error();
            return false;
        }
    }
    return true;
}

PyObject* casefold = nullptr;

void setup() {
    static constinit py::name n_normcase{"normcase"}, n_isreserved{"isreserved"}, n_pure_path{"PurePath"},
        n_casefold{"casefold"};
    ref os_path = ref::steal(PyImport_ImportModule("os.path"));
    normcase = py::keep(py::getattr(os_path, n_normcase)).get();
    casefold = py::keep(py::getattr(reinterpret_cast<PyObject*>(&PyUnicode_Type), n_casefold)).get();
    PyObject* found = nullptr;
    py::check(PyObject_GetOptionalAttr(os_path.get(), n_isreserved.get(), &found));
    isreserved = found ? py::keep(ref::steal(found)).get() : nullptr;
    pure_path = py::keep(py::getattr(ref::steal(PyImport_ImportModule("pathlib")), n_pure_path)).get();
    stems_cut_natively = pathlib_cuts_stems_so();
}

void forget() {
    normcase = isreserved = pure_path = casefold = nullptr;
    stems_cut_natively = false;
}

}  // namespace

const py::layer names_layer{setup, forget};

bool is_misread_file_name(handle name) {
    if (isreserved == nullptr) return false;
    Py_ssize_t colon = PyUnicode_FindChar(name.get(), U':', 0, PyUnicode_GET_LENGTH(name.get()), 1);
    // -1 means no colon, -2 a failed search.
    if (colon == -2) py::throw_error();
    return colon >= 0 || py::truthy(py::call(isreserved, name));
}

bool names_a_file_among(handle name, handle names, handle dir) {
    if (py::contains(names, name)) return true;
    // A directory that cannot be converted has no volume to ask; the
    // platform layer then answers for an unknown one.
    std::optional<native_path> where = native_form(dir);
    bool folds = false;
    // A signal handler that raised while the volume was asked stops here,
    // before anything else is called with its exception set.
    blocking([&](unlocked& gil) {
        folds = os::folds_case(where ? where->native : os::native_string(), gil.hook());
        return os::error{};
    });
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

ref stem_of_json_file(handle name) {
    if (stems_cut_natively) {
        if (ref cut = cut_stem(name)) return cut;
    }
    return py::getattr(py::call(pure_path, name), n_stem);
}

}  // namespace fs
