#include "native/fs/resolved.hpp"

#include "native/fs/errors.hpp"
#include "native/py/errors.hpp"

#include <cerrno>

namespace fs {
namespace {

using os::native_string;

constexpr os::native_char sep = os::separator;

// `parent / name` as pathlib joins a plain name: "." drops out.
native_string joined(const native_string& parent, const native_string& name) {
    if (parent.size() == 1 && parent.front() == '.') return name;
    if (!parent.empty() && parent.back() == sep) return parent + name;
    return parent + sep + name;
}

// The containment test of resolved texts: the outer text, a separator, then
// at least one more character.
bool lies_strictly_inside(const native_string& inner, const native_string& outer) {
    bool outer_is_root = !outer.empty() && outer.back() == sep;
    if (inner.size() <= outer.size() + (outer_is_root ? 0 : 1)) return false;
    if (inner.compare(0, outer.size(), outer) != 0) return false;
    return outer_is_root || inner[outer.size()] == sep;
}

native_string native_of(const char* ascii) {
    native_string out;
    for (; *ascii != '\0'; ++ascii) out += static_cast<os::native_char>(*ascii);
    return out;
}

}  // namespace

std::unique_ptr<resolved_root> resolved_root::of(handle root) {
    if (!resolves_by_port(root)) return nullptr;
    std::optional<native_path> p;
    // As resolve() takes such a path: by its own method, which raises from
    // the part the system refuses.
    if (py::catch_family(PyExc_ValueError, [&] { p = convert(root, "lstat"); })) return nullptr;
    std::unique_ptr<resolved_root> r(new resolved_root);
    r->root_ = ref::borrow(root);
    r->path_ = std::move(*p);
    r->resolve_root();
    return r;
}

void resolved_root::resolve_root() {
    if (os::error e = blocking([&](unlocked& gil) { return resolve_native(path_.native, resolved_, gil.hook()); })) {
        raise(e, &path_);
    }
    fresh_ = true;
}

resolved_entry resolved_root::resolve(handle name) {
    native_path leaf = convert(name, "lstat");
    // The root's own text with no link in it resolves to that text; once
    // that no longer holds, or for any other root, its resolution is made
    // again, as resolve() would make it.
    bool still = fresh_;
    if (!still && resolved_ == path_.native) {
        blocking([&](unlocked& gil) {
            still = os::is_directory_without_links(path_.native, gil.hook());
            return os::error{};
        });
    }
    if (!still) resolve_root();
    fresh_ = false;
    resolved_entry entry;
    entry.path_class_ = ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(root_.get())));
    entry.native_ = joined(resolved_, leaf.native);
    entry.inside_ = true;  // a plain name below the resolved root
    os::status st;
    os::error e = blocking([&](unlocked& gil) { return os::lstat(entry.native_, st, gil.hook()); });
    if (!e && st.type != os::kind::symlink) {
        entry.known_ = true;
        entry.kind_ = st.type;
    } else if (e.code == ENOENT || e.code == ENOTDIR) {
        // Nothing there, and nothing below it either.
        entry.known_ = entry.absent_ = true;
    } else if (!e) {
        // A link: the whole path is resolved as resolve() resolves it.
        native_string whole = joined(path_.native, leaf.native);
        if (os::error failed = blocking([&](unlocked& gil) { return resolve_native(whole, entry.native_, gil.hook()); })) {
            native_path origin{decoded(whole), whole};
            raise(failed, &origin);
        }
        entry.inside_ = lies_strictly_inside(entry.native_, resolved_);
    }
    return entry;
}

ref resolved_entry::text() const { return decoded(native_); }

ref resolved_entry::path_object(const native_string& native) const {
    return path_with_text(path_class_, decoded(native));
}

bool resolved_entry::is_dir() {
    if (known_) return !absent_ && kind_ == os::kind::directory;
    os::status st;
    os::error e = blocking([&](unlocked& gil) { return os::stat(native_, st, gil.hook()); });
    if (!e) return st.type == os::kind::directory;
    if (os::means_absent(e)) return false;
    // A rarer failure: the path's own method answers, as is_dir() would.
    return fs::is_dir(path_object(native_));
}

resolved_entry::file_read resolved_entry::read_file(const char* leaf) {
    if (known_ && absent_) return {};
    native_string file = joined(native_, native_of(leaf));
    os::buffer content;
    os::error e = blocking([&](unlocked& gil) {
        return os::read_file(file, content, static_cast<std::size_t>(PY_SSIZE_T_MAX), gil.hook());
    });
    file_read outcome;
    if (!e) {
        outcome.exists_ = true;
        outcome.failure_ = py::catch_exception([&] { outcome.text_ = text_of(content); });
        return outcome;
    }
    // Opening fails as the status query of exists() fails: not there.
    if (!e.no_memory && e.path && os::means_absent(e)) return outcome;
    ref path = path_object(file);
    if (!fs::exists(path)) return outcome;
    outcome.exists_ = true;
    outcome.path_ = std::move(path);
    return outcome;
}

ref resolved_entry::file_read::text() const {
    if (text_) return text_.copy();
    if (failure_) py::reraise(failure_.copy());
    return read_text(path_);
}

bool resolved_entry::has_entry() {
    bool found = false;
    if (os::error e = blocking([&](unlocked& gil) { return os::has_entry(native_, found, gil.hook()); })) {
        native_path origin{decoded(native_), native_};
        raise(e, &origin);
    }
    return found;
}

}  // namespace fs
