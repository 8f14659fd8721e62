"""Child processes of tests/test_files.py, for what a test cannot do in its
own process: write without the permission overrides root has, or be killed
in the middle of a write.

    fs_child.py killed OPERATION ROOT
        Starts OPERATION (add_site or save_cookies) with a file-size limit
        below the new content and SIGXFSZ at its default action: the kernel
        kills the process inside write(). Prints nothing if that worked.
    fs_child.py read-only ROOT
        Writes a site file and a cookie file whose directories refuse new
        entries while the files themselves are writable.
"""

import json
import logging
import pathlib
import resource
import signal
import sys

import core.login_vault as lv
import core.portal_catalog as pc


class Recorder:
    def __init__(self):
        self.lines = []

    def _log(level):
        def log(self, msg):
            self.lines.append([level, msg])
        return log

    debug, info, warning, error = _log("debug"), _log("info"), _log("warning"), _log("error")


def outcome(call):
    """The call's result, or what it raised, in a form that compares."""
    try:
        return ["ok", call()]
    except Exception as exc:  # noqa: BLE001 - the parent compares whatever happened
        return ["raised", type(exc).__name__, str(exc), getattr(exc, "errno", None), getattr(exc, "filename", None)]


def killed(operation, root):
    root = pathlib.Path(root)
    lv._PRESET_PROFILES_CACHE = {}
    logging.disable(logging.CRITICAL)
    payload = "x" * (256 * 1024)
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # the interpreter ignores it at start-up
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, resource.RLIM_INFINITY))
    if operation == "add_site":
        pc.PortalCatalog(str(root / "sites")).add_site({"name": "victim", "tips": [payload]})
    else:
        lv.LoginVaultManager(str(root / "login_vaults")).get_profile("victim").save_cookies([{"value": payload}])
    print("the write was not killed")


def read_only(root):
    root = pathlib.Path(root)
    lv._PRESET_PROFILES_CACHE = {}
    pc.logger = lv.logger = recorder = Recorder()
    catalog = pc.PortalCatalog(str(root / "sites"))
    added = outcome(lambda: catalog.add_site({"name": "victim", "display_name": "After"}) and None)
    profile = lv.LoginVaultManager(str(root / "login_vaults")).get_profile("victim")
    profile.save_cookies([{"name": "after"}])
    print(json.dumps({"add_site": added, "logs": recorder.lines}))


if __name__ == "__main__":
    {"killed": killed, "read-only": read_only}[sys.argv[1]](*sys.argv[2:])
