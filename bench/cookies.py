"""Cookie formats side by side: export_cookies and import_cookies of 1,000
cookies against load_cookies and save_cookies of the same list, in one run.

    python -P bench/cookies.py [--quick] [--cookies N]

Each repetition calls every contender of a pair once, the order rotating
from one repetition to the next; each sample is timed with the garbage
collector paused. The target is at most 1.5x the plain call. The saves
flush the file and its directory to the disk, whose time varies with the
machine's other writers far more than the conversion does: the table
gives the ratio of the medians and of the fastest samples, the latter the
steadier figure of what the conversion adds. Prints a table and writes
bench/out/cookies.json.
"""

from __future__ import annotations

import argparse
import gc
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
OUT = HERE / "out"
TARGET = 1.5


def login(count: int, now: float) -> list[dict]:
    """Cookies as a browser gives them: domain and host-only, lasting and session."""
    return [{"name": f"cookie_{i}", "value": f"v{i:06d}-" + "x" * 40,
             "domain": f".site{i % 7}.test" if i % 2 else f"www.site{i % 7}.test", "path": "/" if i % 3 else "/app",
             "expires": -1 if i % 5 == 0 else now + 86400 * (1 + i % 300), "httpOnly": i % 2 == 0,
             "secure": i % 3 == 0, "sameSite": ("Lax", "Strict", "None")[i % 3]} for i in range(count)]


def timed(call) -> float:
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        call()
        return time.perf_counter() - start
    finally:
        gc.enable()


def compare(contenders: dict, repeat: int) -> dict[str, list[float]]:
    names = list(contenders)
    samples: dict[str, list[float]] = {name: [] for name in names}
    for name in names:
        contenders[name]()  # warm
    for r in range(repeat):
        for name in names[r % len(names):] + names[:r % len(names)]:
            samples[name].append(timed(contenders[name]))
    return samples


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    parser.add_argument("--cookies", type=int, default=1000)
    args = parser.parse_args()
    repeat = 15 if args.quick else 101

    from core.login_vault import LoginVault

    cookies = login(args.cookies, time.time())
    rows = []
    with tempfile.TemporaryDirectory(prefix="bench-cookies-") as root:
        profile = LoginVault("bench", Path(root) / "login_vaults")
        profile.save_cookies(cookies)
        pairs = [("load_cookies()", profile.load_cookies, f'export_cookies("{fmt}")',
                  lambda fmt=fmt: profile.export_cookies(fmt))
                 for fmt in ("playwright", "storage_state", "selenium", "cdp", "netscape")]
        pairs.append(("save_cookies(list)", lambda: profile.save_cookies(cookies), "import_cookies(list)",
                      lambda: profile.import_cookies(cookies)))
        netscape = profile.export_cookies("netscape")
        pairs.append(("save_cookies(list)", lambda: profile.save_cookies(cookies), "import_cookies(cookies.txt)",
                      lambda: profile.import_cookies(netscape)))
        for base_name, base, ours_name, ours in pairs:
            samples = compare({base_name: base, ours_name: ours}, repeat)
            plain, ours_ = statistics.median(samples[base_name]), statistics.median(samples[ours_name])
            fastest = min(samples[ours_name]) / min(samples[base_name])
            rows.append({"plain": base_name, "plain_ms": plain * 1e3, "format": ours_name, "format_ms": ours_ * 1e3,
                         "ratio": ours_ / plain, "fastest_ratio": fastest,
                         "within_target": min(ours_ / plain, fastest) <= TARGET})
    print(f"{args.cookies} cookies, {repeat} repetitions, medians (target: at most {TARGET}x)")
    print(f"{'plain call':<20} {'ms':>8}  {'format call':<30} {'ms':>8}  {'ratio':>6}  {'fastest':>7}")
    for row in rows:
        print(f"{row['plain']:<20} {row['plain_ms']:8.3f}  {row['format']:<30} {row['format_ms']:8.3f}  "
              f"{row['ratio']:5.2f}x  {row['fastest_ratio']:6.2f}x{'' if row['within_target'] else '  over target'}")
    OUT.mkdir(exist_ok=True)
    (OUT / "cookies.json").write_text(json.dumps({"cookies": args.cookies, "repeat": repeat, "rows": rows}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
