"""One malformed file read by the module that owns it.

    malformed.py ROOT LOCATION CASE

LOCATION is "site" (sites/bad.json, read by list_sites), "config" (a
profile's config.json, read by LoginVault construction) or "cookies" (a
profile's cookies.json, read by load_cookies). CASE names the content (see
CASES). Prints a JSON report of what the reader returned and logged.
"""

import json
import pathlib
import sys
import time

import core.login_vault as lv
import core.portal_catalog as pc

HUGE = 50 * 1024 * 1024
DEPTH = 100_000


def valid(location, member, value):
    """A valid document for the location whose content carries `value`."""
    if location == "site":
        return {"name": "bad_key", member: value}
    if location == "config":
        return {"display_name": "From file", member: value}
    return {"saved_at": 1.0, "count": 1, "cookies": [{"name": "sid", member: value}]}


def huge_valid(location):
    chunk = ["x" * 1000] * (HUGE // 1006)
    return json.dumps(valid(location, "blob", chunk), indent=2).encode()


CASES = {
    # case: (bytes for the location, whether the reader accepts the content)
    "empty": (lambda loc: b"", False),
    "whitespace": (lambda loc: b"  \n\t ", False),
    "truncated": (lambda loc: json.dumps(valid(loc, "tips", ["a", "b"]), indent=2).encode()[:-9], False),
    "truncated-in-string": (lambda loc: b'{"name": "bad_key", "display_name": "abc', False),
    "trailing-garbage": (lambda loc: json.dumps(valid(loc, "x", 1)).encode() + b" junk", False),
    "non-utf8": (lambda loc: b'{"name": "\xff\xfe\xfd"}', False),
    "latin-1": (lambda loc: '{"display_name": "caf\xe9"}'.encode("latin-1"), False),
    "utf-16": (lambda loc: json.dumps(valid(loc, "x", 1)).encode("utf-16"), False),
    "bom": (lambda loc: b"\xef\xbb\xbf" + json.dumps(valid(loc, "x", 1)).encode(), False),
    "nul-bytes": (lambda loc: b"\0" * 64, False),
    "array": (lambda loc: b"[1, 2, 3]", False),
    "string": (lambda loc: b'"just text"', False),
    "number": (lambda loc: b"42", False),
    "null": (lambda loc: b"null", False),
    "deep-arrays": (lambda loc: b"[" * DEPTH, False),
    "deep-objects": (lambda loc: b'{"a":' * DEPTH, False),
    "deep-but-closed": (lambda loc: b"[" * DEPTH + b"]" * DEPTH, False),
    "huge-valid": (huge_valid, True),
    "huge-unterminated": (lambda loc: b'{"tips": [' + b'"xxxx", ' * (HUGE // 8), False),
    "huge-number": (lambda loc: b'{"n": ' + b"1" * DEPTH + b"}", False),
    "nan-and-infinity": (lambda loc: json.dumps(valid(loc, "x", [float("nan"), float("inf")])).encode(), True),
    "lone-surrogate-escape": (lambda loc: json.dumps(valid(loc, "x", "\ud800")).encode(), True),
    "duplicate-keys": (lambda loc: json.dumps(valid(loc, "x", 1))[:-1].encode() + b', "x": 2}', True),
}


class Recorder:
    def __init__(self):
        self.lines = []

    def _log(level):
        def log(self, msg):
            self.lines.append([level, msg[:500]])
        return log

    debug, info, warning, error = _log("debug"), _log("info"), _log("warning"), _log("error")


def main():
    root, location, case = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3]
    make, _ = CASES[case]
    data = make(location)
    recorder = Recorder()
    pc.logger = lv.logger = recorder
    lv._PRESET_PROFILES_CACHE = {}
    sites, vaults = root / "sites", root / "login_vaults"
    profile = vaults / "p"
    profile.mkdir(parents=True)
    sites.mkdir(parents=True)
    (sites / "good.json").write_text('{"name": "good", "display_name": "Good"}')
    target = {"site": sites / "bad.json", "config": profile / "config.json", "cookies": profile / "cookies.json"}
    target[location].write_bytes(data)
    del data

    start = time.monotonic()
    report = {}
    if location == "site":
        listing = pc.PortalCatalog(str(sites)).list_sites()
        report["keys"] = [s["name"] for s in listing]
    elif location == "config":
        vault = lv.LoginVault("p", vaults)
        report["display_name"] = vault.display_name
        report["login_url"] = vault.login_url
        config = vault._custom_config
        report["custom_config"] = config if isinstance(config, dict) and len(json.dumps(config)) < 1000 else (
            "large dict" if isinstance(config, dict) else f"a {type(config).__name__}")
    else:
        cookies = lv.LoginVault("p", vaults).load_cookies()
        report["cookies"] = len(cookies) if type(cookies) is list else f"a {type(cookies).__name__}"
    report["seconds"] = time.monotonic() - start
    report["logs"] = [line for line in recorder.lines if line[0] != "debug"]
    print(json.dumps(report))


if __name__ == "__main__":
    main()
