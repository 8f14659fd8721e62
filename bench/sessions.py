"""session_status against the plain script that does the same work: 1,000
saved cookies in cookies.json plus a 1,000-row cookie database laid out as
Chromium's, read by the script with json.loads, a copy of the database
(with its journal) in a private temporary directory, and sqlite3, then
domain matching and counting in Python. Target: at most 1.5x the script.

    python -P bench/sessions.py [--quick] [--out DIR]

One process, one run: the two contenders alternate, in an order that rotates
every repetition, with the garbage collector paused inside each sample.
Prints a table and writes DIR/sessions.json (default bench/out).
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
TARGET = 1.5
COOKIES = 1000
NOW = time.time()
HOSTS = ["accounts.example.com", "www.example.com"]

TABLE = """CREATE TABLE cookies(
    creation_utc INTEGER NOT NULL, host_key TEXT NOT NULL, top_frame_site_key TEXT NOT NULL, name TEXT NOT NULL,
    value TEXT NOT NULL, encrypted_value BLOB NOT NULL, path TEXT NOT NULL, expires_utc INTEGER NOT NULL,
    is_secure INTEGER NOT NULL, is_httponly INTEGER NOT NULL, last_access_utc INTEGER NOT NULL,
    has_expires INTEGER NOT NULL, is_persistent INTEGER NOT NULL, priority INTEGER NOT NULL,
    samesite INTEGER NOT NULL, source_scheme INTEGER NOT NULL, source_port INTEGER NOT NULL,
    last_update_utc INTEGER NOT NULL, source_type INTEGER NOT NULL, has_cross_site_ancestor INTEGER NOT NULL)"""


def domain_of(i):
    return [".example.com", "accounts.example.com", ".tracker.net", "cdn.example.org"][i % 4]


def build(root: Path):
    import core.login_vault as lv
    profile = lv.LoginVault("bench", root, {"login_url": "https://accounts.example.com/login",
                                            "detect_url": "https://www.example.com/"})
    profile.ensure_dirs()
    saved = [{"name": f"c{i}", "value": "v" * 40, "domain": domain_of(i), "path": "/",
              "expires": -1 if i % 5 == 0 else NOW + (i - 100) * 3600, "httpOnly": True, "secure": False,
              "sameSite": "Lax"} for i in range(COOKIES)]
    profile.cookies_file.write_text(json.dumps({"saved_at": NOW, "count": len(saved), "cookies": saved}, indent=2),
                                    encoding="utf-8")
    store = profile.user_data_dir / "Default" / "Cookies"
    store.parent.mkdir(parents=True)
    with sqlite3.connect(store) as db:
        db.execute(TABLE)
        for i in range(COOKIES):
            persistent = i % 3 != 0
            expires = int((NOW + i * 600 + 11_644_473_600) * 1e6) if persistent else 0
            db.execute("INSERT INTO cookies VALUES (0, ?, '', ?, '', ?, '/', ?, 0, 1, 0, ?, ?, 1, 1, 2, 443, 0, 0, 0)",
                       (domain_of(i + 1), f"s{i}", b"v10" + b"x" * 40, expires, int(persistent), int(persistent)))
    db.close()
    return profile


def script(profile):
    """The same status in plain Python: what a host would write by hand."""
    data = json.loads(profile.cookies_file.read_text(encoding="utf-8"))
    cookies = {}
    for c in data["cookies"]:
        if isinstance(c, dict) and isinstance(c.get("name"), str) and isinstance(c.get("domain"), str):
            d = c["domain"]
            key = (c["name"], d.lstrip(".").lower(), not d.startswith("."), c.get("path", "/"))
            cookies[key] = float(c.get("expires", -1))
    with tempfile.TemporaryDirectory() as tmp:
        source = profile.user_data_dir / "Default" / "Cookies"
        copy = Path(tmp) / "db"
        shutil.copyfile(source, copy)
        for suffix in ("-journal", "-wal"):
            if os.path.exists(str(source) + suffix):
                shutil.copyfile(str(source) + suffix, str(copy) + suffix)
        db = sqlite3.connect(copy)
        try:
            rows = db.execute("SELECT host_key, name, path, expires_utc, has_expires, is_persistent "
                              "FROM cookies").fetchall()
        finally:
            db.close()
    for host, name, path, expires, _, persistent in rows:
        if not persistent:
            continue  # the browser is not running
        key = (name, host.lstrip(".").lower(), not host.startswith("."), path)
        at = expires / 1e6 - 11_644_473_600
        if cookies.get(key, 0) != -1 and at > cookies.get(key, float("-inf")):
            cookies[key] = at
    persistent = session = expired = other = 0
    for (name, domain, host_only, path), at in cookies.items():
        own = any(h == domain or (not host_only and h.endswith("." + domain)) for h in HOSTS)
        if not own:
            other += 1
        elif at < 0:
            session += 1
        elif at <= NOW:
            expired += 1
        else:
            persistent += 1
    return {"persistent": persistent, "session": session, "expired": expired, "other_cookies": other}


def sample(call):
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        call()
        return time.perf_counter() - start
    finally:
        gc.enable()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    parser.add_argument("--out", type=Path, default=HERE / "out")
    args = parser.parse_args()
    repetitions = 15 if args.quick else 60

    with tempfile.TemporaryDirectory(prefix="bench-sessions-") as tmp:
        profile = build(Path(tmp))
        ours = lambda: profile.session_status(NOW)  # noqa: E731
        theirs = lambda: script(profile)  # noqa: E731
        got, expected = ours(), theirs()
        same = {k: got[k] for k in expected} == expected
        print(f"results equal: {same} ({expected})")
        contenders = [("session_status", ours), ("json.loads + copy + sqlite3", theirs)]
        times = {name: [] for name, _ in contenders}
        for rep in range(repetitions):
            order = contenders[rep % 2:] + contenders[:rep % 2]
            for name, call in order:
                times[name].append(sample(call))

    medians = {name: statistics.median(t) for name, t in times.items()}
    ratio = medians["session_status"] / medians["json.loads + copy + sqlite3"]
    print(f"{'workload':<44} {'median':>10}")
    for name, m in medians.items():
        print(f"{name:<44} {m * 1e3:>8.2f} ms")
    met = ratio <= TARGET
    print(f"ratio session_status / script: {ratio:.2f}x (target <= {TARGET}x): {'met' if met else 'NOT met'}")
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "sessions.json").write_text(json.dumps({
        "cookies": COOKIES, "rows": COOKIES, "repetitions": repetitions, "medians_s": medians, "ratio": ratio,
        "target": TARGET, "met": met, "results_equal": same}, indent=2), encoding="utf-8")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
