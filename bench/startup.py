"""What the wheel's start-up finder costs.

    python -P bench/startup.py [--runs N]

Two fresh virtual environments side by side, both with the stand-in host,
one with the installed nolvexa-core wheel too (its nolvexa_core.pth puts a
stand-in finder into sys.meta_path at every start). Reported, as medians
over N starts of each, alternating: the wall time of `python -c pass` in
each and their difference; and, where the wheel is, `-X importtime`'s time
of _nolvexa_core_finder, which the first import of a module loads, and of
both modules' import with it.
"""

import argparse
import importlib.metadata
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request


def wheel_of(distribution):
    direct_url = json.loads(importlib.metadata.distribution(distribution).read_text("direct_url.json"))
    return pathlib.Path(urllib.request.url2pathname(urllib.parse.urlparse(direct_url["url"]).path))


def environment(root, wheels):
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(root)], check=True)
    python = root / "bin" / "python"
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "--quiet", "--no-deps",
                    "--no-index", "--disable-pip-version-check", *map(str, wheels)], check=True)
    return python


def start(python):
    began = time.perf_counter()
    subprocess.run([str(python), "-c", "pass"], check=True)
    return time.perf_counter() - began


def import_times(python):
    """-X importtime's cumulative times (s) of the finder and both modules."""
    result = subprocess.run([str(python), "-X", "importtime", "-c", "import core.portal_catalog, core.login_vault"],
                            capture_output=True, text=True, check=True)
    times = {}
    for line in result.stderr.splitlines():
        fields = line.split("|")
        if len(fields) == 3 and fields[2].strip() in ("_nolvexa_core_finder", "core.portal_catalog", "core.login_vault"):
            times[fields[2].strip()] = int(fields[1]) * 1e-6
    if len(times) != 3:
        sys.exit(f"error: -X importtime did not list the finder and both modules: {result.stderr[-2000:]}")
    return times["_nolvexa_core_finder"], times["core.portal_catalog"] + times["core.login_vault"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=200)
    runs = parser.parse_args().runs
    host, core = wheel_of("nolvexa-core-host"), wheel_of("nolvexa-core")
    with tempfile.TemporaryDirectory() as scratch:
        without = environment(pathlib.Path(scratch, "host-only"), [host])
        with_finder = environment(pathlib.Path(scratch, "host-and-wheel"), [host, core])
        for python in (without, with_finder):  # pyc files written, caches warm
            start(python)
        times = {without: [], with_finder: []}
        for i in range(runs):
            for python in ((without, with_finder) if i % 2 == 0 else (with_finder, without)):
                times[python].append(start(python))
        imports = [import_times(with_finder) for _ in range(runs // 4 or 1)]
    a, b = statistics.median(times[without]), statistics.median(times[with_finder])
    print(f"python -c pass, host only:      {a * 1e3:.2f} ms (median of {runs})")
    print(f"python -c pass, host and wheel: {b * 1e3:.2f} ms (median of {runs})")
    print(f"difference:                     {(b - a) * 1e3:+.2f} ms")
    finder, modules = (statistics.median(column) for column in zip(*imports))
    print(f"-X importtime, _nolvexa_core_finder on the first import: {finder * 1e6:.0f} us; both modules with it: "
          f"{modules * 1e3:.2f} ms (medians of {len(imports)})")


if __name__ == "__main__":
    main()
