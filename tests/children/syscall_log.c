/* Preloaded into a child process by the tests (LD_PRELOAD): records every
 * successful change of a directory's entries (mkdir, rename, link, unlink,
 * rmdir), every fsync and every link read through a directory descriptor
 * (readlinkat), with absolute paths, one line each, to the file
 * named by SYSCALL_LOG; lines the child writes to the same file mark where
 * each operation starts and ends. With SYSCALL_STAT_DELAY_US set, every
 * stat call first sleeps that long: a slow file system, for the tests of
 * long walks. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int log_fd = -1;
static useconds_t stat_delay = 0;

__attribute__((constructor)) static void start(void) {
    const char* log = getenv("SYSCALL_LOG");
    if (log != NULL) log_fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const char* delay = getenv("SYSCALL_STAT_DELAY_US");
    if (delay != NULL) stat_delay = (useconds_t)atol(delay);
}

static void descriptor_path(int fd, char* out) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, PATH_MAX - 1);
    out[n < 0 ? 0 : n] = '\0';
}

/* The absolute path of `name` as reached from `dir` (a descriptor or
 * AT_FDCWD). */
static void absolute(int dir, const char* name, char* out) {
    char base[PATH_MAX];
    if (name[0] == '/') {
        snprintf(out, PATH_MAX, "%s", name);
        return;
    }
    if (dir == AT_FDCWD) {
        if (getcwd(base, sizeof base) == NULL) base[0] = '\0';
    } else {
        descriptor_path(dir, base);
    }
    snprintf(out, PATH_MAX, "%s/%s", base, name);
}

static void record(const char* what, const char* path) {
    if (log_fd < 0) return;
    char line[PATH_MAX + 32];
    int n = snprintf(line, sizeof line, "%s %s\n", what, path);
    if (n > 0) {
        int saved = errno;
        ssize_t ignored = write(log_fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
        (void)ignored;
        errno = saved;
    }
}

#define REAL(name)                \
    static __typeof__(name)* real_##name; \
    if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

static void record_at(const char* what, int dir, const char* name) {
    char path[PATH_MAX];
    int saved = errno;
    absolute(dir, name, path);
    errno = saved;
    record(what, path);
}

int fsync(int fd) {
    REAL(fsync);
    int result = real_fsync(fd);
    if (result == 0) {
        char path[PATH_MAX];
        descriptor_path(fd, path);
        struct stat st;
        record(fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "fsync-dir" : "fsync-file", path);
    }
    return result;
}

int mkdir(const char* path, mode_t mode) {
    REAL(mkdir);
    int result = real_mkdir(path, mode);
    if (result == 0) record_at("mkdir", AT_FDCWD, path);
    return result;
}

int mkdirat(int dir, const char* path, mode_t mode) {
    REAL(mkdirat);
    int result = real_mkdirat(dir, path, mode);
    if (result == 0) record_at("mkdir", dir, path);
    return result;
}

int rename(const char* from, const char* to) {
    REAL(rename);
    int result = real_rename(from, to);
    if (result == 0) record_at("rename", AT_FDCWD, to);
    return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    REAL(renameat);
    int result = real_renameat(from_dir, from, to_dir, to);
    if (result == 0) record_at("rename", to_dir, to);
    return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    REAL(renameat2);
    int result = real_renameat2(from_dir, from, to_dir, to, flags);
    if (result == 0) record_at("rename", to_dir, to);
    return result;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    REAL(linkat);
    int result = real_linkat(from_dir, from, to_dir, to, flags);
    if (result == 0) record_at("link", to_dir, to);
    return result;
}

/* A removal: where the entry was is taken before it goes. */
#define REMOVAL(name, what)                       \
    int name(const char* path) {                  \
        REAL(name);                               \
        char where[PATH_MAX];                     \
        absolute(AT_FDCWD, path, where);          \
        int result = real_##name(path);           \
        if (result == 0) record(what, where);     \
        return result;                            \
    }

REMOVAL(unlink, "unlink")
REMOVAL(rmdir, "rmdir")

int unlinkat(int dir, const char* path, int flags) {
    REAL(unlinkat);
    char where[PATH_MAX];
    absolute(dir, path, where);
    int result = real_unlinkat(dir, path, flags);
    if (result == 0) record(flags & AT_REMOVEDIR ? "rmdir" : "unlink", where);
    return result;
}

ssize_t readlinkat(int dir, const char* path, char* buffer, size_t size) {
    REAL(readlinkat);
    char where[PATH_MAX];
    absolute(dir, path, where);
    ssize_t result = real_readlinkat(dir, path, buffer, size);
    if (result >= 0) record("readlink", where);
    return result;
}

/* The stat family, slowed down on request. */
#define SLOW_STAT(name, params, args)                 \
    int name params {                                 \
        REAL(name);                   \
        if (stat_delay) usleep(stat_delay);           \
        return real_##name args;                      \
    }

SLOW_STAT(stat, (const char* p, struct stat* s), (p, s))
SLOW_STAT(stat64, (const char* p, struct stat64* s), (p, s))
SLOW_STAT(lstat, (const char* p, struct stat* s), (p, s))
SLOW_STAT(lstat64, (const char* p, struct stat64* s), (p, s))
SLOW_STAT(fstatat, (int d, const char* p, struct stat* s, int f), (d, p, s, f))
SLOW_STAT(fstatat64, (int d, const char* p, struct stat64* s, int f), (d, p, s, f))

/* A build linked against an old glibc (the manylinux wheel) reaches stat
 * through these versioned entry points instead; newer headers no longer
 * declare them. */
int __xstat(int v, const char* p, struct stat* s);
int __xstat64(int v, const char* p, struct stat64* s);
int __lxstat(int v, const char* p, struct stat* s);
int __lxstat64(int v, const char* p, struct stat64* s);
int __fxstatat(int v, int d, const char* p, struct stat* s, int f);
int __fxstatat64(int v, int d, const char* p, struct stat64* s, int f);
SLOW_STAT(__xstat, (int v, const char* p, struct stat* s), (v, p, s))
SLOW_STAT(__xstat64, (int v, const char* p, struct stat64* s), (v, p, s))
SLOW_STAT(__lxstat, (int v, const char* p, struct stat* s), (v, p, s))
SLOW_STAT(__lxstat64, (int v, const char* p, struct stat64* s), (v, p, s))
SLOW_STAT(__fxstatat, (int v, int d, const char* p, struct stat* s, int f), (v, d, p, s, f))
SLOW_STAT(__fxstatat64, (int v, int d, const char* p, struct stat64* s, int f), (v, d, p, s, f))
