"""Child processes of tests/test_files.py, for what a test cannot do in its
own process: read a tree without the permission overrides root has, or be
killed in the middle of a write.

    fs_child.py forms TREE SITES PROFILES SEARCHLESS
        Lists, reads and measures the fixture trees through the public API,
        once with genuine pathlib paths (the native form) and once with a
        trivial PosixPath subclass (the Python-method form), and prints both
        with an os.walk oracle, as JSON.
    fs_child.py killed OPERATION ROOT
        Starts OPERATION (add_site or save_cookies) with a file-size limit
        below the new content and SIGXFSZ at its default action: the kernel
        kills the process inside write(). Prints nothing if that worked.
    fs_child.py refusals ROOT CASE...
        For each CASE directory under ROOT (holding sites/victim.json and
        login_vaults/victim/{cookies,config}.json in some state), rewrites
        the three files through the modules, then opens each for writing
        with the interpreter, and prints what each gave.
    fs_child.py read-only ROOT
        Writes a site file and a cookie file whose directories refuse new
        entries while the files themselves are writable, and prints what
        each write gave and logged.
"""

import json
import logging
import os
import pathlib
import resource
import signal
import stat
import sys

import core.login_vault as lv
import core.portal_catalog as pc


class PythonFormPath(type(pathlib.Path())):
    """Not exactly the platform's pathlib class, so every call goes through its methods."""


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


def walk_sum(top):
    """Sum of the sizes of regular files below `top` (links to files
    followed, links to directories not descended into, unreadable
    directories skipped), the way os.walk sees the tree."""
    total = 0
    for directory, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            try:
                st = os.stat(os.path.join(directory, name))
            except OSError:
                continue
            if stat.S_ISREG(st.st_mode):
                total += st.st_size
    return total


def forms(tree, sites, profiles, searchless):
    tree, sites, profiles, searchless = map(pathlib.Path, (tree, sites, profiles, searchless))
    lv._PRESET_PROFILES_CACHE = {}
    results = {}
    for form, path_class in (("native", pathlib.Path), ("python", PythonFormPath)):
        pc.Path = lv.Path = path_class
        pc.logger = lv.logger = recorder = Recorder()
        vault = lv.LoginVault(tree.name, path_class(tree.parent))
        manager = lv.LoginVaultManager(str(profiles))
        results[form] = {
            "profile_dir_class": type(vault.profile_dir).__name__,
            "tree_bytes": outcome(lambda: vault.get_size_mb() * 1048576),
            "searchless_bytes": outcome(lambda: lv.LoginVault(searchless.name, path_class(searchless.parent)).get_size_mb()),
            "sites": outcome(lambda: pc.PortalCatalog(str(sites))._load_custom_sites()),
            "profiles": outcome(manager.list_profiles),
            "initialized": {p.name: outcome(manager.get_profile(p.name).is_initialized)
                            for p in sorted(profiles.iterdir()) if not p.name.startswith(".")},
            "total_bytes": outcome(lambda: manager.get_total_size_mb() * 1048576),
            "logs": recorder.lines,
        }
    try:
        os.listdir(tree / "locked")
        locked = False
    except PermissionError:
        locked = True
    print(json.dumps({**results, "oracle": {"tree_bytes": walk_sum(tree), "total_bytes": walk_sum(profiles)},
                      "locked_is_unreadable": locked}))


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
    saved = outcome(lambda: profile.save_cookies([{"name": "after"}]))
    print(json.dumps({"add_site": added, "save_cookies": saved,
                      "logged_in": profile._is_logged_in, "logs": recorder.lines}))


def refusals(root, *cases):
    lv._PRESET_PROFILES_CACHE = {}
    report = {}
    for case in cases:
        top = pathlib.Path(root, case)
        pc.logger = lv.logger = recorder = Recorder()
        catalog = pc.PortalCatalog(str(top / "sites"))
        found = {"add_site": outcome(lambda: catalog.add_site({"name": "victim"}) and None)}
        profile = lv.LoginVault("victim", top / "login_vaults")
        profile.save_cookies([{"name": "after"}])
        profile.update_config(display_name="After")
        for name, path in (("site file", catalog.base_dir / "victim.json"), ("cookies.json", profile.cookies_file),
                           ("config.json", profile.config_file)):
            found[f"open {name}"] = outcome(lambda: open(path, "w", encoding="utf-8").close())
        found["logs"] = [line for line in recorder.lines if line[0] != "debug"]
        report[case] = found
    print(json.dumps(report))


def unlistable(root):
    """Writes into directories that may be entered and written but not read
    (mode 0300), beside what Path.write_text does there."""
    root = pathlib.Path(root)
    lv._PRESET_PROFILES_CACHE = {}
    pc.logger = lv.logger = recorder = Recorder()
    catalog = pc.PortalCatalog(str(root / "sites"))
    profile = lv.LoginVault("victim", root / "login_vaults")
    report = {
        "oracle": outcome(lambda: (root / "sites" / "oracle.json").write_text("{}", encoding="utf-8")),
        "add_site": outcome(lambda: catalog.add_site({"name": "fresh"}) and None),
        "update_site": outcome(lambda: catalog.update_site("github", {"display_name": "After"}) and None),
        "save_cookies": outcome(lambda: profile.save_cookies([{"name": "after"}])),
        "update_config": outcome(lambda: profile.update_config(display_name="After")),
        "lock_owner": outcome(lambda: profile.lock_owner()["host"]),
        "clear_stale_lock": outcome(lambda: profile.clear_stale_lock(other_hosts=True)),
    }
    report["logs"] = [line for line in recorder.lines if line[0] in ("warning", "error")]
    print(json.dumps(report))


if __name__ == "__main__":
    {"forms": forms, "killed": killed, "read-only": read_only, "refusals": refusals,
     "unlistable": unlistable}[sys.argv[1]](*sys.argv[2:])
