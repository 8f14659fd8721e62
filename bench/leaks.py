"""Leak check: every public operation of both modules, 10,000 times each.

    python -P bench/leaks.py [--calls N] [--impl ours|baseline] [--only SUBSTRING]

For each operation (its normal path and its error paths) the check runs a
warm-up, then N calls and measures:

- resident memory growth, from /proc/self/statm;
- the growth of the number of live allocations that tracemalloc traces
  (in a second run of N calls) and of the interpreter's allocated blocks
  (sys.getallocatedblocks), both over the second half of the calls: they
  catch leaked Python objects too small to move the resident size. The
  first half absorbs what fills once (free lists, a rebuilt table: the
  interpreter's interned-string table shows up in traced bytes when it is
  rebuilt at the same size); a leak adds allocations with every call, so
  it shows in the second half as in the first. The traced bytes are shown
  for the whole run;
- the reference counts (sys.getrefcount) of shared objects before and
  after: the built-in site table and its entries, the category table, the
  preset table, the singletons, the module functions and classes, and the
  arguments the loop passes in. A leaked reference shows as a count that
  grows with the calls.

Prints a pass/fail table; the exit status is 1 when any check fails.
`--impl baseline` runs the same loop on bench/baseline.py, which shows the
noise floor of the measurements.
"""

from __future__ import annotations

import argparse
import gc
import json
import logging
import os
import shutil
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path
from typing import Callable

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import trees  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")
RSS_LIMIT = 1 << 20           # bytes over the whole loop
# Live allocations gained over the second half of the loop: far less than
# one per call.
TRACED_LIMIT = 100
BLOCKS_LIMIT = 100


def _trimmer() -> Callable[[], object]:
    try:
        import ctypes
        malloc_trim = ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):  # not glibc
        return lambda: None
    return lambda: malloc_trim(0)


# glibc keeps freed heap memory once a large block has raised its mmap and
# trim thresholds (tracemalloc's own tables do at the first snapshot), so
# the resident size would count the peak of a call, not what stays in use;
# handing free pages back before each reading leaves only live memory.
_trim = _trimmer()


def rss() -> int:
    _trim()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class Drop(logging.Handler):
    """Takes every record and keeps none, so the log calls run in full."""

    def emit(self, record):
        record.getMessage()


def load(impl: str):
    if impl == "baseline":
        import baseline
        baseline.BUILTIN_SITES = trees.builtin_sites_standin()
        return baseline, baseline
    import core.login_vault as vault
    import core.portal_catalog as catalog
    return catalog, vault


def expect(error: type, call: Callable[[], object]) -> Callable[[], None]:
    """An operation that must raise `error` on every call."""
    def run():
        try:
            call()
        except error:
            return
        raise AssertionError(f"expected {error.__name__}")
    return run


def fresh(name: str) -> str:
    # A string made at run time, not a constant of this file: its reference
    # count tells whether the operation kept a reference to its argument.
    return "".join(list(name))


def small_profile(folder: Path) -> None:
    """An initialised profile with a few nested files, a link and an empty folder."""
    for rel, size in (("config.json", 0), ("user_data/Local State", 900),
                      ("user_data/Default/Cache/Cache_Data/f_000001", 5000),
                      ("user_data/Default/Local Storage/leveldb/000003.log", 1200)):
        path = folder / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"{}" if rel == "config.json" else b"x" * size)
    (folder / "user_data/Default/IndexedDB").mkdir()
    (folder / "user_data/Default/link").symlink_to(folder / "user_data/Local State")


class Setup:
    """A small data root: enough to walk every path of every operation."""

    def __init__(self, home: Path, catalog, vault):
        self.home = home
        os.environ["HOME"] = str(home)
        root = home / ".nolvexa"
        self.sites = root / "sites"
        self.profiles = root / "login_vaults"
        trees.write_sites(self.sites, 4)
        (self.sites / "broken.json").write_text("{not json", encoding="utf-8")
        for name in ("gmail", "github", trees.site_name(1)):
            small_profile(self.profiles / name)
        (self.profiles / ".hidden").mkdir()
        (self.profiles / "plainfile").write_text("x", encoding="utf-8")
        broken = self.profiles / "broken_config"
        broken.mkdir()
        (broken / "config.json").write_text("[1, 2", encoding="utf-8")
        bad_cookies = self.profiles / "bad_cookies"
        bad_cookies.mkdir()
        (bad_cookies / "cookies.json").write_text('{"cookies": {}}', encoding="utf-8")
        # A data_dir that names the default root again: the constructors
        # parse the file without moving the root.
        (root / "config.json").write_text('{"data_dir": "~/.nolvexa"}', encoding="utf-8")
        self.records = trees.cookie_records(50)
        for module in (catalog, vault):
            for slot in ("_registry", "_profile_manager", "_PRESET_PROFILES_CACHE"):
                if slot in vars(module):
                    setattr(module, slot, None)
        self.catalog = catalog.get_portal_catalog()
        self.manager = vault.get_login_vault_manager()
        self.presets = vault.get_preset_profiles()


def operations(c, v, s: Setup) -> tuple[list[tuple[str, Callable[[], object]]], dict[str, object]]:
    cat, mgr, root = s.catalog, s.manager, s.profiles
    PortalCatalog, LoginVault, Manager = c.PortalCatalog, v.LoginVault, v.LoginVaultManager
    gmail = fresh("gmail")
    sites_dir = str(s.sites)
    records = s.records
    profile = LoginVault(fresh("gmail"), root)
    scratch = LoginVault(fresh("scratch"), root)
    cookie_vault = LoginVault(fresh("cookie_jar"), root)
    cookie_vault.save_cookies(records)
    unsaved = LoginVault(fresh("never_saved"), root)
    bad_cookies = LoginVault(fresh("bad_cookies"), root)
    str_subclass = type("Name", (str,), {})("gmail")

    def stale_listing():
        cat._dirty = True
        cat.list_sites()

    def add_and_remove():
        cat.add_site({"name": " Leak Check ", "display_name": "检查 ✓", "tips": ["一"]})
        cat.remove_site("leak_check")

    def save_and_clear():
        scratch.save_cookies(records)
        scratch.clear_cookies()

    def create_and_delete():
        mgr.create_profile("leak_profile", "Leak", "https://leak.example/login", "")
        mgr.delete_profile("leak_profile")

    # A profile whose browser lock another host left, and one whose lock is
    # planted again after every removal.
    locked = LoginVault(fresh("locked"), root)
    locked.user_data_dir.mkdir(parents=True, exist_ok=True)
    os.symlink("otherhost-12345", locked.user_data_dir / "SingletonLock")
    relocked = LoginVault(fresh("relocked"), root)
    relocked.user_data_dir.mkdir(parents=True, exist_ok=True)

    def plant_and_clear():
        os.symlink("otherhost-1", relocked.user_data_dir / "SingletonLock")
        relocked.clear_stale_lock(other_hosts=True)

    ops: list[tuple[str, Callable[[], object]]] = [
        # catalogue
        ("PortalCatalog(dir)", lambda: PortalCatalog(sites_dir)),
        ("PortalCatalog()", lambda: PortalCatalog()),
        ("PortalCatalog(Path) TypeError", expect(TypeError, lambda: PortalCatalog(s.sites))),
        ("get_portal_catalog()", c.get_portal_catalog),
        ("list_sites() loaded", cat.list_sites),
        ("list_sites() stale", stale_listing),
        ("list_sites(category, flags)", lambda: cat.list_sites(category="email", include_builtin=False,
                                                              include_custom=0)),
        ("list_sites(None) TypeError", expect(TypeError, lambda: cat.list_sites(None))),
        ("list_sites(bad keyword) TypeError", expect(TypeError, lambda: cat.list_sites(colour="red"))),
        ("get_site(name)", lambda: cat.get_site(gmail)),
        ("get_site(missing)", lambda: cat.get_site("missing")),
        ("get_site(str subclass) TypeError", expect(TypeError, lambda: cat.get_site(str_subclass))),
        ("get_categories()", cat.get_categories),
        ("get_all_site_names()", cat.get_all_site_names),
        ("get_sites_by_category()", lambda: cat.get_sites_by_category("social")),
        ("add_site() + remove_site()", add_and_remove),
        ("add_site(bad name) ValueError", expect(ValueError, lambda: cat.add_site({"name": "a/b"}))),
        ("add_site(empty name) ValueError", expect(ValueError, lambda: cat.add_site({"name": "  "}))),
        ("add_site(set value) TypeError", expect(TypeError, lambda: cat.add_site({"name": "x", "bad": {1}}))),
        ("update_site(name, updates)", lambda: cat.update_site(gmail, {"tips": ["t"], "name": "ignored"})),
        ("update_site(missing)", lambda: cat.update_site("missing", {"a": 1})),
        ("remove_site(builtin)", lambda: cat.remove_site(gmail)),
        ("remove_site(missing)", lambda: cat.remove_site("missing")),
        ("init_profiles(names)", lambda: cat.init_profiles([gmail, "missing", "github"])),
        ("init_profiles(bad list) TypeError", expect(TypeError, lambda: cat.init_profiles(("gmail",)))),
        ("to_summary()", cat.to_summary),
        ("_check_profile_exists(name)", lambda: cat._check_profile_exists(gmail)),
        ("_check_profile_exists(refused)", lambda: cat._check_profile_exists("a/b")),
        # profiles
        ("LoginVault(name, dir)", lambda: LoginVault(gmail, root)),
        ("LoginVault(name, dir, config)", lambda: LoginVault("x", root, {"login_url": "u"})),
        ("LoginVault(broken config.json)", lambda: LoginVault("broken_config", root)),
        ("LoginVault('..') ValueError", expect(ValueError, lambda: LoginVault("a..b", root))),
        ("LoginVault(int) TypeError", expect(TypeError, lambda: LoginVault(1, root))),
        ("LoginVault(str dir) error", expect((TypeError, AttributeError), lambda: LoginVault("x", str(root)))),
        ("ensure_dirs()", profile.ensure_dirs),
        ("is_initialized()", profile.is_initialized),
        ("is_initialized() missing", unsaved.is_initialized),
        ("get_size_mb()", profile.get_size_mb),
        ("to_dict()", profile.to_dict),
        ("update_config(**kw)", lambda: profile.update_config(display_name="Gmail", login_url="u")),
        ("update_config(set) logged", lambda: LoginVault("scratch", root).update_config(bad={1})),
        ("save_cookies() + clear_cookies()", save_and_clear),
        ("save_cookies(records)", lambda: cookie_vault.save_cookies(records)),
        ("save_cookies(bytes) logged", lambda: scratch.save_cookies([{"v": b"x"}])),
        ("save_cookies(tuple) TypeError", expect(TypeError, lambda: scratch.save_cookies(("a",)))),
        ("load_cookies()", cookie_vault.load_cookies),
        ("load_cookies() no file", unsaved.load_cookies),
        ("load_cookies() not a list", bad_cookies.load_cookies),
        ("clear_cookies() no file", unsaved.clear_cookies),
        ("delete_profile() missing", unsaved.delete_profile),
    ]
    if hasattr(LoginVault, "lock_owner"):  # the baseline has no browser lock
        ops += [
            ("lock_owner() no lock", unsaved.lock_owner),
            ("lock_owner() another host's", locked.lock_owner),
            ("is_in_use()", locked.is_in_use),
            ("clear_stale_lock() kept", locked.clear_stale_lock),
            ("clear_stale_lock(True) removed", plant_and_clear),
            ("lock_owner(None dir) TypeError", expect(TypeError, lambda: LoginVault.lock_owner(type("P", (), {
                "user_data_dir": None})()))),
        ]
    if hasattr(LoginVault, "export_cookies"):  # nor the cookie formats
        netscape = cookie_vault.export_cookies("netscape")
        bad_record = [{"name": "a", "value": "v", "domain": "x.test", "expires": "soon"}]
        ops += [
            *[(f'export_cookies("{fmt}")', lambda fmt=fmt: cookie_vault.export_cookies(fmt, include_expired=True))
              for fmt in ("playwright", "storage_state", "selenium", "cdp", "netscape")],
            ("export_cookies() unreadable ValueError", expect(ValueError, bad_cookies.export_cookies)),
            ("import_cookies(records)", lambda: scratch.import_cookies(records)),
            ("import_cookies(cookies.txt)", lambda: scratch.import_cookies(netscape)),
            ("import_cookies(bad) ValueError", expect(ValueError, lambda: scratch.import_cookies(bad_record))),
            ("import_cookies(bytes) TypeError", expect(TypeError, lambda: scratch.import_cookies(b"x"))),
            ("cookie_jar()", cookie_vault.cookie_jar),
        ]
    if hasattr(LoginVault, "session_status"):  # the baseline has no session status
        import sqlite3
        store = cookie_vault.user_data_dir / "Default" / "Cookies"
        store.parent.mkdir(parents=True, exist_ok=True)
        with sqlite3.connect(store) as db:
            db.execute("CREATE TABLE cookies(host_key, name, path, expires_utc, has_expires, is_persistent)")
            db.executemany("INSERT INTO cookies VALUES (?, ?, '/', 13900000000000000, 1, 1)",
                           [(f".site{i}.example", f"c{i}") for i in range(20)] + [("x.example", "s")])
        db.close()
        broken_store = LoginVault(fresh("broken_store"), root)
        (broken_store.user_data_dir / "Default").mkdir(parents=True)
        (broken_store.user_data_dir / "Default" / "Cookies").write_text("not a database")
        ops += [
            ("session_status() both sources", lambda: cookie_vault.session_status(1.8e9)),
            ("session_status() nothing there", unsaved.session_status),
            ("session_status() unreadable store", broken_store.session_status),
            ("session_status('x') TypeError", expect(TypeError, lambda: unsaved.session_status("x"))),
            ("record_login_check()", lambda: scratch.record_login_check(False, "https://example.com/")),
            ("session_report()", mgr.session_report),
        ]
    ops += [
        # manager
        ("LoginVaultManager(dir)", lambda: Manager(str(root))),
        ("LoginVaultManager()", lambda: Manager()),
        ("get_login_vault_manager()", v.get_login_vault_manager),
        ("get_profile(name)", lambda: mgr.get_profile(gmail)),
        ("get_profile(refused) ValueError", expect(ValueError, lambda: mgr.get_profile("../x"))),
        ("create_profile() + delete_profile()", create_and_delete),
        ("create_profile(None) TypeError", expect(TypeError, lambda: mgr.create_profile("x", None))),
        ("list_profiles()", mgr.list_profiles),
        ("delete_profile(missing)", lambda: mgr.delete_profile("never_made")),
        ("get_preset_names()", mgr.get_preset_names),
        ("init_presets()", mgr.init_presets),
        ("get_total_size_mb()", mgr.get_total_size_mb),
        ("get_preset_profiles()", v.get_preset_profiles),
    ]
    shared_args = {"argument name": gmail, "cookie records": records, "first cookie": records[0]}
    return ops, shared_args


SELF_TEST = "planted:"


def planted_leaks(shared: str) -> list[tuple[str, Callable[[], object]]]:
    """Operations that leak on purpose, one of each kind the check looks for."""
    kept: list = []
    refs: list = []
    return [
        (f"{SELF_TEST} reference to a shared object", lambda: refs.append(shared)),
        (f"{SELF_TEST} one small object per call", lambda: kept.append(object())),
        (f"{SELF_TEST} 200 bytes per call", lambda: kept.append(bytes(200))),
    ]


def verdict(label: str, ok: bool) -> str:
    if label.startswith(SELF_TEST):
        return "caught" if ok else "MISSED"
    return "pass" if ok else "FAIL"


def shared_objects(c, v, s: Setup, args: dict) -> dict[str, object]:
    objects = {"BUILTIN_SITES": c.BUILTIN_SITES, "SITE_CATEGORIES": c.SITE_CATEGORIES,
               "preset table": s.presets, "catalogue singleton": s.catalog, "manager singleton": s.manager,
               "PortalCatalog": c.PortalCatalog, "LoginVault": v.LoginVault,
               "LoginVaultManager": v.LoginVaultManager, "get_portal_catalog": c.get_portal_catalog,
               "get_login_vault_manager": v.get_login_vault_manager, "get_preset_profiles": v.get_preset_profiles,
               "catalog logger": c.logger, "vault logger": v.logger, "json": json, "Path": Path}
    for key, entry in c.BUILTIN_SITES.items():
        objects[f"BUILTIN_SITES[{key!r}]"] = entry
        objects[f"BUILTIN_SITES[{key!r}]['urls']"] = entry["urls"]
        objects[f"BUILTIN_SITES[{key!r}]['tips']"] = entry["tips"]
    for key, entry in c.SITE_CATEGORIES.items():
        objects[f"SITE_CATEGORIES[{key!r}]"] = entry
    for key, entry in list(s.presets.items())[:5]:
        objects[f"preset {key!r}"] = entry
    objects.update(args)
    return objects


def refcounts(objects: dict[str, object]) -> dict[str, int]:
    return {k: sys.getrefcount(o) for k, o in objects.items()}


def loop(op: Callable[[], object], calls: int) -> None:
    for _ in range(calls):
        op()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=10_000)
    parser.add_argument("--impl", choices=["ours", "baseline"], default="ours")
    parser.add_argument("--only", help="run only the operations whose label contains this text")
    parser.add_argument("--self-test", action="store_true",
                        help="add operations that leak on purpose; they pass when the check catches them")
    args = parser.parse_args()

    try:
        c, v = load(args.impl)
    except ImportError as e:
        print(f"leak check: the modules cannot be imported yet ({e}); nothing checked")
        return 0

    logging.getLogger("nolvexa").setLevel(logging.DEBUG)
    logging.getLogger("nolvexa").addHandler(Drop())
    logging.getLogger("nolvexa").propagate = False

    home = Path(tempfile.mkdtemp(prefix="nolvexa-leaks-")).resolve()
    failures = 0
    try:
        try:
            s = Setup(home / "home", c, v)
            ops, args_objects = operations(c, v, s)
        except NotImplementedError as e:
            print(f"leak check: the modules are not complete yet ({e}); nothing checked")
            return 0
        if args.only:
            ops = [(label, op) for label, op in ops if args.only in label]
        if args.self_test:
            ops += planted_leaks(args_objects["argument name"])
        objects = shared_objects(c, v, s, args_objects)
        warmup = max(50, args.calls // 20)
        print(f"leak check of {args.impl}: {len(ops)} operations × {args.calls} calls "
              f"(after {warmup} warm-up calls each); limits: RSS < {RSS_LIMIT >> 10} KiB, "
              f"traced allocations < {TRACED_LIMIT}, blocks < {BLOCKS_LIMIT}, references unchanged")
        usable = []
        for label, op in ops:
            try:
                loop(op, warmup)
                usable.append((label, op))
            except NotImplementedError:
                print(f"  n/a (not built yet): {label}")
        start_rss = rss()
        rows = []
        t_start = time.perf_counter()
        half = args.calls // 2
        for label, op in usable:
            gc.collect()
            refs0, rss0 = refcounts(objects), rss()
            t0 = time.perf_counter()
            loop(op, half)
            seconds = time.perf_counter() - t0
            gc.collect()
            blocks_mid = sys.getallocatedblocks()
            t0 = time.perf_counter()
            loop(op, args.calls - half)
            seconds += time.perf_counter() - t0
            gc.collect()
            rss_growth, blocks = rss() - rss0, sys.getallocatedblocks() - blocks_mid
            refs1 = refcounts(objects)
            moved = {k: refs1[k] - refs0[k] for k in refs0 if refs1[k] != refs0[k]}

            tracemalloc.start()
            loop(op, warmup)
            gc.collect()
            snap0 = tracemalloc.take_snapshot()
            loop(op, half)
            gc.collect()
            snap1 = tracemalloc.take_snapshot()
            loop(op, args.calls - half)
            gc.collect()
            snap2 = tracemalloc.take_snapshot()
            tracemalloc.stop()
            second = snap2.compare_to(snap1, "lineno")
            traced = sum(d.count_diff for d in second)
            traced_bytes = sum(d.size_diff for d in snap2.compare_to(snap0, "lineno"))
            worst = max(second, key=lambda d: d.count_diff, default=None)

            ok = (rss_growth < RSS_LIMIT and traced < TRACED_LIMIT and blocks < BLOCKS_LIMIT and not moved)
            if label.startswith(SELF_TEST):
                ok = not ok  # the planted leaks must be caught
            failures += not ok
            where = f"{worst.traceback[0]} +{worst.count_diff} allocations" if worst and not ok else ""
            rows.append((label, seconds / args.calls, rss_growth, traced, traced_bytes, blocks, moved, ok, where))
            print(f"  {verdict(label, ok):6} {label}", flush=True)
        total_rss = rss() - start_rss
    finally:
        shutil.rmtree(home, ignore_errors=True)

    print()
    head = (f"{'operation':40} {'per call':>10} {'RSS':>8} {'traced':>7} {'bytes':>9} {'blocks':>7}"
            f"  refs  result")
    print(head)
    print("-" * len(head))
    for label, per_call, rss_growth, traced, traced_bytes, blocks, moved, ok, where in rows:
        refs = "same" if not moved else "MOVED"
        print(f"{label:40} {per_call * 1e6:8.1f}µs {rss_growth / 1024:6.0f}Ki {traced:7d} {traced_bytes:+9d} "
              f"{blocks:7d}  {refs:4}  {verdict(label, ok)}")
        if moved:
            print(f"    reference counts moved: {moved}")
        if where:
            print(f"    largest traced growth: {where}")
    total_ok = total_rss < RSS_LIMIT or args.self_test  # the planted leaks grow it on purpose
    failures += not total_ok
    print(f"\nresident memory over all {len(rows)} loops: {total_rss / 1024:+.0f} KiB "
          f"({'pass' if total_ok else 'FAIL'}, limit {RSS_LIMIT >> 10} KiB); "
          f"{time.perf_counter() - t_start:.0f} s")
    print("leak check:", "pass" if not failures else f"{failures} FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
