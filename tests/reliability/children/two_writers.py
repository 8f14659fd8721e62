"""Two writers and a reader on the same files.

    two_writers.py write ROOT TAG COUNT
    two_writers.py read ROOT STOP_FILE

A writer stores COUNT times the site "shared" with add_site and the cookies
of the profile "shared" with save_cookies, each time with content that names
the writer and the round throughout. The reader reads both files in a loop
until STOP_FILE exists and checks that every read is one complete document
written as a whole by one writer in one round; every 16th round it also reads
them through the catalogue and the profile, which must not log a failure.
Each prints one JSON report line.
"""

import json
import os
import pathlib
import sys
import time

import core.login_vault as lv
import core.portal_catalog as pc

ROLE, ROOT = sys.argv[1], pathlib.Path(sys.argv[2])
SITES, VAULTS = ROOT / "sites", ROOT / "login_vaults"
SITE_FILE = SITES / "shared.json"
COOKIES_FILE = VAULTS / "shared" / "cookies.json"


class Recorder:
    def __init__(self):
        self.failures = []

    def debug(self, msg):
        pass

    info = debug

    def warning(self, msg):
        self.failures.append(msg)

    error = warning


def write(tag, count):
    recorder = Recorder()
    pc.logger = lv.logger = recorder
    lv._PRESET_PROFILES_CACHE = {}
    catalog = pc.PortalCatalog(str(SITES))
    vault = lv.LoginVaultManager(str(VAULTS)).get_profile("shared")
    raised = []
    for round_ in range(count):
        mark = f"{tag}:{round_}"
        try:
            catalog.add_site({"name": "shared", "display_name": mark,
                              "tips": [f"{mark}:{i}" for i in range(200)]})
        except Exception as exc:  # noqa: BLE001 - counted and reported
            raised.append(f"add_site: {exc!r}")
        vault.save_cookies([{"name": f"c{i}", "value": mark, "domain": ".example.test"} for i in range(150)])
    return {"rounds": count, "raised": raised, "logged": recorder.failures}


def whole(kind, data):
    """None when `data` is one complete document of one writer's round, else
    what is wrong with it."""
    try:
        doc = json.loads(data)
    except Exception as exc:  # noqa: BLE001
        return f"{kind}: unparseable ({type(exc).__name__}: {exc}), {len(data)} bytes"
    if kind == "site":
        marks = {doc.get("display_name")} | {t.rpartition(":")[0] for t in doc.get("tips", [])}
        complete = len(doc.get("tips", [])) == 200
    else:
        cookies = doc.get("cookies", [])
        marks = {c.get("value") for c in cookies}
        complete = doc.get("count") == len(cookies) == 150
    if len(marks) != 1 or not complete:
        return f"{kind}: mixed or incomplete ({sorted(map(str, marks))[:4]})"
    return None


def read(stop_file):
    recorder = Recorder()
    pc.logger = lv.logger = recorder
    lv._PRESET_PROFILES_CACHE = {}
    SITES.mkdir(parents=True, exist_ok=True)
    VAULTS.mkdir(parents=True, exist_ok=True)
    reads = {"site": 0, "cookies": 0}
    failures = []
    seen = set()
    rounds = 0
    while not stop_file.exists():
        rounds += 1
        for kind, path in (("site", SITE_FILE), ("cookies", COOKIES_FILE)):
            try:
                data = path.read_bytes()
            except FileNotFoundError:
                if kind in seen:
                    failures.append(f"{kind}: missing after it had been written")
                continue
            except PermissionError:
                # Windows refuses to open a file at the moment another
                # process replaces it; that is no torn read.
                if os.name != "nt":
                    raise
                reads["refused while replaced"] = reads.get("refused while replaced", 0) + 1
                continue
            seen.add(kind)
            reads[kind] += 1
            problem = whole(kind, data)
            if problem:
                failures.append(problem)
        if rounds % 16 == 0:
            pc.PortalCatalog(str(SITES))._load_custom_sites()
            lv.LoginVaultManager(str(VAULTS)).get_profile("shared").load_cookies()
            reads["through the modules"] = reads.get("through the modules", 0) + 1
        if not seen:
            time.sleep(0.001)
    return {"reads": reads, "failures": failures + recorder.failures}


if __name__ == "__main__":
    if ROLE == "write":
        report = write(sys.argv[3], int(sys.argv[4]))
    else:
        report = read(pathlib.Path(sys.argv[3]))
    print(json.dumps(report))
