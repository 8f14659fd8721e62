"""How soon Ctrl-C ends a call that blocks or runs long.

    python -P bench/interrupts.py [--trials N] [--entries N] [--work DIR]

A child process starts one call; the parent sends SIGINT at a random moment
inside it and the child notes, on the same clock (CLOCK_MONOTONIC is one
clock for every process), when KeyboardInterrupt reached it. The latency is
that time less the moment the signal was sent. Cases:

- a FIFO at a site file, at a profile's config.json and cookies.json, and
  at the data root's config.json: the read blocks in open() until a writer
  comes, as the interpreter's own read does;
- a profile's size walk, the profiles' total and the profile listing over
  one profile of N entries (240,000 by default: files in nested folders).

Prints the median and the largest latency per case over the trials; the
target is at most 0.5 s. Uses the installed build (-P).
"""

from __future__ import annotations

import argparse
import os
import pathlib
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

CHILD = textwrap.dedent('''
    import os, pathlib, sys, time
    import core.login_vault as lv
    import core.portal_catalog as pc

    lv._PRESET_PROFILES_CACHE = {}
    root = pathlib.Path(sys.argv[1])
    call = sys.argv[2]
    sites, vaults, fifos = root / "sites", root / "login_vaults", root / "fifo_vaults"
    print("ready", flush=True)
    try:
        while True:  # a walk may end before the signal comes: walk again
            eval(call)
            if "FIFO" in sys.argv[3]:
                break
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
''')

FIFO_CASES = {
    "FIFO as a site file": ("sites/x.json", "pc.PortalCatalog(str(sites)).list_sites()"),
    "FIFO as a profile's config.json": ("fifo_vaults/fifo/config.json", "lv.LoginVault('fifo', fifos)"),
    "FIFO as cookies.json": ("fifo_vaults/fifo2/cookies.json", "lv.LoginVault('fifo2', fifos).load_cookies()"),
    "FIFO as the data root's config.json": ("home/.nolvexa/config.json", "pc.PortalCatalog()"),
}
WALK_CASES = {
    "size walk, one profile": "lv.LoginVault('big', vaults).get_size_mb()",
    "total size of the profiles": "lv.LoginVaultManager(str(vaults)).get_total_size_mb()",
    "profile listing": "lv.LoginVaultManager(str(vaults)).list_profiles()",
}


def build(root: pathlib.Path, entries: int) -> None:
    (root / "sites").mkdir(parents=True)
    (root / "home" / ".nolvexa").mkdir(parents=True)
    for name in ("fifo", "fifo2"):
        (root / "fifo_vaults" / name).mkdir(parents=True)
    for relative, _ in FIFO_CASES.values():
        os.mkfifo(root / relative)
    big = root / "login_vaults" / "big"
    per_folder = 1000
    for folder in range((entries + per_folder - 1) // per_folder):
        directory = big / f"d{folder // 20}" / f"e{folder}"
        directory.mkdir(parents=True)
        fd = os.open(directory, os.O_RDONLY)
        try:
            for i in range(min(per_folder, entries - folder * per_folder)):
                os.close(os.open(f"f{i}", os.O_CREAT | os.O_WRONLY, 0o600, dir_fd=fd))
        finally:
            os.close(fd)


def walk_seconds(root: pathlib.Path, call: str) -> float:
    code = textwrap.dedent(f'''
        import pathlib, sys, time
        import core.login_vault as lv
        lv._PRESET_PROFILES_CACHE = {{}}
        vaults = pathlib.Path(sys.argv[1]) / "login_vaults"
        start = time.monotonic()
        {call}
        print(time.monotonic() - start)
    ''')
    out = subprocess.run([sys.executable, "-P", "-c", code, str(root)], capture_output=True, text=True, check=True)
    return float(out.stdout)


def latency(root: pathlib.Path, case: str, call: str, delay: float) -> float | None:
    env = dict(os.environ, HOME=str(root / "home"))
    child = subprocess.Popen([sys.executable, "-P", "-c", CHILD, str(root), call, case], stdout=subprocess.PIPE,
                             text=True, env=env)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        return None
    for line in out.splitlines():
        if line.startswith("interrupted "):
            return float(line.split()[1]) - sent
    return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=15)
    parser.add_argument("--entries", type=int, default=240_000)
    parser.add_argument("--work", type=pathlib.Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.work) as scratch:
        root = pathlib.Path(scratch)
        build(root, args.entries)
        rng = random.Random(20240611)
        print(f"{args.entries:,} entries; {args.trials} trials per case; target: at most 0.5 s")
        print(f"{'case':<40} {'one call':>10} {'median':>10} {'largest':>10}", flush=True)
        worst = 0.0
        for case, (_, call) in FIFO_CASES.items():
            found = [latency(root, case, call, rng.uniform(0.2, 0.6)) for _ in range(args.trials)]
            worst = report(case, None, found, worst)
        for case, call in WALK_CASES.items():
            seconds = walk_seconds(root, call)
            # The signal lands anywhere inside the walk: the child has
            # imported the modules by "ready", and walks again and again.
            found = [latency(root, case, call, rng.uniform(0.05, 0.05 + 2 * seconds)) for _ in range(args.trials)]
            worst = report(case, seconds, found, worst)
    return 0 if worst <= 0.5 else 1


def report(case: str, seconds: float | None, found: list[float | None], worst: float) -> float:
    if any(f is None for f in found):
        print(f"{case:<40} {'':>10} {'no KeyboardInterrupt within 30 s':>21}", flush=True)
        return float("inf")
    one = f"{seconds:.3f} s" if seconds is not None else "blocks"
    print(f"{case:<40} {one:>10} {statistics.median(found) * 1000:>8.1f} ms {max(found) * 1000:>8.1f} ms",
          flush=True)
    return max(worst, max(found))


if __name__ == "__main__":
    sys.exit(main())
