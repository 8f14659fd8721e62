/*
 * Joins names relative to one top directory onto its path and creates them, giving up the
 * interpreter lock for the system calls. Missing parents come before the entry itself, and the
 * state remembers the directories already asked for, so a repeated name costs nothing. The state
 * also holds the one open file: begin_file sets it, write appends to it and end_file closes it, in
 * that order. The two functions at the end share none of this state.
 */
#include "native/fs/tree_writer.hpp"

#include "native/fs/errors.hpp"
#include "native/py/errors.hpp"

#include <cerrno>
#include <string>
#include <unordered_set>

namespace fs {

struct tree_writer::state {
    native_path top;
    ref top_text;  // str(os.fspath(top)), what relative names join to
    std::unordered_set<std::string> directories;  // relative, as given
    os::new_file file;
};

namespace {

constinit py::name n_join{"join"};

// Works as str.join on the platform's separator: "/t" and "a/b" give "/t/a/b". Where the separator
// is not a slash, the slashes of the whole joined text are replaced too.
ref join(handle top_text, handle relative) {
    static constexpr char separator[] = {static_cast<char>(os::separator), '\0'};
    ref parts = py::new_list();
    py::list_append(parts, top_text);
    py::list_append(parts, relative);
    ref joined = py::call_method(py::str(separator), n_join, parts);
    if constexpr (os::separator != '/') {
        joined = ref::steal(PyUnicode_Replace(joined.get(), py::str("/").get(), py::str(separator).get(), -1));
    }
    return joined;
}

void make_one(tree_writer::state& s, handle relative_text, const std::string& key) {
    // The name is recorded before the directory is made, so a repeated request ends here without a
    // system call, even after a first attempt that raised.
    if (!s.directories.insert(key).second) return;
    native_path p = convert(join(s.top_text, relative_text), "mkdir");
    os::error e = blocking([&](unlocked& gil) { return os::make_directory(p.native, 0700, gil.hook()); });
    if (e && e.code != EEXIST) raise(e, &p);
}

std::string utf8_of(handle text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) py::throw_error();
    return std::string(utf8, static_cast<std::size_t>(size));
}

// The parents of `relative` ("a/b/c": "a", "a/b"), made where missing.
void make_parents(tree_writer::state& s, const std::string& relative) {
    // Each search starts one past the previous slash, so a parent is made before its child. The
    // last part is left to the caller; a name without a slash makes nothing.
    for (std::size_t at = relative.find('/'); at != std::string::npos; at = relative.find('/', at + 1)) {
        std::string parent = relative.substr(0, at);
        if (!s.directories.contains(parent)) make_one(s, py::str(parent.c_str()), parent);
    }
}

}  // namespace

tree_writer::tree_writer(handle top) : state_(std::make_unique<state>()) {
    state_->top = convert(top);
    state_->top_text = py::to_str(state_->top.fspath);
}

tree_writer::~tree_writer() = default;

void tree_writer::make_directory(handle relative) {
    std::string key = utf8_of(relative);
    make_parents(*state_, key);
    make_one(*state_, relative, key);
}

void tree_writer::begin_file(handle relative) {
    std::string key = utf8_of(relative);
    make_parents(*state_, key);
    native_path p = convert(join(state_->top_text, relative));
    os::error e = blocking([&](unlocked& gil) { return os::create_new_file(p.native, 0600, state_->file, gil.hook()); });
    if (e) raise(e, &p);
}

void tree_writer::write(handle data) {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    py::check(PyBytes_AsStringAndSize(data.get(), &bytes, &size));
    std::string_view view(bytes, static_cast<std::size_t>(size));
    // The bytes object stays alive (the caller holds it) while the lock is given up.
    if (os::error e = blocking([&](unlocked& gil) { return os::write_new_file(state_->file, view, gil.hook()); })) {
        raise(e);
    }
}

void tree_writer::end_file() {
    // An error the system reports only at the close is raised here, so the file counts as written
    // only once this returns.
    if (os::error e = blocking([&](unlocked&) { return os::close_new_file(state_->file); })) {
        raise(e);
    }
}

bool exchange_entries(handle a, handle b) {
    // Both paths are converted while the interpreter lock is still held, since convert may run an
    // object's own __fspath__.
    native_path from = convert(a, "rename"), to = convert(b, "rename");
    bool swapped = false;
    os::error e = blocking([&](unlocked& gil) { return os::exchange_entries(from.native, to.native, swapped, gil.hook()); });
    if (e) raise(e, &from);
    return swapped;
}

void sync_directory(handle dir) {
    native_path p = convert(dir);
    if (os::error e = blocking([&](unlocked& gil) { return os::sync_directory(p.native, gil.hook()); })) raise(e, &p);
}

}  // namespace fs
