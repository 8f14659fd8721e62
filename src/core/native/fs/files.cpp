/*
 * Sends each file operation down one of two roads: a path whose type is exactly the class held in
 * `posix_path` goes to the matching `native::` function, and any other object has its own Python
 * method or operator called. `setup` has to run first, because `is_native` compares against the
 * pointer it loads; while that is null, no object matches and the Python road is taken. Paths that
 * are compared or joined are expected to be resolved already, so callers go through `resolve` or
 * `resolve_under` before `child` and `lies_strictly_inside`.
 */
#include "native/fs/files.hpp"

#include "native/py/errors.hpp"
#include "native/fs/native.hpp"

#include <sys/stat.h>

namespace fs {
namespace {

using py::name;

constinit name n_exists{"exists"}, n_is_dir{"is_dir"}, n_is_file{"is_file"}, n_mkdir{"mkdir"},
    n_read_text{"read_text"}, n_write_text{"write_text"}, n_unlink{"unlink"}, n_glob{"glob"}, n_iterdir{"iterdir"},
    n_rglob{"rglob"}, n_stat{"stat"}, n_st_size{"st_size"}, n_encoding{"encoding"}, n_mode{"mode"},
    n_parents{"parents"}, n_exist_ok{"exist_ok"}, n_resolve{"resolve"}, n_parts{"parts"};

ref utf8_str() { return py::str("utf-8"); }

// Gathers the results before sorting, since `glob` and `iterdir` promise no order; the elements'
// own comparison decides the result.
ref sorted_list(ref iterable) {
    ref list = py::to_list(iterable);
    py::sort(list);
    return list;
}

}  // namespace

namespace {

PyObject* posix_path = nullptr;  // pathlib.PosixPath, held while the interpreter lives

void setup() {
    ref pathlib = ref::steal(PyImport_ImportModule("pathlib"));
    static constinit name n_PosixPath{"PosixPath"};
    // `release` hands the reference to the plain pointer, so the class outlives this function and
    // its address stays valid for the comparison in `is_native`.
    posix_path = py::getattr(pathlib, n_PosixPath).release();
}

// Only the pointer is cleared, with no decref. From then on `is_native` is false for every object,
// as no type is null.
void forget() { posix_path = nullptr; }

}  // namespace

const py::layer layer{setup, forget};

// Exactly pathlib.PosixPath: its methods are known, so calling the system
// directly gives the same answers. A subclass may override any of them.
bool is_native(handle path) { return Py_TYPE(path.get()) == reinterpret_cast<PyTypeObject*>(posix_path); }

bool exists(handle path) {
    if (is_native(path)) return native::query_mode(path).has_value();
    return py::truthy(py::call_method(path, n_exists));
}

bool is_dir(handle path) {
    if (is_native(path)) {
        auto mode = native::query_mode(path);
        // An empty `mode` means the path is not there, so it has to be tested before the
        // dereference.
        return mode && S_ISDIR(*mode);
    }
    return py::truthy(py::call_method(path, n_is_dir));
}

bool is_file(handle path) {
    if (is_native(path)) {
        auto mode = native::query_mode(path);
        return mode && S_ISREG(*mode);
    }
    return py::truthy(py::call_method(path, n_is_file));
}

ref resolve(handle path) {
    if (is_native(path)) return native::resolve(path);
    return py::call_method(path, n_resolve);
}

ref child(handle resolved, const char* name) {
    if (is_native(resolved)) return native::child(resolved, py::str(name));
    return py::truediv(resolved, py::str(name));
}

resolved_pair resolve_under(handle root, handle name) {
    if (is_native(root)) {
        ref resolved_root = native::resolve(root);
        // The child is resolved against the finished root, so the root's own links are not
        // followed a second time.
        ref inner = native::resolve_child(resolved_root, name);
        return {std::move(inner), std::move(resolved_root)};
    }
    // The joined path and the root are resolved independently here, `inner` first.
    ref inner = resolve(py::truediv(root, name));
    return {std::move(inner), resolve(root)};
}

bool lies_strictly_inside(handle inner, handle outer) {
    if (is_native(inner) && is_native(outer)) {
        // Resolved native paths are normalised text: inside means the
        // outer text, a separator, then at least one more character.
        ref a = ref::steal(PyOS_FSPath(inner.get())), b = ref::steal(PyOS_FSPath(outer.get()));
        Py_ssize_t na = PyUnicode_GET_LENGTH(a.get()), nb = PyUnicode_GET_LENGTH(b.get());
        bool root = nb == 1;  // "/": every other absolute path is below it
        // With outer "/a/b" (nb 4), inner needs at least 6 characters: "/a/b" and "/a/b/" stop
        // here. With outer "/", 2 are enough, as in "/a".
        if (na <= nb + (root ? 0 : 1)) return false;
        if (py::check(PyUnicode_Tailmatch(a.get(), b.get(), 0, nb, -1)) == 0) return false;
        // Tells a child from a sibling: against "/a/b", index 4 of "/a/b/c" is '/', but of
        // "/a/bcd" it is 'c'. For "/" the separator is the outer text itself, so index 1 already
        // belongs to a name.
        return root || PyUnicode_READ_CHAR(a.get(), nb) == '/';
    }
    ref inner_parts = py::getattr(inner, n_parts);
    ref outer_parts = py::getattr(outer, n_parts);
    Py_ssize_t depth = py::check_size(PyObject_Length(outer_parts.get()));
    // Equal depth means the same path or an unrelated one. With outer parts ('/', 'a') the depth
    // is 2, so ('/', 'a', 'b') goes on and its first two parts are compared.
    if (py::check_size(PyObject_Length(inner_parts.get())) <= depth) return false;
    ref head = ref::steal(PySequence_GetSlice(inner_parts.get(), 0, depth));
    return py::check(PyObject_RichCompareBool(head.get(), outer_parts.get(), Py_EQ)) != 0;
}

void mkdir(handle path, bool parents, bool exist_ok, int mode) {
    if (is_native(path)) return native::mkdir(path, parents, exist_ok, mode);
    // The names must stand in the same order as the values passed in the call below.
    ref names = py::kwnames({&n_mode, &n_parents, &n_exist_ok});
    py::call_method_kw(path, n_mkdir, names, py::from_ssize(mode), py::boolean(parents), py::boolean(exist_ok));
}

ref read_text(handle path) {
    if (is_native(path)) return native::read_text(path);
    ref names = py::kwnames({&n_encoding});
    return py::call_method_kw(path, n_read_text, names, utf8_str());
}

void unlink(handle path) {
    if (is_native(path)) return native::unlink(path);
    py::call_method(path, n_unlink);
}

void write_text(handle path, std::string_view utf8, privacy who) {
    if (is_native(path)) return native::write_text(path, utf8, who);
    // The Python method takes a str, so the bytes are decoded first; "strict" turns malformed
    // UTF-8 into an error instead of replacement characters.
    ref text = ref::steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict"));
    ref names = py::kwnames({&n_encoding});
    py::call_method_kw(path, n_write_text, names, text, utf8_str());
}

ref glob_json(handle dir) {
    if (is_native(dir)) return native::glob_json(dir);
    return sorted_list(py::call_method(dir, n_glob, py::str("*.json")));
}

bool has_entry(handle dir) {
    if (is_native(dir)) return native::has_entry(dir);
    ref it = py::call_method(dir, n_iterdir);
    ref iterator = ref::steal(PyObject_GetIter(it.get()));
    ref first = ref::steal_or_null(PyIter_Next(iterator.get()));
    // `PyIter_Next` gives null both at the end and on failure; only the error indicator tells an
    // empty directory from one that could not be read.
    if (!first && PyErr_Occurred()) py::throw_error();
    return static_cast<bool>(first);
}

ref sorted_entries(handle dir) {
    if (is_native(dir)) return native::sorted_entries(dir);
    return sorted_list(py::call_method(dir, n_iterdir));
}

std::uint64_t regular_file_bytes(handle dir) {
    if (is_native(dir)) return native::regular_file_bytes(dir);
    std::uint64_t total = 0;
    py::for_each(py::call_method(dir, n_rglob, py::str("*")), [&](handle p) {
        if (!is_file(p)) return;
        ref st;
        // The file may vanish between `is_file` and `stat`, so an OSError here skips it. One
        // raised by `is_file` is not caught at this point.
        if (py::catching_os_error([&] { st = py::call_method(p, n_stat); })) return;
        ref size = py::getattr(st, n_st_size);
        total += PyLong_AsUnsignedLongLong(size.get());
        // A failed conversion returns the largest unsigned value, which has already been added;
        // throwing discards that total.
        if (PyErr_Occurred()) py::throw_error();
    });
    return total;
}

}  // namespace fs
