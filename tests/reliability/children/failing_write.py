"""One write that the file system refuses.

    failing_write.py ROOT MECHANISM OPERATION

MECHANISM makes the next write fail:
  fsize     RLIMIT_FSIZE below the new content, SIGXFSZ ignored (EFBIG)
  nofile    RLIMIT_NOFILE at the lowest free descriptor (EMFILE on open)
  dir       a non-empty directory stands where the file goes (the final
            rename or the open fails)
  full      ROOT is a small tmpfs, filled up (ENOSPC); run inside a mount
            namespace by the test
OPERATION is add_site, update_site, save_cookies or update_config. Prints a
JSON report: the listing of the directories before and after, what was
raised and what was logged.
"""

import errno
import hashlib
import json
import os
import pathlib
import resource
import signal
import sys

import core.login_vault as lv
import core.portal_catalog as pc

ROOT = pathlib.Path(sys.argv[1])
MECHANISM = sys.argv[2]
OPERATION = sys.argv[3]
PAYLOAD = "x" * (256 * 1024)
LIMIT = 64 * 1024


class Recorder:
    def __init__(self):
        self.lines = []

    def _log(level):
        def log(self, msg):
            self.lines.append([level, msg])
        return log

    debug, info, warning, error = _log("debug"), _log("info"), _log("warning"), _log("error")


def listing(*dirs):
    """relative path -> sha256 of the content, or "dir", for everything in dirs."""
    out = {}
    for top in dirs:
        for path in sorted(top.rglob("*")):
            rel = str(path.relative_to(ROOT))
            out[rel] = "dir" if path.is_dir() else hashlib.sha256(path.read_bytes()).hexdigest()
    return out


def lowest_free_fd():
    fd = 0
    while True:
        try:
            os.fstat(fd)
        except OSError:
            return fd
        fd += 1


def fill_up(directory):
    """Fills the file system that holds `directory`, then frees a little
    less than the new content needs."""
    filler = directory / "filler"
    # Unbuffered: a buffered file keeps what the full disk refused, and its
    # close would try that write again (and raise, on 3.14 and later).
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError as exc:
            assert exc.errno == errno.ENOSPC, exc
    os.truncate(filler, max(0, filler.stat().st_size - 16 * 1024))


def main():
    ROOT.mkdir(parents=True, exist_ok=True)
    lv._PRESET_PROFILES_CACHE = {}
    sites, vaults = ROOT / "sites", ROOT / "login_vaults"
    catalog = pc.PortalCatalog(str(sites))
    manager = lv.LoginVaultManager(str(vaults))
    profile_dir = vaults / "victim_vault"
    site = "github" if (MECHANISM, OPERATION) == ("dir", "update_site") else "victim"

    if MECHANISM == "dir":
        blocked = {"add_site": sites / "victim.json", "update_site": sites / "github.json",
                   "save_cookies": profile_dir / "cookies.json", "update_config": profile_dir / "config.json"}[OPERATION]
        (blocked / "inside").mkdir(parents=True)
        (blocked / "inside" / "keep.txt").write_text("keep")
        profile_dir.mkdir(exist_ok=True)
    else:
        catalog.add_site({"name": "victim", "display_name": "Before", "login_url": "https://victim.example.test/"})
        before_vault = manager.get_profile("victim_vault")
        before_vault.save_cookies([])
        before_vault.update_config(display_name="Before")
    catalog.get_site(site)  # the view is loaded, so the operation itself reads nothing
    vault = manager.get_profile("victim_vault")
    vault._is_logged_in = "untouched"
    before = listing(sites, vaults)
    if MECHANISM == "full":
        fill_up(ROOT)

    recorder = Recorder()
    pc.logger = lv.logger = recorder
    action = {
        "add_site": lambda: catalog.add_site({"name": "victim", "display_name": "After", "tips": [PAYLOAD]}),
        "update_site": lambda: catalog.update_site(site, {"tips": [PAYLOAD]}),
        "save_cookies": lambda: vault.save_cookies([{"name": "big", "value": PAYLOAD}]),
        "update_config": lambda: vault.update_config(display_name="After", blob=PAYLOAD),
    }[OPERATION]

    old_fsize = resource.getrlimit(resource.RLIMIT_FSIZE)
    old_nofile = resource.getrlimit(resource.RLIMIT_NOFILE)
    if MECHANISM == "fsize":
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, old_fsize[1]))
    elif MECHANISM == "nofile":
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free_fd(), old_nofile[1]))
    raised = None
    result = None
    try:
        result = action()
    except Exception as exc:  # noqa: BLE001 - the report says what it was
        raised = [type(exc).__name__, getattr(exc, "errno", None), str(exc), isinstance(exc, OSError)]
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, old_fsize)
        resource.setrlimit(resource.RLIMIT_NOFILE, old_nofile)

    if MECHANISM == "full":
        (ROOT / "filler").unlink()
    after = listing(sites, vaults)
    print(json.dumps({
        "before": before,
        "after": after,
        "raised": raised,
        "result_is_none": result is None,
        "logs": recorder.lines,
        "dirty": catalog._dirty,
        "logged_in": vault._is_logged_in,
        "display_name": vault.display_name,
    }))


if __name__ == "__main__":
    main()
