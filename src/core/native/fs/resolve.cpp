// Path.resolve() for genuine pathlib paths: os.path.realpath(strict=False)
// done with lstat/readlink directly, step for step as posixpath does it, so
// missing parts, loops and ".." after a link come out the same.
#include "native/py/errors.hpp"
#include "native/fs/native.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs::native {
namespace {

using std::string;

// posixpath.join(a, b)
string join(const string& a, const string& b) {
    if (!b.empty() && b.front() == '/') return b;
    if (a.empty() || a.back() == '/') return a + b;
    return a + '/' + b;
}

// posixpath.split(p)
std::pair<string, string> split(const string& p) {
    std::size_t i = p.rfind('/');
    i = i == string::npos ? 0 : i + 1;
    string head = p.substr(0, i), tail = p.substr(i);
    if (!head.empty() && head.find_first_not_of('/') != string::npos) {
        head.erase(head.find_last_not_of('/') + 1);
    }
    return {head, tail};
}

// posixpath.normpath(p)
string normpath(const string& p) {
    if (p.empty()) return ".";
    std::size_t initial = 0;
    if (p[0] == '/') initial = (p.size() > 1 && p[1] == '/' && (p.size() == 2 || p[2] != '/')) ? 2 : 1;
    std::vector<string> parts;
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = p.find('/', start);
        if (end == string::npos) end = p.size();
        string part = p.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part != ".." || (initial == 0 && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
            parts.push_back(part);
        } else if (!parts.empty()) {
            parts.pop_back();
        }
    }
    string out(initial, '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

struct resolver {
    // A link's resolution, or nothing while it is being resolved (a loop).
    std::map<string, std::optional<string>> seen;

    // posixpath._joinrealpath(path, rest, strict=False, seen)
    std::pair<string, bool> join_real(string path, string rest) {
        if (!rest.empty() && rest.front() == '/') {
            rest.erase(0, 1);
            path = "/";
        }
        while (!rest.empty()) {
            std::size_t cut = rest.find('/');
            string name = rest.substr(0, cut);
            rest = cut == string::npos ? string() : rest.substr(cut + 1);
            if (name.empty() || name == ".") continue;
            if (name == "..") {
                if (!path.empty()) {
                    auto [head, tail] = split(path);
                    path = head;
                    if (tail == "..") path = join(join(path, ".."), "..");
                } else {
                    path = "..";
                }
                continue;
            }
            string newpath = join(path, name);
            struct stat st;
            bool is_link = ::lstat(newpath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
            if (!is_link) {
                path = newpath;
                continue;
            }
            if (auto known = seen.find(newpath); known != seen.end()) {
                if (known->second) {
                    path = *known->second;
                    continue;
                }
                return {join(newpath, rest), false};
            }
            seen[newpath] = std::nullopt;
            auto [resolved, ok] = join_real(path, read_link(newpath));
            if (!ok) return {join(resolved, rest), false};
            path = resolved;
            seen[newpath] = path;
        }
        return {path, true};
    }

    string read_link(const string& link) {
        std::vector<char> buffer(256);
        for (;;) {
            ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
            if (n < 0) raise_os_error(errno, ref::steal(PyUnicode_DecodeFSDefault(link.c_str())));
            if (static_cast<std::size_t>(n) < buffer.size()) return string(buffer.data(), static_cast<std::size_t>(n));
            buffer.resize(buffer.size() * 2);
        }
    }
};

}  // namespace

ref resolve(handle path) {
    os_path p = encode(path, "lstat: embedded null character in path");
    string text(PyBytes_AS_STRING(p.encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(p.encoded.get())));
    resolver r;
    string real = r.join_real(string(), text).first;
    // os.path.abspath
    if (real.empty() || real.front() != '/') {
        std::vector<char> cwd(4096);
        while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            if (errno != ERANGE) raise_os_error(errno);
            cwd.resize(cwd.size() * 2);
        }
        real = join(cwd.data(), real);
    }
    real = normpath(real);
    ref decoded = ref::steal(PyUnicode_DecodeFSDefaultAndSize(real.data(), static_cast<Py_ssize_t>(real.size())));
    // with_segments: a path of the same class.
    return path_with_text(reinterpret_cast<PyObject*>(Py_TYPE(path.get())), decoded);
}

ref path_with_text(handle path_class, handle text) {
    ref result = py::call(path_class, text);
    // pathlib parses a path's text lazily, on first use; this text is already
    // the normalised form it would compute, so hand it over.
    static constinit py::name n_str_cache{"_str"};
    if (PyObject_SetAttr(result.get(), n_str_cache.get(), text.get()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::throw_error();
        PyErr_Clear();
    }
    return result;
}

ref child_text(handle parent_text, handle name) {
    if (PyUnicode_CompareWithASCIIString(parent_text.get(), ".") == 0) return ref::borrow(name);
    if (PyUnicode_CompareWithASCIIString(parent_text.get(), "/") == 0) return py::format("/%U", name.get());
    return py::format("%U/%U", parent_text.get(), name.get());
}

ref child(handle parent, handle name) {
    ref text = ref::steal(PyOS_FSPath(parent.get()));
    return path_with_text(reinterpret_cast<PyObject*>(Py_TYPE(parent.get())), child_text(text, name));
}

ref resolve_child(handle resolved_root, handle name) {
    os_path root = encode(resolved_root, "lstat: embedded null character in path");
    os_path leaf = encode(name, "lstat: embedded null character in path");
    resolver r;
    string real = r.join_real(string(PyBytes_AS_STRING(root.encoded.get()), PyBytes_GET_SIZE(root.encoded.get())),
                              string(PyBytes_AS_STRING(leaf.encoded.get()), PyBytes_GET_SIZE(leaf.encoded.get())))
                      .first;
    real = normpath(real);
    ref decoded = ref::steal(PyUnicode_DecodeFSDefaultAndSize(real.data(), static_cast<Py_ssize_t>(real.size())));
    return path_with_text(reinterpret_cast<PyObject*>(Py_TYPE(resolved_root.get())), decoded);
}

}  // namespace fs::native
