"""Kill-during-write harness.

    crash_writer.py ROOT KILLS SEED MAX_DELAY_MS

A fork server: it forks a writer that loops over add_site, update_site,
update_config and save_cookies under ROOT, lets it run for a random moment,
kills it with SIGKILL, and then checks every file the writer touches. Each
write is announced in a journal before it starts ("B target hash") and
confirmed after it returned ("E target"), so after the kill every file must
hold either the content last confirmed or the content announced by the write
in flight, byte for byte. Prints one JSON report line.
"""

import hashlib
import json
import os
import pathlib
import random
import signal
import stat
import sys
import time

os.umask(0)  # the most permissive setting: private files must be private by their own mode

import core.login_vault as lv
import core.portal_catalog as pc

ROOT = pathlib.Path(sys.argv[1])
KILLS = int(sys.argv[2])
SEED = int(sys.argv[3])
MAX_DELAY = int(sys.argv[4]) / 1000.0

SITES = ROOT / "sites"
VAULTS = ROOT / "login_vaults"
CUSTOM = ("crash_a", "crash_b")
BUILTIN = "github"
PROFILES = ("vault_a", "vault_b")
JOURNAL = ROOT / "journal"

TARGETS = {f"site:{n}": SITES / f"{n}.json" for n in (*CUSTOM, BUILTIN)}
for _p in PROFILES:
    TARGETS[f"config:{_p}"] = VAULTS / _p / "config.json"
    TARGETS[f"cookies:{_p}"] = VAULTS / _p / "cookies.json"
KNOWN_NAMES = {p.name for p in TARGETS.values()}


def encode(obj):
    return json.dumps(obj, ensure_ascii=False, indent=2).encode("utf-8")


def digest(data):
    return None if data is None else hashlib.sha256(data).hexdigest()


def read_or_none(path):
    try:
        return path.read_bytes()
    except FileNotFoundError:
        return None


class Clock:
    """Stands in for the modules' `time`, so the writer knows the timestamps
    that the files will hold."""

    now = 0.0

    def time(self):
        return self.now


class Recorder:
    """Stands in for the modules' logger: error and warning lines go to the
    journal, so a write that failed silently can be told apart."""

    def __init__(self, emit):
        self.emit = emit

    def debug(self, msg):
        pass

    info = debug

    def warning(self, msg):
        self.emit("W " + json.dumps(msg) + "\n")

    error = warning


def writer(seed):
    rng = random.Random(seed)
    fd = os.open(JOURNAL, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)

    def emit(line):
        os.write(fd, line.encode("utf-8"))

    clock = Clock()
    pc.time = lv.time = clock
    pc.logger = lv.logger = Recorder(emit)
    catalog = pc.PortalCatalog(str(SITES))
    manager = lv.LoginVaultManager(str(VAULTS))
    vaults = {p: manager.get_profile(p) for p in PROFILES}

    def parsed(target):
        data = read_or_none(TARGETS[target])
        return None if data is None else json.loads(data)

    model = {target: parsed(target) for target in TARGETS}
    gen = 0
    while True:
        gen += 1
        clock.now = time.time()
        tag = f"{os.getpid()}-{gen}"
        choice = rng.randrange(6)
        if choice in (0, 1):  # add_site with every key present, so the file content is known up front
            name = rng.choice(CUSTOM)
            target = f"site:{name}"
            config = {"name": name, "display_name": f"Crash {tag}", "category": "custom",
                      "login_url": f"https://{name}.example.test/login/{tag}", "detect_url": "", "home_url": "",
                      "urls": {"page": f"https://{name}.example.test/{{query}}"},
                      "tips": [f"tip {tag} {i} " + "·" * rng.randrange(200) for i in range(rng.randrange(1, 60))],
                      "created_at": 0.0}
            expected = dict(config, created_at=clock.now)
            action = lambda: catalog.add_site(config)  # noqa: E731
        elif choice == 2:  # update_site of a custom site (added first if the view lacks it) or of a built-in one
            name = rng.choice((*CUSTOM, BUILTIN))
            target = f"site:{name}"
            current = model[target] if model[target] is not None else pc.BUILTIN_SITES.get(name)
            if current is None:
                continue
            updates = {"home_url": f"https://{name}.example.test/home/{tag}",
                       "tips": [f"updated {tag} {i}" for i in range(rng.randrange(1, 300))]}
            expected = {**current, **updates, "updated_at": clock.now}
            action = lambda: catalog.update_site(name, updates)  # noqa: E731
        elif choice == 3:
            profile = rng.choice(PROFILES)
            target = f"config:{profile}"
            kwargs = {"display_name": f"Vault {tag}", "login_url": f"https://{profile}.example.test/{tag}",
                      "notes": "n" * rng.randrange(20000)}
            expected = {**(model[target] or {}), **kwargs}
            action = lambda: vaults[profile].update_config(**kwargs)  # noqa: E731
        else:
            profile = rng.choice(PROFILES)
            target = f"cookies:{profile}"
            cookies = [{"name": f"c{i}", "value": f"{tag}-{i}-" + "v" * rng.randrange(64), "domain": ".example.test",
                        "path": "/", "expires": 1.9e9 + i, "httpOnly": bool(i % 2), "secure": True, "sameSite": "Lax"}
                       for i in range(rng.randrange(400))]
            expected = {"saved_at": clock.now, "count": len(cookies), "cookies": cookies}
            action = lambda: vaults[profile].save_cookies(cookies)  # noqa: E731
        emit(f"B {target} {digest(encode(expected))}\n")
        action()
        emit(f"E {target}\n")
        model[target] = json.loads(encode(expected))


def leftovers():
    """Files the writer left beside its targets: temporaries of writes that
    the kill interrupted."""
    found = []
    for directory, known in ((SITES, KNOWN_NAMES), (VAULTS, set(PROFILES)),
                             *((VAULTS / p, KNOWN_NAMES) for p in PROFILES)):
        if directory.is_dir():
            found += [entry for entry in directory.iterdir() if entry.name not in known]
    return found


def main():
    ROOT.mkdir(parents=True, exist_ok=True)
    lv._PRESET_PROFILES_CACHE = {}  # profiles take their defaults; the catalogue is not listed
    rng = random.Random(SEED)
    confirmed = {target: digest(read_or_none(path)) for target, path in TARGETS.items()}
    failures = []
    mid_write = {}
    writes_confirmed = 0
    runs_without_write = 0
    leftover_seen = set()
    private_leak = []
    visible_leftovers = []
    for kill in range(KILLS):
        JOURNAL.write_bytes(b"")
        pid = os.fork()
        if pid == 0:
            try:
                writer(rng.getrandbits(64))
            except BaseException as exc:  # report and leave; the parent sees the early exit
                os.write(2, f"writer failed: {exc!r}\n".encode())
            finally:
                os._exit(70)
        time.sleep(rng.uniform(0.0, MAX_DELAY))
        os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        if not (os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL):
            failures.append({"kill": kill, "what": f"writer ended on its own (status {status})"})
            break

        pending = {}
        journal = JOURNAL.read_text(encoding="utf-8").splitlines()
        if not any(line.startswith("B ") for line in journal):
            runs_without_write += 1
        for line in journal:
            kind, _, rest = line.partition(" ")
            if kind == "B":
                target, sha = rest.split(" ")
                pending[target] = sha
            elif kind == "E":
                confirmed[rest] = pending.pop(rest)
                writes_confirmed += 1
            elif kind == "W":
                failures.append({"kill": kill, "what": "the writer logged: " + json.loads(rest)})
        for target in pending:
            kind = target.partition(":")[0]
            mid_write[kind] = mid_write.get(kind, 0) + 1

        for target, path in TARGETS.items():
            data = read_or_none(path)
            actual = digest(data)
            allowed = {confirmed[target], pending.get(target, confirmed[target])}
            if actual not in allowed:
                try:
                    json.loads(data)
                    state = "parses but is neither the previous nor the new content"
                except Exception as exc:  # noqa: BLE001 - any parse failure is the finding
                    state = f"does not parse ({type(exc).__name__}: {exc})" if data is not None else "is missing"
                failures.append({"kill": kill, "target": target, "what": f"{path.name} {state}",
                                 "size": None if data is None else len(data),
                                 "mid_write": target in pending})
                # Start the next round from a clean state, so that each kill is judged on its own.
                path.unlink(missing_ok=True)
                actual = None
            confirmed[target] = actual

        for entry in leftovers():
            if entry in leftover_seen:
                continue
            leftover_seen.add(entry)
            if entry.match("*.json") or entry.is_dir():
                visible_leftovers.append(str(entry))
            try:
                head = entry.read_bytes()[:40]
            except OSError:
                head = b""
            mode = stat.S_IMODE(entry.lstat().st_mode)
            if head.startswith(b'{\n  "saved_at"') and mode & 0o077:
                private_leak.append(f"{entry} mode {mode:o}")

    # What a reader sees at the end: every site file loads, only the real
    # profiles are listed.
    messages = []
    pc.logger = lv.logger = type("L", (), {"debug": lambda s, m: None, "info": lambda s, m: None,
                                           "warning": lambda s, m: messages.append(m),
                                           "error": lambda s, m: messages.append(m)})()
    sites = pc.PortalCatalog(str(SITES))._load_custom_sites()
    listed = sorted(p["name"] for p in lv.LoginVaultManager(str(VAULTS)).list_profiles())
    print(json.dumps({
        "kills": kill + 1,
        "kills_mid_write": sum(mid_write.values()),
        "mid_write_by_kind": mid_write,
        "runs_without_write": runs_without_write,
        "writes_confirmed": writes_confirmed,
        "failures": failures,
        "leftovers": len(leftover_seen),
        "visible_leftovers": visible_leftovers,
        "private_leak": private_leak,
        "site_keys": sorted(sites),
        "listed_profiles": listed,
        "reader_messages": messages,
    }))


if __name__ == "__main__":
    main()
