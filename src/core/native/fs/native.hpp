// The native side of the file-system layer: the same operations as files.hpp
// for genuine pathlib paths, done with POSIX calls. Only files.cpp, which
// decides between the two sides, calls these.
#pragma once

#include "native/fs/files.hpp"

#include <cerrno>
#include <optional>
#include <string>

namespace fs::native {

// A path as the operating system takes it: str(path), which error messages
// show, and its encoding in the file-system encoding, which system calls get.
struct os_path {
    ref text;
    ref encoded;
    const char* c_str() const { return PyBytes_AS_STRING(encoded.get()); }
};

// os.fspath(path), encoded. A path holding NUL raises ValueError with
// `null_message`, the text of the os function being mirrored.
os_path encode(handle path, const char* null_message);

// Raises the OSError subclass for `err`, with the path's text as filename
// when one is given (read errors of an open file carry none).
[[noreturn]] void raise_os_error(int err, handle filename = {});

// The errors of stat() after which pathlib's queries answer False instead
// of raising.
inline bool means_absent(int err) { return err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP; }

// Runs `body` with the interpreter lock released; it must not touch Python
// objects. Exceptions pass through once the lock is held again.
template <class F>
auto without_gil(F&& body) -> decltype(body()) {
    struct relock {
        PyThreadState* state;
        ~relock() { PyEval_RestoreThread(state); }
    } held{PyEval_SaveThread()};
    return body();
}

// stat() of the path, following links, as pathlib's queries take it: the
// mode, or nothing when the path is not there for them (missing, a file
// on the way, a dangling or looping link, a path the OS cannot take).
std::optional<unsigned> query_mode(handle path);

void mkdir(handle path, bool parents, bool exist_ok, int mode);
ref resolve(handle path);
// A path of `path_class` whose text is `text`, already in normal form.
ref path_with_text(handle path_class, handle text);
// The text of parent / name for a plain entry name (no separator).
ref child_text(handle parent_text, handle name);
// parent / name for a plain entry name, with its text already set.
ref child(handle parent, handle name);
// (resolved_root / name).resolve(), for a root that is already resolved:
// only the last part is left to look at.
ref resolve_child(handle resolved_root, handle name);
ref read_text(handle path);
void unlink(handle path);
void write_text(handle path, std::string_view utf8, privacy who);

ref glob_json(handle dir);
bool has_entry(handle dir);
ref sorted_entries(handle dir);
std::uint64_t regular_file_bytes(handle dir);

}  // namespace fs::native
