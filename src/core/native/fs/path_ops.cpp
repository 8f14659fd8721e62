// Operations on one path: the queries, mkdir, unlink and read_text. A genuine
// pathlib path is served by the system directly, with the results and errors
// of the pathlib method it stands for; any other object by its own method.
// What these operations create or remove is flushed to the disk before they
// return, whatever the path's kind.
#include "native/fs/errors.hpp"
#include "native/py/errors.hpp"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace fs {

struct held_parent::held {
    os::native_string entry;
    std::optional<os::held_directory> dir;  // none where the change was expected to change nothing
    bool opened_after = false;              // a tree's removal: the directory is opened for the flush
};

namespace {

using py::name;

constinit name n_exists{"exists"}, n_is_dir{"is_dir"}, n_is_file{"is_file"}, n_mkdir{"mkdir"},
    n_read_text{"read_text"}, n_unlink{"unlink"}, n_encoding{"encoding"}, n_mode{"mode"}, n_parents{"parents"},
    n_exist_ok{"exist_ok"}, n_parent{"parent"};

// What stat() tells pathlib's queries about a genuine path.
struct stat_answer {
    enum { absent, present, unusual } state;
    os::kind kind = os::kind::unknown;
};

stat_answer stat_for_query(handle path) {
    std::optional<native_path> p;
    // A text the system cannot take is a path that is not there.
    if (py::catch_family(PyExc_ValueError, [&] { p = convert(path, "stat"); })) return {stat_answer::absent};
    os::status st;
    os::error e = blocking([&](unlocked& gil) { return os::stat(p->native, st, gil.hook()); });
    if (!e) return {stat_answer::present, st.type};
    if (os::means_absent(e)) return {stat_answer::absent};
    return {stat_answer::unusual};
}

// Any other failure (no permission on the way, a name too long) is rare, and
// whether it raises differs between releases of pathlib: the path's own
// method answers it.
bool query(handle path, const name& method, os::kind wanted, bool any_kind) {
    if (is_native(path)) {
        stat_answer answer = stat_for_query(path);
        if (answer.state == stat_answer::absent) return false;
        if (answer.state == stat_answer::present) return any_kind || answer.kind == wanted;
    }
    return py::truthy(py::call_method(path, method));
}

os::native_string parent_of(const os::native_string& path) {
    os::native_string dir = os::directory_part(path);
    if (dir.empty()) dir = os::native_string(1, '.');
    return dir;
}

void sync_directory_of(const os::native_string& path) {
    os::native_string dir = parent_of(path);
    if (os::error e = blocking([&](unlocked& gil) { return os::sync_directory(dir, gil.hook()); })) raise(e);
}

// The directory that holds `entry`, held before the entry changes (see
// held_parent); a refusal names the entry, as `origin` shows it if it is
// that. Nothing is held, and nothing opened, where the change cannot change
// anything: the entry to make stands there already, the entry to remove is
// not there.
std::unique_ptr<held_parent::held> hold_parent_of(const os::native_string& entry, held_parent::change what,
                                                  const native_path* origin) {
    auto held = std::make_unique<held_parent::held>();
    held->entry = entry;
    if (what == held_parent::change::remove_tree) {
        held->opened_after = true;
        return held;
    }
    os::status st;
    bool there = !blocking([&](unlocked& gil) { return os::lstat(entry, st, gil.hook()); });
    if (there == (what == held_parent::change::make)) return held;
    os::native_string dir = parent_of(entry);
    held->dir.emplace();
    if (os::error e = blocking([&](unlocked& gil) { return os::hold_directory(dir, *held->dir, gil.hook()); })) {
        raise(os::located(e, entry), origin);
    }
    return held;
}

// After the change: the held directory flushed. Without one the entry was
// expected to stay as it was; if it changed after all (another process in
// between), its directory is flushed the way that needs a descriptor now.
void flush(held_parent::held& held) {
    if (held.opened_after) {
        os::error e = blocking([&](unlocked& gil) { return os::sync_directory(parent_of(held.entry), gil.hook()); });
        if (e && e.code != EMFILE && e.code != ENFILE) raise(e);
        return;
    }
    os::error e = blocking([&](unlocked& gil) {
        return held.dir ? os::flush_directory(*held.dir, gil.hook()) : os::sync_directory(parent_of(held.entry), gil.hook());
    });
    if (e) raise(e);
}

// The levels of `path` that do not exist yet, deepest first: what a mkdir
// with parents may create.
std::vector<os::native_string> missing_levels(const os::native_string& path) {
    std::vector<os::native_string> missing;
    blocking([&](unlocked& gil) {
        for (os::native_string level = path; !level.empty();) {
            os::status st;
            os::error e = os::lstat(level, st, gil.hook());
            if (!e || e.code != ENOENT) break;
            missing.push_back(level);
            os::native_string up = os::directory_part(level);
            if (up == level) break;
            level = std::move(up);
        }
        return os::error{};
    });
    return missing;
}

// A directory level still to be made once its parent exists.
struct pending_level {
    ref path;
    int mode;
    bool exist_ok;
};

// Path.mkdir without its recursion: os.mkdir; on FileNotFoundError (with
// parents) the parent first, with the default mode and exist_ok, then this
// level again without parents; any other error is forgiven with exist_ok
// only when a directory stands there. Each level made is flushed into its
// parent.
void make_native(handle path, bool parents, bool exist_ok, int mode) {
    std::vector<pending_level> pending;
    pending_level level{ref::borrow(path), mode, exist_ok};
    bool with_parents = parents;
    for (;;) {
        native_path p = convert(level.path, "mkdir");
        std::unique_ptr<held_parent::held> parent = hold_parent_of(p.native, held_parent::change::make, &p);
        os::error e = blocking([&](unlocked& gil) {
            return os::make_directory(p.native, static_cast<std::uint32_t>(level.mode), gil.hook());
        });
        if (!e) {
            flush(*parent);
        } else if (e.code == ENOENT) {
            ref parent = py::getattr(level.path, n_parent);
            if (!with_parents || py::check(PyObject_RichCompareBool(parent.get(), level.path.get(), Py_EQ))) {
                raise(e, &p);
            }
            pending.push_back(std::move(level));
            level = {std::move(parent), 0777, true};
            continue;
        } else if (!level.exist_ok || !is_dir(level.path)) {
            raise(e, &p);
        }
        if (pending.empty()) return;
        level = std::move(pending.back());
        pending.pop_back();
        with_parents = false;
    }
}

}  // namespace

bool exists(handle path) { return query(path, n_exists, os::kind::unknown, true); }

bool exists_text(handle text) {
    stat_answer answer = stat_for_query(text);
    if (answer.state != stat_answer::unusual) return answer.state == stat_answer::present;
    return exists(platform_path(text));
}
bool is_dir(handle path) { return query(path, n_is_dir, os::kind::directory, false); }
bool is_file(handle path) { return query(path, n_is_file, os::kind::regular, false); }

void mkdir(handle path, bool parents, bool exist_ok, int mode) {
    if (is_native(path)) return make_native(path, parents, exist_ok, mode);
    std::optional<native_path> p = native_form(path);
    std::vector<os::native_string> missing = p ? missing_levels(p->native) : std::vector<os::native_string>{};
    // The directory that will hold the first level made exists already, so
    // it is held before the path's own mkdir makes anything; each deeper
    // level's directory is only there once made.
    std::unique_ptr<held_parent::held> top;
    if (!missing.empty()) top = hold_parent_of(missing.back(), held_parent::change::make, &*p);
    ref names = py::kwnames({&n_mode, &n_parents, &n_exist_ok});
    py::call_method_kw(path, n_mkdir, names, py::from_ssize(mode), py::boolean(parents), py::boolean(exist_ok));
    if (missing.empty()) return;
    flush(*top);
    top.reset();
    for (auto level = std::next(missing.rbegin()); level != missing.rend(); ++level) sync_directory_of(*level);
}

void unlink(handle path) {
    if (is_native(path)) {
        native_path p = convert(path, "unlink");
        std::unique_ptr<held_parent::held> parent = hold_parent_of(p.native, held_parent::change::remove, &p);
        if (os::error e = blocking([&](unlocked& gil) { return os::remove_file(p.native, gil.hook()); })) raise(e, &p);
        flush(*parent);
        return;
    }
    held_parent parent(path, held_parent::change::remove);
    py::call_method(path, n_unlink);
    parent.flush();
}

held_parent::held_parent(handle path, change what) {
    if (std::optional<native_path> p = native_form(path)) held_ = hold_parent_of(p->native, what, &*p);
}

held_parent::~held_parent() = default;

void held_parent::flush() {
    if (held_) fs::flush(*held_);
}

// Path.read_text(encoding="utf-8"): the whole content, then its text.
ref read_text(handle path) {
    if (!is_native(path)) {
        static constinit name n_utf8{"utf-8"};
        ref names = py::kwnames({&n_encoding});
        return py::call_method_kw(path, n_read_text, names, n_utf8);
    }
    native_path p = convert(path);
    os::buffer content;
    if (os::error e = blocking([&](unlocked& gil) {
            return os::read_file(p.native, content, static_cast<std::size_t>(PY_SSIZE_T_MAX), gil.hook());
        })) {
        raise(e, &p);
    }
    return text_of(content);
}

ref text_of(const os::buffer& content) {
    auto size = static_cast<Py_ssize_t>(content.size());
    ref text = ref::steal(PyUnicode_DecodeUTF8(content.data(), size, "strict"));
    if (content.size() == 0 || std::memchr(content.data(), '\r', content.size()) == nullptr) return text;
    ref crlf = py::str("\r\n"), cr = py::str("\r"), lf = py::str("\n");
    text = ref::steal(PyUnicode_Replace(text.get(), crlf.get(), lf.get(), -1));
    return ref::steal(PyUnicode_Replace(text.get(), cr.get(), lf.get(), -1));
}

}  // namespace fs
