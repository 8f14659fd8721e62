"""One workload in a loop, for a profiler to look at.

    python bench/profile.py WORKLOAD [--calls N] [--impl ours|baseline] [--sites N] [--files N]

WORKLOAD is one of: list_profiles, get_size_mb, list_sites, list_sites_stale,
save_cookies, load_cookies, add_site, update_site. The fixture is built
first (in a temporary folder, removed afterwards), then the workload runs
once to warm up and N times more. Under callgrind, collect only the loop:

    valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*save_cookies*' \\
        .venv/bin/python bench/profile.py save_cookies --calls 20

The installed modules are stripped; to see their functions by name, put the
unstripped build first on the path (see bench/README.md).
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import baseline  # noqa: E402
import trees  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("workload")
    parser.add_argument("--calls", type=int, default=20)
    parser.add_argument("--impl", choices=["ours", "baseline"], default="ours")
    parser.add_argument("--sites", type=int, default=500)
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--profiles", type=int, default=20)
    parser.add_argument("--cookies", type=int, default=1000)
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="nolvexa-profile-")).resolve()
    shm = Path(tempfile.mkdtemp(prefix="nolvexa-profile-", dir="/dev/shm" if Path("/dev/shm").is_dir() else None))
    try:
        os.environ["HOME"] = str(work / "home")
        root = work / "home" / ".nolvexa"
        trees.write_sites(root / "sites", args.sites)
        names = sorted(trees.BUILTIN_KEYS[: args.profiles // 2]
                       + [trees.site_name(i) for i in range(args.profiles - args.profiles // 2)])
        trees.write_profiles(root / "login_vaults", names, args.files)
        if args.impl == "ours":
            import core.login_vault as vault
            import core.portal_catalog as catalog
            baseline.BUILTIN_SITES = catalog.BUILTIN_SITES
        else:
            catalog = vault = baseline
            baseline.BUILTIN_SITES = trees.builtin_sites_standin()
        cat = catalog.get_portal_catalog()
        vault.get_preset_profiles()
        records = trees.cookie_records(args.cookies)
        jar = vault.LoginVault("jar", shm)
        jar.save_cookies(records)
        profile = vault.LoginVault(names[0], root / "login_vaults")
        manager = vault.get_login_vault_manager()

        def stale():
            cat._dirty = True
            cat.list_sites()

        workloads = {
            "list_profiles": manager.list_profiles,
            "get_size_mb": profile.get_size_mb,
            "list_sites": cat.list_sites,
            "list_sites_stale": stale,
            "save_cookies": lambda: jar.save_cookies(records),
            "load_cookies": jar.load_cookies,
            "add_site": lambda: cat.add_site({"name": "Profiled Site", "display_name": "站点"}),
            "update_site": lambda: cat.update_site("gmail", {"tips": ["profiled"]}),
        }
        run = workloads[args.workload]
        run()
        t0 = time.perf_counter()
        for _ in range(args.calls):
            run()
        print(f"{args.impl} {args.workload}: {(time.perf_counter() - t0) / args.calls * 1e3:.3f} ms per call")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(shm, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
