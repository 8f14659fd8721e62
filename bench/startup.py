"""What the wheel's start-up finder costs.

    python -P bench/startup.py [--runs N]

Three fresh virtual environments side by side, each with the stand-in host:
one with nothing more, one with another package's .pth file (a path line, as
most environments have one: setuptools', an editable install's), and one
with that .pth file and the installed nolvexa-core wheel (its
nolvexa_core.pth puts a stand-in finder into sys.meta_path at every start).
Reported, as medians over N starts of each, alternating:

- the time of `site.main()` in a process started with -S, which is the
  whole of what .pth files cost at start-up, measured inside the process
  (the wall time of a start varies by more than the difference);
- the wall time of `python -c pass`;
- `-X importtime`'s time of _nolvexa_core_finder, which the first import of
  a module loads, and of both modules' import with it.
"""

import argparse
import importlib.metadata
import json
import pathlib
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import urllib.parse
import urllib.request

OTHER_PTH = "aaa_other_package.pth"
SITE_MAIN = "import time; t = time.perf_counter(); import site; site.main(); print(time.perf_counter() - t)"


def wheel_of(distribution):
    direct_url = json.loads(importlib.metadata.distribution(distribution).read_text("direct_url.json"))
    return pathlib.Path(urllib.request.url2pathname(urllib.parse.urlparse(direct_url["url"]).path))


def environment(root, wheels, other_pth):
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(root)], check=True)
    python = root / "bin" / "python"
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "--quiet", "--no-deps",
                    "--no-index", "--disable-pip-version-check", *map(str, wheels)], check=True)
    if other_pth:
        purelib = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                                 capture_output=True, text=True, check=True).stdout.strip()
        pathlib.Path(purelib, OTHER_PTH).write_text("a_directory_that_is_not_there\n")
    return python


def site_main(python):
    return float(subprocess.run([str(python), "-S", "-c", SITE_MAIN], capture_output=True, text=True,
                                check=True).stdout)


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
        envs = {"host": environment(pathlib.Path(scratch, "a"), [host], False),
                "host, another .pth": environment(pathlib.Path(scratch, "b"), [host], True),
                "host, another .pth, the wheel": environment(pathlib.Path(scratch, "c"), [host, core], True)}
        for python in envs.values():  # pyc files written, caches warm
            start(python)
        sites = {name: [] for name in envs}
        walls = {name: [] for name in envs}
        names = list(envs)
        for i in range(runs):
            for name in names[i % 3:] + names[:i % 3]:
                sites[name].append(site_main(envs[name]))
                walls[name].append(start(envs[name]))
        imports = [import_times(envs["host, another .pth, the wheel"]) for _ in range(runs // 4 or 1)]
    print(f"{'environment':32} {'site.main()':>12} {'python -c pass':>15}   (medians of {runs} starts each)")
    median = {name: (statistics.median(sites[name]), statistics.median(walls[name])) for name in names}
    for name in names:
        print(f"{name:32} {median[name][0] * 1e6:9.0f} us {median[name][1] * 1e3:12.2f} ms")
    a, b, c = (median[name][0] for name in names)
    print(f"the wheel's .pth, beside another: {(c - b) * 1e6:+.0f} us of site.main()")
    print(f"a first .pth file in an environment (the interpreter's own cost): {(b - a) * 1e6:+.0f} us")
    finder, modules = (statistics.median(column) for column in zip(*imports))
    print(f"-X importtime, _nolvexa_core_finder on the first import: {finder * 1e6:.0f} us; both modules with it: "
          f"{modules * 1e3:.2f} ms (medians of {len(imports)})")


if __name__ == "__main__":
    main()
