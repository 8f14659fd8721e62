"""Derives the pyconfig.h of a macOS CPython from the Linux one of the same
release, for compiling the modules for macOS on Linux.

    python scripts/macos/pyconfig.py LINUX_PYCONFIG ARCH OUT

LINUX_PYCONFIG is the configuration header of an x86_64 Linux build of the
release (every other header of a release is the same on all platforms);
ARCH is x86_64 or arm64. The result is not the header a macOS build of the
interpreter writes, only what differs where it matters: the feature macros
that on macOS would hide Darwin's own interfaces are dropped, the features
that only Linux has are turned off, and the sizes and the machine code that
differ on arm64 are set. The public headers consult only a few of these
(the clock and semaphore functions, the perf trampoline, the sizes); the
others are turned off so that nothing describes Linux.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

# Their standard-conformance modes hide Darwin's interfaces (F_FULLFSYNC,
# sysctl, O_NOFOLLOW_ANY) unless _DARWIN_C_SOURCE is also set.
DROPPED = {"_POSIX_C_SOURCE", "_XOPEN_SOURCE", "_XOPEN_SOURCE_EXTENDED"}

# Functions, headers and facilities of Linux (or glibc) that macOS lacks.
LINUX_ONLY = {
    "HAVE_ACCEPT4", "HAVE_ASM_TYPES_H", "HAVE_CLOCK_NANOSLEEP", "HAVE_CLOSE_RANGE", "HAVE_COPY_FILE_RANGE",
    "HAVE_DECL_RTLD_DEEPBIND", "HAVE_DUP3", "HAVE_ENDIAN_H", "HAVE_EVENTFD", "HAVE_EXPLICIT_BZERO",
    "HAVE_FDATASYNC", "HAVE_FEXECVE", "HAVE_FUTIMESAT", "HAVE_GETHOSTBYNAME_R", "HAVE_GETHOSTBYNAME_R_3_ARG",
    "HAVE_GETHOSTBYNAME_R_5_ARG", "HAVE_GETHOSTBYNAME_R_6_ARG", "HAVE_GETRANDOM", "HAVE_GETRANDOM_SYSCALL",
    "HAVE_GETRESGID", "HAVE_GETRESUID", "HAVE_GETSPENT", "HAVE_GETSPNAM", "HAVE_HTOLE64", "HAVE_MEMFD_CREATE",
    "HAVE_MEMRCHR", "HAVE_MREMAP", "HAVE_NETPACKET_PACKET_H", "HAVE_PIPE2", "HAVE_POSIX_FADVISE",
    "HAVE_POSIX_FALLOCATE", "HAVE_POSIX_SPAWN_FILE_ACTIONS_ADDCLOSEFROM_NP", "HAVE_PRLIMIT",
    "HAVE_PROCESS_VM_READV", "HAVE_PREADV2", "HAVE_PTHREAD_CONDATTR_SETCLOCK", "HAVE_PTHREAD_GETCPUCLOCKID",
    "HAVE_PTY_H", "HAVE_PWRITEV2", "HAVE_SCHED_RR_GET_INTERVAL", "HAVE_SCHED_SETAFFINITY", "HAVE_SCHED_SETPARAM",
    "HAVE_SCHED_SETSCHEDULER", "HAVE_SEM_CLOCKWAIT", "HAVE_SEM_TIMEDWAIT", "HAVE_SETNS", "HAVE_SETRESGID",
    "HAVE_SETRESUID", "HAVE_SHADOW_H", "HAVE_SIGTIMEDWAIT", "HAVE_SIGWAITINFO", "HAVE_SOCKADDR_ALG",
    "HAVE_SPLICE", "HAVE_STATX", "HAVE_STAT_TV_NSEC", "HAVE_SYS_AUXV_H", "HAVE_SYS_EPOLL_H",
    "HAVE_SYS_EVENTFD_H", "HAVE_SYS_MEMFD_H", "HAVE_SYS_PIDFD_H", "HAVE_SYS_SENDFILE_H", "HAVE_SYS_SOUNDCARD_H",
    "HAVE_SYS_SYSMACROS_H", "HAVE_SYS_TIMERFD_H", "HAVE_TIMERFD_CREATE", "HAVE_TMPNAM_R", "HAVE_UNSHARE",
    "PY_HAVE_PERF_TRAMPOLINE",
}
LINUX_ONLY_PREFIXES = ("HAVE_LINUX_", "HAVE_EPOLL")

# Where arm64 macOS differs from x86_64: long double is double, max_align_t
# is 8 bytes, and there is no x86 machine code.
ARM64 = {"SIZEOF_LONG_DOUBLE": "8", "ALIGNOF_MAX_ALIGN_T": "8"}
ARM64_OFF = {"HAVE_GCC_ASM_FOR_X64", "HAVE_GCC_ASM_FOR_X87", "HAVE_GCC_ASM_FOR_MC68881"}

DEFINE = re.compile(r"^(\s*#\s*define\s+)([A-Za-z_][A-Za-z0-9_]*)(.*)$")


def derive(linux: str, arch: str) -> str:
    if "#define SIZEOF_VOID_P 8" not in linux or "#define HAVE_GCC_ASM_FOR_X64 1" not in linux:
        sys.exit("error: expected the pyconfig.h of an x86_64 Linux build")
    off = LINUX_ONLY | {"Py_ENABLE_SHARED"} | (ARM64_OFF if arch == "arm64" else set())
    sizes = ARM64 if arch == "arm64" else {}
    lines = []
    for line in linux.splitlines():
        match = DEFINE.match(line)
        if match:
            start, name, rest = match.groups()
            if name in DROPPED or name in off or name.startswith(LINUX_ONLY_PREFIXES):
                line = f"/* #undef {name} (macOS) */"
            elif name in sizes:
                line = f"{start}{name} {sizes[name]}"
        lines.append(line)
    head = (f"/* The pyconfig.h of CPython for macOS {arch}, derived by scripts/macos/pyconfig.py from the\n"
            " * x86_64 Linux one of the same release; see that script for what differs. */\n")
    return head + "\n".join(lines) + "\n"


def main() -> None:
    source, arch, out = Path(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    if arch not in ("x86_64", "arm64"):
        sys.exit(f"error: ARCH is x86_64 or arm64, not {arch}")
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(derive(source.read_text(encoding="utf-8"), arch), encoding="utf-8")


if __name__ == "__main__":
    main()
