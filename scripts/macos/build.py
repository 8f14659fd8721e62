"""Cross-builds the modules for macOS 11 or newer, x86_64 and arm64, for
CPython 3.13, 3.14 and 3.15, with zig (PyPI ziglang), and packs each build
into its wheel:

    python scripts/macos/build.py BUILD DIST ROOT

BUILD holds the builds, DIST receives the wheels, ROOT is the Debian root
(scripts/debian-root) whose /usr/include holds the 3.14 and 3.15 headers; a
release that the running interpreter is takes its headers instead. Each
build compiles against the release's headers with the macOS pyconfig.h
derived from the Linux one (scripts/macos/pyconfig.py), through CMake with
cmake/macos/zig.cmake, and the wheel is packed by scripts/wheel.py. The
interpreter running this must have ziglang, cmake and ninja (the project's
venv after `make dist-macos`'s requirements). Prints the wheels' paths.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import pyconfig  # noqa: E402 - the derivation beside this script

SOURCE = Path(__file__).resolve().parents[2]
VERSIONS = ("3.13", "3.14", "3.15")
TARGETS = {"x86_64": "x86_64-macos.11.0", "arm64": "aarch64-macos.11.0"}
TOOLS = Path(sys.executable).parent


def include_dir(version: str, root: Path) -> Path:
    if f"{sys.version_info.major}.{sys.version_info.minor}" == version:
        return Path(sysconfig.get_path("include"))
    return root / "usr" / "include" / f"python{version}"


def linux_pyconfig(include: Path) -> Path:
    """The x86_64 pyconfig.h of the headers: Debian's include directory holds
    one that includes the header of the machine's architecture."""
    header = include / "pyconfig.h"
    dispatched = re.search(r"#\s*include <(x86_64-linux-gnu/python3\.\d+/pyconfig\.h)>", header.read_text())
    return include.parent / dispatched.group(1) if dispatched else header


def build(version: str, arch: str, work: Path, dist: Path, root: Path) -> str:
    include = include_dir(version, root)
    if not (include / "Python.h").is_file():
        sys.exit(f"error: no CPython {version} headers in {include}")
    work.mkdir(parents=True, exist_ok=True)
    derived = work / "pyconfig.h"
    derived.write_text(pyconfig.derive(linux_pyconfig(include).read_text(encoding="utf-8"), arch), encoding="utf-8")
    env = dict(os.environ, ZIG_PYTHON=sys.executable, ZIG_TARGET=TARGETS[arch])
    cmake = str(TOOLS / "cmake")
    release = version.replace(".", "")

    def run(*args: str) -> None:
        subprocess.run(args, env=env, check=True, stdout=subprocess.DEVNULL)

    run(cmake, "-S", str(SOURCE), "-B", str(work / "cmake"), "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={TOOLS / 'ninja'}",
        f"-DCMAKE_TOOLCHAIN_FILE={SOURCE / 'cmake' / 'macos' / 'zig.cmake'}", "-DCMAKE_BUILD_TYPE=Release",
        f"-DNOLVEXA_PYTHON_INCLUDE={include}", f"-DNOLVEXA_PYCONFIG={derived}", f"-DNOLVEXA_PYTHON_VERSION={release}",
        f"-DNOLVEXA_WERROR={os.environ.get('NOLVEXA_WERROR', 'OFF')}")
    run(cmake, "--build", str(work / "cmake"), "-j", os.environ.get("MACOS_JOBS", "4"))
    stage = work / "stage"
    subprocess.run(["rm", "-rf", str(stage)], check=True)
    run(cmake, "--install", str(work / "cmake"), "--prefix", str(stage))
    tag = f"cp{release}-cp{release}-macosx_11_0_{arch}"
    packed = subprocess.run([sys.executable, str(SOURCE / "scripts" / "wheel.py"), str(stage), str(dist), tag],
                            check=True, capture_output=True, text=True)
    return packed.stdout.strip()


def main() -> None:
    work, dist, root = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    for version in VERSIONS:
        for arch in TARGETS:
            print(build(version, arch, work / f"cp{version.replace('.', '')}-{arch}", dist, root), flush=True)


if __name__ == "__main__":
    main()
