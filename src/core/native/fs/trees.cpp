// Kept trees: the walk, copy, flush and removal of the regular files and
// directories below a directory, never following a link out of it.
#include "native/fs/errors.hpp"
#include "native/py/errors.hpp"

#include <string>
#include <type_traits>

namespace fs {
namespace {

constinit py::name n_rmtree{"rmtree"}, n_dir_fd{"dir_fd"}, n_FileIO{"FileIO"}, n_close{"close"};

// The rule's view of a native path: its bytes on POSIX; on Windows, where
// every name the rules know is ASCII, the UTF-16 units narrowed (anything
// else becomes '?', which no rule names).
std::string rule_text(const os::native_string& relative) {
    if constexpr (sizeof(os::native_char) == 1) {
        return std::string(relative.begin(), relative.end());
    } else {
        std::string out;
        out.reserve(relative.size());
        // The cast to unsigned keeps a unit with its top bit set from comparing as negative and
        // passing for ASCII: 0xE9 is not below 0x80 and becomes '?'.
        for (auto c : relative) out += static_cast<std::make_unsigned_t<os::native_char>>(c) < 0x80u ? static_cast<char>(c) : '?';
        return out;
    }
}

// Adapts the rule to the callback the file layer expects: `context` is the tree_rule that
// filter_of put there. A rule without a leave_out function leaves nothing out.
bool leave_out(void* context, const os::native_string& relative, os::kind type) {
    const auto* rule = static_cast<const tree_rule*>(context);
    return rule->leave_out != nullptr && rule->leave_out(rule->context, rule_text(relative), type == os::kind::directory);
}

// The filter holds the address of `rule`, not a copy, so the rule must outlive every use of the
// filter. The const cast away here is put back in leave_out.
os::tree_filter filter_of(const tree_rule& rule) {
    return {&leave_out, const_cast<tree_rule*>(&rule)};
}

}  // namespace

void flush_kept_tree(handle top) {
    native_path p = convert(top);
    if (os::error e = blocking([&](unlocked& gil) {
            os::error failure;
            // True means the flush was dealt with for the whole file system, and `failure` is its
            // outcome, empty on success. Only on false is the tree flushed entry by entry.
            if (os::flush_file_system(p.native, failure, gil.hook())) return failure;
            return os::flush_tree(p.native, gil.hook());
        })) {
        raise(e, &p);
    }
}

void copy_kept_tree(handle from, handle to, const tree_rule& rule) {
    native_path source = convert(from), target = convert(to);
    os::tree_filter filter = filter_of(rule);
    if (os::error e = blocking([&](unlocked& gil) {
            return os::copy_kept_tree(source.native, target.native, filter, false, gil.hook());
        })) {
        // The error names the source only when it carries exactly that path; an error with another
        // path, or with none, is reported against the target.
        raise(e, e.path && *e.path == source.native ? &source : &target);
    }
}

void rename_directory(handle from, handle to) {
    native_path source = convert(from), target = convert(to);
    if (os::error e = blocking([&](unlocked& gil) {
            if (os::error renamed = os::rename_directory_no_replace(source.native, target.native, gil.hook())) {
                return renamed;
            }
            // Reached only after the rename succeeded. A failure of this flush is raised although
            // the directory already stands under its new name.
            return os::sync_directory(os::directory_part(target.native), gil.hook());
        })) {
        raise(e, &target);
    }
}

ref make_temporary_directory(handle dir, const char* prefix, int mode) {
    native_path p = convert(dir);
    os::native_string name, native_prefix(prefix, prefix + std::char_traits<char>::length(prefix));
    if (os::error e = blocking([&](unlocked& gil) {
            if (os::error made = os::make_temporary_directory(p.native, native_prefix, static_cast<std::uint32_t>(mode),
                                                              name, gil.hook())) {
                return made;
            }
            // Flushes the parent directory, which holds the new entry, so that the entry itself
            // lasts.
            return os::sync_directory(p.native, gil.hook());
        })) {
        raise(e, &p);
    }
    ref text = fspath_text(dir);
    if (!text) py::raise(PyExc_TypeError, "a text path is needed for a temporary directory");
    return path_with_text(reinterpret_cast<PyObject*>(Py_TYPE(dir.get())), child_text(text, decoded(name)));
}

// Returns the size measured before the removal, or nullopt when nothing was found at `relative`.
// The checked lookup yields an open parent and the last name, and both the measuring and the
// removal start from these.
std::optional<std::uint64_t> remove_directory_beneath(handle top, std::string_view relative) {
    native_path p = convert(top);
    os::native_string rel(relative.begin(), relative.end()), last;
    int parent = -1;
    bool found = false;
    std::uint64_t bytes = 0;
    if (os::error e = blocking([&](unlocked& gil) {
            if (os::error opened = os::open_parent_beneath(p.native, rel, parent, last, found, gil.hook())) return opened;
            if (!found) return os::error{};
            return os::kept_tree_size_at(parent, last, bytes, gil.hook());
        })) {
        // The guard that closes the parent is built only further down, so this path has to close
        // it by hand before raising.
        if (parent >= 0) os::close_descriptor(parent);
        raise(e, &p);
    }
    if (!found) return std::nullopt;
    struct closer {
        int fd;
        ~closer() {
            if (fd >= 0) os::close_descriptor(fd);
        }
    } close_parent{parent};
    ref rmtree = py::getattr(py::import_module("shutil"), n_rmtree);
    if (parent < 0) {
        // No directory descriptors (Windows): `last` is the checked path,
        // and rmtree removes a link inside as the entry it is.
        py::call(rmtree, decoded(last));
        return bytes;
    }
    ref names = py::kwnames({&n_dir_fd});
    // With dir_fd, rmtree looks the name up in the parent already opened, so a directory renamed
    // or replaced higher up cannot lead it elsewhere. The guard closes the descriptor even if
    // rmtree raises.
    py::call_kw(rmtree, names, decoded(last), py::from_ssize(parent));
    return bytes;
}

struct kept_tree_walk::walk {
    os::tree_walk tree;
    tree_rule rule;
    native_path top;
};

kept_tree_walk::kept_tree_walk(handle top, const tree_rule& rule) : walk_(new walk) {
    // The rule is copied into the walk before the filter is made, because the filter points at it:
    // this copy lives as long as the walk, while the caller's may not.
    walk_->rule = rule;
    walk_->top = convert(top);
    os::tree_filter filter = filter_of(walk_->rule);
    if (os::error e = blocking([&](unlocked& gil) { return walk_->tree.open(walk_->top.native, filter, gil.hook()); })) {
        raise(e, &walk_->top);
    }
}

kept_tree_walk::~kept_tree_walk() = default;

bool kept_tree_walk::next(item& out) {
    for (;;) {
        os::tree_entry e;
        bool done = false;
        if (os::error failed = blocking([&](unlocked& gil) { return walk_->tree.next(e, done, gil.hook()); })) {
            raise(failed, &walk_->top);
        }
        if (done) return false;
        // A directory is reported when it is entered, so its leave step is skipped: enter "d",
        // file "d/f", leave "d" give the caller two items.
        if (e.step == os::tree_step::leave) continue;
        out.relative = decoded(e.relative);
        out.is_directory = e.step == os::tree_step::enter;
        out.permissions = e.st.permissions;
        out.size = e.st.size;
        out.mtime_ns = e.st.mtime_ns;
        return true;
    }
}

ref kept_tree_walk::open_file() {
    if constexpr (!os::hands_out_descriptors) return open_held_file();
    int fd = -1;
    os::error failed = blocking([&](unlocked& gil) { return walk_->tree.open_file(fd, gil.hook()); });
    if (failed) {
        // These codes mean that the name no longer leads to a file that can be opened: it is gone,
        // is a link, has no device or reader behind it, or has a parent that is no directory. The
        // caller gets an empty ref and can go on with the walk.
        if (failed.code == ENOENT || failed.code == ELOOP || failed.code == ENXIO || failed.code == ENOTDIR) return {};
        raise(failed, &walk_->top);
    }
    ref io = py::import_module("io");
    ref fd_object = py::from_ssize(fd);
    // On success the FileIO owns the descriptor and closes it. The result is checked by hand so
    // that, on failure, the descriptor is closed here before the error goes on.
    ref file = ref::steal_or_null(PyObject_CallFunction(py::getattr(io, n_FileIO).get(), "Os", fd_object.get(), "rb"));
    if (!file) {
        os::close_descriptor(fd);
        py::throw_error();
    }
    return file;
}

// The interpreter opens the file by the path the walk holds in place, and
// it is checked to be the file the walk saw.
ref kept_tree_walk::open_held_file() {
    os::native_string path;
    os::file_identity held;
    os::error failed = blocking([&](unlocked& gil) { return walk_->tree.hold_file(path, held, gil.hook()); });
    if (failed) {
        if (failed.code == ENOENT || failed.code == ELOOP || failed.code == ENXIO || failed.code == ENOTDIR) return {};
        raise(failed, &walk_->top);
    }
    ref io = py::import_module("io");
    ref file = py::call(py::getattr(io, n_FileIO), decoded(path), py::str("rb"));
    bool same = false;
    // Any exception, even KeyboardInterrupt, is held back until the file is closed, and leaves
    // `same` false. Afterwards it is raised again; a plain mismatch instead returns an empty ref,
    // like a file that has gone.
    ref failure = py::catch_family(PyExc_BaseException, [&] { same = identity_of_file(file) == held; });
    if (same) return file;
    py::call_method(file, n_close);
    if (failure) py::reraise(std::move(failure));
    return {};
}

}  // namespace fs
