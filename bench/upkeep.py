"""Profile upkeep against the system's tools, side by side in one run, on a
profile of 2,000 files and 200 MB, half of it caches:

    clone_profile   vs  cp -a of the kept files, then sync -f of the target's file system
    export_profile  vs  tar -czf (gzip level 6) of the kept files, then sync -f
    clear_cache     vs  rm -rf of the cache directories

Each row: the medians of the repetitions (every contender once per
repetition, order rotating), and ours / tool (target: at most 1.3x). Ours
runs in a child process of its own, which also reports its peak memory
(ru_maxrss), once for the profile and once for one twice its size: flat in
the profile's size means about the same peak for both.

    .venv/bin/python -P bench/upkeep.py [--repeat N] [--work DIR]
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CACHE_DIRS = ["Default/Cache/Cache_Data", "Default/Code Cache/js", "Default/Service Worker/CacheStorage/abc",
              "GPUPersistentCache", "component_crx_cache"]
KEPT_DIRS = ["Default/IndexedDB/site.leveldb", "Default/Local Storage/leveldb", "Default/Extensions/ext/1.0",
             "Default/Sessions", "Default/databases"]

CHILD = r"""
import json, resource, sys, time
from core.login_vault import LoginVaultManager
root, operation, *rest = sys.argv[1:]
manager = LoginVaultManager(root)
started = time.perf_counter()
if operation == "clone":
    assert manager.clone_profile("site", rest[0]) is not None
elif operation == "export":
    assert manager.export_profile("site", rest[0]) is not None
else:
    manager.get_profile("site").clear_cache()
elapsed = time.perf_counter() - started
print(json.dumps({"seconds": elapsed, "maxrss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""


def fill(path, size, seed):
    """Half random (incompressible), half text, as a browser's stores are."""
    path.parent.mkdir(parents=True, exist_ok=True)
    half = size // 2
    text = (f"record {seed} " * (half // 10 + 1)).encode()[:size - half]
    path.write_bytes(os.urandom(half) + text)


def build_profile(root, files=2000, total=200 * 1024 * 1024):
    from core.login_vault import LoginVaultManager
    manager = LoginVaultManager(str(root))
    profile = manager.create_profile("site", display_name="Site", login_url="https://site.test/login")
    profile.save_cookies([{"name": "sid", "value": "x", "domain": "site.test", "path": "/"}])
    size = total // files
    for i in range(files):
        dirs = CACHE_DIRS if i % 2 == 0 else KEPT_DIRS
        fill(profile.user_data_dir / dirs[i % len(dirs)] / f"f{i:05d}", size, i)
    return manager, profile


def kept_files(user_data):
    caches = {pathlib.Path(p) for p in cache_paths(user_data)}
    return sorted(str(p.relative_to(user_data)) for p in user_data.rglob("*")
                  if p.is_file() and not any(c in p.parents for c in caches))


def cache_paths(user_data):
    return [str(user_data / p) for p in ("Default/Cache", "Default/Code Cache", "Default/Service Worker/CacheStorage",
                                         "GPUPersistentCache", "component_crx_cache")]


def ours(root, operation, *rest):
    out = subprocess.run([sys.executable, "-P", "-c", CHILD, str(root), operation, *rest], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def timed(command, **kwargs):
    started = time.perf_counter()
    subprocess.run(command, check=True, **kwargs)
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--work", type=pathlib.Path)
    args = parser.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="upkeep-bench-", dir=args.work))
    try:
        run(work, args.repeat)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(work, repeat):
    root = work / "vaults"
    manager, profile = build_profile(root)
    user_data = profile.user_data_dir
    kept = kept_files(user_data)
    list_file = work / "kept.txt"
    list_file.write_text("\n".join(kept) + "\n")
    subprocess.run(["sync"], check=True)
    rows = {"clone": ([], []), "export": ([], []), "clear": ([], [])}
    peaks = {}
    for rep in range(repeat):
        order = ["clone", "export", "clear"]
        for operation in order[rep % 3:] + order[:rep % 3]:
            subprocess.run(["sync"], check=True)
            ours_first = rep % 2 == 0
            for side in (("ours", "tool") if ours_first else ("tool", "ours")):
                subprocess.run(["sync"], check=True)
                if operation == "clone":
                    if side == "ours":
                        result = ours(root, "clone", "copy")
                        rows["clone"][0].append(result["seconds"])
                        peaks.setdefault("clone", result["maxrss_kb"])
                        shutil.rmtree(root / "copy")
                    else:
                        target = work / "cp-target"
                        target.mkdir()
                        rows["clone"][1].append(timed(["sh", "-c", 'cd "$1" && xargs -d "\\n" cp -a --parents -t "$2" '
                                                       '< "$3" && sync -f "$2"', "sh", str(user_data), str(target),
                                                       str(list_file)]))
                        shutil.rmtree(target)
                elif operation == "export":
                    if side == "ours":
                        result = ours(root, "export", str(work / "ours.tar.gz"))
                        rows["export"][0].append(result["seconds"])
                        peaks.setdefault("export", result["maxrss_kb"])
                    else:
                        rows["export"][1].append(timed(["sh", "-c", 'tar -I "gzip -6" -cf "$1" -C "$2" -T "$3" && sync -f "$1"',
                                                        "sh", str(work / "tool.tar.gz"), str(user_data), str(list_file)]))
                else:
                    rebuild_caches(user_data)
                    subprocess.run(["sync"], check=True)
                    if side == "ours":
                        result = ours(root, "clear")
                        rows["clear"][0].append(result["seconds"])
                        peaks.setdefault("clear", result["maxrss_kb"])
                    else:
                        rows["clear"][1].append(timed(["rm", "-rf", *cache_paths(user_data)]))
    print(f"profile: 2,000 files, 200 MB (half caches); {repeat} repetitions; medians")
    print(f"{'operation':16} {'ours':>9} {'tool':>9} {'ours/tool':>10}  target <= 1.3x  peak RSS (ours)")
    names = {"clone": ("clone_profile", "cp -a + sync -f"), "export": ("export_profile", "tar -czf (gzip -6) + sync -f"),
             "clear": ("clear_cache", "rm -rf")}
    for operation, (mine, tool) in rows.items():
        a, b = statistics.median(mine), statistics.median(tool)
        verdict = "yes" if a / b <= 1.3 else "NO"
        print(f"{names[operation][0]:16} {a * 1000:7.0f}ms {b * 1000:7.0f}ms {a / b:9.2f}x  {verdict:14} "
              f"{peaks[operation] / 1024:.0f} MB   (tool: {names[operation][1]})")
    flat_memory(work)


def rebuild_caches(user_data):
    for i in range(0, 2000, 2):
        path = user_data / CACHE_DIRS[i % len(CACHE_DIRS)] / f"f{i:05d}"
        if not path.exists():
            fill(path, 100 * 1024, i)


def flat_memory(work):
    """Peak memory of our export and clone for the profile and one twice as large."""
    peaks = []
    for scale in (1, 2):
        root = work / f"scale{scale}"
        build_profile(root, files=2000, total=scale * 200 * 1024 * 1024)
        clone = ours(root, "clone", "copy")
        export = ours(root, "export", str(work / f"scale{scale}.tar.gz"))
        peaks.append((scale * 200, clone["maxrss_kb"] / 1024, export["maxrss_kb"] / 1024))
        shutil.rmtree(root)
        os.unlink(work / f"scale{scale}.tar.gz")
    print("memory flat in the profile's size (peak RSS of the child):")
    for size, clone, export in peaks:
        print(f"  {size} MB profile: clone_profile {clone:.0f} MB, export_profile {export:.0f} MB")


if __name__ == "__main__":
    main()
