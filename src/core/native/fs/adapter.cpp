#include "native/fs/adapter.hpp"

#include "native/py/errors.hpp"
#include "native/py/originals.hpp"

#include <cstring>
#include <iterator>

namespace fs {
namespace {

PyObject* path_class = nullptr;  // type(pathlib.Path()), held while the interpreter lives

// What the pathlib methods the file layer stands in for read when they run
// (their code and defaults, os.stat, os.mkdir, os.scandir, the error set
// their queries ignore, the parsing and joining, the order of paths), as
// found: a genuine path is served natively only while they hold.
py::found_reads pathlib_reads;
constexpr const char* stood_in_methods[] = {
    "exists", "is_dir", "is_file", "mkdir", "unlink", "read_text", "glob", "rglob", "iterdir", "stat",
    "__fspath__", "__str__", "__truediv__", "joinpath", "with_segments", "parent", "parts", "name", "stem",
    "__lt__", "__eq__", "__hash__", "home", "expanduser"};

// pathlib and the functions of os.path it calls, as found: while they hold,
// what Path.home() and the joining of a plain name give is known.
struct pathlib_as_found {
    PyObject* path = nullptr;  // pathlib.Path
    py::found_class classes[8];
    std::size_t count = 0;
    PyObject* os = nullptr;
    PyObject* os_path = nullptr;
    PyObject* expanduser = nullptr;
    PyObject* splitroot = nullptr;
    PyObject* join = nullptr;
    PyObject* realpath = nullptr;  // only the library's own function
    // What Path.resolve() and os.path.realpath read when they run (os.lstat,
    // os.readlink, os.getcwd, os.fspath, stat.S_ISLNK, errno, the builtins,
    // with_segments, ...), on whichever version runs, as found.
    py::found_reads resolve_reads;
} found;

constinit py::name n_path{"path"}, n_expanduser{"expanduser"}, n_splitroot{"splitroot"}, n_join{"join"},
    n_realpath{"realpath"}, n_qualname{"__qualname__"}, n_resolve{"resolve"};

// os.path.realpath as the library defines it, not a stand-in installed
// before the module was imported: the function the port was proven against.
bool is_library_realpath(handle os_path, handle realpath) {
    if (!PyModule_Check(os_path.get()) || !PyFunction_Check(realpath.get())) return false;
    if (PyFunction_GET_GLOBALS(realpath.get()) != PyModule_GetDict(os_path.get())) return false;
    ref qualname = py::getattr(realpath, n_qualname);
    return PyUnicode_Check(qualname.get()) && PyUnicode_CompareWithASCIIString(qualname.get(), "realpath") == 0;
}

void record_pathlib(handle path) {
    found.path = py::keep(ref::borrow(path)).get();
    found.count = 0;
    for (handle cls : {path, handle(path_class)}) {
        auto* mro = reinterpret_cast<PyTypeObject*>(cls.get())->tp_mro;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
            if (type == &PyBaseObject_Type || (cls.get() == path_class && PyType_IsSubtype(
                                                   reinterpret_cast<PyTypeObject*>(path.get()), type))) {
                continue;  // object, and what Path's own order has already
            }
            if (found.count == std::size(found.classes)) {
                found.path = nullptr;  // more than expected: never taken as known
                return;
            }
            found.classes[found.count++].record(reinterpret_cast<PyObject*>(type));
        }
    }
    ref os = py::import_module("os");
    ref os_path = py::getattr(os, n_path);
    found.os = py::keep(std::move(os)).get();
    found.os_path = py::keep(ref::borrow(os_path)).get();
    found.expanduser = py::keep(py::getattr(os_path, n_expanduser)).get();
    found.splitroot = py::keep(py::getattr(os_path, n_splitroot)).get();
    found.join = py::keep(py::getattr(os_path, n_join)).get();
    ref realpath = py::getattr(os_path, n_realpath);
    if (is_library_realpath(os_path, realpath)) {
        found.resolve_reads.follow_method(path_class, n_resolve);
        found.resolve_reads.follow(realpath);
        found.realpath = py::keep(std::move(realpath)).get();
    }
}

void setup() {
    static constinit py::name n_Path{"Path"};
    ref pathlib = py::import_module("pathlib");
    ref path = py::getattr(pathlib, n_Path);
    ref sample = py::call(path);
    path_class = py::keep(py::ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(sample.get())))).get();
    for (const char* method : stood_in_methods) pathlib_reads.follow_method(path_class, ref(py::str(method)));
    if (os::separator == '/') record_pathlib(path);
}

void forget() {
    path_class = nullptr;
    pathlib_reads.forget();
    for (auto& cls : found.classes) cls.forget();
    found.resolve_reads.forget();
    found = {};
}

// Compares by identity, so a replacement is noticed even if it claims to be equal. A missing
// attribute counts as a difference, not as an error.
bool attribute_is(handle obj, const py::name& attr, handle expected) {
    PyObject* value = nullptr;
    py::check(PyObject_GetOptionalAttr(obj.get(), attr.get(), &value));
    ref held = ref::steal_or_null(value);
    return held.is(expected);
}

[[noreturn]] void refuse_null(const char* os_function) {
    if (os_function == nullptr) py::raise(PyExc_ValueError, "embedded null byte");
    py::raise(PyExc_ValueError, py::format("%s: embedded null character in path", os_function));
}

}  // namespace

const py::layer layer{setup, forget};

ref platform_path(handle text) { return py::call(path_class, text); }

// The record is checked again on each call: if a function of os.path was replaced since setup, say
// by a test, the answer is empty and the caller goes through pathlib itself. A subclass of Path
// gets the same answer, since the class must be the very one recorded.
handle known_expanduser(handle path_cls) {
    if (found.path == nullptr || !path_cls.is(found.path)) return {};
    for (std::size_t i = 0; i < found.count; ++i) {
        if (!found.classes[i].holds()) return {};
    }
    // os.path itself has to be compared too: the functions are looked up on the recorded module,
    // where they would still match if os.path now named another one.
    if (!attribute_is(found.os, n_path, found.os_path) || !attribute_is(found.os_path, n_expanduser, found.expanduser) ||
        !attribute_is(found.os_path, n_splitroot, found.splitroot) || !attribute_is(found.os_path, n_join, found.join)) {
        return {};
    }
    return found.expanduser;
}

ref normal_form(handle text) {
    static constinit py::name n_slash{"/"}, n_dot{"."};
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    if (n == 0) return ref::borrow(n_dot);
    auto at = [&](Py_ssize_t i) { return i < n ? PyUnicode_READ_CHAR(text.get(), i) : Py_UCS4{0}; };
    // posixpath.splitroot: exactly two leading slashes stay two.
    Py_ssize_t root = at(0) != '/' ? 0 : (at(1) != '/' || at(2) == '/') ? 1 : 2;
    ref rel = ref::steal(PyUnicode_Substring(text.get(), root, n));
    ref parts = ref::steal(PyUnicode_Split(rel.get(), n_slash.get(), -1));
    ref kept = py::new_list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
        py::handle part = PyList_GET_ITEM(parts.get(), i);
        if (PyUnicode_GET_LENGTH(part.get()) == 0 || PyUnicode_Compare(part.get(), n_dot.get()) == 0) continue;
        py::list_append(kept, part);
    }
    ref joined = ref::steal(PyUnicode_Join(n_slash.get(), kept.get()));
    ref head = ref::steal(PyUnicode_Substring(text.get(), 0, root));
    ref whole = ref::steal(PyUnicode_Concat(head.get(), joined.get()));
    return PyUnicode_GET_LENGTH(whole.get()) == 0 ? ref::borrow(n_dot) : std::move(whole);
}

// Exactly the platform's pathlib class: its methods are known, so calling
// the system directly gives their answers. A subclass may override any of
// them, and any other object is whatever it is.
bool is_native(handle path) {
    return Py_TYPE(path.get()) == reinterpret_cast<PyTypeObject*>(path_class) && pathlib_reads.holds();
}

bool resolves_by_port(handle path) {
    if (!os::resolves_natively || !is_native(path) || found.path == nullptr || found.realpath == nullptr) return false;
    for (std::size_t i = 0; i < found.count; ++i) {
        if (!found.classes[i].holds()) return false;
    }
    return attribute_is(found.os, n_path, found.os_path) && attribute_is(found.os_path, n_realpath, found.realpath) &&
           found.resolve_reads.holds();
}

// Looks on the type, as os.fspath does, so an __fspath__ set only on the instance does not count.
// The method is not called here.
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
    // strlen stops at the first NUL, where the system would cut the path short: "a\0b" has size 3
    // but strlen 1.
    if (std::strlen(data) != size) refuse_null(os_function);
    return std::string(data, size);
}

template <>
std::wstring native_text<wchar_t>(handle fspath, const char* os_function) {
    ref text = PyBytes_Check(fspath.get()) ? ref::steal(PyUnicode_DecodeFSDefaultAndSize(
                                                 PyBytes_AS_STRING(fspath.get()), PyBytes_GET_SIZE(fspath.get())))
                                           : ref::borrow(fspath);
    // Asking for the size keeps PyUnicode_AsWideCharString from refusing an embedded NUL with its
    // own message; the search below raises the one that fits os_function.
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

// Bytes that do not decode become surrogate escapes, so the text encodes back to the same bytes.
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
    // The native string is a copy of its own, so moving fspath leaves it valid.
    return {std::move(fspath), std::move(native)};
}

std::optional<native_path> native_form(handle path) {
    if (!is_path_like(path)) return std::nullopt;
    std::optional<native_path> p;
    if (py::catch_exception([&] { p = convert(path); })) return std::nullopt;
    return p;
}

ref decoded(const os::native_string& native) { return text_of<os::native_char>(native); }

namespace {
constinit py::name n_fstat{"fstat"}, n_fileno{"fileno"}, n_st_dev{"st_dev"}, n_st_ino{"st_ino"};
}  // namespace

os::file_identity identity_of_file(handle file) {
    ref st = py::call(py::getattr(py::import_module("os"), n_fstat), py::call_method(file, n_fileno));
    ref ino = py::getattr(st, n_st_ino), dev = py::getattr(st, n_st_dev);
    ref shift = py::from_ssize(64);
    ref high = ref::steal(PyNumber_Rshift(ino.get(), shift.get()));
    if (!high) py::throw_error();
    os::file_identity id;
    id.volume = PyLong_AsUnsignedLongLongMask(dev.get());
    id.low = PyLong_AsUnsignedLongLongMask(ino.get());
    id.high = PyLong_AsUnsignedLongLongMask(high.get());
    if (PyErr_Occurred()) py::throw_error();
    return id;
}

ref fspath_text(handle path) {
    ref text = ref::steal(PyOS_FSPath(path.get()));
    return PyUnicode_Check(text.get()) ? std::move(text) : ref{};
}

ref path_with_text(handle cls, handle text) { return py::call(cls, text); }

// "." and "a" give "a", "/" and "a" give "/a", "/x" and "a" give "/x/a". The parent must be in
// normal form: an empty text would count as the root and give "/a".
ref child_text(handle parent_text, handle name) {
    if (PyUnicode_CompareWithASCIIString(parent_text.get(), ".") == 0) return ref::borrow(name);
    Py_ssize_t n = PyUnicode_GET_LENGTH(parent_text.get());
    if (n > 0 && PyUnicode_READ_CHAR(parent_text.get(), n - 1) == static_cast<Py_UCS4>(os::separator)) {
        return py::format("%U%U", parent_text.get(), name.get());
    }
    return py::format("%U%c%U", parent_text.get(), static_cast<int>(os::separator), name.get());
}

}  // namespace fs
