"""Packs the cross-built Windows modules into a win_amd64 wheel.

    python scripts/windows/wheel.py STAGE DIST

STAGE is where `cmake --install` put the compiled modules (STAGE/core/*.pyd);
the Python files of the package come from src/core, as in the Linux wheel
(sources of the native code left out). The project's name, version and
requirements come from pyproject.toml. Prints the wheel's path.
"""

from __future__ import annotations

import base64
import hashlib
import sys
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TAG = "cp313-cp313-win_amd64"
SOURCES = {".cpp", ".hpp"}


def package_files(stage: Path) -> list[tuple[str, Path]]:
    source = ROOT / "src"
    files = [(p.relative_to(source).as_posix(), p) for p in sorted((source / "core").rglob("*"))
             if p.is_file() and p.suffix not in SOURCES and p.name != "CMakeLists.txt"
             and "__pycache__" not in p.parts]
    modules = sorted((stage / "core").glob("*.cp313-win_amd64.pyd"))
    if len(modules) != 2:
        sys.exit(f"error: expected the two compiled modules in {stage / 'core'}, found {len(modules)}")
    files += [(p.relative_to(stage).as_posix(), p) for p in modules]
    return files


def metadata(project: dict) -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {project['version']}",
             f"Summary: {project['description']}", f"Requires-Python: {project['requires-python']}"]
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f"Requires-Dist: {r}; extra == \"{extra}\"" for r in requirements]
    lines.append("Description-Content-Type: text/markdown")
    return "\n".join(lines) + "\n\n" + (ROOT / project["readme"]).read_text(encoding="utf-8")


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main() -> None:
    stage, dist = Path(sys.argv[1]), Path(sys.argv[2])
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    distribution = project["name"].replace("-", "_")
    info = f"{distribution}-{project['version']}.dist-info"
    entries = [(name, path.read_bytes()) for name, path in package_files(stage)]
    entries.append((f"{info}/METADATA", metadata(project).encode()))
    entries.append((f"{info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: {Path(__file__).name}\n"
                                      f"Root-Is-Purelib: false\nTag: {TAG}\n").encode()))
    record = "".join(record_line(n, d) + "\n" for n, d in entries) + f"{info}/RECORD,,\n"
    entries.append((f"{info}/RECORD", record.encode()))

    dist.mkdir(parents=True, exist_ok=True)
    wheel = dist / f"{distribution}-{project['version']}-{TAG}.whl"
    partial = wheel.with_name(wheel.name + ".partial")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            archive.writestr(zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0)), data,
                             compress_type=zipfile.ZIP_DEFLATED)
    partial.replace(wheel)
    print(wheel)


if __name__ == "__main__":
    main()
