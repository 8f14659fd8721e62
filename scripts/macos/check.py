"""Checks the macOS wheels that scripts/macos/build made, file by file, as
far as a machine that cannot run a macOS binary can:

    python scripts/macos/check.py WHEEL...

For each compiled module in each wheel: it is a thin Mach-O library for the
wheel's architecture, for macOS 11.0 or newer, named for the wheel's
interpreter, with its install name set to @rpath/<its file name>; the only
library its load commands name is /usr/lib/libSystem.B.dylib; every symbol
it leaves undefined is libSystem's or the Python C API's (looked up in the
interpreter when the module loads), as llvm-nm lists them; and an arm64
file carries the linker's ad-hoc signature, whose page hashes still match
the file (so nothing changed it after linking; arm64 macOS refuses to load
a file whose signature does not match).
"""

from __future__ import annotations

import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

from macholib import mach_o
from macholib.MachO import MachO

LIBSYSTEM = "/usr/lib/libSystem.B.dylib"
LIBRARY_COMMANDS = {mach_o.LC_LOAD_DYLIB, mach_o.LC_LOAD_WEAK_DYLIB, mach_o.LC_REEXPORT_DYLIB,
                    mach_o.LC_LAZY_LOAD_DYLIB, mach_o.LC_LOAD_UPWARD_DYLIB}
CPU_TYPES = {name.lower(): cpu for cpu, name in mach_o.CPU_TYPE_NAMES.items() if name in ("x86_64", "ARM64")}
PLATFORM_MACOS = 1
MACOS_11 = 11 << 16
# The C API's names, with the underscore that Mach-O puts before C names.
C_API = re.compile(r"^__?Py")
WHEEL_NAME = re.compile(r"^[^-]+-[^-]+-(cp3\d+)-(cp3\d+)-macosx_11_0_(x86_64|arm64)\.whl$")

# The code signature: a super blob indexing blobs, one of which is the code
# directory holding a hash of each page of the file before the signature.
SUPER_BLOB = 0xFADE0CC0
CODE_DIRECTORY = 0xFADE0C02
CS_ADHOC = 0x2
HASH_SHA256 = 2


def llvm_nm() -> str:
    for name in [os.environ.get("LLVM_NM", "")] + ["llvm-nm"] + [f"llvm-nm-{v}" for v in range(30, 10, -1)]:
        if name and shutil.which(name):
            return name
    sys.exit("error: no llvm-nm on PATH (Debian: apt-get install llvm); set LLVM_NM to name one")


def signature_problems(data: bytes, offset: int, size: int) -> list[str]:
    blob = data[offset:offset + size]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != SUPER_BLOB:
        return ["the code signature is no signature blob"]
    directories = []
    for i in range(count):
        _, at = struct.unpack_from(">II", blob, 12 + 8 * i)
        if struct.unpack_from(">I", blob, at)[0] == CODE_DIRECTORY:
            directories.append(at)
    if not directories:
        return ["the code signature holds no code directory"]
    at = directories[0]
    (_, _, _, flags, hash_offset, _, _, slots, code_limit, hash_size, hash_type, _, page_log) = struct.unpack_from(
        ">IIIIIIIIIBBBB", blob, at)
    problems = []
    if not flags & CS_ADHOC:
        problems.append("the signature is not ad-hoc")
    if hash_type != HASH_SHA256 or hash_size != 32:
        return problems + [f"unexpected hash type {hash_type} of {hash_size} bytes"]
    if code_limit != offset:
        problems.append(f"the signature covers {code_limit} bytes, the file has {offset} before it")
    page = 1 << page_log
    for slot in range(slots):
        expected = blob[at + hash_offset + slot * 32: at + hash_offset + (slot + 1) * 32]
        if hashlib.sha256(data[slot * page: min((slot + 1) * page, code_limit)]).digest() != expected:
            problems.append(f"page {slot} does not match its hash: the file changed after linking")
            break
    return problems


def module_problems(path: Path, name: str, interpreter: str, arch: str, nm: str) -> list[str]:
    problems = []
    expected_suffix = f".cpython-{interpreter[2:]}-darwin.so"
    if not name.endswith(expected_suffix):
        problems.append(f"the file name does not end in {expected_suffix}")
    macho = MachO(str(path))
    if len(macho.headers) != 1:
        return problems + ["not a thin Mach-O file"]
    header = macho.headers[0]
    if header.header.cputype != CPU_TYPES[arch]:
        problems.append(f"CPU type {header.header.cputype:#x}, not {arch}'s")
    if header.header.filetype not in (mach_o.MH_DYLIB, mach_o.MH_BUNDLE):
        problems.append(f"file type {header.header.filetype}, no library")
    libraries, build, signature, install_name = [], None, None, None
    for command, body, data in header.commands:
        if command.cmd in LIBRARY_COMMANDS:
            libraries.append(data.rstrip(b"\0").decode())
        elif command.cmd == mach_o.LC_BUILD_VERSION:
            build = (body.platform, body.minos)
        elif command.cmd == mach_o.LC_CODE_SIGNATURE:
            signature = (body.dataoff, body.datasize)
        elif command.cmd == mach_o.LC_ID_DYLIB:
            install_name = data.rstrip(b"\0").decode()
    if libraries != [LIBSYSTEM]:
        problems.append(f"the load commands name {libraries}, not only {LIBSYSTEM}")
    if build is None or build[0] != PLATFORM_MACOS or build[1] != MACOS_11:
        problems.append(f"built for platform and macOS release {build}, not macOS 11.0")
    if header.header.filetype == mach_o.MH_DYLIB and install_name != f"@rpath/{name.rsplit('/', 1)[-1]}":
        problems.append(f"install name {install_name}")
    if signature is not None:
        problems += signature_problems(path.read_bytes(), *signature)
    elif arch == "arm64":
        problems.append("no code signature: arm64 macOS loads only signed code")

    listing = subprocess.run([nm, "-u", "-m", str(path)], capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        symbol = line.split()[2] if len(line.split()) > 2 else line.strip()
        if line.rstrip().endswith("(from libSystem)"):
            continue
        if "(from " in line or not C_API.match(symbol):
            problems.append(f"undefined symbol neither libSystem's nor the C API's: {line.strip()}")
    return problems


def main() -> None:
    if len(sys.argv) < 2:
        sys.exit("usage: check.py WHEEL...")
    nm = llvm_nm()
    failed = False
    for wheel in map(Path, sys.argv[1:]):
        match = WHEEL_NAME.match(wheel.name)
        if not match:
            sys.exit(f"error: {wheel.name} is not named as a macOS 11.0 wheel of CPython")
        interpreter, _, arch = match.groups()
        with zipfile.ZipFile(wheel) as archive, tempfile.TemporaryDirectory() as scratch:
            modules = [n for n in archive.namelist() if n.endswith(".so")]
            if len(modules) != 2:
                print(f"{wheel.name}: expected two compiled modules, found {modules}")
                failed = True
            for name in modules:
                path = Path(scratch) / Path(name).name
                path.write_bytes(archive.read(name))
                problems = module_problems(path, name, interpreter, arch, nm)
                for problem in problems:
                    print(f"{wheel.name}: {name}: {problem}")
                failed = failed or bool(problems)
        if not failed:
            print(f"{wheel.name}: checked")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
