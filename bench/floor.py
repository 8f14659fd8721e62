"""Builds and loads the floor program (bench/floor.c) with the system C
compiler, against the headers of the interpreter that runs this.

    python bench/floor.py   # build (if needed) and print where it is

The build goes to bench/out/floor/, named after a hash of the source and
the compiler command, so an edited source is rebuilt and an unchanged one
is not.
"""

from __future__ import annotations

import hashlib
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path
from types import ModuleType

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "floor.c"
BUILD = HERE / "out" / "floor"
MODULE = "nolvexa_floor"


def compiler() -> str | None:
    for name in (os.environ.get("CC"), "cc", "gcc", "clang"):
        if name and shutil.which(name):
            return name
    return None


def build() -> Path:
    """The path of the built extension; builds it first when needed."""
    cc = compiler()
    if cc is None:
        raise RuntimeError("no C compiler (cc, gcc or clang) on PATH")
    include = sysconfig.get_paths()["include"]
    flags = ["-O2", "-shared", "-fPIC", "-Wall", f"-I{include}"]
    digest = hashlib.sha256(SOURCE.read_bytes() + " ".join([cc, *flags]).encode()).hexdigest()[:12]
    target = BUILD / digest / f"{MODULE}{sysconfig.get_config_var('EXT_SUFFIX')}"
    if not target.exists():
        target.parent.mkdir(parents=True, exist_ok=True)
        partial = target.with_name(target.name + ".partial")
        subprocess.run([cc, *flags, str(SOURCE), "-o", str(partial)], check=True)
        partial.replace(target)
    return target


def load() -> ModuleType:
    path = build()
    if MODULE in sys.modules:
        return sys.modules[MODULE]
    spec = importlib.util.spec_from_file_location(MODULE, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules[MODULE] = module
    return module


if __name__ == "__main__":
    print(build())
