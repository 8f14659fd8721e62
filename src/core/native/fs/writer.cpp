// The one writer of every file the modules write, for every kind of path: it
// works on os.fspath(path) and replaces the file atomically and durably
// (os::replace_file), so a write through a pathlib subclass or any other
// path-like object is as safe as one through pathlib.Path. Only an object
// that is not path-like at all, a stand-in with no place in the file system,
// writes through its own write_text.
#include "native/fs/errors.hpp"
#include "native/py/errors.hpp"

#include <string>

namespace fs {
namespace {

constinit py::name n_write_text{"write_text"}, n_encoding{"encoding"}, n_utf8{"utf-8"}, n_FileIO{"FileIO"}, n_close{"close"};
// Used only where the platform hands out no descriptors (Windows).
[[maybe_unused]] constinit py::name n_fsync{"fsync"}, n_flush{"flush"}, n_fileno{"fileno"};

// Text mode: each line break becomes the platform's line separator. Only
// called where that is not "\n" (Windows).
[[maybe_unused]] std::string with_platform_line_breaks(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (char c : utf8) {
        if (c == '\n') {
            out += os::line_break;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string_view text_mode_line_break() { return os::line_break; }

void write_text(handle path, std::string_view utf8, privacy who) {
    if (!is_path_like(path)) {
        ref text = ref::steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict"));
        ref names = py::kwnames({&n_encoding});
        py::call_method_kw(path, n_write_text, names, text, n_utf8);
        return;
    }
    native_path p = convert(path);
    std::string converted;
    if constexpr (os::line_break != std::string_view("\n")) {
        converted = with_platform_line_breaks(utf8);
        utf8 = converted;
    }
    bool owner_only = who == privacy::owner_only;
    if (os::error e = blocking([&](unlocked& gil) { return os::replace_file(p.native, utf8, owner_only, gil.hook()); })) {
        raise(e, &p);
    }
}

struct streamed_file::held {
    native_path path;
    os::streamed_replacement replacement;
};

streamed_file::streamed_file(handle path, privacy who) : held_(new held) {
    held_->path = convert(path);
    bool owner_only = who == privacy::owner_only;
    if (os::error e = blocking([&](unlocked& gil) {
            return held_->replacement.open(held_->path.native, owner_only, gil.hook());
        })) {
        raise(e, &held_->path);
    }
    ref file_io = py::getattr(py::import_module("io"), n_FileIO);
    if constexpr (!os::hands_out_descriptors) {
        // Created exclusively by the interpreter: its handle, which shares
        // no right to delete, is the writer's claim until commit().
        file_ = py::call(file_io, decoded(held_->replacement.temporary_path()), py::str("xb"));
        held_->replacement.created();
        return;
    }
    ref fd = py::from_ssize(held_->replacement.fd());
    file_ = ref::steal(PyObject_CallFunction(file_io.get(), "OsO", fd.get(), "wb", Py_False));
}

streamed_file::~streamed_file() {
    if (!file_) return;
    // Closing a FileIO that does not own its descriptor cannot fail.
    ref in_flight = ref::steal_or_null(PyErr_GetRaisedException());
    ref closed = ref::steal_or_null(PyObject_CallMethodNoArgs(file_.get(), n_close.get()));
    PyErr_Clear();
    if (in_flight) PyErr_SetRaisedException(in_flight.release());
}

void streamed_file::commit() {
    if constexpr (!os::hands_out_descriptors) {
        // Flushed to the disk by the interpreter, on its own handle.
        py::call_method(file_, n_flush);
        py::call(py::getattr(py::import_module("os"), n_fsync), py::call_method(file_, n_fileno));
        os::file_identity written = identity_of_file(file_);
        py::call_method(file_, n_close);
        if (os::error e = blocking([&](unlocked& gil) { return held_->replacement.commit(gil.hook(), &written); })) {
            raise(e, &held_->path);
        }
        return;
    }
    py::call_method(file_, n_close);
    if (os::error e = blocking([&](unlocked& gil) { return held_->replacement.commit(gil.hook()); })) {
        raise(e, &held_->path);
    }
}

}  // namespace fs
