#include "native/fs/adapter.hpp"

#include "native/py/errors.hpp"

#include <cstring>

namespace fs {
namespace {

PyObject* path_class = nullptr;  // type(pathlib.Path()), held while the interpreter lives

void setup() {
    static constinit py::name n_Path{"Path"};
    ref pathlib = py::import_module("pathlib");
    ref sample = py::call(py::getattr(pathlib, n_Path));
    path_class = py::keep(py::ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(sample.get())))).get();
}

void forget() { path_class = nullptr; }

[[noreturn]] void refuse_null(const char* os_function) {
    if (os_function == nullptr) py::raise(PyExc_ValueError, "embedded null byte");
    py::raise(PyExc_ValueError, py::format("%s: embedded null character in path", os_function));
}

}  // namespace

const py::layer layer{setup, forget};

// Exactly the platform's pathlib class: its methods are known, so calling
// the system directly gives their answers. A subclass may override any of
// them, and any other object is whatever it is.
bool is_native(handle path) { return Py_TYPE(path.get()) == reinterpret_cast<PyTypeObject*>(path_class); }

bool is_path_like(handle path) {
    static constinit py::name n_fspath{"__fspath__"};
    if (PyUnicode_Check(path.get()) || PyBytes_Check(path.get())) return true;
    PyObject* method = nullptr;
    py::check(PyObject_GetOptionalAttr(reinterpret_cast<PyObject*>(Py_TYPE(path.get())), n_fspath.get(), &method));
    Py_XDECREF(method);
    return method != nullptr;
}

// The native text of what os.fspath gave, by the interpreter's own
// conversion: the file-system encoding's bytes where the system takes bytes,
// the UTF-16 of the text where it takes wide characters. One version per
// kind of character, each compiled whole.
template <class Char>
std::basic_string<Char> native_text(handle fspath, const char* os_function);

template <>
std::string native_text<char>(handle fspath, const char* os_function) {
    ref bytes = PyBytes_Check(fspath.get()) ? ref::borrow(fspath) : ref::steal(PyUnicode_EncodeFSDefault(fspath.get()));
    const char* data = PyBytes_AS_STRING(bytes.get());
    auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()));
    if (std::strlen(data) != size) refuse_null(os_function);
    return std::string(data, size);
}

template <>
std::wstring native_text<wchar_t>(handle fspath, const char* os_function) {
    ref text = PyBytes_Check(fspath.get()) ? ref::steal(PyUnicode_DecodeFSDefaultAndSize(
                                                 PyBytes_AS_STRING(fspath.get()), PyBytes_GET_SIZE(fspath.get())))
                                           : ref::borrow(fspath);
    Py_ssize_t size = 0;
    wchar_t* wide = PyUnicode_AsWideCharString(text.get(), &size);
    if (wide == nullptr) py::throw_error();
    std::wstring native(wide, static_cast<std::size_t>(size));
    PyMem_Free(wide);
    if (native.find(L'\0') != std::wstring::npos) refuse_null(os_function);
    return native;
}

template <class Char>
ref text_of(const std::basic_string<Char>& native);

template <>
ref text_of<char>(const std::string& native) {
    return ref::steal(PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())));
}

template <>
ref text_of<wchar_t>(const std::wstring& native) {
    return ref::steal(PyUnicode_FromWideChar(native.data(), static_cast<Py_ssize_t>(native.size())));
}

native_path convert(handle path, const char* os_function) {
    ref fspath = ref::steal(PyOS_FSPath(path.get()));
    os::native_string native = native_text<os::native_char>(fspath, os_function);
    return {std::move(fspath), std::move(native)};
}

std::optional<native_path> native_form(handle path) {
    if (!is_path_like(path)) return std::nullopt;
    std::optional<native_path> p;
    if (py::catch_exception([&] { p = convert(path); })) return std::nullopt;
    return p;
}

ref decoded(const os::native_string& native) { return text_of<os::native_char>(native); }

ref path_with_text(handle cls, handle text) { return py::call(cls, text); }

ref child_text(handle parent_text, handle name) {
    if (PyUnicode_CompareWithASCIIString(parent_text.get(), ".") == 0) return ref::borrow(name);
    Py_ssize_t n = PyUnicode_GET_LENGTH(parent_text.get());
    if (n > 0 && PyUnicode_READ_CHAR(parent_text.get(), n - 1) == static_cast<Py_UCS4>(os::separator)) {
        return py::format("%U%U", parent_text.get(), name.get());
    }
    return py::format("%U%c%U", parent_text.get(), static_cast<int>(os::separator), name.get());
}

}  // namespace fs
