// The platform layer on POSIX systems: Linux and macOS. The Linux-only calls
// (getdents64, openat2, descriptors that only name a directory, unnamed
// temporary files, /proc) are built on Linux unless NOLVEXA_POSIX_FALLBACK
// is defined; without them the code takes the portable paths that macOS
// takes, so that those run under the whole test suite on Linux too. What
// only macOS has (F_FULLFSYNC, O_NOFOLLOW_ANY, the process queries) is
// chosen by __APPLE__ and the deployment target: the SDK defines flags that
// older releases ignore.
#include "native/os/os.hpp"
#include "native/os/procargs.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <signal.h>
#include <string>
#include <string_view>
#include <type_traits>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#endif

#if defined(__linux__) && !defined(NOLVEXA_POSIX_FALLBACK)
#define NOLVEXA_LINUX_CALLS 1
#include <sys/syscall.h>
#else
#define NOLVEXA_LINUX_CALLS 0
#endif

#if defined(__APPLE__)
#include <libproc.h>
#include <stdio.h>  // renamex_np
#include <sys/proc_info.h>
#include <sys/sysctl.h>
// The oldest macOS release the build runs on, as 110000 for 11.0.
#define NOLVEXA_MACOS_TARGET __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__
#if NOLVEXA_MACOS_TARGET < 110000
#error "the modules need macOS 11 or newer (O_NOFOLLOW_ANY)"
#endif
#endif

namespace os {
namespace {

// Which system calls this build makes, kept in the module file for the
// tests that check a mechanism only one of them has.
#if NOLVEXA_LINUX_CALLS
[[gnu::used]] constexpr char built_system_calls[] = "nolvexa-system-calls=linux";
#elif defined(__APPLE__)
[[gnu::used]] constexpr char built_system_calls[] = "nolvexa-system-calls=macos";
#else
[[gnu::used]] constexpr char built_system_calls[] = "nolvexa-system-calls=portable";
#endif

error failure(int code) {
    error e;
    e.code = code;
    return e;
}

error failure_at(int code, const native_string& path) { return located(failure(code), path); }

// Runs a system call until it is not interrupted, asking the hook after each
// interruption; the hook may run code that changes errno.
template <class F>
auto retry(const interruption& hook, F&& call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
        if (!hook.keep_going()) {
            errno = EINTR;
            return result;
        }
    }
}

// An open descriptor, closed on every path.
class descriptor {
public:
    descriptor() = default;
    explicit descriptor(int fd) : fd_(fd) {}
    descriptor(descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    descriptor& operator=(descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }

    // Closes now and reports what close said: a deferred write error shows
    // here on some file systems. The descriptor is gone either way.
    int close() {
        int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

kind kind_of_entry(unsigned char type) {
    switch (type) {
        case DT_REG: return kind::regular;
        case DT_DIR: return kind::directory;
        case DT_LNK: return kind::symlink;
        case DT_FIFO: return kind::fifo;
        case DT_SOCK: return kind::socket;
        case DT_CHR: return kind::character_device;
        case DT_BLK: return kind::block_device;
        default: return kind::unknown;
    }
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

#if NOLVEXA_LINUX_CALLS

// An open directory, read with getdents64 straight into a buffer: unlike a
// DIR stream, opening it asks the system nothing but the open itself.
class directory_stream {
public:
    directory_stream() = default;
    directory_stream(const directory_stream&) = delete;
    directory_stream& operator=(const directory_stream&) = delete;

    // Opens the directory `path` relative to `at` (AT_FDCWD for the working
    // directory); 0 or the errno.
    int open(int at, const char* path, const interruption& hook) {
        fd_ = descriptor(retry(hook, [&] { return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        if (!fd_) return errno;
        // On the heap: a thread's stack may be small.
        buffer_.reset(new (std::nothrow) char[buffer_size]);
        return buffer_ ? 0 : ENOMEM;
    }

    int fd() const { return fd_.get(); }

    // The next entry but "." and ".."; false at the end or on an error (then
    // `err` is set).
    bool next(entry& out, int& err) {
        for (;;) {
            if (at_ >= used_) {
                ssize_t n = ::getdents64(fd_.get(), buffer_.get(), buffer_size);
                if (n <= 0) {
                    err = n < 0 ? errno : 0;
                    return false;
                }
                used_ = static_cast<std::size_t>(n);
                at_ = 0;
            }
            const auto* d = reinterpret_cast<const dirent64*>(buffer_.get() + at_);
            at_ += d->d_reclen;
            if (is_dot_or_dot_dot(d->d_name)) continue;
            out.name.assign(d->d_name);
            out.type = kind_of_entry(d->d_type);
            return true;
        }
    }

private:
    static constexpr std::size_t buffer_size = 32768;
    descriptor fd_;
    std::size_t used_ = 0, at_ = 0;
    std::unique_ptr<char[]> buffer_;
};

#else

// An open directory stream, closed on every path.
class directory_stream {
public:
    directory_stream() = default;
    directory_stream(const directory_stream&) = delete;
    directory_stream& operator=(const directory_stream&) = delete;
    ~directory_stream() {
        if (stream_ != nullptr) ::closedir(stream_);
    }

    // Opens the directory `path` relative to `at` (AT_FDCWD for the working
    // directory); 0 or the errno.
    int open(int at, const char* path, const interruption& hook) {
        int fd = retry(hook, [&] { return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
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

    // The next entry but "." and ".."; false at the end or on an error (then
    // `err` is set).
    bool next(entry& out, int& err) {
        for (;;) {
            errno = 0;
            const dirent* d = ::readdir(stream_);
            if (d == nullptr) {
                err = errno;
                return false;
            }
            if (is_dot_or_dot_dot(d->d_name)) continue;
            out.name.assign(d->d_name);
            out.type = kind_of_entry(d->d_type);
            return true;
        }
    }

private:
    DIR* stream_ = nullptr;
};

#endif

kind kind_of_mode(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return kind::regular;
        case S_IFDIR: return kind::directory;
        case S_IFLNK: return kind::symlink;
        case S_IFIFO: return kind::fifo;
        case S_IFSOCK: return kind::socket;
        case S_IFCHR: return kind::character_device;
        case S_IFBLK: return kind::block_device;
        default: return kind::unknown;
    }
}

status status_of(const struct stat& st) {
    status out;
    out.type = kind_of_mode(st.st_mode);
    out.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    out.size = static_cast<std::uint64_t>(st.st_size);
#if defined(__APPLE__)
    out.mtime_ns = static_cast<std::int64_t>(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
    out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
    out.uid = static_cast<std::uint32_t>(st.st_uid);
    out.gid = static_cast<std::uint32_t>(st.st_gid);
    return out;
}

// The last part of a path ("" for one ending in a separator).
native_string last_part(const native_string& path) {
    std::size_t slash = path.rfind('/');
    return slash == native_string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool means_absent(const error& e) {
    return e.code == ENOENT || e.code == ENOTDIR || e.code == EBADF || e.code == ELOOP;
}

std::string describe(const error& e) { return std::strerror(e.code); }

error stat(const native_string& path, status& out, const interruption& hook) {
    struct stat st;
    if (retry(hook, [&] { return ::stat(path.c_str(), &st); }) != 0) return failure_at(errno, path);
    out = status_of(st);
    return {};
}

error lstat(const native_string& path, status& out, const interruption& hook) {
    struct stat st;
    if (retry(hook, [&] { return ::lstat(path.c_str(), &st); }) != 0) return failure_at(errno, path);
    out = status_of(st);
    return {};
}

bool is_directory_without_links(const native_string& path, const interruption& hook) {
#if NOLVEXA_LINUX_CALLS
    // openat2 with RESOLVE_NO_SYMLINKS refuses every link on the way. Its
    // number and argument are the same on every Linux architecture but
    // alpha; a kernel or a filter without it answers ENOSYS or EPERM, which
    // is "cannot tell".
    struct open_how {
        std::uint64_t flags, mode, resolve;
    } how{O_PATH | O_DIRECTORY | O_CLOEXEC, 0, 0x04 /* RESOLVE_NO_SYMLINKS */};
    constexpr long openat2_call = 437;
    descriptor dir(static_cast<int>(
        retry(hook, [&] { return ::syscall(openat2_call, AT_FDCWD, path.c_str(), &how, sizeof how); })));
    return static_cast<bool>(dir);
#elif defined(__APPLE__)
    // O_NOFOLLOW_ANY refuses a link anywhere on the way. Opening needs the
    // right to read the directory; where that is missing, it cannot tell.
    descriptor dir(retry(hook, [&] {
        return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW_ANY | O_CLOEXEC);
    }));
    return static_cast<bool>(dir);
#else
    (void)path, (void)hook;
    return false;
#endif
}

#if defined(__linux__)

namespace {

// File systems whose names ignore case on every volume: FAT, exFAT, SMB and
// CIFS shares, HFS+.
bool always_folds(std::uint64_t type) {
    constexpr std::uint64_t msdos = 0x4d44, exfat = 0x2011bab0, cifs = 0xff534d42, smb2 = 0xfe534d42,
                            smb = 0x517b, hfsplus = 0x482b;
    for (std::uint64_t folding : {msdos, exfat, cifs, smb2, smb, hfsplus}) {
        if (type == folding) return true;
    }
    return false;
}

// A directory of ext4, f2fs, tmpfs or bcachefs made to ignore case (chattr +F).
// The kernel fills an int, whatever the request's encoded size says.
bool has_casefold_flag(int dir) {
    constexpr int casefold_flag = 0x40000000;  // FS_CASEFOLD_FL, missing from older headers
    int flags = 0;
    return ::ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0 && (flags & casefold_flag) != 0;
}

bool has_ascii_letter(const native_string& name) {
    for (char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    }
    return false;
}

native_string swapped_case(native_string name) {
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return name;
}

// What only trying tells (a FUSE file system, which may be exFAT or FAT):
// an entry of the directory whose name has a letter is looked up with its
// letters' case swapped; a volume that finds it, without listing that name
// too, folds case. With no such entry, or none that can be listed, the
// volume cannot be asked.
bool folds_by_trying(const native_string& path, const interruption& hook) {
    directory_stream listing;
    std::vector<native_string> names;
    if (listing.open(AT_FDCWD, path.c_str(), hook) != 0) return true;
    entry e;
    int err = 0;
    while (listing.next(e, err)) names.push_back(std::move(e.name));
    if (err) return true;
    for (const native_string& name : names) {
        if (!has_ascii_letter(name)) continue;
        native_string swapped = swapped_case(name);
        struct stat st;
        if (retry(hook, [&] { return ::fstatat(listing.fd(), swapped.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
            return false;
        }
        bool listed = false;
        for (const native_string& other : names) listed = listed || other == swapped;
        return !listed;
    }
    return true;
}

}  // namespace

#endif

bool folds_case(const native_string& path, const interruption& hook) {
#if defined(__APPLE__)
    long sensitive = retry(hook, [&] { return ::pathconf(path.c_str(), _PC_CASE_SENSITIVE); });
    return sensitive != 1;
#elif defined(__linux__)
    // A directory still to be made is made on the volume of the nearest one
    // that stands.
    native_string dir = path.empty() ? native_string(".") : path;
    struct statfs volume;
    for (int level = 0; retry(hook, [&] { return ::statfs(dir.c_str(), &volume); }) != 0; ++level) {
        if ((errno != ENOENT && errno != ENOTDIR) || level == 64) return true;
        native_string up = directory_part(dir);
        if (up == dir || up.empty()) up.assign(1, dir[0] == '/' ? '/' : '.');
        if (up == dir) return true;
        dir = std::move(up);
    }
    const auto type = static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<decltype(volume.f_type)>>(volume.f_type));
    if (always_folds(type)) return true;
    descriptor opened(retry(hook, [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (opened && has_casefold_flag(opened.get())) return true;
    constexpr std::uint64_t fuse = 0x65735546;
    return type == fuse && folds_by_trying(dir, hook);
#else
    (void)path, (void)hook;
    return false;
#endif
}

namespace {

// The target of the link `name` in the directory `dir` (AT_FDCWD for the
// working directory); 0 or the errno.
int read_link_at(int dir, const char* name, native_string& target, const interruption& hook) {
    native_string buffer(256, '\0');
    for (;;) {
        ssize_t n = retry(hook, [&] { return ::readlinkat(dir, name, buffer.data(), buffer.size()); });
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            target = std::move(buffer);
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

error read_link(const native_string& path, native_string& target, const interruption& hook) {
    if (int err = read_link_at(AT_FDCWD, path.c_str(), target, hook)) return failure_at(err, path);
    return {};
}

error current_directory(native_string& out) {
    native_string buffer(4096, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return failure(errno);
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::strlen(buffer.c_str()));
    out = std::move(buffer);
    return {};
}

native_string directory_part(const native_string& path) {
    std::size_t slash = path.rfind('/');
    native_string head = slash == native_string::npos ? native_string() : path.substr(0, slash + 1);
    if (head.find_first_not_of('/') != native_string::npos) head.erase(head.find_last_not_of('/') + 1);
    return head;
}

// -- reading ------------------------------------------------------------------------

// Reads `fd` to its end into `content`, having room for `expected` bytes
// first and growing up to `limit`; a file that grows while it is read is
// read to where it ends then.
static error read_to_end(int fd, buffer& content, std::size_t limit, std::uint64_t expected, const interruption& hook) {
    if (expected > limit || !content.reserve(static_cast<std::size_t>(expected))) return out_of_memory();
    std::size_t used = 0;
    pacer pace;
    for (;;) {
        if (used == content.capacity()) {
            if (content.capacity() >= limit) return out_of_memory();
            std::size_t grown = content.capacity() > limit / 2 ? limit : content.capacity() * 2;
            if (!content.reserve(grown)) return out_of_memory();
        }
        ssize_t n = retry(hook, [&] { return ::read(fd, content.data() + used, content.capacity() - used); });
        if (n < 0) return failure(errno);
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (pace.due() && !hook.keep_going()) return failure(EINTR);
    }
    content.set_size(used);
    return {};
}

error read_file(const native_string& path, buffer& content, std::size_t limit, const interruption& hook) {
    descriptor fd(retry(hook, [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) return failure_at(errno, path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return failure(errno);
    if (S_ISDIR(st.st_mode)) return failure_at(EISDIR, path);

    // Room for the whole file and one byte more, so that the end shows
    // without growing; files that do not know their size start small.
    constexpr std::size_t first_chunk = 8192;
    std::uint64_t expected = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) + 1
                                                                   : first_chunk;
    return read_to_end(fd.get(), content, limit, expected, hook);
}

// -- who owns a temporary ------------------------------------------------------------

namespace {

// flock(LOCK_EX | LOCK_NB) on `fd`: 0 when taken, EWOULDBLOCK while another
// open file holds it, ENOLCK where the file system has no locks, or the
// errno (EINTR when the hook gave up).
int lock_without_waiting(int fd, const interruption& hook) {
    if (retry(hook, [&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return 0;
    int err = errno;
    if (err == EWOULDBLOCK || err == EAGAIN) return EWOULDBLOCK;
    if (err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EINVAL) return ENOLCK;
    return err;
}

// A temporary modified within `leftover_age` may be between its creation
// and its lock.
bool old_enough(const struct stat& st) {
    return std::time(nullptr) - st.st_mtime >= static_cast<std::time_t>(leftover_age.count());
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Errors after which there is nothing to claim, rather than a failure of
// this process: the entry went, was replaced, or may not be opened.
bool nothing_to_claim(int err) {
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES || err == EPERM || err == ENXIO ||
           err == EWOULDBLOCK;
}

// The leftover `name` in the directory `dir` (AT_FDCWD for the working
// directory), opened and locked into `out` when it is one (see
// claim_leftover); `out` stays empty otherwise. 0 or the errno.
int open_leftover(int dir, const char* name, descriptor& out, bool& is_directory, const interruption& hook) {
    struct stat before, opened;
    if (retry(hook, [&] { return ::fstatat(dir, name, &before, AT_SYMLINK_NOFOLLOW); }) != 0) {
        return nothing_to_claim(errno) ? 0 : errno;
    }
    is_directory = S_ISDIR(before.st_mode);
    if ((!S_ISREG(before.st_mode) && !is_directory) || !old_enough(before)) return 0;
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (is_directory ? O_DIRECTORY : 0);
    descriptor fd(retry(hook, [&] { return ::openat(dir, name, flags); }));
    if (!fd) return nothing_to_claim(errno) ? 0 : errno;
    if (::fstat(fd.get(), &opened) != 0 || !same_file(before, opened)) return 0;
    int err = lock_without_waiting(fd.get(), hook);
    if (err == ENOLCK || err == EWOULDBLOCK) return 0;
    if (err) return err;
    out = std::move(fd);
    return 0;
}

}  // namespace

temporary_claim::~temporary_claim() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

error claim_new_temporary(const native_string& path, temporary_claim& out, const interruption& hook) {
    struct stat st;
    if (retry(hook, [&] { return ::lstat(path.c_str(), &st); }) != 0) return failure_at(errno, path);
    if (S_ISLNK(st.st_mode)) return failure_at(ELOOP, path);
    bool is_directory = S_ISDIR(st.st_mode);
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (is_directory ? O_DIRECTORY : 0);
    descriptor fd(retry(hook, [&] { return ::open(path.c_str(), flags); }));
    if (!fd && errno == EACCES && !is_directory) {
        // A file its writer may write but not read takes a lock alike.
        fd = descriptor(retry(hook, [&] { return ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    }
    if (!fd) return failure_at(errno, path);
    int err = lock_without_waiting(fd.get(), hook);
    if (err && err != ENOLCK) return failure_at(err, path);
    if (out.handle_ >= 0) ::close(static_cast<int>(out.handle_));
    out.handle_ = fd.release();
    out.locked_ = err == 0;
    out.directory_ = is_directory;
    return {};
}

error claim_leftover(const native_string& path, temporary_claim& out, bool& abandoned, const interruption& hook) {
    abandoned = false;
    descriptor fd;
    bool is_directory = false;
    if (int err = open_leftover(AT_FDCWD, path.c_str(), fd, is_directory, hook)) return failure_at(err, path);
    if (!fd) return {};
    if (out.handle_ >= 0) ::close(static_cast<int>(out.handle_));
    out.handle_ = fd.release();
    out.locked_ = abandoned = true;
    out.directory_ = is_directory;
    return {};
}

error rename_claimed(temporary_claim&, const native_string& from, const native_string& to, const interruption& hook) {
    if (retry(hook, [&] { return ::rename(from.c_str(), to.c_str()); }) != 0) return failure_at(errno, to);
    return {};
}

// The lock is on the directory's descriptor, which the rename keeps.
error rename_claimed_no_replace(temporary_claim&, const native_string& from, const native_string& to,
                                const interruption& hook) {
    return rename_directory_no_replace(from, to, hook);
}

error remove_claimed(temporary_claim& claim, const native_string& path, const interruption& hook) {
    struct stat now, claimed;
    if (claim.handle_ < 0 || ::fstat(static_cast<int>(claim.handle_), &claimed) != 0) return {};
    if (retry(hook, [&] { return ::lstat(path.c_str(), &now); }) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? error{} : failure_at(errno, path);
    }
    if (!same_file(now, claimed)) return {};
    int removed = claim.directory_ ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (removed != 0 && errno != ENOENT) return failure_at(errno, path);
    return {};
}

// -- the atomic write ---------------------------------------------------------------

namespace {

constexpr std::size_t tag_length = 12;
constexpr const char tag_alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

std::string random_tag() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t bits = 0;
    if (::getentropy(&bits, sizeof bits) != 0) {
        bits = (static_cast<std::uint64_t>(::getpid()) << 40) ^ static_cast<std::uint64_t>(std::time(nullptr));
    }
    bits ^= counter.fetch_add(0x9e3779b97f4a7c15u);
    std::string tag(tag_length, 'a');
    for (char& c : tag) {
        c = tag_alphabet[bits & 31];
        bits >>= 5;
    }
    return tag;
}

// ".<name>.", the start of the temporary names of the file `name`: a hidden
// name that keeps the file's own name (cut at a whole UTF-8 character, so
// that ".<name>.<tag>.tmp" stays within the usual 255-byte limit) and never
// ends in ".json".
std::string temporary_prefix(const native_string& name) {
    constexpr std::size_t longest_part = 200;
    std::size_t cut = name.size();
    if (cut > longest_part) {
        cut = longest_part;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
    }
    std::string prefix(1, '.');
    prefix.append(name, 0, cut);
    prefix += '.';
    return prefix;
}

constexpr std::string_view temporary_suffix = ".tmp";

bool is_temporary_of(const std::string& entry, const std::string& prefix) {
    if (entry.size() != prefix.size() + tag_length + temporary_suffix.size()) return false;
    if (entry.compare(0, prefix.size(), prefix) != 0) return false;
    if (entry.compare(entry.size() - temporary_suffix.size(), temporary_suffix.size(), temporary_suffix) != 0) {
        return false;
    }
    for (std::size_t i = prefix.size(); i < prefix.size() + tag_length; ++i) {
        if (std::strchr(tag_alphabet, entry[i]) == nullptr) return false;
    }
    return true;
}

// Removes the leftovers of writes of this very file whose writer is gone:
// regular files named like its temporaries that no writer holds locked (see
// claim_leftover), each removed while this process holds its lock. Best
// effort: a leftover that cannot be judged or removed does not stop the
// write.
void remove_leftovers(int dir, const std::string& prefix, const interruption& hook) {
    directory_stream listing;
    if (listing.open(dir, ".", hook) != 0) return;
    entry e;
    int err = 0;
    while (listing.next(e, err)) {
        if (!is_temporary_of(e.name, prefix)) continue;
        descriptor claimed;
        bool is_directory = false;
        if (open_leftover(dir, e.name.c_str(), claimed, is_directory, hook) != 0 || !claimed || is_directory) continue;
        struct stat now, held;
        if (::fstatat(dir, e.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(claimed.get(), &held) == 0 &&
            same_file(now, held)) {
            ::unlinkat(dir, e.name.c_str(), 0);
        }
    }
}

// What the name holds before the write, as far as the write cares.
struct previous_file {
    bool regular = false;  // a regular file, whose owner and permissions carry over
    struct stat st {};
};

// Opens the target for writing the way the interpreter's open() would,
// except that it neither blocks, nor truncates, nor follows a link at the
// name: whatever that open would refuse is refused here with its error.
int probe(const native_string& path, previous_file& previous, const interruption& hook) {
    descriptor fd(retry(hook, [&] {
        return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    }));
    if (fd) {
        if (::fstat(fd.get(), &previous.st) == 0) previous.regular = S_ISREG(previous.st.st_mode);
        return 0;
    }
    int err = errno;
    if (err == ENOENT) return 0;  // a new file, or a missing directory that the next step reports
    if (err == ELOOP || err == EMLINK) {
        // O_NOFOLLOW's answer for a link at the name, which the rename
        // replaces; a loop on the way there stays an error.
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return 0;
    }
    return err;
}

// The writer's lock on the temporary it has just made (see
// claim_new_temporary); 0 also where the file system has no locks.
int lock_as_writer(int fd, const interruption& hook) {
    int err = lock_without_waiting(fd, hook);
    return err == ENOLCK ? 0 : err;
}

// The directory of a change, opened once so that all its steps act in the
// same directory. It is opened for reading where the caller may read it, so
// that the change can be flushed with this very descriptor: nothing has to
// be opened once the change is made. A directory the caller may enter and
// write but not read gives a descriptor that only names it on Linux
// (O_PATH); elsewhere none can be had, and the steps then name each entry
// by the directory's path (the directory is not flushed: the caller may not
// open it to flush it).
struct opened_directory {
    descriptor fd;
    bool readable = false;
    std::string path_prefix;  // "<dir>/" where there is no descriptor, else ""

    int at() const { return fd ? fd.get() : AT_FDCWD; }
    std::string entry(const std::string& name) const { return path_prefix + name; }
};

int open_directory(const native_string& dir, opened_directory& out, const interruption& hook) {
    out.fd = descriptor(retry(hook, [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    out.readable = static_cast<bool>(out.fd);
    out.path_prefix.clear();
    if (out.fd || errno != EACCES) return out.fd ? 0 : errno;
#if NOLVEXA_LINUX_CALLS
    out.fd = descriptor(retry(hook, [&] { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    return out.fd ? 0 : errno;
#else
    // Still a directory the caller may enter: what the steps will find.
    struct stat st;
    if (retry(hook, [&] { return ::stat(dir.c_str(), &st); }) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    out.path_prefix = dir;
    if (out.path_prefix.back() != '/') out.path_prefix += '/';
    return 0;
#endif
}

// A temporary file in the directory of a change, open for writing.
struct temporary {
    descriptor fd;
    std::string name;  // empty while the file has no name
};

int open_named_temporary(const opened_directory& dir, const std::string& prefix, mode_t mode, temporary& out,
                         const interruption& hook) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix + random_tag() + std::string(temporary_suffix);
        std::string entry = dir.entry(name);
        int fd = retry(hook, [&] {
            return ::openat(dir.at(), entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        });
        if (fd >= 0) {
            out.fd = descriptor(fd);
            if (int err = lock_as_writer(out.fd.get(), hook)) {
                out.fd.close();
                ::unlinkat(dir.at(), entry.c_str(), 0);
                return err;
            }
            out.name = std::move(name);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// An unnamed temporary where the system offers one, so that a write killed
// midway leaves nothing behind; otherwise a named one. 0, or the errno.
int open_temporary(const opened_directory& dir, const std::string& prefix, mode_t mode, temporary& out,
                   const interruption& hook) {
#if NOLVEXA_LINUX_CALLS
    int fd = retry(hook, [&] { return ::openat(dir.at(), dir.entry(".").c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); });
    if (fd >= 0) {
        // Locked before it gets a name, so that no sweep ever sees it free.
        out.fd = descriptor(fd);
        out.name.clear();
        return lock_as_writer(out.fd.get(), hook);
    }
    // Only a file system or kernel without unnamed files falls back; a
    // directory that refuses new entries refuses named ones alike.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
#endif
    return open_named_temporary(dir, prefix, mode, out, hook);
}

// Gives an unnamed temporary its name, just before the rename. 0, the errno,
// or ENOTSUP when this system cannot name it (the caller then starts over
// with a named temporary).
int name_temporary(const opened_directory& dir, const std::string& prefix, temporary& t, const interruption& hook) {
    if (!t.name.empty()) return 0;
#if NOLVEXA_LINUX_CALLS
    std::string self = "/proc/self/fd/" + std::to_string(t.fd.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix + random_tag() + std::string(temporary_suffix);
        std::string entry = dir.entry(name);
        int done = retry(hook, [&] { return ::linkat(AT_FDCWD, self.c_str(), dir.at(), entry.c_str(), AT_SYMLINK_FOLLOW); });
        if (done != 0 && errno == ENOENT) {
            // No /proc: linking the descriptor itself needs a privilege.
            done = retry(hook, [&] { return ::linkat(t.fd.get(), "", dir.at(), entry.c_str(), AT_EMPTY_PATH); });
            if (done != 0 && (errno == ENOENT || errno == EPERM)) return ENOTSUP;
        }
        if (done == 0) {
            t.name = std::move(name);
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
#else
    (void)dir, (void)prefix, (void)hook;
    return ENOTSUP;
#endif
}

int write_all(int fd, std::string_view data, const interruption& hook) {
    while (!data.empty()) {
        std::size_t chunk = data.size() < (std::size_t{1} << 30) ? data.size() : std::size_t{1} << 30;
        ssize_t n = retry(hook, [&] { return ::write(fd, data.data(), chunk); });
        if (n < 0) return errno;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// The permission bits the new file gets: 0600 for an owner-only file
// whatever the umask, those of the regular file it replaces, or none (-1):
// a new file keeps what it was created with (0666 less the umask).
int wanted_mode(bool owner_only, const previous_file& previous) {
    if (owner_only) return 0600;
    if (previous.regular) return static_cast<int>(previous.st.st_mode & 0777);
    return -1;
}

// The mode the temporary is created with: the final one where the creation
// gives it, otherwise the narrowest the writer can write with, widened to
// the replaced file's mode before anything is written.
mode_t creation_mode(int wanted) { return wanted < 0 ? 0666 : 0600; }

// A replaced regular file hands on, where allowed (only root may give a file
// away), its owner, then the file gets its permission bits. Where the file
// system refuses the change of mode (some network and FUSE ones refuse
// every chmod), the mode the file has is kept when it grants nothing beyond
// what was asked; a wider one fails the write.
int set_permissions(int fd, int wanted, const previous_file& previous) {
    if (previous.regular && (previous.st.st_uid != ::geteuid() || previous.st.st_gid != ::getegid())) {
        (void)::fchown(fd, previous.st.st_uid, previous.st.st_gid);
    }
    if (wanted < 0) return 0;
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    if ((st.st_mode & 07777) == static_cast<mode_t>(wanted)) return 0;
    if (::fchmod(fd, static_cast<mode_t>(wanted)) == 0) return 0;
    int err = errno;
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~static_cast<mode_t>(wanted)) == 0) return 0;
    return err;
}

// Hands the file's data to the disk. On macOS fsync stops at the drive,
// whose cache a power cut may lose; F_FULLFSYNC has the drive write its
// cache out, and where the file system refuses that (network, FAT) fsync is
// what it offers. 0 or the errno.
int flush_to_disk(int fd, const interruption& hook) {
#if defined(__APPLE__)
    if (retry(hook, [&] { return ::fcntl(fd, F_FULLFSYNC); }) != -1) return 0;
    if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOTTY && errno != EINVAL) return errno;
#endif
    return retry(hook, [&] { return ::fsync(fd); }) == 0 ? 0 : errno;
}

// The answer of the flush on a file system that has nothing to flush or
// cannot flush: the data is as safe as that file system makes it.
bool cannot_flush(int err) { return err == EINVAL || err == ENOTSUP || err == EROFS; }

// Flushes a readable directory descriptor. A file system that cannot flush
// directories is passed over.
int sync_descriptor(int fd, const interruption& hook) {
    int err = flush_to_disk(fd, hook);
    return err == 0 || cannot_flush(err) ? 0 : err;
}

// A directory the caller may not read cannot be flushed by the caller, and
// is passed over.
int sync_opened_directory(const opened_directory& dir, const interruption& hook) {
    return dir.readable ? sync_descriptor(dir.fd.get(), hook) : 0;
}

// Permissions, content, then the disk: the file has its final mode before
// it holds a byte, so that nothing is readable under a wider one, and
// without the file's flush a crash soon after the rename could leave an
// empty file under the name on file systems that order data after
// metadata. `flushed` tells whether the data reached the disk.
int fill(const temporary& t, std::string_view content, int wanted, const previous_file& previous, bool& flushed,
         const interruption& hook) {
    flushed = false;
    if (int err = set_permissions(t.fd.get(), wanted, previous)) return err;
    if (int err = write_all(t.fd.get(), content, hook)) return err;
    int err = flush_to_disk(t.fd.get(), hook);
    flushed = err == 0;
    return err == 0 || cannot_flush(err) ? 0 : err;
}

// The temporary, filled, renamed over the name, and the directory flushed:
// without that last flush the rename itself could be lost in a power cut
// and the previous file come back.
error write_and_rename(const opened_directory& dir, const native_string& path, const native_string& name,
                       const std::string& prefix, std::string_view content, bool owner_only,
                       const previous_file& previous, const interruption& hook) {
    const int wanted = wanted_mode(owner_only, previous);
    const mode_t mode = creation_mode(wanted);
    temporary t;
    auto discard = [&](error e) {
        if (!t.name.empty()) ::unlinkat(dir.at(), dir.entry(t.name).c_str(), 0);
        return e;
    };
    bool flushed = false;
    if (int err = open_temporary(dir, prefix, mode, t, hook)) return failure_at(err, path);
    if (int err = fill(t, content, wanted, previous, flushed, hook)) return discard(failure(err));
    int named = name_temporary(dir, prefix, t, hook);
    if (named == ENOTSUP) {
        // This system cannot give the unnamed file a name: write a named one,
        // in the descriptor the unnamed one gives up.
        t.fd.close();
        temporary fallback;
        if (int err = open_named_temporary(dir, prefix, mode, fallback, hook)) return failure_at(err, path);
        t = std::move(fallback);
        if (int err = fill(t, content, wanted, previous, flushed, hook)) return discard(failure(err));
    } else if (named != 0) {
        return failure_at(named, path);
    }
    // The writer's lock lasts as long as its descriptor. Where the data is
    // on the disk, close has nothing left to report, and the descriptor is
    // kept over the rename, so that no sweep takes the temporary between
    // the two; where the file system cannot flush, close reports what the
    // writes left behind, and so comes first.
    if (!flushed) {
        if (int err = t.fd.close()) return discard(failure(err));
    }
    const std::string from = dir.entry(t.name), to = dir.entry(name);
    if (retry(hook, [&] { return ::renameat(dir.at(), from.c_str(), dir.at(), to.c_str()); }) != 0) {
        return discard(failure_at(errno, path));
    }
    t.fd.close();
    if (int err = sync_opened_directory(dir, hook)) return failure(err);
    return {};
}

}  // namespace

error replace_file(const native_string& path, std::string_view content, bool owner_only, const interruption& hook) {
    native_string name = last_part(path);
    // What open() refuses for a name that can only be a directory.
    if (name.empty() || name == "." || name == "..") return failure_at(EISDIR, path);
    previous_file previous;
    if (int err = probe(path, previous, hook)) return failure_at(err, path);
    native_string dir_path = directory_part(path);
    opened_directory dir;
    if (int err = open_directory(dir_path.empty() ? "." : dir_path, dir, hook)) return failure_at(err, path);
    std::string prefix = temporary_prefix(name);
    if (dir.readable) remove_leftovers(dir.fd.get(), prefix, hook);
    return write_and_rename(dir, path, name, prefix, content, owner_only, previous, hook);
}

// -- files that other programs keep ------------------------------------------------------

error read_regular_file(const native_string& path, buffer& content, std::size_t limit, kind& found, status& read,
                        const interruption& hook) {
    found = kind::unknown;
    descriptor fd(retry(hook, [&] {
        return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (!fd) {
        int err = errno;
        struct stat st;
        // O_NOFOLLOW's answer for a link at the name.
        if ((err == ELOOP || err == EMLINK) && ::lstat(path.c_str(), &st) == 0) found = kind_of_mode(st.st_mode);
        return failure_at(err, path);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return failure(errno);
    read = status_of(st);
    found = read.type;
    if (found != kind::regular) return {};
    return read_to_end(fd.get(), content, limit, static_cast<std::uint64_t>(st.st_size) + 1, hook);
}

error write_new_file(const native_string& path, std::string_view content, const interruption& hook) {
    descriptor fd(retry(hook, [&] {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!fd) return failure_at(errno, path);
    if (int err = write_all(fd.get(), content, hook)) return failure(err);
    if (int err = fd.close()) return failure(err);
    return {};
}

namespace {

// Removes the entries (plain files) of the open directory `dir`; the first
// failure, if any.
int remove_entries(int dir) {
    directory_stream listing;
    interruption none;
    if (int err = listing.open(dir, ".", none)) return err;
    entry e;
    int err = 0, first = 0;
    while (listing.next(e, err)) {
        if (::unlinkat(dir, e.name.c_str(), 0) != 0 && first == 0) first = errno;
    }
    return first ? first : err;
}

bool is_private_name(const std::string& name, const native_string& prefix) {
    if (name.size() != prefix.size() + tag_length || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (std::strchr(tag_alphabet, name[i]) == nullptr) return false;
    }
    return true;
}

// The private directories of killed processes: named so, untouched for a
// minute, and not held (the flock is free). Best effort.
void remove_private_leftovers(const native_string& parent, const native_string& prefix, const interruption& hook) {
    descriptor dir(retry(hook, [&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!dir) return;
    directory_stream listing;
    if (listing.open(dir.get(), ".", hook) != 0) return;
    std::time_t now = std::time(nullptr);
    entry e;
    int err = 0;
    while (listing.next(e, err)) {
        if (!is_private_name(e.name, prefix)) continue;
        descriptor leftover(::openat(dir.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!leftover || ::fstat(leftover.get(), &st) != 0 || now - st.st_mtime < static_cast<std::time_t>(leftover_age.count())) continue;
        if (::flock(leftover.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (remove_entries(leftover.get()) == 0) ::unlinkat(dir.get(), e.name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

error make_private_directory(const native_string& parent, const native_string& prefix, private_directory& out,
                             const interruption& hook) {
    out.remove();
    remove_private_leftovers(parent, prefix, hook);
    for (int attempt = 0; attempt < 100; ++attempt) {
        native_string path = parent + separator + prefix + random_tag();
        if (retry(hook, [&] { return ::mkdir(path.c_str(), 0700); }) != 0) {
            if (errno == EEXIST) continue;
            return failure_at(errno, path);
        }
        out.path_ = path;
        int fd = retry(hook, [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            if (fd >= 0) ::close(fd);
            out.remove();
            return failure_at(err, path);
        }
        out.handle_ = fd;
        // Whatever the umask took away, only the owner may enter.
        ::fchmod(fd, 0700);
        return {};
    }
    return failure_at(EEXIST, parent);
}

error private_directory::remove() {
    if (path_.empty()) return {};
    error result;
    int dir = static_cast<int>(handle_);
    // Through the held descriptor: the entries removed are the directory's
    // own even if its name was moved meanwhile.
    if (dir < 0) dir = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        if (int err = remove_entries(dir)) result = failure_at(err, path_);
        ::close(dir);
    }
    handle_ = -1;
    if (::rmdir(path_.c_str()) != 0 && errno != ENOENT && !result) result = failure_at(errno, path_);
    path_.clear();
    return result;
}

struct streamed_replacement::state {
    opened_directory dir;
    native_string path, name;
    std::string prefix;
    previous_file previous;
    temporary t;
    int wanted = -1;
};

streamed_replacement::streamed_replacement() : state_(new state) {}

streamed_replacement::~streamed_replacement() {
    if (!state_->t.name.empty()) ::unlinkat(state_->dir.at(), state_->dir.entry(state_->t.name).c_str(), 0);
    delete state_;
}

error streamed_replacement::open(const native_string& path, bool owner_only, const interruption& hook) {
    state& s = *state_;
    s.path = path;
    s.name = last_part(path);
    if (s.name.empty() || s.name == "." || s.name == "..") return failure_at(EISDIR, path);
    if (int err = probe(path, s.previous, hook)) return failure_at(err, path);
    native_string dir_path = directory_part(path);
    if (int err = open_directory(dir_path.empty() ? "." : dir_path, s.dir, hook)) return failure_at(err, path);
    s.prefix = temporary_prefix(s.name);
    if (s.dir.readable) remove_leftovers(s.dir.fd.get(), s.prefix, hook);
    s.wanted = wanted_mode(owner_only, s.previous);
    // A named temporary: a streamed content cannot be written again where
    // an unnamed one could not be named at the end.
    if (int err = open_named_temporary(s.dir, s.prefix, creation_mode(s.wanted), s.t, hook)) {
        return failure_at(err, path);
    }
    // The final mode before the first byte.
    if (int err = set_permissions(s.t.fd.get(), s.wanted, s.previous)) return failure(err);
    return {};
}

int streamed_replacement::fd() const { return state_->t.fd.get(); }

const native_string& streamed_replacement::temporary_path() const {
    static const native_string none;
    return none;
}

void streamed_replacement::created() {}

error streamed_replacement::commit(const interruption& hook, const file_identity*) {
    state& s = *state_;
    int flushed = flush_to_disk(s.t.fd.get(), hook);
    if (flushed != 0 && !cannot_flush(flushed)) return failure(flushed);
    if (flushed != 0) {
        if (int err = s.t.fd.close()) return failure(err);
    }
    const std::string from = s.dir.entry(s.t.name), to = s.dir.entry(s.name);
    if (retry(hook, [&] { return ::renameat(s.dir.at(), from.c_str(), s.dir.at(), to.c_str()); }) != 0) {
        return failure_at(errno, s.path);
    }
    s.t.name.clear();
    s.t.fd.close();
    if (int err = sync_opened_directory(s.dir, hook)) return failure(err);
    return {};
}

// -- directories ------------------------------------------------------------------

error make_directory(const native_string& path, std::uint32_t mode, const interruption& hook) {
    if (retry(hook, [&] { return ::mkdir(path.c_str(), static_cast<mode_t>(mode)); }) != 0) {
        return failure_at(errno, path);
    }
    return {};
}

error remove_file(const native_string& path, const interruption& hook) {
    if (retry(hook, [&] { return ::unlink(path.c_str()); }) != 0) return failure_at(errno, path);
    return {};
}

error sync_directory(const native_string& path, const interruption& hook) {
    descriptor dir(retry(hook, [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!dir) return errno == EACCES ? error{} : failure_at(errno, path);
    if (int err = sync_descriptor(dir.get(), hook)) return failure_at(err, path);
    return {};
}

held_directory::~held_directory() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

error hold_directory(const native_string& path, held_directory& out, const interruption& hook) {
    int fd = retry(hook, [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd >= 0) {
        if (out.handle_ >= 0) ::close(static_cast<int>(out.handle_));
        out.handle_ = fd;
        return {};
    }
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == EINTR) return failure(errno);
    return {};
}

error flush_directory(held_directory& dir, const interruption& hook) {
    if (dir.handle_ < 0) return {};
    if (int err = sync_descriptor(static_cast<int>(dir.handle_), hook)) return failure(err);
    return {};
}

error list_directory(const native_string& path, std::vector<entry>& entries, const interruption& hook) {
    entries.clear();
    directory_stream listing;
    if (int err = listing.open(AT_FDCWD, path.c_str(), hook)) return failure_at(err, path);
    entry e;
    int err = 0;
    pacer pace;
    while (listing.next(e, err)) {
        entries.push_back(std::move(e));
        if (pace.due() && !hook.keep_going()) {
            entries.clear();
            return failure(EINTR);
        }
    }
    if (err) {
        entries.clear();
        return failure_at(err, path);
    }
    return {};
}

error has_entry(const native_string& path, bool& found, const interruption& hook) {
    directory_stream listing;
    if (int err = listing.open(AT_FDCWD, path.c_str(), hook)) return failure_at(err, path);
    entry e;
    int err = 0;
    found = listing.next(e, err);
    if (err) return failure_at(err, path);
    return {};
}

// -- the size walk -----------------------------------------------------------------

namespace {

// A status query of a listed entry, relative to its open directory where
// that gives the answer of the whole path text: the directory was opened by
// that text just before, and the whole text is short enough for the system
// to take (a longer one fails with ENAMETOOLONG, so it is asked as it is).
struct relative_status {
    int dir;
    const native_string& name;

    error stat(const native_string& path, status& out, const interruption& hook) const {
        return query(path, out, 0, hook);
    }
    error lstat(const native_string& path, status& out, const interruption& hook) const {
        return query(path, out, AT_SYMLINK_NOFOLLOW, hook);
    }

private:
    error query(const native_string& path, status& out, int flags, const interruption& hook) const {
        if (path.size() >= PATH_MAX) return flags ? os::lstat(path, out, hook) : os::stat(path, out, hook);
        struct stat st;
        if (retry(hook, [&] { return ::fstatat(dir, name.c_str(), &st, flags); }) != 0) return failure_at(errno, path);
        out = status_of(st);
        return {};
    }
};

struct size_walk {
    const native_string& top;
    std::uint64_t& total;
    const interruption& hook;
    const unreadable_entry& on_unreadable;
    pacer pace;
    error stopped;

    // A directory whose children were visited, with those of its children
    // that are directories themselves, still to be entered.
    struct visited {
        native_string path;
        std::vector<native_string> subdirectories;
    };

    // The path that rglob yields, and is_file() and stat() take, for a child
    // path that the listing produced: rglob drops the "./" that listing "."
    // puts in front.
    const native_string& yielded(const native_string& listed, native_string& shortened) const {
        if (top != ".") return listed;
        shortened = listed.substr(2);
        return shortened;
    }

    bool keep_going() {
        if (pace.due() && !hook.keep_going()) {
            stopped = failure(EINTR);
            return false;
        }
        return true;
    }

    // is_file() and stat() of one entry, whose whole path text is `path`;
    // false stops the walk. `read` becomes true when the status was read.
    bool count(const native_string& path, const relative_status& query, bool& read) {
        status st;
        error e = query.stat(path, st, hook);
        if (!e) {
            if (st.type == kind::regular) total += st.size;
            read = true;
            return true;
        }
        if (e.code == EINTR) {  // only an abandoned call ends interrupted
            stopped = std::move(e);
            return false;
        }
        if (means_absent(e)) return true;
        std::uint64_t bytes = 0;
        if (!on_unreadable.decide(on_unreadable.context, path, e, bytes)) {
            stopped = std::move(e);
            return false;
        }
        total += bytes;
        return true;
    }

    // Every child of `dir` in listing order, each counted; a directory that
    // cannot be listed has none. Children that are directories themselves
    // (links not followed) go to `subdirectories`. rglob lists the top with
    // a separator added and every directory below it as its entry's path
    // stands, which decides where a deep tree's paths become too long.
    bool visit_children(const native_string& dir, bool is_top, std::vector<native_string>& subdirectories) {
        auto with_separator = [](const native_string& p) { return p.empty() || p.back() == '/' ? p : p + '/'; };
        const native_string listed_dir = is_top ? with_separator(dir) : dir;
        directory_stream listing;
        std::vector<entry> entries;
        if (int err = read_listing(listing, listed_dir, entries)) {
            if (err == EINTR) {
                stopped = failure(EINTR);
                return false;
            }
            return true;
        }
        // An entry's path is the listed path and its name, joined by one
        // separator, as os.scandir joins them. Once one entry's status could
        // be read, the directory may be searched, and then the status of an
        // entry that the listing shows as a directory (not a link) can only
        // say "directory": not a file.
        const native_string prefix = with_separator(listed_dir);
        bool searchable = false;
        for (const entry& child : entries) {
            if (!keep_going()) return false;
            native_string listed = prefix + child.name, shortened;
            relative_status query{listing.fd(), child.name};
            if (!(searchable && child.type == kind::directory) &&
                !count(yielded(listed, shortened), query, searchable)) {
                return false;
            }
            bool is_directory = child.type == kind::directory;
            if (child.type == kind::unknown) {
                status own;
                is_directory = !query.lstat(listed, own, hook) && own.type == kind::directory;
            }
            if (is_directory) subdirectories.push_back(std::move(listed));
        }
        return true;
    }

    // The whole listing of `dir`, or an errno; the stream stays open for the
    // status queries of its entries.
    int read_listing(directory_stream& listing, const native_string& dir, std::vector<entry>& entries) {
        if (int err = listing.open(AT_FDCWD, dir.c_str(), hook)) return err;
        entry e;
        int err = 0;
        while (listing.next(e, err)) {
            entries.push_back(std::move(e));
            if (!keep_going()) return EINTR;
        }
        return err;
    }

    // rglob's order: the top's children, then, depth first from the last
    // entered directory, each directory's subdirectories' children.
    error run() {
        std::vector<visited> pending(1);
        pending.back().path = top;
        if (!visit_children(top, true, pending.back().subdirectories)) return stopped;
        while (!pending.empty()) {
            std::vector<native_string> subdirectories = std::move(pending.back().subdirectories);
            pending.pop_back();
            for (native_string& dir : subdirectories) {
                visited next{std::move(dir), {}};
                if (!visit_children(next.path, false, next.subdirectories)) return stopped;
                pending.push_back(std::move(next));
            }
        }
        return {};
    }
};

}  // namespace

error sum_regular_file_sizes(const native_string& top, std::uint64_t& total, const interruption& hook,
                             const unreadable_entry& on_unreadable) {
    total = 0;
    size_walk walk{top, total, hook, on_unreadable, {}, {}};
    return walk.run();
}

}  // namespace os

// -- the browser's lock ------------------------------------------------------------

namespace os {
namespace {

constexpr const char lock_name[] = "SingletonLock";
constexpr const char* const lock_companions[] = {"SingletonSocket", "SingletonCookie"};

// A command line longer than this is not read: its owner then counts as
// running, since it cannot be told.
constexpr std::size_t longest_command_line = std::size_t{16} << 20;

native_string inside(const native_string& dir, const char* name) {
    native_string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    return path + name;
}

// The status of what stands at `name` in `dir`, never followed, and its
// target when it is a link; 0 or the errno. A link replaced between the
// two calls is looked at again.
int look_at(int dir, const char* name, browser_lock& out, const interruption& hook) {
    for (int attempt = 0;; ++attempt) {
        struct stat st;
        if (retry(hook, [&] { return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) return errno;
        out.type = kind_of_mode(st.st_mode);
        out.device = static_cast<std::uint64_t>(st.st_dev);
        out.inode = static_cast<std::uint64_t>(st.st_ino);
        out.target.clear();
        if (out.type != kind::symlink) return 0;
        int err = read_link_at(dir, name, out.target, hook);
        if (err == 0 || (err != EINVAL && err != ENOENT) || attempt == 8) return err;
    }
}

// "<host>-<pid>", split at the last dash, as the browser writes it: a host
// name of at least one character and a decimal process id above 0 that
// fits the system's process ids.
bool parse_owner(const native_string& target, native_string& host, std::uint64_t& pid) {
    std::size_t dash = target.rfind('-');
    if (dash == native_string::npos || dash == 0 || dash + 1 == target.size()) return false;
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max());
    std::uint64_t value = 0;
    for (std::size_t i = dash + 1; i < target.size(); ++i) {
        if (target[i] < '0' || target[i] > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(target[i] - '0');
        if (value > largest) return false;
    }
    if (value == 0) return false;
    host = target.substr(0, dash);
    pid = value;
    return true;
}

// The browser compares the whole name gethostname() gives; a name that
// cannot be had matches no lock.
bool is_this_host(const native_string& host) {
    char name[257] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return false;
    return host == name;
}

// The value of the last "--user-data-dir" switch of a command line (the
// arguments, each ended by NUL, the program first), read as the browser reads
// its own: after the program, an argument starting with "--" or "-" (and
// longer than that) is a switch, its name running to the first "=" and its
// value after it (none without "="); names count with their letter case;
// "--" ends the switches; a later switch of the same name wins.
std::optional<native_string> user_data_dir_switch(const char* data, std::size_t size) {
    constexpr std::string_view wanted = "user-data-dir";
    std::optional<native_string> value;
    bool switches = true;
    std::size_t start = 0;
    for (bool program = true; start < size; program = false) {
        const char* end = static_cast<const char*>(std::memchr(data + start, '\0', size - start));
        std::size_t length = end == nullptr ? size - start : static_cast<std::size_t>(end - (data + start));
        std::string_view arg(data + start, length);
        start += length + 1;
        if (program || !switches) continue;
        if (arg == "--") {
            switches = false;
            continue;
        }
        std::size_t prefix = arg.size() > 2 && arg.substr(0, 2) == "--" ? 2 : arg.size() > 1 && arg[0] == '-' ? 1 : 0;
        if (prefix == 0) continue;
        std::string_view body = arg.substr(prefix);
        std::size_t equals = body.find('=');
        if (body.substr(0, equals) != wanted) continue;
        value = native_string(equals == std::string_view::npos ? std::string_view() : body.substr(equals + 1));
    }
    return value;
}

// What the liveness check reads of another process of this machine.
struct process_view {
    buffer arguments;                 // each ended by NUL, the program first
    native_string working_directory;  // a path that reaches it; empty where unknown
};

enum class process_state : std::uint8_t {
    readable,  // the view holds its arguments
    ended,     // it has ended (a zombie, not yet reaped) or is not there
    unknown,   // it cannot be read: another user's, or no way to ask
};

// The arguments and working directory of the process `pid`: on Linux from
// /proc (where a process that has ended but was not yet reaped shows an
// empty command line), on macOS from sysctl and proc_pidinfo (only a
// process of the same user shows its arguments).
process_state process_arguments(std::uint64_t pid, process_view& view, const interruption& hook) {
#if NOLVEXA_LINUX_CALLS
    const std::string proc = "/proc/" + std::to_string(pid);
    if (read_file(proc + "/cmdline", view.arguments, longest_command_line, hook)) return process_state::unknown;
    if (view.arguments.size() == 0) return process_state::ended;
    view.working_directory = proc + "/cwd";
    return process_state::readable;
#elif defined(__APPLE__)
    (void)hook;
    int process_query[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
    struct kinfo_proc info {};
    std::size_t size = sizeof info;
    if (::sysctl(process_query, 4, &info, &size, nullptr, 0) != 0) return process_state::unknown;
    if (size == 0 || info.kp_proc.p_stat == SZOMB) return process_state::ended;

    int limit_query[] = {CTL_KERN, KERN_ARGMAX};
    int limit = 0;
    size = sizeof limit;
    if (::sysctl(limit_query, 2, &limit, &size, nullptr, 0) != 0 || limit <= 0) return process_state::unknown;
    buffer raw;
    if (static_cast<std::size_t>(limit) > longest_command_line || !raw.reserve(static_cast<std::size_t>(limit))) {
        return process_state::unknown;
    }
    int arguments_query[] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
    size = static_cast<std::size_t>(limit);
    if (::sysctl(arguments_query, 3, raw.data(), &size, nullptr, 0) != 0) return process_state::unknown;
    if (!arguments_of_procargs(raw.data(), size, view.arguments)) return process_state::unknown;

    struct proc_vnodepathinfo where {};
    if (::proc_pidinfo(static_cast<int>(pid), PROC_PIDVNODEPATHINFO, 0, &where, sizeof where) == sizeof where) {
        view.working_directory = where.pvi_cdir.vip_path;
    }
    return process_state::readable;
#else
    (void)pid, (void)view, (void)hook;
    return process_state::unknown;
#endif
}

// Whether the process `pid` of this machine may be the browser that holds
// the lock on the directory `dir`: it is when it runs with that directory
// as its --user-data-dir (relative to its own working directory, as the
// browser takes it); a process id reused by another program, a browser on
// another directory and a process that has ended are gone. Where that
// cannot be told (a process of another user, no way to read its
// arguments), a process with that id counts, as one that may not be
// signalled does.
bool may_run_on(std::uint64_t pid, const opened_directory& dir, const interruption& hook) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    process_view view;
    switch (process_arguments(pid, view, hook)) {
        case process_state::ended: return false;
        case process_state::unknown: return true;
        case process_state::readable: break;
    }
    std::optional<native_string> named = user_data_dir_switch(view.arguments.data(), view.arguments.size());
    // Without a directory of its own the browser takes its default one,
    // never a profile's.
    if (!named || named->empty()) return false;
    native_string where = *named;
    if (named->front() != '/') {
        if (view.working_directory.empty()) return true;
        where = view.working_directory + "/" + *named;
    }
    struct stat theirs, ours;
    if (dir.fd ? ::fstat(dir.fd.get(), &ours) != 0 : ::stat(dir.path_prefix.c_str(), &ours) != 0) return true;
    if (retry(hook, [&] { return ::stat(where.c_str(), &theirs); }) != 0) return errno != ENOENT && errno != ENOTDIR;
    return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

// The directory's descriptor, or none (`absent`) when there is no such
// directory.
error open_lock_directory(const native_string& path, opened_directory& dir, bool& absent, const interruption& hook) {
    absent = false;
    if (int err = open_directory(path, dir, hook)) {
        error e = failure_at(err, path);
        absent = means_absent(e);
        return absent ? error{} : e;
    }
    return {};
}

bool same_lock(const browser_lock& now, const browser_lock& judged) {
    return now.type == judged.type && now.device == judged.device && now.inode == judged.inode &&
           now.target == judged.target;
}

}  // namespace

error read_browser_lock(const native_string& dir_path, browser_lock& out, const interruption& hook) {
    out = browser_lock{};
    opened_directory opened;
    bool absent = false;
    if (error e = open_lock_directory(dir_path, opened, absent, hook); e || absent) return e;
    const std::string lock = opened.entry(lock_name);
    if (int err = look_at(opened.at(), lock.c_str(), out, hook)) {
        return err == ENOENT ? error{} : failure_at(err, inside(dir_path, lock_name));
    }
    if (out.type != kind::symlink || !parse_owner(out.target, out.host, out.pid)) {
        out.found = browser_lock::shape::unreadable;
        return {};
    }
    out.found = browser_lock::shape::owner;
    out.this_host = is_this_host(out.host);
    if (out.this_host) out.alive = may_run_on(out.pid, opened, hook);
    return {};
}

error remove_browser_lock(const native_string& dir_path, const browser_lock& judged, bool& removed,
                          const interruption& hook) {
    removed = false;
    opened_directory opened;
    bool absent = false;
    if (error e = open_lock_directory(dir_path, opened, absent, hook); e || absent) return e;
    bool changed = false;
    auto finish = [&](error e) {
        if (changed || removed) {
            if (int err = sync_opened_directory(opened, hook); err && !e) e = failure_at(err, dir_path);
        }
        return e;
    };
    // 0 with `same` set, or the errno.
    auto still_judged = [&](bool& same) {
        browser_lock now;
        int err = look_at(opened.at(), opened.entry(lock_name).c_str(), now, hook);
        same = err == 0 && same_lock(now, judged);
        return err == ENOENT ? 0 : err;
    };
    // Removes `name`; ENOENT (someone else removed it) is no error.
    auto unlink_entry = [&](const char* name, int flags, bool& gone) {
        const std::string entry = opened.entry(name);
        gone = retry(hook, [&] { return ::unlinkat(opened.at(), entry.c_str(), flags); }) == 0;
        return gone || errno == ENOENT ? 0 : errno;
    };

    // A directory at the lock's name is no browser's: it goes first, and
    // only while empty, so that one that holds something leaves everything
    // as it was.
    const bool lock_is_directory = judged.type == kind::directory;
    if (lock_is_directory) {
        bool same = false;
        if (int err = still_judged(same)) return finish(failure_at(err, inside(dir_path, lock_name)));
        if (!same) return finish({});
        int err = unlink_entry(lock_name, AT_REMOVEDIR, removed);
        if (err == ENOTEMPTY || err == EEXIST) return finish({});
        if (err) return finish(failure_at(err, inside(dir_path, lock_name)));
        if (!removed) return finish({});
    }
    // The links beside the lock first, while the lock still keeps other
    // browsers away, then the lock.
    for (const char* name : lock_companions) {
        if (!lock_is_directory) {
            bool same = false;
            if (int err = still_judged(same)) return finish(failure_at(err, inside(dir_path, lock_name)));
            if (!same) return finish({});
        }
        struct stat st;
        const std::string entry = opened.entry(name);
        if (retry(hook, [&] { return ::fstatat(opened.at(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
            if (errno == ENOENT) continue;
            return finish(failure_at(errno, inside(dir_path, name)));
        }
        if (!S_ISLNK(st.st_mode)) continue;  // the browser makes only links there
        bool gone = false;
        if (int err = unlink_entry(name, 0, gone)) return finish(failure_at(err, inside(dir_path, name)));
        changed = changed || gone;
    }
    if (!lock_is_directory) {
        bool same = false;
        if (int err = still_judged(same)) return finish(failure_at(err, inside(dir_path, lock_name)));
        if (!same) return finish({});
        if (int err = unlink_entry(lock_name, 0, removed)) return finish(failure_at(err, inside(dir_path, lock_name)));
    }
    return finish({});
}

// -- trees written from outside -------------------------------------------------------

new_file::~new_file() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

error create_new_file(const native_string& path, std::uint32_t mode, new_file& out, const interruption& hook) {
    int fd = retry(hook, [&] {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    });
    if (fd < 0) return failure_at(errno, path);
    if (out.handle_ >= 0) ::close(static_cast<int>(out.handle_));
    out.handle_ = fd;
    // The umask may have taken bits the caller asked for.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return failure_at(errno, path);
    return {};
}

error write_new_file(new_file& file, std::string_view data, const interruption& hook) {
    if (int err = write_all(static_cast<int>(file.handle_), data, hook)) return failure(err);
    return {};
}

error close_new_file(new_file& file) {
    descriptor fd(static_cast<int>(std::exchange(file.handle_, -1)));
    if (int err = fd.close()) return failure(err);
    return {};
}

error exchange_entries(const native_string& a, const native_string& b, bool& swapped, const interruption& hook) {
    swapped = false;
#if NOLVEXA_LINUX_CALLS
    constexpr unsigned rename_exchange = 2;  // renameat2's flag, for C libraries older than its wrapper
    long done = retry(hook, [&] {
        return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), rename_exchange);
    });
#elif defined(__APPLE__)
    int done = retry(hook, [&] { return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP); });
#else
    (void)a, (void)b, (void)hook;
    return {};
#endif
#if NOLVEXA_LINUX_CALLS || defined(__APPLE__)
    if (done == 0) {
        swapped = true;
        return {};
    }
    // A kernel or file system without the swap.
    if (errno == ENOSYS || errno == EINVAL || errno == ENOTSUP) return {};
    return failure_at(errno, a);
#endif
}

}  // namespace os

// -- kept trees ----------------------------------------------------------------------

namespace os {
namespace {

constexpr int directory_open_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Answers that mean the entry is no longer what the walk saw (gone,
// replaced by a link or by something else): the walk passes over it.
bool means_replaced(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EMLINK; }

std::int64_t access_time_ns(const struct stat& st) {
#if defined(__APPLE__)
    return static_cast<std::int64_t>(st.st_atimespec.tv_sec) * 1000000000 + st.st_atimespec.tv_nsec;
#else
    return static_cast<std::int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
#endif
}

// The times utimensat takes, from an entry's status.
void times_of(const tree_entry& e, struct timespec (&times)[2]) {
    times[0].tv_sec = static_cast<time_t>(e.atime_ns / 1000000000);
    times[0].tv_nsec = static_cast<long>(e.atime_ns % 1000000000);
    times[1].tv_sec = static_cast<time_t>(e.st.mtime_ns / 1000000000);
    times[1].tv_nsec = static_cast<long>(e.st.mtime_ns % 1000000000);
    for (auto& t : times) {
        if (t.tv_nsec < 0) {
            t.tv_nsec += 1000000000;
            t.tv_sec -= 1;
        }
    }
}

native_string joined(const native_string& dir, const native_string& name) {
    return dir.empty() ? name : dir + '/' + name;
}

}  // namespace

struct tree_walk::state {
    struct level {
        descriptor fd;
        std::vector<entry> entries;  // sorted by name
        std::size_t next = 0;
        native_string relative, name;
        struct stat st {};
    };
    native_string top;
    tree_filter filter;
    std::vector<level> levels;
    pacer pace;
    int file_parent = -1;
    native_string file_name, file_path;

    native_string shown(const native_string& relative) const { return relative.empty() ? top : top + '/' + relative; }

    // Opens the directory `name` of `at` as a new level; `found` false
    // where it is no longer a directory.
    int push(int at, const native_string& name, const native_string& relative, const struct stat& st, bool& found,
             const interruption& hook) {
        found = false;
        descriptor fd(retry(hook, [&] { return ::openat(at, name.c_str(), directory_open_flags); }));
        if (!fd) return means_replaced(errno) ? 0 : errno;
        level next;
        directory_stream listing;
        if (int err = listing.open(fd.get(), ".", hook)) return err;
        entry e;
        int err = 0;
        while (listing.next(e, err)) {
            next.entries.push_back(std::move(e));
            if (pace.due() && !hook.keep_going()) return EINTR;
        }
        if (err) return err;
        std::sort(next.entries.begin(), next.entries.end(),
                  [](const entry& a, const entry& b) { return a.name < b.name; });
        next.fd = std::move(fd);
        next.relative = relative;
        next.name = name;
        next.st = st;
        levels.push_back(std::move(next));
        found = true;
        return 0;
    }
};

tree_walk::tree_walk() : state_(new state) {}
tree_walk::~tree_walk() { delete state_; }

error tree_walk::open(const native_string& top, const tree_filter& filter, const interruption& hook) {
    state_->top = top;
    state_->filter = filter;
    state_->levels.clear();
    struct stat st {};
    bool found = false;
    if (int err = state_->push(AT_FDCWD, top, {}, st, found, hook)) return failure_at(err, top);
    if (found) return {};
    // Why the top could not be taken, as lstat tells it: a link (never
    // followed), missing, or no directory.
    if (::lstat(top.c_str(), &st) != 0) return failure_at(errno, top);
    return failure_at(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR, top);
}

error tree_walk::open_at(int parent, const native_string& name, const tree_filter& filter, const interruption& hook) {
    state_->top = name;
    state_->filter = filter;
    state_->levels.clear();
    struct stat st {};
    bool found = false;
    if (int err = state_->push(parent, name, {}, st, found, hook)) return failure_at(err, name);
    if (!found) return failure_at(ENOTDIR, name);
    return {};
}

error tree_walk::next(tree_entry& out, bool& done, const interruption& hook) {
    state& s = *state_;
    done = false;
    s.file_parent = -1;
    for (;;) {
        if (s.levels.empty()) {
            done = true;
            return {};
        }
        state::level& current = s.levels.back();
        if (current.next == current.entries.size()) {
            if (s.levels.size() == 1) {
                s.levels.clear();
                done = true;
                return {};
            }
            out.step = tree_step::leave;
            out.relative = std::move(current.relative);
            out.name = std::move(current.name);
            out.st = status_of(current.st);
            out.atime_ns = access_time_ns(current.st);
            s.levels.pop_back();
            return {};
        }
        const entry& child = current.entries[current.next++];
        if (s.pace.due() && !hook.keep_going()) return failure(EINTR);
        if (child.type != kind::unknown && child.type != kind::regular && child.type != kind::directory) continue;
        struct stat st;
        if (retry(hook, [&] { return ::fstatat(current.fd.get(), child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
            if (errno == ENOENT) continue;
            return failure_at(errno, s.shown(joined(current.relative, child.name)));
        }
        kind type = kind_of_mode(st.st_mode);
        if (type != kind::regular && type != kind::directory) continue;
        native_string relative = joined(current.relative, child.name);
        if (s.filter.rejects(relative, type)) continue;
        out.relative = relative;
        out.name = child.name;
        out.st = status_of(st);
        out.atime_ns = access_time_ns(st);
        if (type == kind::directory) {
            bool found = false;
            int at = current.fd.get();
            native_string name = child.name;  // `current` moves when a level is pushed
            if (int err = s.push(at, name, relative, st, found, hook)) return failure_at(err, s.shown(relative));
            if (!found) continue;
            out.step = tree_step::enter;
            return {};
        }
        out.step = tree_step::file;
        s.file_parent = current.fd.get();
        s.file_name = child.name;
        s.file_path = s.shown(relative);
        return {};
    }
}

error tree_walk::open_file(int& fd, const interruption& hook) {
    state& s = *state_;
    fd = -1;
    if (s.file_parent < 0) return failure(EBADF);
    descriptor opened(retry(hook, [&] {
        return ::openat(s.file_parent, s.file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (!opened) return failure_at(errno, s.file_path);
    struct stat st;
    if (::fstat(opened.get(), &st) != 0) return failure_at(errno, s.file_path);
    if (!S_ISREG(st.st_mode)) return failure_at(ENXIO, s.file_path);
    int flags = ::fcntl(opened.get(), F_GETFL);
    if (flags == -1 || ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) return failure_at(errno, s.file_path);
    fd = opened.release();
    return {};
}

// Descriptors are handed out here (hands_out_descriptors): open_file.
error tree_walk::hold_file(native_string&, file_identity&, const interruption&) { return failure(ENOTSUP); }

namespace {

// The file's bytes from `in` to `out`, in the kernel where it can.
int copy_content(int in, int out, const interruption& hook) {
    pacer pace;
#if NOLVEXA_LINUX_CALLS
    for (;;) {
        // In pieces of a few megabytes, so that Ctrl-C is seen soon. By its
        // number: the oldest glibc the wheels target does not declare it.
        ssize_t n = retry(hook, [&] {
            return ::syscall(SYS_copy_file_range, in, nullptr, out, nullptr, std::size_t{8} << 20, 0u);
        });
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
            return errno;
        }
        if (!hook.keep_going()) return EINTR;
    }
#endif
    constexpr std::size_t chunk = 256 * 1024;
    std::unique_ptr<char[]> data(new (std::nothrow) char[chunk]);
    if (!data) return ENOMEM;
    for (;;) {
        ssize_t n = retry(hook, [&] { return ::read(in, data.get(), chunk); });
        if (n == 0) return 0;
        if (n < 0) return errno;
        if (int err = write_all(out, std::string_view(data.get(), static_cast<std::size_t>(n)), hook)) return err;
        if (pace.due() && !hook.keep_going()) return EINTR;
    }
}

// Bits, times, then (with `flush`) the disk, of a copied file or directory.
int finish_copy(int fd, const tree_entry& e, bool flush, const interruption& hook) {
    if (::fchmod(fd, static_cast<mode_t>(e.st.permissions)) != 0) return errno;
    struct timespec times[2];
    times_of(e, times);
    if (::futimens(fd, times) != 0) return errno;
    if (!flush) return 0;
    int err = flush_to_disk(fd, hook);
    return err == 0 || cannot_flush(err) ? 0 : err;
}

}  // namespace

error copy_kept_tree(const native_string& from, const native_string& to, const tree_filter& filter, bool flush_each,
                     const interruption& hook) {
    tree_walk walk;
    if (error e = walk.open(from, filter, hook)) return e;
    std::vector<descriptor> targets;
    targets.emplace_back(retry(hook, [&] { return ::open(to.c_str(), directory_open_flags); }));
    if (!targets.back()) return failure_at(errno, to);
    tree_entry e;
    for (;;) {
        bool done = false;
        if (error failed = walk.next(e, done, hook)) return failed;
        if (done) break;
        const native_string target = to + '/' + e.relative;
        int at = targets.back().get();
        switch (e.step) {
            case tree_step::enter: {
                if (retry(hook, [&] { return ::mkdirat(at, e.name.c_str(), 0700); }) != 0) return failure_at(errno, target);
                descriptor made(retry(hook, [&] { return ::openat(at, e.name.c_str(), directory_open_flags); }));
                if (!made) return failure_at(errno, target);
                targets.push_back(std::move(made));
                break;
            }
            case tree_step::leave: {
                if (int err = finish_copy(at, e, flush_each, hook)) return failure_at(err, target);
                targets.pop_back();
                break;
            }
            case tree_step::file: {
                int source = -1;
                if (error failed = walk.open_file(source, hook)) {
                    if (means_replaced(failed.code) || failed.code == ENXIO) continue;
                    return failed;
                }
                descriptor in(source);
                descriptor out(retry(hook, [&] {
                    return ::openat(at, e.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                }));
                if (!out) return failure_at(errno, target);
                if (int err = copy_content(in.get(), out.get(), hook)) {
                    return err == EINTR ? failure(EINTR) : failure_at(err, target);
                }
                if (int err = finish_copy(out.get(), e, flush_each, hook)) return failure_at(err, target);
                if (int err = out.close()) return failure_at(err, target);
                break;
            }
        }
    }
    // The top's own bits and times, from the source's top.
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) return failure_at(errno, from);
    tree_entry top;
    top.st = status_of(st);
    top.atime_ns = access_time_ns(st);
    if (int err = finish_copy(targets.front().get(), top, flush_each, hook)) return failure_at(err, to);
    return {};
}

bool flush_file_system(const native_string& path, error& failure_out, const interruption& hook) {
#if NOLVEXA_LINUX_CALLS
    descriptor fd(retry(hook, [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) {
        failure_out = failure_at(errno, path);
        return true;
    }
    if (retry(hook, [&] { return ::syncfs(fd.get()); }) != 0) failure_out = failure_at(errno, path);
    return true;
#else
    (void)path, (void)failure_out, (void)hook;
    return false;
#endif
}

error flush_tree(const native_string& top, const interruption& hook) {
    tree_walk walk;
    if (error e = walk.open(top, {}, hook)) return e;
    tree_entry e;
    for (;;) {
        bool done = false;
        if (error failed = walk.next(e, done, hook)) return failed;
        if (done) break;
        if (e.step == tree_step::enter) continue;
        descriptor fd(retry(hook, [&] {
            return ::open((top + '/' + e.relative).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }));
        if (!fd) return failure_at(errno, top + '/' + e.relative);
        int err = flush_to_disk(fd.get(), hook);
        if (err != 0 && !cannot_flush(err)) return failure_at(err, top + '/' + e.relative);
    }
    return sync_directory(top, hook);
}

error rename_directory_no_replace(const native_string& from, const native_string& to, const interruption& hook) {
#if NOLVEXA_LINUX_CALLS
    constexpr unsigned no_replace = 1;  // RENAME_NOREPLACE
    if (retry(hook, [&] {
            return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), no_replace));
        }) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) return failure_at(errno, to);
#elif defined(__APPLE__)
    if (retry(hook, [&] { return ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL); }) == 0) return {};
    if (errno != ENOTSUP && errno != EINVAL) return failure_at(errno, to);
#endif
    // A file system without the flag: a rename would replace an empty
    // directory standing there, so one there is refused first.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return failure_at(EEXIST, to);
    if (retry(hook, [&] { return ::rename(from.c_str(), to.c_str()); }) != 0) return failure_at(errno, to);
    return {};
}

error make_temporary_directory(const native_string& dir, const native_string& prefix, std::uint32_t mode,
                               native_string& name, const interruption& hook) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = prefix + random_tag() + std::string(temporary_suffix);
        native_string path = dir + '/' + name;
        if (retry(hook, [&] { return ::mkdir(path.c_str(), static_cast<mode_t>(mode)); }) == 0) return {};
        if (errno != EEXIST) return failure_at(errno, dir);
    }
    return failure_at(EEXIST, dir);
}

error open_parent_beneath(const native_string& top, const native_string& relative, int& parent, native_string& last,
                          bool& found, const interruption& hook) {
    parent = -1;
    found = false;
    descriptor at(retry(hook, [&] { return ::open(top.c_str(), directory_open_flags); }));
    if (!at) return means_replaced(errno) ? error{} : failure_at(errno, top);
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = relative.find('/', start);
        native_string part = relative.substr(start, slash == native_string::npos ? native_string::npos : slash - start);
        if (slash == native_string::npos) {
            struct stat st;
            if (::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                return means_replaced(errno) ? error{} : failure_at(errno, top);
            }
            if (!S_ISDIR(st.st_mode)) return {};
            last = std::move(part);
            parent = at.release();
            found = true;
            return {};
        }
        descriptor next(retry(hook, [&] { return ::openat(at.get(), part.c_str(), directory_open_flags); }));
        if (!next) return means_replaced(errno) ? error{} : failure_at(errno, top);
        at = std::move(next);
        start = slash + 1;
    }
}

void close_descriptor(int fd) { ::close(fd); }

error kept_tree_size_at(int parent, const native_string& name, std::uint64_t& total, const interruption& hook) {
    total = 0;
    tree_walk walk;
    if (error e = walk.open_at(parent, name, {}, hook)) return e.code == ENOTDIR ? error{} : e;
    tree_entry e;
    for (;;) {
        bool done = false;
        if (error failed = walk.next(e, done, hook)) return failed;
        if (done) return {};
        if (e.step == tree_step::file) total += e.st.size;
    }
}

}  // namespace os
