"""Packs cross-built modules into a wheel, the same bytes for the same inputs.

    python scripts/wheel.py STAGE DIST TAG

STAGE is where `cmake --install` put the two compiled modules and their
stubs (STAGE/nolvexa_core.modules/...) and the finder that imports them as
core.portal_catalog and core.login_vault (STAGE/nolvexa_core.pth and
STAGE/_nolvexa_core_finder.py); TAG is the wheel's tag, such as cp313-cp313-win_amd64
or cp314-cp314-macosx_11_0_arm64, or a compressed tag set such as
cp313-cp313-manylinux_2_17_x86_64.manylinux2014_x86_64 (the WHEEL file then
lists each tag). The project's name, version and requirements come from
pyproject.toml. Entries are written in a fixed order with one time stamp,
SOURCE_DATE_EPOCH's when it is set (the commit's, as `make dist` sets it),
else a fixed one, so two builds of one commit give identical files.
Prints the wheel's path.
"""

from __future__ import annotations

import base64
import hashlib
import itertools
import os
import sys
import time
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MODULE_SUFFIXES = (".so", ".pyd")
MODULE_DIR = "nolvexa_core.modules"
FINDER = ["_nolvexa_core_finder.py", "nolvexa_core.pth"]


def package_files(stage: Path) -> list[tuple[str, Path]]:
    """What CMake installed: the two modules and their stubs, the finder, nothing else."""
    files = sorted((p.relative_to(stage).as_posix(), p) for p in stage.rglob("*") if p.is_file())
    modules = [name for name, _ in files if name.endswith(MODULE_SUFFIXES) and name.startswith(MODULE_DIR + "/")]
    if len(modules) != 2:
        sys.exit(f"error: expected the two compiled modules in {stage / MODULE_DIR}, found {modules}")
    missing = [name for name in FINDER if not (stage / name).is_file()]
    if missing:
        sys.exit(f"error: the stage {stage} lacks {', '.join(missing)}")
    return files


def metadata(project: dict) -> str:
    lines = ["Metadata-Version: 2.4", f"Name: {project['name']}", f"Version: {project['version']}",
             f"Summary: {project['description']}", f"License-Expression: {project['license']}"]
    lines += [f"License-File: {name}" for name, _ in license_files(project)]
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    lines.append(f"Requires-Python: {project['requires-python']}")
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f"Requires-Dist: {r}; extra == \"{extra}\"" for r in requirements]
    lines.append("Description-Content-Type: text/markdown")
    return "\n".join(lines) + "\n\n" + (ROOT / project["readme"]).read_text(encoding="utf-8")


def expanded_tags(tag: str) -> list[str]:
    """Each tag of a compressed tag set, in the order the name gives them."""
    parts = tag.split("-")
    if len(parts) != 3 or not all(parts):
        sys.exit(f"error: {tag!r} is not a wheel tag (python-abi-platform)")
    return ["-".join(t) for t in itertools.product(*(p.split(".") for p in parts))]


def archive_time() -> tuple[int, int, int, int, int, int]:
    """The entries' time stamp: SOURCE_DATE_EPOCH's, no earlier than a zip can hold."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        return (1980, 1, 1, 0, 0, 0)
    return max(time.gmtime(int(epoch))[:6], (1980, 1, 1, 0, 0, 0))


def license_files(project: dict) -> list[tuple[str, Path]]:
    """The license texts that pyproject.toml's license-files globs match, by
    the path below the project root that .dist-info/licenses/ keeps (PEP 639)."""
    found = {p.relative_to(ROOT).as_posix(): p for pattern in project.get("license-files", [])
             for p in ROOT.glob(pattern) if p.is_file()}
    return sorted(found.items())


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main() -> None:
    stage, dist, tag = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    distribution = project["name"].replace("-", "_")
    info = f"{distribution}-{project['version']}.dist-info"
    entries = [(name, path.read_bytes()) for name, path in package_files(stage)]
    entries.append((f"{info}/METADATA", metadata(project).encode()))
    tag_lines = "".join(f"Tag: {t}\n" for t in expanded_tags(tag))
    entries += [(f"{info}/licenses/{name}", path.read_bytes()) for name, path in license_files(project)]
    entries.append((f"{info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: {Path(__file__).name}\n"
                                      f"Root-Is-Purelib: false\n{tag_lines}").encode()))
    record = "".join(record_line(n, d) + "\n" for n, d in entries) + f"{info}/RECORD,,\n"
    entries.append((f"{info}/RECORD", record.encode()))

    dist.mkdir(parents=True, exist_ok=True)
    wheel = dist / f"{distribution}-{project['version']}-{tag}.whl"
    partial = wheel.with_name(wheel.name + ".partial")
    stamp = archive_time()
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            archive.writestr(zipfile.ZipInfo(name, date_time=stamp), data, compress_type=zipfile.ZIP_DEFLATED)
    partial.replace(wheel)
    print(wheel)


if __name__ == "__main__":
    main()
