// Native operations on one path: the queries, mkdir, unlink and read_text,
// each with the results and errors of the pathlib method it stands for.
#include "native/py/errors.hpp"
#include "native/fs/native.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs::native {

std::optional<unsigned> query_mode(handle path) {
    std::optional<os_path> p;
    // os.stat's ValueError (NUL, unencodable text) is a False for pathlib.
    ref refused = py::catch_family(PyExc_ValueError, [&] { p = encode(path, "stat: embedded null character in path"); });
    if (refused) return std::nullopt;
    struct stat st;
    int err = without_gil([&] { return ::stat(p->c_str(), &st) == 0 ? 0 : errno; });
    if (err == 0) return static_cast<unsigned>(st.st_mode);
    if (means_absent(err)) return std::nullopt;
    raise_os_error(err, p->text);
}

// Path.mkdir: os.mkdir, and on a missing parent (with parents) the parents
// first, with the default mode; an existing entry is accepted with exist_ok
// only when it is a directory, and otherwise the first error is raised.
void mkdir(handle path, bool parents, bool exist_ok, int mode) {
    static constinit py::name n_parent{"parent"};
    os_path p = encode(path, "mkdir: embedded null character in path");
    int err = without_gil([&] { return ::mkdir(p.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno; });
    if (err == 0) return;
    if (err == ENOENT) {
        ref parent = py::getattr(path, n_parent);
        if (!parents || PyUnicode_Compare(py::to_str(parent).get(), p.text.get()) == 0) raise_os_error(err, p.text);
        fs::mkdir(parent, true, true);
        fs::mkdir(path, false, exist_ok, mode);
        return;
    }
    if (!exist_ok || !fs::is_dir(path)) raise_os_error(err, p.text);
}

void unlink(handle path) {
    os_path p = encode(path, "unlink: embedded null character in path");
    int err = without_gil([&] { return ::unlink(p.c_str()) == 0 ? 0 : errno; });
    if (err) raise_os_error(err, p.text);
}

namespace {

struct read_outcome {
    int err = 0;
    bool while_reading = false;  // the error came from read(), not from opening
};

// The whole content of a file, as open(path).read() gets it: a directory
// is refused after opening, as the io module refuses it.
read_outcome read_whole(const char* path, std::string& content) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {errno};
    read_outcome outcome;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        outcome = {errno};
    } else if (S_ISDIR(st.st_mode)) {
        outcome = {EISDIR};
    } else {
        std::size_t used = 0;
        content.resize(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
        for (;;) {
            if (used == content.size()) content.resize(2 * content.size());
            ssize_t n = ::read(fd, content.data() + used, content.size() - used);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                outcome = {errno, true};
                break;
            }
            if (n == 0) break;
            used += static_cast<std::size_t>(n);
        }
        content.resize(used);
    }
    ::close(fd);
    return outcome;
}

}  // namespace

// Path.read_text(encoding="utf-8"): strict UTF-8 over the whole content (so
// an error's position counts from the start of the file), then universal
// newlines: "\r\n" and a lone "\r" become "\n".
ref read_text(handle path) {
    os_path p = encode(path, "embedded null byte");
    std::string content;
    read_outcome outcome = without_gil([&] { return read_whole(p.c_str(), content); });
    if (outcome.err) raise_os_error(outcome.err, outcome.while_reading ? handle{} : handle{p.text});
    ref text = ref::steal(PyUnicode_DecodeUTF8(content.data(), static_cast<Py_ssize_t>(content.size()), "strict"));
    if (content.find('\r') == std::string::npos) return text;
    ref crlf = py::str("\r\n"), cr = py::str("\r"), lf = py::str("\n");
    text = ref::steal(PyUnicode_Replace(text.get(), crlf.get(), lf.get(), -1));
    return ref::steal(PyUnicode_Replace(text.get(), cr.get(), lf.get(), -1));
}

}  // namespace fs::native
