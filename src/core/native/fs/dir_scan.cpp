// Native directory listings and the tree walk, with the results of the
// pathlib calls they stand for: glob("*.json"), iterdir() and rglob("*").
#include "native/py/errors.hpp"
#include "native/fs/native.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs::native {
namespace {

struct entry {
    std::string name;
    unsigned char type;  // d_type; DT_UNKNOWN where the file system does not say
};

// An open directory stream, closed on every path.
class directory {
public:
    directory() = default;
    directory(const directory&) = delete;
    directory& operator=(const directory&) = delete;
    ~directory() {
        if (stream_) ::closedir(stream_);
    }

    // Opens `path`; `follow` false refuses a symbolic link in its last part.
    int open(const char* path, bool follow) {
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
        int fd;
        do {
            fd = ::open(path, flags);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return errno;
        stream_ = ::fdopendir(fd);
        if (stream_ == nullptr) {
            int err = errno;
            ::close(fd);
            return err;
        }
        return 0;
    }

    int fd() const { return ::dirfd(stream_); }

    // Every entry but "." and "..": all of them or, on an error, none, as
    // os.scandir's listing either completes or raises.
    int read_all(std::vector<entry>& entries) {
        entries.clear();
        for (;;) {
            errno = 0;
            const dirent* d = ::readdir(stream_);
            if (d == nullptr) {
                if (errno == 0) return 0;
                entries.clear();
                return errno;
            }
            std::string_view name = d->d_name;
            if (name == "." || name == "..") continue;
            entries.push_back({std::string(name), d->d_type});
        }
    }

    // Whether at least one entry but "." and ".." is there.
    int any(bool& found) {
        for (;;) {
            errno = 0;
            const dirent* d = ::readdir(stream_);
            if (d == nullptr) {
                found = false;
                return errno;
            }
            std::string_view name = d->d_name;
            if (name != "." && name != "..") {
                found = true;
                return 0;
            }
        }
    }

private:
    DIR* stream_ = nullptr;
};

int list(const char* path, std::vector<entry>& entries) {
    directory d;
    if (int err = d.open(path, true)) return err;
    return d.read_all(entries);
}

// The entries as path objects of the directory's own class (dir / name),
// sorted as those objects sort: by name, in code-point order of the
// decoded names (undecodable bytes become surrogate escapes, as
// os.fsdecode makes them).
ref sorted_children(handle dir, const std::vector<entry>& entries) {
    ref names = py::new_list(static_cast<Py_ssize_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& n = entries[i].name;
        PyList_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i),
                        py::ref::steal(PyUnicode_DecodeFSDefaultAndSize(n.data(), static_cast<Py_ssize_t>(n.size())))
                            .release());
    }
    py::check(PyList_Sort(names.get()));
    ref paths = py::new_list(PyList_GET_SIZE(names.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        PyList_SET_ITEM(paths.get(), i, child(dir, PyList_GET_ITEM(names.get(), i)).release());
    }
    return paths;
}

bool is_json_name(const std::string& name) {
    constexpr std::string_view suffix = ".json";
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

constexpr const char* scandir_null = "scandir: embedded null character in path";

}  // namespace

// sorted(dir.glob("*.json")): every entry whose name ends in ".json",
// case-sensitively, hidden names and directories included; a directory
// that cannot be listed gives no entries, as glob() gives none.
ref glob_json(handle dir) {
    os_path p = encode(dir, scandir_null);
    std::vector<entry> entries;
    if (without_gil([&] { return list(p.c_str(), entries); }) != 0) return py::new_list();
    std::erase_if(entries, [](const entry& e) { return !is_json_name(e.name); });
    return sorted_children(dir, entries);
}

bool has_entry(handle dir) {
    os_path p = encode(dir, scandir_null);
    bool found = false;
    int err = without_gil([&] {
        directory d;
        int e = d.open(p.c_str(), true);
        return e ? e : d.any(found);
    });
    if (err) raise_os_error(err, p.text);
    return found;
}

ref sorted_entries(handle dir) {
    os_path p = encode(dir, scandir_null);
    std::vector<entry> entries;
    if (int err = without_gil([&] { return list(p.c_str(), entries); })) raise_os_error(err, p.text);
    return sorted_children(dir, entries);
}

namespace {

struct walk_outcome {
    std::uint64_t total = 0;
    int err = 0;
    std::string failed;  // the entry whose status raised, relative to the top
};

// What rglob("*") with is_file() and stat() adds up: every entry below the
// top, hidden ones included; stat() follows links; a symbolic link to a
// directory is counted by what it is, never descended into; a directory
// that cannot be listed is skipped. Directories are opened one at a time
// by path, so the walk holds one descriptor whatever the depth.
walk_outcome walk(const std::string& top) {
    walk_outcome outcome;
    std::vector<std::string> pending{""};  // directories to list, relative to the top
    std::vector<entry> entries;
    while (!pending.empty()) {
        std::string relative = std::move(pending.back());
        pending.pop_back();
        std::string path = relative.empty() ? top : top + "/" + relative;
        directory d;
        if (d.open(path.c_str(), relative.empty()) != 0 || d.read_all(entries) != 0) continue;
        for (const entry& e : entries) {
            // Built only when needed: most entries are files.
            auto child = [&] { return relative.empty() ? e.name : relative + "/" + e.name; };
            // is_file(): errors that mean "not there" are a no, others raise.
            struct stat st;
            if (::fstatat(d.fd(), e.name.c_str(), &st, 0) == 0) {
                if (S_ISREG(st.st_mode)) outcome.total += static_cast<std::uint64_t>(st.st_size);
            } else if (!means_absent(errno)) {
                outcome.err = errno;
                outcome.failed = child();
                return outcome;
            }
            // The entry's own kind, links not followed, as DirEntry.is_dir does.
            bool is_directory = e.type == DT_DIR;
            if (e.type == DT_UNKNOWN) {
                struct stat own;
                is_directory = ::fstatat(d.fd(), e.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode);
            }
            if (is_directory) pending.push_back(child());
        }
    }
    return outcome;
}

}  // namespace

std::uint64_t regular_file_bytes(handle dir) {
    os_path p = encode(dir, scandir_null);
    walk_outcome outcome = without_gil([&] { return walk(p.c_str()); });
    if (outcome.err) {
        // The name is_file() would show: the top's text joined with the
        // entry, as pathlib joins it ("." disappears).
        ref relative = ref::steal(PyUnicode_DecodeFSDefaultAndSize(outcome.failed.data(),
                                                                 static_cast<Py_ssize_t>(outcome.failed.size())));
        raise_os_error(outcome.err, py::to_str(py::truediv(dir, relative)));
    }
    return outcome.total;
}

}  // namespace fs::native
