"""Builds the modules' manylinux wheel for one interpreter with zig, checks it
with auditwheel, and puts it into DIST.

    python scripts/linux-wheel.py ARCH VERSION HEADERS BUILD DIST

ARCH is x86_64 or aarch64, VERSION the interpreter's (3.13, 3.14, 3.15).
HEADERS is a Debian root (scripts/debian-root) holding that interpreter's
-dev package for ARCH, or `-` for the interpreter running this script, which
must then be that version on this machine's architecture. BUILD is this
build's own directory. The wheel is tagged manylinux_2_17_ARCH (with its
older alias manylinux2014_ARCH), or for the glibc that GLIBC_TARGET names:
zig links against that glibc's symbol versions, and auditwheel must find
the modules consistent with that tag.

The build is reproducible: the compiler gets the source and build paths
mapped to fixed names, the modules are stripped, and scripts/wheel.py packs
in a fixed order with SOURCE_DATE_EPOCH's time stamp. Prints the wheel's path.
"""

from __future__ import annotations

import ast
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
GLIBC = tuple(int(n) for n in os.environ.get("GLIBC_TARGET", "2.17").split("."))
MULTIARCH = {"x86_64": "x86_64-linux-gnu", "aarch64": "aarch64-linux-gnu"}
MODULE_DIR = "nolvexa_core.modules"  # where CMake installs the modules (CMakeLists.txt)
MODULES = ("portal_catalog", "login_vault")


def fail(message: str) -> None:
    sys.exit(f"error: {message}")


def target_interpreter(arch: str, version: str, headers: str) -> tuple[Path, Path, dict]:
    """The include directory, its pyconfig.h and the configuration variables
    of the interpreter the wheel is for."""
    multiarch = MULTIARCH[arch]
    if headers == "-":
        running = f"{sys.version_info[0]}.{sys.version_info[1]}"
        if running != version or sysconfig.get_config_var("MULTIARCH") not in (multiarch, None) \
                or os.uname().machine != arch:
            fail(f"this interpreter is {running} on {os.uname().machine}, not {version} on {arch}")
        include = Path(sysconfig.get_path("include"))
        return include, include / "pyconfig.h", sysconfig.get_config_vars()
    root = Path(headers)
    include = root / "usr/include" / f"python{version}"
    pyconfig = root / "usr/include" / multiarch / f"python{version}" / "pyconfig.h"
    data = root / "usr/lib" / f"python{version}" / f"_sysconfigdata__linux_{multiarch}.py"
    for path in (include / "Python.h", pyconfig, data):
        if not path.is_file():
            fail(f"{path} not found: {root} lacks python{version}-dev for {arch}")
    # The file is one assignment of a literal, read without running it.
    assignment = ast.parse(data.read_text(encoding="utf-8")).body[0]
    return include, pyconfig, ast.literal_eval(assignment.value)


def stage_headers(include: Path, pyconfig: Path, into: Path) -> None:
    """The interpreter's headers with its own pyconfig.h in place of Debian's
    multiarch switch, which would reach for the build machine's include path."""
    shutil.rmtree(into, ignore_errors=True)
    shutil.copytree(include, into, ignore=shutil.ignore_patterns("pyconfig.h"))
    shutil.copyfile(pyconfig, into / "pyconfig.h")


def run(command: list[str], **kwargs) -> None:
    completed = subprocess.run(command, **kwargs)
    if completed.returncode != 0:
        fail(f"{' '.join(map(str, command))} failed ({completed.returncode})")


def build(arch: str, soabi: str, headers: Path, build_dir: Path) -> Path:
    """Configures, builds and installs the modules; returns the install stage."""
    venv_bin = Path(sys.executable).parent
    cmake_dir, stage = build_dir / "cmake", build_dir / "stage"
    shutil.rmtree(cmake_dir, ignore_errors=True)
    shutil.rmtree(stage, ignore_errors=True)
    env = dict(os.environ, ZIG_PYTHON=sys.executable, ZIG_TARGET=f"{arch}-linux-gnu.{GLIBC[0]}.{GLIBC[1]}")
    # No build path may reach the binaries: the clone and this build's
    # directory are given fixed names wherever the compiler records a path.
    prefix_maps = f"-ffile-prefix-map={ROOT}=. -ffile-prefix-map={build_dir.resolve()}=build"
    run([venv_bin / "cmake", "-S", ROOT, "-B", cmake_dir, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={venv_bin / 'ninja'}",
         "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_SYSTEM_NAME=Linux", f"-DCMAKE_SYSTEM_PROCESSOR={arch}",
         f"-DCMAKE_CXX_COMPILER={ROOT / 'scripts/zig-c++'}", f"-DCMAKE_CXX_FLAGS={prefix_maps}",
         "-DCMAKE_MODULE_LINKER_FLAGS=-s", f"-DCMAKE_MODULE_PATH={ROOT / 'scripts/linux'}",
         f"-DNOLVEXA_PYTHON_INCLUDE={headers}", f"-DNOLVEXA_PYTHON_SOABI={soabi}",
         f"-DNOLVEXA_BUILD_PYTHON={sys.executable}", "-DNOLVEXA_SANITIZE=OFF",
         f"-DNOLVEXA_WERROR={os.environ.get('NOLVEXA_WERROR', 'OFF')}"],
        env=env, stdout=subprocess.DEVNULL)
    run([venv_bin / "cmake", "--build", cmake_dir, "--", "--quiet"], env=env)
    run([venv_bin / "cmake", "--install", cmake_dir, "--prefix", stage], stdout=subprocess.DEVNULL)
    found = sorted(p.name for p in (stage / MODULE_DIR).glob("*.so"))
    if found != sorted(f"{m}.{soabi}.so" for m in MODULES):
        fail(f"the build installed {found}, not the two modules named for {soabi}")
    check_no_build_paths(stage, [ROOT, build_dir, Path(sys.prefix), Path(sys.base_prefix)])
    return stage


def check_no_build_paths(stage: Path, paths: list[Path]) -> None:
    """A path of this machine inside a module would make the bytes depend on
    where the clone, the build or the toolchain happened to be."""
    for module in sorted((stage / MODULE_DIR).glob("*.so")):
        data = module.read_bytes()
        leaked = [str(p) for p in paths if os.fsencode(p) in data]
        if leaked:
            fail(f"{module.name} holds the build path(s) {', '.join(leaked)}")


def check_manylinux(wheel: Path, arch: str) -> None:
    """auditwheel's verdict: the most compatible tag the wheel qualifies for,
    which must be the target glibc's or an older one (zig's x86_64 modules
    need only older symbol versions than 2.17's)."""
    shown = subprocess.run([Path(sys.executable).parent / "auditwheel", "show", wheel],
                           capture_output=True, text=True)
    print(shown.stdout, end="", file=sys.stderr)
    verdict = re.search(r'consistent with the following platform tag:\s*"([^"]+)"', shown.stdout)
    tag = verdict.group(1) if verdict else ""
    glibc = re.fullmatch(rf"manylinux_(\d+)_(\d+)_{arch}", tag)
    if shown.returncode != 0 or glibc is None or (int(glibc[1]), int(glibc[2])) > GLIBC:
        fail(f"auditwheel finds {wheel.name} consistent with {tag or 'no manylinux tag'}, "
             f"not manylinux_{GLIBC[0]}_{GLIBC[1]}_{arch}\n{shown.stderr}")


def main() -> None:
    if len(sys.argv) != 6 or sys.argv[1] not in MULTIARCH:
        fail("usage: linux-wheel.py x86_64|aarch64 VERSION HEADERS|- BUILD DIST")
    arch, version, headers = sys.argv[1:4]
    build_dir, dist = Path(sys.argv[4]).resolve(), Path(sys.argv[5])
    include, pyconfig, variables = target_interpreter(arch, version, headers)
    if variables.get("Py_GIL_DISABLED"):
        fail(f"the {version} interpreter of {headers} is a free-threaded build (no GIL); it is not supported")
    if variables.get("VERSION") != version or not str(variables.get("SOABI", "")).endswith(MULTIARCH[arch]):
        fail(f"{headers} describes {variables.get('VERSION')} ({variables.get('SOABI')}), not {version} on {arch}")
    build_dir.mkdir(parents=True, exist_ok=True)
    stage_headers(include, pyconfig, build_dir / "include")
    stage = build(arch, variables["SOABI"], build_dir / "include", build_dir)
    python_tag = "cp" + version.replace(".", "")
    platform = f"manylinux_{GLIBC[0]}_{GLIBC[1]}_{arch}"
    if GLIBC == (2, 17):
        platform = f"manylinux2014_{arch}.{platform}"
    tag = f"{python_tag}-{python_tag}-{platform}"
    packed = subprocess.run([sys.executable, ROOT / "scripts/wheel.py", stage, build_dir / "wheel", tag],
                            capture_output=True, text=True)
    if packed.returncode != 0:
        fail(f"packing the wheel failed\n{packed.stderr}")
    wheel = Path(packed.stdout.strip())
    check_manylinux(wheel, arch)
    dist.mkdir(parents=True, exist_ok=True)
    final = dist / wheel.name
    shutil.copyfile(wheel, final)
    print(final)


if __name__ == "__main__":
    main()
