// Writing a file so that it is always either its previous or its new
// content: the new content goes to a temporary file beside it, reaches the
// disk, and is renamed over it. A failure removes the temporary file and
// leaves the previous file exactly as it was.
#include "native/py/errors.hpp"
#include "native/fs/native.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs::native {
namespace {

// The longest part of the target's name kept in the temporary name, so
// that ".<name>.<tag>.tmp" stays within the usual 255-byte name limit.
constexpr std::size_t max_name_part = 200;

std::string directory_part(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string random_tag() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t bits = 0;
    if (::getentropy(&bits, sizeof bits) != 0) {
        bits = (static_cast<std::uint64_t>(::getpid()) << 40) ^ static_cast<std::uint64_t>(std::time(nullptr));
    }
    bits ^= counter.fetch_add(0x9e3779b97f4a7c15u);
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string tag(12, 'a');
    for (char& c : tag) {
        c = alphabet[bits & 31];
        bits >>= 5;
    }
    return tag;
}

// 3. ".<name>.<random>.tmp" in the target's directory, created exclusively
//    with the mode the new file needs, so even a leftover after a crash
//    never shows more than the file itself would; its name never matches
//    "*.json".
int create_temporary(const std::string& target, privacy who, std::string& temporary, int& fd) {
    std::string directory = directory_part(target);
    std::string name = target.substr(directory.size());
    if (name.size() > max_name_part) {
        std::size_t cut = max_name_part;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;  // whole characters only
        name.resize(cut);
    }
    mode_t mode = who == privacy::owner_only ? 0600 : 0666;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = directory + "." + name + "." + random_tag() + ".tmp";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return 0;
        if (errno != EEXIST && errno != EINTR) return errno;
    }
    return EEXIST;
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), std::min<std::size_t>(data.size(), 1u << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// The replaced file's owner and mode carry over (an owner-only file is
// 0600 whatever the umask); a new file keeps what open() gave it, 0666
// less the umask. A changed owner is best effort: only root may give a
// file away.
int carry_over(int fd, privacy who, const struct stat* old) {
    if (old && (old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
        (void)::fchown(fd, old->st_uid, old->st_gid);
    }
    if (who == privacy::owner_only) return ::fchmod(fd, 0600) == 0 ? 0 : errno;
    if (old) return ::fchmod(fd, old->st_mode & 07777) == 0 ? 0 : errno;
    return 0;
}

// write_text's own way, truncating and rewriting the file: for a file in a
// directory that refuses new entries, where the old way still works.
int write_in_place(const std::string& target, std::string_view data, privacy who) {
    int fd;
    do {
        fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int err = who == privacy::owner_only && ::fchmod(fd, 0600) != 0 ? errno : 0;
    if (!err) err = write_all(fd, data);
    if (::close(fd) != 0 && !err) err = errno;
    return err;
}

int replace_file(const std::string& target, std::string_view data, privacy who) {
    // 1. What the name holds now. A symbolic link is replaced, not followed:
    //    a link planted in the data root must not lead a write elsewhere.
    struct stat old;
    bool exists = ::lstat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return errno;
    // 2. open() refuses a directory; only a regular file hands on its mode
    //    and owner.
    if (exists && S_ISDIR(old.st_mode)) return EISDIR;
    exists = exists && S_ISREG(old.st_mode);
    // 3.
    std::string temporary;
    int fd = -1;
    if (int err = create_temporary(target, who, temporary, fd)) {
        if (exists && (err == EACCES || err == EPERM)) return write_in_place(target, data, who);
        return err;
    }
    // 4. Content, owner and mode, then the disk, then the name. Without the
    //    fsync a crash shortly after the rename could leave an empty file
    //    under the name on file systems that order data after metadata.
    //    The directory is not fsync'ed: that would only make the rename
    //    itself survive a crash right after the call (costing a quarter
    //    more per write); without it a crash keeps the previous complete
    //    file, never a partial one.
    int err = write_all(fd, data);
    if (!err) err = carry_over(fd, who, exists ? &old : nullptr);
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(temporary.c_str(), target.c_str()) != 0) err = errno;
    if (err) ::unlink(temporary.c_str());
    return err;
}

}  // namespace

void write_text(handle path, std::string_view utf8, privacy who) {
    os_path p = encode(path, "embedded null byte");
    int err = without_gil([&] { return replace_file(p.c_str(), utf8, who); });
    if (err) raise_os_error(err, p.text);
}

}  // namespace fs::native
