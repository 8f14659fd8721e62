// The one place that tells the path kinds apart and turns a path object into
// the native path the platform layer takes. Only the file layer's own files
// include this.
#pragma once

#include "native/fs/files.hpp"
#include "native/os/os.hpp"

#include <optional>

namespace fs {

// A path as the system gets it: what os.fspath(path) gave (str or bytes, the
// object an OSError names as its filename) and its native form.
struct native_path {
    ref fspath;
    os::native_string native;
};

// os.fspath(path), converted as the interpreter converts the path it hands
// to a system call, with the interpreter's errors: UnicodeEncodeError for a
// text the file-system encoding cannot take (positions counted in the whole
// path), ValueError for an embedded NUL. `os_function` names the os function
// whose message that ValueError carries ("mkdir: embedded null character in
// path"); without one it is open()'s ("embedded null byte").
native_path convert(handle path, const char* os_function = nullptr);

// Whether `path` can be handed to the system at all: a str, bytes, or an
// object with __fspath__. Anything else is only a stand-in for a path, which
// answers through its own methods.
bool is_path_like(handle path);

// The native form of `path` for the layer's own additions to an operation
// (flushing directories): none for an object that is not path-like or whose
// text cannot be converted, which the operation itself then reported.
std::optional<native_path> native_form(handle path);

// Whether path.resolve() may be answered by the port of realpath: a genuine
// path on a platform that resolves natively, while pathlib's classes, os.path
// and its realpath are the library's own as found at the module's execution.
// The port is proven equal to the interpreter's realpath by the tests, on
// every supported interpreter; anything else is resolved by resolve() itself.
bool resolves_by_port(handle path);

// os.path.realpath(filename) of the interpreter, for the platforms that
// resolve natively (os::resolves_natively); only the working directory can
// fail.
os::error resolve_native(const os::native_string& filename, os::native_string& resolved, const os::interruption& hook);

// The text Path.read_text(encoding="utf-8") makes of a file's content:
// strict UTF-8 (so an error's position counts from the start of the file),
// then universal newlines: "\r\n" and a lone "\r" become "\n".
ref text_of(const os::buffer& content);

// A native path as the interpreter shows it: os.fsdecode of the bytes.
ref decoded(const os::native_string& native);

// Which file the interpreter's file object `file` has open, as
// os.fstat(file.fileno()) tells it (os::file_identity's fields).
os::file_identity identity_of_file(handle file);

// A path of the concrete class that pathlib.Path makes on this platform,
// made from `text`.
ref platform_path(handle text);

// os.path.expanduser, where `path_cls` is pathlib.Path and pathlib and the
// functions of os.path it calls are as found at the module's execution: then
// Path.home() is that function's answer for "~" in pathlib's normal form
// (RuntimeError when it still starts with "~"), and a plain name joins with
// child_text. Nothing otherwise.
handle known_expanduser(handle path_cls);

// `Path(text).exists()` for the platform's pathlib class.
bool exists_text(handle text);

// The text pathlib gives a path made from `text` on POSIX systems: the
// root ("/", or exactly two slashes), then the parts but empty ones and ".",
// joined by "/"; "." for none.
ref normal_form(handle text);

// os.fspath(path) of a genuine pathlib path, the text that the native joins
// and comparisons read; none where it is not text (pathlib's __fspath__
// replaced by one that gives bytes): the caller then takes the path's own
// methods.
ref fspath_text(handle path);

// A path of `path_class` whose text is `text`, already in the normal form
// that pathlib would compute for it.
ref path_with_text(handle path_class, handle text);

// The text of `parent / name` for a plain entry name (no separator), joined
// as os.scandir joins an entry to the directory it lists; "." drops out, as
// pathlib drops it.
ref child_text(handle parent_text, handle name);

}  // namespace fs
