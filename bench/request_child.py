"""One per-request workload in a process of its own, for bench/request.py.

    python -P bench/request_child.py WORKLOAD IMPL [--home DIR] [--floor PATH] [--count N]

WORKLOAD: import, first, steady, sites, list_profiles, get_size_mb.
IMPL: ours (the installed modules; for `import`, whatever build the running
interpreter has installed) or floor (the program of bench/floor.c at PATH).
HOME is set to --home before anything is imported.

The measured part lies between two status queries of marker paths that do
not exist, so that a system-call trace of the process can be cut to it;
`first` also prints, as JSON, its time and its result.
"""

from __future__ import annotations

import argparse
import gc
import importlib.util
import json
import os
import sys
import time

BEGIN, END = "/nolvexa-bench-marker-begin", "/nolvexa-bench-marker-end"

# What both modules import at their own import; imported first so that the
# import measured is the modules' own.
STANDARD = ["json", "os", "pathlib", "shutil", "time", "typing", "logging", "core", "core.logger"]


def marker(path: str) -> None:
    try:
        os.stat(path)
    except OSError:
        pass


def load_floor(path: str):
    spec = importlib.util.spec_from_file_location("nolvexa_floor", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("workload", choices=["import", "first", "steady", "sites", "list_profiles", "get_size_mb"])
    parser.add_argument("impl", choices=["ours", "floor"])
    parser.add_argument("--home")
    parser.add_argument("--floor")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--profile", default="", help="the profile get_size_mb measures")
    args = parser.parse_args()
    if args.home:
        os.environ["HOME"] = args.home

    for name in STANDARD:
        __import__(name)
    if args.workload == "import":
        marker(BEGIN)
        import core.portal_catalog  # noqa: F401
        import core.login_vault  # noqa: F401
        marker(END)
        return 0

    import core.login_vault as vault
    import core.portal_catalog as catalog
    floor = load_floor(args.floor) if args.impl == "floor" else None
    home = os.environ["HOME"]
    root = os.path.join(home, ".nolvexa")
    sites, profiles = os.path.join(root, "sites"), os.path.join(root, "login_vaults")

    if args.workload == "first":
        if floor:
            call = lambda: floor.first_request(home, catalog.BUILTIN_SITES)  # noqa: E731
        else:
            call = lambda: catalog.get_portal_catalog().list_sites()  # noqa: E731
        gc.disable()
        marker(BEGIN)
        t0 = time.perf_counter()
        result = call()
        t1 = time.perf_counter()
        marker(END)
        gc.enable()
        json.dump({"seconds": t1 - t0, "result": result}, sys.stdout)
        return 0

    # The steady state: catalogue view loaded, preset table loaded.
    cat = catalog.get_portal_catalog()
    cat.list_sites()
    manager = vault.get_login_vault_manager()
    if floor is None:
        call = {
            "steady": cat.list_sites,
            "sites": cat.list_sites,
            "list_profiles": manager.list_profiles,
            "get_size_mb": lambda: manager.get_profile(args.profile).get_size_mb(),
        }[args.workload]
    else:
        call = {
            "steady": lambda: floor.list_sites(sites, profiles, cat._cache, catalog.BUILTIN_SITES),
            "sites": lambda: floor.list_sites(sites, profiles, cat._cache, catalog.BUILTIN_SITES),
            "list_profiles": lambda: floor.list_profiles(profiles),
            "get_size_mb": lambda: floor.tree_bytes(os.path.join(profiles, args.profile)),
        }[args.workload]
    call()
    marker(BEGIN)
    for _ in range(args.count):
        call()
    marker(END)
    return 0


if __name__ == "__main__":
    sys.exit(main())
