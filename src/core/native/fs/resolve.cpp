// Path.resolve() and the containment test of profile directories. For a
// genuine pathlib path on a platform where the port is proven equal to the
// interpreter's os.path.realpath (os::resolves_natively), the port below runs
// without the interpreter lock; every other path, and every path the port
// cannot take, is resolved by its own resolve(), so the answer and every
// error are the interpreter's.
#include "native/fs/errors.hpp"
#include "native/py/errors.hpp"

#include <optional>
#include <unordered_map>
#include <vector>

namespace fs {
namespace {

using os::native_string;

constinit py::name n_resolve{"resolve"}, n_parts{"parts"};

constexpr os::native_char sep = os::separator;

bool is_text(const native_string& s, const char* ascii) {
    std::size_t i = 0;
    for (; ascii[i] != '\0'; ++i) {
        if (i >= s.size() || s[i] != static_cast<os::native_char>(ascii[i])) return false;
    }
    return i == s.size();
}

// One entry of the stack of parts still to resolve: a part of a path, or the
// mark that the link `text` has been resolved to the current path.
struct pending_part {
    native_string text;
    bool link_resolved = false;
};

// path.split(sep), reversed onto the stack: the first part ends on top.
void push_parts(std::vector<pending_part>& rest, const native_string& path) {
    std::size_t end = path.size();
    for (;;) {
        std::size_t start = end == 0 ? native_string::npos : path.rfind(sep, end - 1);
        std::size_t first = start == native_string::npos ? 0 : start + 1;
        rest.push_back({path.substr(first, end - first)});
        if (start == native_string::npos) return;
        end = start;
    }
}

// os.path.realpath(filename, strict=False) of Python 3.13, step for step and
// without recursion: the parts of the path wait on a stack, a link's target
// is pushed in its place, and `seen` maps each link to its resolution, or to
// nothing while it is being resolved, which is how a loop shows. Each lstat
// and readlink gets the whole path text, as realpath gives it; a failure of
// either leaves the part as it stands. Nothing can raise but the working
// directory.
os::error realpath(const native_string& filename, native_string& path, const os::interruption& hook) {
    std::vector<pending_part> rest;
    push_parts(rest, filename);
    if (!filename.empty() && filename.front() == sep) {
        path.assign(1, sep);
    } else if (os::error e = os::current_directory(path)) {
        return e;
    }
    std::unordered_map<native_string, std::optional<native_string>> seen;
    os::pacer pace;
    while (!rest.empty()) {
        // Given up: the exception the hook left set is what the caller raises.
        if (pace.due() && !hook.keep_going()) return {};
        pending_part part = std::move(rest.back());
        rest.pop_back();
        if (part.link_resolved) {
            seen[part.text] = path;
            continue;
        }
        const native_string& name = part.text;
        if (name.empty() || is_text(name, ".")) continue;
        if (is_text(name, "..")) {
            std::size_t cut = path.rfind(sep);
            path.resize(cut == 0 ? 1 : cut);
            continue;
        }
        std::size_t parent_size = path.size();
        if (path.size() != 1 || path.front() != sep) path += sep;
        path += name;  // newpath
        os::status st;
        if (os::lstat(path, st, hook) || st.type != os::kind::symlink) continue;
        if (auto known = seen.find(path); known != seen.end()) {
            // A resolved link takes its resolution; one still being resolved
            // is a loop, and stays as it is.
            if (known->second) path = *known->second;
            continue;
        }
        native_string target;
        if (os::read_link(path, target, hook)) continue;
        seen.emplace(path, std::nullopt);
        rest.push_back({path, true});
        if (!target.empty() && target.front() == sep) {
            path.assign(1, sep);
        } else {
            path.resize(parent_size);
        }
        push_parts(rest, target);
    }
    return {};
}

// The path's own resolve(), for every path the port does not take.
ref resolve_by_method(handle path) { return py::call_method(path, n_resolve); }

}  // namespace

os::error resolve_native(const native_string& filename, native_string& resolved, const os::interruption& hook) {
    return realpath(filename, resolved, hook);
}

ref resolve(handle path) {
    if (!resolves_by_port(path)) return resolve_by_method(path);
    std::optional<native_path> p;
    // realpath hands the system each part's path text: an embedded NUL or a
    // text the encoding cannot take raises from there, with its message and
    // position, which the interpreter's own realpath gives exactly.
    if (py::catch_family(PyExc_ValueError, [&] { p = convert(path, "lstat"); })) return resolve_by_method(path);
    native_string real;
    if (os::error e = blocking([&](unlocked& gil) { return realpath(p->native, real, gil.hook()); })) raise(e, &*p);
    // with_segments: a path of the same class.
    return path_with_text(reinterpret_cast<PyObject*>(Py_TYPE(path.get())), decoded(real));
}

ref child(handle resolved, const char* name) {
    ref leaf = py::str(name);
    ref text = is_native(resolved) ? fspath_text(resolved) : ref{};
    if (!text) return py::truediv(resolved, leaf);
    return path_with_text(reinterpret_cast<PyObject*>(Py_TYPE(resolved.get())), child_text(text, leaf));
}

resolved_pair resolve_under(handle root, handle name) {
    ref inner = resolve(py::truediv(root, name));
    return {std::move(inner), resolve(root)};
}

bool lies_strictly_inside(handle inner, handle outer) {
    ref a = is_native(inner) && is_native(outer) ? fspath_text(inner) : ref{};
    ref b = a ? fspath_text(outer) : ref{};
    if (a && b) {
        // Resolved native paths are absolute texts in normal form: inside
        // means the outer text, a separator, then at least one more character.
        Py_ssize_t na = PyUnicode_GET_LENGTH(a.get()), nb = PyUnicode_GET_LENGTH(b.get());
        bool outer_is_root = nb > 0 && PyUnicode_READ_CHAR(b.get(), nb - 1) == static_cast<Py_UCS4>(sep);
        if (na <= nb + (outer_is_root ? 0 : 1)) return false;
        if (py::check(PyUnicode_Tailmatch(a.get(), b.get(), 0, nb, -1)) == 0) return false;
        return outer_is_root || PyUnicode_READ_CHAR(a.get(), nb) == static_cast<Py_UCS4>(sep);
    }
    ref inner_parts = py::getattr(inner, n_parts);
    ref outer_parts = py::getattr(outer, n_parts);
    Py_ssize_t depth = py::check_size(PyObject_Length(outer_parts.get()));
    if (py::check_size(PyObject_Length(inner_parts.get())) <= depth) return false;
    ref head = ref::steal(PySequence_GetSlice(inner_parts.get(), 0, depth));
    return py::check(PyObject_RichCompareBool(head.get(), outer_parts.get(), Py_EQ)) != 0;
}

}  // namespace fs
