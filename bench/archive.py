"""import_profile against tar -xzf followed by sync -f, side by side in one run.

    python -P bench/archive.py [--quick] [--files N] [--mb N] [--work DIR]

The fixture is a profile of 2,000 files and 200 MB, half of it caches (which
export_profile leaves out), exported once. Each repetition imports the
archive into a fresh profiles root, and unpacks the same archive with
`tar -xzf` into a fresh folder followed by `sync -f` of it (what import_profile
guarantees: everything on the disk when it returns), in alternating order.
Memory: the peak resident size of a child process that imports the archive,
beyond what it had before, for the archive and for one of half the size; a
flat figure means nothing grows with the profile.
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TARGET = 1.3

MEMORY_CHILD = r"""
import sys
import core.login_vault as lv
import gzip, tarfile  # what the import loads, loaded before the measure


def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


lv._PRESET_PROFILES_CACHE = {}
manager = lv.LoginVaultManager(sys.argv[1])
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak (VmHWM) starts again from now
assert manager.import_profile(sys.argv[2], "measured") is not None
print(status("VmHWM") - before)
"""

def write_profile(folder: Path, files: int, total_mb: int) -> None:
    """`files` files of `total_mb` MB in all: half of them in the browser's
    caches, the other half browser data, partly compressible."""
    rng = random.Random(28)
    size = total_mb * 1024 * 1024 // files
    user_data = folder / "user_data"
    for i in range(files):
        if i % 2:
            where = user_data / "Default" / ("Cache" if i % 4 == 1 else "Code Cache") / "Cache_Data" / f"f_{i:06x}"
        else:
            where = user_data / "Default" / f"dir{i % 40:02}" / f"data_{i:05}.ldb"
        where.parent.mkdir(parents=True, exist_ok=True)
        if i % 4 == 0:
            content = (f"record {i} " * (size // 10 + 1)).encode()[:size]
        else:
            content = rng.randbytes(size)
        where.write_bytes(content)
    (folder / "cookies.json").write_text('{"saved_at": 0, "count": 0, "cookies": []}')


def timed(step) -> float:
    start = time.perf_counter()
    step()
    return time.perf_counter() - start


def peak_growth_kib(archive: Path, work: Path) -> int:
    root = work / "memory"
    shutil.rmtree(root, ignore_errors=True)
    out = subprocess.run([sys.executable, "-P", "-c", MEMORY_CHILD, str(root), str(archive)],
                         capture_output=True, text=True, check=True)
    shutil.rmtree(root, ignore_errors=True)
    return int(out.stdout.split()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--mb", type=int, default=200)
    parser.add_argument("--work", help="folder for the fixture (default: a temporary one)")
    args, _ = parser.parse_known_args()
    repetitions = 3 if args.quick else 7

    import core.login_vault as lv
    lv._PRESET_PROFILES_CACHE = {}

    work = Path(args.work or tempfile.mkdtemp(prefix="nolvexa-archive-bench-")).resolve()
    try:
        source = lv.LoginVaultManager(str(work / "source"))
        write_profile(source.get_profile("site").profile_dir, args.files, args.mb)
        archive = source.export_profile("site", work / "site.tar.gz")
        half = lv.LoginVaultManager(str(work / "half"))
        write_profile(half.get_profile("site").profile_dir, args.files // 2, args.mb // 2)
        half_archive = half.export_profile("site", work / "half.tar.gz")
        shutil.rmtree(work / "half")

        def ours(i: int) -> None:
            manager = lv.LoginVaultManager(str(work / f"ours{i}"))
            assert manager.import_profile(archive, "site") is not None

        def tar(i: int) -> None:
            target = work / f"tar{i}"
            target.mkdir()
            subprocess.run(["tar", "-xzf", str(archive), "-C", str(target)], check=True)
            subprocess.run(["sync", "-f", str(target)], check=True)

        samples: dict[str, list[float]] = {"import_profile": [], "tar -xzf + sync -f": []}
        ours(-1), tar(-1)  # warm-up
        for i in range(repetitions):
            order = [("import_profile", ours), ("tar -xzf + sync -f", tar)]
            if i % 2:
                order.reverse()
            for label, step in order:
                samples[label].append(timed(lambda: step(i)))
            for leftover in work.glob("ours*"):
                shutil.rmtree(leftover)
            for leftover in work.glob("tar*"):
                shutil.rmtree(leftover)

        print(f"import_profile: archive of {archive.stat().st_size / 2**20:.1f} MB "
              f"({args.files} files, {args.mb} MB profile, half of it caches), {repetitions} repetitions")
        medians = {label: statistics.median(times) for label, times in samples.items()}
        for label, median in medians.items():
            print(f"  {label:22} {median * 1000:8.1f} ms")
        ratio = medians["import_profile"] / medians["tar -xzf + sync -f"]
        print(f"  ratio import_profile / tar: {ratio:.2f}x (target at most {TARGET}x: "
              f"{'yes' if ratio <= TARGET else 'NO'})")
        full, halved = peak_growth_kib(archive, work), peak_growth_kib(half_archive, work)
        print(f"  peak memory growth while importing: {full / 1024:.1f} MB for the archive, "
              f"{halved / 1024:.1f} MB for one of half its size")
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
