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

constinit py::name n_write_text{"write_text"}, n_encoding{"encoding"}, n_utf8{"utf-8"};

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

}  // namespace fs
