"""One change made with exactly SPARE file descriptors left to the process.

    spare_descriptors.py ROOT OPERATION SPARE

RLIMIT_NOFILE is set so that SPARE descriptor numbers are free below it, the
operation runs, the limit is restored. Prints a JSON report: what was raised,
what the call returned, what was logged, and whether its change is done
(`done`) and whether anything at all changed on the disk (`changed`).
"""

import hashlib
import json
import os
import pathlib
import resource
import shutil
import socket
import sys

import core.login_vault as lv
import core.portal_catalog as pc

ROOT = pathlib.Path(sys.argv[1])
OPERATION = sys.argv[2]
SPARE = int(sys.argv[3])


class Recorder:
    def __init__(self):
        self.lines = []

    def _log(level):
        def log(self, msg):
            self.lines.append([level, msg])
        return log

    debug, info, warning, error = _log("debug"), _log("info"), _log("warning"), _log("error")


def tree():
    """relative path -> what stands there, for everything below ROOT."""
    out = {}
    for path in sorted(ROOT.rglob("*")):
        rel = str(path.relative_to(ROOT))
        if path.is_symlink():
            out[rel] = "link " + os.readlink(path)
        elif path.is_dir():
            out[rel] = "dir"
        else:
            out[rel] = hashlib.sha256(path.read_bytes()).hexdigest()
    return out


def limit_leaving(spare):
    """The lowest RLIMIT_NOFILE under which exactly `spare` descriptor numbers are free."""
    free = fd = 0
    while True:
        try:
            os.fstat(fd)
        except OSError:
            if free == spare:
                return fd
            free += 1
        fd += 1


def dead_pid():
    pid = 2 ** 22 - 1
    while True:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return pid
        except PermissionError:
            pass
        pid -= 1


def main():
    lv._PRESET_PROFILES_CACHE = {}
    sites, vaults = ROOT / "sites", ROOT / "login_vaults"
    catalog = pc.PortalCatalog(str(sites))
    manager = lv.LoginVaultManager(str(vaults))
    catalog.add_site({"name": "victim", "display_name": "Before"})
    vault = manager.get_profile("victim")
    vault.save_cookies([{"name": "a", "value": "1"}])
    vault.update_config(display_name="Before")
    (vault.user_data_dir / "Default").mkdir(parents=True)
    (vault.user_data_dir / "Default" / "History").write_text("h")
    lock = vault.user_data_dir / "SingletonLock"
    os.symlink(f"{socket.gethostname()}-{dead_pid()}", lock)
    os.symlink("/nonexistent/socket", vault.user_data_dir / "SingletonSocket")
    fresh = manager.get_profile("fresh")
    catalog.get_site("victim")  # the view is loaded, so the change reads nothing first
    site_file = sites / "victim.json"
    before = tree()

    operations = {
        # name: (the call, whether its change is done)
        "remove_site": (lambda: catalog.remove_site("victim"), lambda: not site_file.exists()),
        "clear_cookies": (vault.clear_cookies, lambda: not vault.cookies_file.exists()),
        "add_site": (lambda: catalog.add_site({"name": "victim", "display_name": "After"}),
                     lambda: json.loads(site_file.read_text())["display_name"] == "After"),
        "update_site": (lambda: catalog.update_site("victim", {"display_name": "After"}),
                        lambda: json.loads(site_file.read_text())["display_name"] == "After"),
        "save_cookies": (lambda: vault.save_cookies([]),
                         lambda: json.loads(vault.cookies_file.read_text())["count"] == 0),
        "update_config": (lambda: vault.update_config(display_name="After"),
                          lambda: json.loads(vault.config_file.read_text())["display_name"] == "After"),
        "delete_profile": (vault.delete_profile, lambda: not vault.profile_dir.exists()),
        "ensure_dirs": (fresh.ensure_dirs, lambda: fresh.profile_dir.is_dir()),
        "new_manager": (lambda: lv.LoginVaultManager(str(ROOT / "other" / "roots" / "vaults")),
                        lambda: (ROOT / "other" / "roots" / "vaults").is_dir()),
        "clear_stale_lock": (vault.clear_stale_lock, lambda: not lock.is_symlink()),
        "rmtree": (lambda: shutil.rmtree(vault.profile_dir), lambda: not vault.profile_dir.exists()),
    }
    action, done = operations[OPERATION]

    recorder = Recorder()
    pc.logger = lv.logger = recorder
    old = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit_leaving(SPARE), old[1]))
    raised = result = None
    try:
        result = action()
    except Exception as exc:  # noqa: BLE001 - the report says what it was
        raised = [type(exc).__name__, getattr(exc, "errno", None), str(exc)]
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, old)

    print(json.dumps({
        "raised": raised,
        "result": result if result is None or isinstance(result, bool) else type(result).__name__,
        "logs": recorder.lines,
        "done": done(),
        "changed": tree() != before,
    }))


if __name__ == "__main__":
    main()
