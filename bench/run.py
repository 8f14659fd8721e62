"""Side-by-side benchmarks of the compiled modules against the plain-Python
baseline (bench/baseline.py) and, for the tree walks, `du -sb`.

    python -P bench/run.py [--quick] [--keep] [--work DIR]

Every workload runs all its contenders in one process, interleaved: each
repetition calls every contender once, in an order that rotates from one
repetition to the next, so drift of the machine (frequency, other load)
touches all of them alike. The file system cache is warm: every fixture is
built and read once before the first measured call. Each sample is timed
with the garbage collector paused and collected before it.

Prints a table and writes bench/out/results.json and bench/out/scaling.png.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import baseline  # noqa: E402
import trees  # noqa: E402
from rows import Row  # noqa: E402

OUT = HERE / "out"


# ------------------------------------------------------------------ machine

def machine() -> dict:
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    nproc = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
    return {"nproc": nproc, "cpu": cpu, "kernel": platform.release(), "python": sys.version.split()[0],
            "machine": platform.machine(), "cache": "warm"}


def filesystem(path: Path) -> str:
    """The file system type that holds `path`, from /proc/mounts."""
    best, kind = "", "unknown"
    try:
        for line in Path("/proc/mounts").read_text().splitlines():
            _, mount, fstype, *_ = line.split()
            if str(path).startswith(mount) and len(mount) > len(best):
                best, kind = mount, fstype
    except OSError:
        pass
    return kind


# ------------------------------------------------------------------ timing

Sample = Callable[[], float]


def timed(call: Callable[[], object], setup: Callable[[], object] | None = None, inner: int = 1) -> Sample:
    """One sample: `setup` (untimed), then `call` `inner` times; seconds per call."""
    def sample() -> float:
        arg = setup() if setup else None
        gc.disable()
        try:
            if setup:
                t0 = time.perf_counter()
                for _ in range(inner):
                    call(arg)
                t1 = time.perf_counter()
            else:
                t0 = time.perf_counter()
                for _ in range(inner):
                    call()
                t1 = time.perf_counter()
        finally:
            gc.enable()
        return (t1 - t0) / inner
    return sample


def race(contenders: dict[str, Sample], reps: int) -> dict[str, list[float]]:
    """Interleaved repetitions; one warm-up call of each contender first."""
    names = list(contenders)
    for name in names:
        contenders[name]()
    samples: dict[str, list[float]] = {name: [] for name in names}
    for r in range(reps):
        for name in names[r % len(names):] + names[:r % len(names)]:
            gc.collect()
            samples[name].append(contenders[name]())
    return samples


def stats(values: list[float]) -> dict:
    q = statistics.quantiles(values, n=4) if len(values) >= 2 else [values[0]] * 3
    return {"median": statistics.median(values), "p25": q[0], "p75": q[2], "min": min(values),
            "n": len(values)}


def fmt_time(seconds: float | None) -> str:
    if seconds is None:
        return "n/a"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds * 1e9:.3g} ns"


# ------------------------------------------------------------------ contenders

@dataclass
class Impl:
    """One implementation of both modules, reached the same way for ours
    and the baseline."""
    label: str
    catalog: object
    vault: object
    reason: str = ""
    extra: dict = field(default_factory=dict)

    @property
    def ok(self) -> bool:
        return not self.reason

    def reset(self) -> None:
        for module in filter(None, (self.catalog, self.vault)):
            for slot in ("_registry", "_profile_manager", "_PRESET_PROFILES_CACHE"):
                if slot in vars(module):
                    setattr(module, slot, None)


def load_ours() -> Impl:
    try:
        import core.login_vault as vault
        import core.portal_catalog as catalog
    except Exception as e:  # the modules may not be built yet
        return Impl("ours", None, None, reason=f"import failed: {e}")
    return Impl("ours", catalog, vault)


def probe(impl: Impl, what: str, call: Callable[[], object]) -> bool:
    """Whether `call` works on `impl`; a missing operation makes its rows n/a."""
    if not impl.ok:
        return False
    try:
        call()
        return True
    except (NotImplementedError, AttributeError, ImportError) as e:
        impl.extra.setdefault("missing", {})[what] = f"{type(e).__name__}: {e}"
        return False


# ------------------------------------------------------------------ fixtures

class Fixtures:
    def __init__(self, work: Path, shm: Path, quick: bool):
        self.work, self.shm, self.quick = work, shm, quick
        self.home = work / "home"
        self.root = self.home / ".nolvexa"
        self.sites = self.root / "sites"
        self.profiles = self.root / "login_vaults"
        self.n_profiles = 20
        self.files_per_profile = 2000
        self.n_sites = 500
        self.n_cookies = 1000
        self.profile_scale = [250, 500, 1000, 2000] if quick else [250, 500, 1000, 2000, 4000]
        self.site_scale = [0, 100, 500] if quick else [0, 50, 100, 250, 500, 1000]
        self.cookie_scale = [10, 100, 1000] if quick else [10, 100, 300, 1000, 3000, 10000]

    def profile_names(self, n: int) -> list[str]:
        # Half built-in sites, half custom ones, so that list_sites finds
        # some sites with a profile.
        names = trees.BUILTIN_KEYS[: n // 2] + [trees.site_name(i) for i in range(n - n // 2)]
        return sorted(names)

    def build(self) -> None:
        t0 = time.perf_counter()
        self.site_keys = trees.write_sites(self.sites, self.n_sites)
        trees.write_profiles(self.profiles, self.profile_names(self.n_profiles), self.files_per_profile)
        for n in self.profile_scale:
            if n != self.files_per_profile:
                trees.write_profiles(self.scale_profiles(n), self.profile_names(self.n_profiles), n)
        for n in self.site_scale:
            trees.write_sites(self.scale_sites(n), n)
        for base in (self.work, self.shm):
            trees.write_sites(base / "edit" / "sites500", self.n_sites)
            (base / "edit" / "sites0").mkdir(parents=True, exist_ok=True)
            (base / "cookies").mkdir(parents=True, exist_ok=True)
        self.build_seconds = time.perf_counter() - t0
        warm(self.work)

    def scale_profiles(self, n: int) -> Path:
        return self.profiles if n == self.files_per_profile else self.work / "scale" / f"profiles_{n}"

    def scale_sites(self, n: int) -> Path:
        return self.sites if n == self.n_sites else self.work / "scale" / f"sites_{n}"


def warm(folder: Path) -> None:
    """Reads every directory and file once, so that all runs see a warm cache."""
    for dirpath, _, filenames in os.walk(folder):
        for f in filenames:
            try:
                os.stat(os.path.join(dirpath, f))
            except OSError:
                pass


# ------------------------------------------------------------------ runner

class Bench:
    def __init__(self, fx: Fixtures, ours: Impl, reps: int):
        self.fx, self.ours, self.reps = fx, ours, reps
        self.base = Impl("baseline", baseline, baseline)
        self.rows: list[Row] = []
        self.raw: dict[str, dict[str, list[float]]] = {}
        self.scaling: dict[str, dict] = {}
        self.agreement: dict[str, str] = {}
        self.floor_rows: list = []

    # -- helpers

    def run(self, key: str, contenders: dict[str, Sample | None], reps: int | None = None) -> dict[str, dict]:
        live = {k: v for k, v in contenders.items() if v is not None}
        samples = race(live, reps or self.reps)
        self.raw[key] = samples
        return {k: stats(v) for k, v in samples.items()}

    def row(self, workload, results, ours_key, ref_key, ref_label, target, target_text, note=""):
        self.rows.append(Row(workload, results.get(ours_key), results.get(ref_key), ref_label, target, target_text,
                             note))

    def agree(self, what: str, ours_value, base_value) -> None:
        self.agreement[what] = "same" if ours_value == base_value else "DIFFERENT"

    # -- setup of both implementations

    def prepare(self) -> None:
        os.environ["HOME"] = str(self.fx.home)
        self.ours.reset()
        self.base.reset()
        if self.ours.ok and probe(self.ours, "BUILTIN_SITES", lambda: self.ours.catalog.BUILTIN_SITES["gmail"]):
            baseline.BUILTIN_SITES = self.ours.catalog.BUILTIN_SITES  # the very same entry dicts
        else:
            baseline.BUILTIN_SITES = trees.builtin_sites_standin()
        # Load each side's preset table (the first listing of a process)
        # outside the measurements.
        self.have = {
            "catalog": probe(self.ours, "list_sites", lambda: self.ours.catalog.get_portal_catalog().list_sites()),
            "presets": probe(self.ours, "get_preset_profiles", lambda: self.ours.vault.get_preset_profiles()),
            "manager": probe(self.ours, "list_profiles",
                             lambda: self.ours.vault.get_login_vault_manager().list_profiles()),
        }
        baseline.get_preset_profiles()
        self.have["vault"] = probe(self.ours, "LoginVault",
                                   lambda: self.ours.vault.LoginVault("probe", self.fx.work / "probe").to_dict())
        self.have["cookies"] = self.have["vault"] and probe(
            self.ours, "save_cookies",
            lambda: self.ours.vault.LoginVault("probe", self.fx.shm / "probe").save_cookies([]))
        self.have["editing"] = probe(
            self.ours, "update_site",
            lambda: self.ours.catalog.PortalCatalog(str(self.fx.shm / "probe_sites")).update_site("gmail", {}))

    def ours_if(self, what: str, sample: Callable[[], Sample]) -> Sample | None:
        return sample() if self.have.get(what) else None

    # -- workloads

    def profiles(self) -> None:
        fx = self.fx
        root = str(fx.profiles)
        base_mgr = baseline.LoginVaultManager(root)
        ref_mgr = baseline.ScandirLoginVaultManager(root)
        ours_mgr = self.ours.vault.LoginVaultManager(root) if self.have["manager"] else None
        if ours_mgr:
            self.agree("list_profiles", ours_mgr.list_profiles(), base_mgr.list_profiles())
        du = ["du", "-sb", root]
        res = self.run("list_profiles", {
            "ours": self.ours_if("manager", lambda: timed(ours_mgr.list_profiles)),
            "baseline": timed(base_mgr.list_profiles),
            "scandir": timed(ref_mgr.list_profiles),
            "du": timed(lambda: subprocess.run(du, stdout=subprocess.DEVNULL, check=True)),
        })
        files = fx.n_profiles * fx.files_per_profile
        label = f"list_profiles() {fx.n_profiles}×{fx.files_per_profile} files"
        self.row(label, res, "ours", "baseline", "baseline", 5.0, ">= 5x")
        self.row(f"{label} vs du -sb", res, "ours", "du", "du -sb", 1 / 1.3, "<= 1.3x du")
        self.row(f"{label} vs os.scandir Python", res, "ours", "scandir", "os.scandir", None, "(reference)",
                 note=f"{files} files")

        name = fx.profile_names(fx.n_profiles)[0]
        base_vault = baseline.LoginVault(name, fx.profiles)
        ref_vault = baseline.ScandirLoginVault(name, fx.profiles)
        ours_vault = self.ours.vault.LoginVault(name, fx.profiles) if self.have["vault"] else None
        if ours_vault:
            self.agree("get_size_mb", ours_vault.get_size_mb(), base_vault.get_size_mb())
        du1 = ["du", "-sb", str(fx.profiles / name)]
        res = self.run("get_size_mb", {
            "ours": self.ours_if("vault", lambda: timed(ours_vault.get_size_mb)),
            "baseline": timed(base_vault.get_size_mb),
            "scandir": timed(ref_vault.get_size_mb),
            "du": timed(lambda: subprocess.run(du1, stdout=subprocess.DEVNULL, check=True)),
        })
        label = f"get_size_mb() one {fx.files_per_profile}-file profile"
        self.row(label, res, "ours", "baseline", "baseline", 5.0, ">= 5x")
        self.row(f"{label} vs du -sb", res, "ours", "du", "du -sb", None, "(reference)")

    def sites(self) -> None:
        fx = self.fx
        base_cat = baseline.get_portal_catalog()
        ours_cat = self.ours.catalog.get_portal_catalog() if self.have["catalog"] else None
        if ours_cat:
            self.agree("list_sites", ours_cat.list_sites(), base_cat.list_sites())

        def stale(cat):
            def setup():
                cat._dirty = True
            return timed(lambda _: cat.list_sites(), setup=setup)

        res = self.run("list_sites_stale", {
            "ours": self.ours_if("catalog", lambda: stale(ours_cat)),
            "baseline": stale(base_cat),
        })
        n = len(base_cat.list_sites())
        self.row(f"list_sites() {fx.n_sites} site files, stale", res, "ours", "baseline", "baseline", 10.0,
                 ">= 10x", note=f"{n} sites listed")
        res = self.run("list_sites_loaded", {
            "ours": self.ours_if("catalog", lambda: timed(ours_cat.list_sites)),
            "baseline": timed(base_cat.list_sites),
        })
        self.row(f"list_sites() {fx.n_sites} site files, loaded", res, "ours", "baseline", "baseline", 10.0,
                 ">= 10x")

    def cookies(self) -> None:
        fx = self.fx
        records = trees.cookie_records(fx.n_cookies)
        shm_base = baseline.LoginVault("cookies_base", fx.shm / "cookies")
        disk_base = baseline.LoginVault("cookies_base", fx.work / "cookies")
        ours_shm = ours_disk = None
        if self.have["cookies"]:
            ours_shm = self.ours.vault.LoginVault("cookies_ours", fx.shm / "cookies")
            ours_disk = self.ours.vault.LoginVault("cookies_ours", fx.work / "cookies")
            ours_shm.save_cookies(records)
            shm_base.save_cookies(records)
            text = ours_shm.cookies_file.read_text(encoding="utf-8")
            self.agreement["cookies.json text"] = (
                "same" if text == baseline._dumps(json.loads(text)) else "DIFFERENT")
        shm_kind = filesystem(fx.shm)
        res = self.run("save_cookies_shm", {
            "ours": self.ours_if("cookies", lambda: timed(lambda: ours_shm.save_cookies(records))),
            "baseline": timed(lambda: shm_base.save_cookies(records)),
        })
        size = len(shm_base.cookies_file.read_bytes())
        self.row(f"save_cookies() {fx.n_cookies} records, encode+write ({shm_kind})", res, "ours", "baseline",
                 "baseline", 3.0, ">= 3x", note=f"{size // 1024} KiB file; {shm_kind} makes fsync free")

        res = self.run("save_cookies_disk", {
            "ours": self.ours_if("cookies", lambda: timed(lambda: ours_disk.save_cookies(records))),
            "baseline": timed(lambda: disk_base.save_cookies(records)),
            "durable": timed(lambda: durable_save_cookies(disk_base, records)),
            "fsync": fsync_sample(fx.work / "cookies" / "fsync_probe", size),
        })
        fs_kind = filesystem(fx.work)
        self.row(f"save_cookies() {fx.n_cookies} records on {fs_kind}, incl. fsync", res, "ours", "baseline",
                 "baseline (no fsync)", None, "(reported)", note=share_note(res, "ours", "fsync"))
        self.row(f"save_cookies() on {fs_kind} vs Python atomic write", res, "ours", "durable",
                 "Python tmp+fsync+rename", None, "(reference)")
        self.rows.append(Row(f"fsync of a {size // 1024} KiB file on {fs_kind}", res.get("fsync"), None, "", None,
                             "(own row)"))

        disk_base.save_cookies(records)
        load_base = baseline.LoginVault("cookies_base", fx.work / "cookies")
        ours_load = self.ours.vault.LoginVault("cookies_base", fx.work / "cookies") if ours_disk else None
        if ours_load:
            self.agree("load_cookies", ours_load.load_cookies(), load_base.load_cookies())
        res = self.run("load_cookies", {
            "ours": self.ours_if("cookies", lambda: timed(ours_load.load_cookies)),
            "baseline": timed(load_base.load_cookies),
        })
        self.row(f"load_cookies() {fx.n_cookies} records", res, "ours", "baseline", "baseline", 1.5, ">= 1.5x")

    def editing(self) -> None:
        fx = self.fx
        for n, folder in ((fx.n_sites, "sites500"), (0, "sites0")):
            disk, shm = str(fx.work / "edit" / folder), str(fx.shm / "edit" / folder)
            cats = {"baseline": baseline.PortalCatalog(disk)}
            if self.have["editing"]:
                cats["ours"] = self.ours.catalog.PortalCatalog(disk)
                cats["ours_shm"] = self.ours.catalog.PortalCatalog(shm)
            add = {k: timed(lambda config, c=c: c.add_site(config), setup=new_site) for k, c in cats.items()}
            add["fsync"] = fsync_sample(fx.work / "edit" / "fsync_probe", 900)
            res = self.run(f"add_site_{n}", add)
            self.row(f"add_site() into {n or 'no other'} site files", res, "ours", "baseline", "baseline", 1.0, ">= 1x",
                     note=durability_note(res))
            update = {k: timed(lambda updates, c=c: c.update_site("gmail", updates), setup=site_updates)
                      for k, c in cats.items()}
            update["fsync"] = add["fsync"]
            res = self.run(f"update_site_{n}", update)
            self.row(f"update_site() with {n or 'no other'} site files", res, "ours", "baseline", "baseline", 1.0, ">= 1x",
                     note=durability_note(res))

    def request(self) -> None:
        import request
        part = request.Request(self, stats, timed, race, fmt_time)
        self.floor_rows = part.run()
        self.agreement.update(part.agreement)

    # -- scaling

    def scale(self) -> None:
        fx, reps = self.fx, max(3, self.reps // 3)
        curve: dict = {"files": [], "ours": [], "baseline": [], "scandir": [], "du": []}
        for n in fx.profile_scale:
            root = str(fx.scale_profiles(n))
            ours_mgr = self.ours.vault.LoginVaultManager(root) if self.have["manager"] else None
            res = self.run(f"scale_list_profiles_{n}", {
                "ours": self.ours_if("manager", lambda: timed(ours_mgr.list_profiles)),
                "baseline": timed(baseline.LoginVaultManager(root).list_profiles),
                "scandir": timed(baseline.ScandirLoginVaultManager(root).list_profiles),
                "du": timed(lambda: subprocess.run(["du", "-sb", root], stdout=subprocess.DEVNULL, check=True)),
            }, reps)
            add_point(curve, "files", n * fx.n_profiles, res)
        self.scaling["list_profiles"] = curve

        curve = {"site files": [], "ours stale": [], "baseline stale": [], "ours loaded": [], "baseline loaded": []}
        for n in fx.site_scale:
            folder = str(fx.scale_sites(n))
            base_cat = baseline.PortalCatalog(folder)
            ours_cat = self.ours.catalog.PortalCatalog(folder) if self.have["catalog"] else None

            def stale(cat):
                def setup():
                    cat._dirty = True
                return timed(lambda _: cat.list_sites(), setup=setup)
            res = self.run(f"scale_list_sites_{n}", {
                "ours stale": self.ours_if("catalog", lambda: stale(ours_cat)),
                "baseline stale": stale(base_cat),
                "ours loaded": self.ours_if("catalog", lambda: timed(ours_cat.list_sites)),
                "baseline loaded": timed(base_cat.list_sites),
            }, reps)
            add_point(curve, "site files", n, res)
        self.scaling["list_sites"] = curve

        curve = {"cookies": [], "ours save": [], "baseline save": [], "ours load": [], "baseline load": []}
        for n in fx.cookie_scale:
            records = trees.cookie_records(n)
            base_v = baseline.LoginVault(f"scale_{n}", fx.shm / "cookies")
            base_v.save_cookies(records)
            ours_v = self.ours.vault.LoginVault(f"scale_{n}", fx.shm / "cookies") if self.have["cookies"] else None
            res = self.run(f"scale_cookies_{n}", {
                "ours save": self.ours_if("cookies", lambda: timed(lambda: ours_v.save_cookies(records))),
                "baseline save": timed(lambda: base_v.save_cookies(records)),
                "ours load": self.ours_if("cookies", lambda: timed(ours_v.load_cookies)),
                "baseline load": timed(base_v.load_cookies),
            }, reps)
            add_point(curve, "cookies", n, res)
        self.scaling["cookies"] = curve

        curve = {"site files": [], "ours add_site": [], "baseline add_site": []}
        for n in fx.site_scale:
            folder = fx.work / "scale" / f"edit_{n}"
            shutil.copytree(fx.scale_sites(n), folder)
            base_cat = baseline.PortalCatalog(str(folder))
            ours_cat = self.ours.catalog.PortalCatalog(str(folder)) if self.have["editing"] else None
            res = self.run(f"scale_add_site_{n}", {
                "ours add_site": self.ours_if("editing", lambda: timed(lambda c: ours_cat.add_site(c), new_site)),
                "baseline add_site": timed(lambda c: base_cat.add_site(c), new_site),
            }, reps)
            add_point(curve, "site files", n, res)
        self.scaling["add_site"] = curve


def add_point(curve: dict, x_key: str, x: int, res: dict) -> None:
    curve[x_key].append(x)
    for key in curve:
        if key != x_key:
            curve[key].append(res[key]["median"] if key in res else None)


def new_site() -> dict:
    return {"name": "  Bench Site ", "display_name": "Bench 站点 ✓", "category": "custom",
            "login_url": "https://bench.example/login", "home_url": "https://bench.example/",
            "urls": {"search": "https://bench.example/s?q={query}"}, "tips": ["登录后等待页面加载，再截图"]}


def site_updates() -> dict:
    return {"tips": ["Changed by the benchmark", "第二条提示"], "display_name": "Gmail ✉"}


def durable_save_cookies(vault, cookies) -> None:
    """save_cookies as the baseline does it, but written the durable way in
    Python: a temporary file in the same folder, fsync, rename."""
    vault.ensure_dirs()
    text = baseline._dumps({"saved_at": time.time(), "count": len(cookies), "cookies": cookies})
    fd, tmp = tempfile.mkstemp(dir=vault.profile_dir, prefix=".cookies.", suffix=".tmp")
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, vault.cookies_file)


def fsync_sample(path: Path, size: int) -> Sample:
    """The cost of one fsync of a freshly written file of `size` bytes."""
    data = b"x" * size
    path.parent.mkdir(parents=True, exist_ok=True)

    def sample() -> float:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            os.write(fd, data)
            t0 = time.perf_counter()
            os.fsync(fd)
            return time.perf_counter() - t0
        finally:
            os.close(fd)
    return sample


def share_note(res: dict, total: str, part: str) -> str:
    if total in res and part in res:
        return f"fsync ≈ {100 * res[part]['median'] / res[total]['median']:.0f}% of ours"
    return ""


def durability_note(res: dict) -> str:
    notes = []
    if "ours" in res and "fsync" in res:
        notes.append(f"one fsync ≈ {100 * res['fsync']['median'] / res['ours']['median']:.0f}% of ours")
    if "ours" in res and "ours_shm" in res:
        extra = res["ours"]["median"] - res["ours_shm"]["median"]
        notes.append(f"disk vs tmpfs: +{fmt_time(max(extra, 0.0))}")
    return "; ".join(notes)


# ------------------------------------------------------------------ output

def table(rows: list[Row]) -> str:
    head = ["workload", "ours", "baseline", "ratio", "target", "met?"]
    cells = []
    for r in rows:
        def cell(s):
            if not s:
                return "n/a"
            spread = (s["p75"] - s["p25"]) / 2 / s["median"] * 100 if s["median"] else 0.0
            return f"{fmt_time(s['median'])} ±{spread:.0f}%"
        ref = cell(r.ref) if r.ref_label else ""
        if r.ref_label and r.ref_label != "baseline":
            ref = f"{ref} ({r.ref_label})"
        ratio = r.ratio_text if r.ratio is not None or r.ref_label else ""
        cells.append([r.workload, cell(r.ours), ref, ratio, r.target_text, r.met])
    widths = [max(len(h), *(len(c[i]) for c in cells)) for i, h in enumerate(head)]
    lines = ["  ".join(h.ljust(w) for h, w in zip(head, widths)), "  ".join("-" * w for w in widths)]
    lines += ["  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip() for row in cells]
    notes = [f"  {r.workload}: {r.note}" for r in rows if r.note]
    return "\n".join(lines + (["", "notes:"] + notes if notes else []))


def plot(scaling: dict, path: Path) -> str:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "matplotlib not installed: no plot"
    panels = [("list_profiles", "files", "list_profiles() of 20 profiles"),
              ("list_sites", "site files", "list_sites()"),
              ("cookies", "cookies", "save_cookies() / load_cookies() (tmpfs)"),
              ("add_site", "site files", "add_site()")]
    fig, axes = plt.subplots(2, 2, figsize=(12, 9))
    for ax, (key, x_key, title) in zip(axes.flat, panels):
        curve = scaling.get(key)
        if not curve:
            ax.set_visible(False)
            continue
        xs = curve[x_key]
        for series, ys in curve.items():
            if series == x_key:
                continue
            points = [(x, y) for x, y in zip(xs, ys) if y is not None and x > 0]
            if points:
                style = "-o" if series.startswith("ours") else "--s" if series.startswith("baseline") else ":^"
                ax.plot([p[0] for p in points], [p[1] * 1e3 for p in points], style, label=series)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(title)
        ax.set_xlabel(x_key)
        ax.set_ylabel("median time per call (ms)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    fig.suptitle("Cost against the amount of work (warm cache, log-log)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return str(path)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer repetitions and smaller scaling curves")
    parser.add_argument("--keep", action="store_true", help="keep the fixture trees")
    parser.add_argument("--work", type=Path, help="folder for the fixture trees (default: a new temporary one)")
    parser.add_argument("--reps", type=int, help="repetitions per workload (default 15, 5 with --quick)")
    parser.add_argument("--out", type=Path, default=OUT, help="folder for results.json and the plot (default bench/out)")
    parser.add_argument("--only",
                        help="comma-separated workloads to run: profiles, sites, request, cookies, editing, scale")
    args = parser.parse_args()
    reps = args.reps or (5 if args.quick else 15)

    work = Path(tempfile.mkdtemp(prefix="nolvexa-bench-", dir=args.work)).resolve()
    shm_parent = Path("/dev/shm") if Path("/dev/shm").is_dir() else None
    shm = Path(tempfile.mkdtemp(prefix="nolvexa-bench-", dir=shm_parent)).resolve()
    out = args.out
    out.mkdir(parents=True, exist_ok=True)
    info = machine()
    info.update(work_dir=str(work), work_fs=filesystem(work), tmpfs_dir=str(shm), tmpfs_fs=filesystem(shm))
    print(f"machine: {info['nproc']} CPUs ({info['cpu']}), kernel {info['kernel']}, Python {info['python']}")
    print(f"fixtures: {work} ({info['work_fs']}), {shm} ({info['tmpfs_fs']}); cache: warm; repetitions: {reps}")

    ours = load_ours()
    try:
        fx = Fixtures(work, shm, args.quick)
        fx.build()
        print(f"built fixtures in {fx.build_seconds:.1f} s")
        bench = Bench(fx, ours, reps)
        bench.prepare()
        missing = {k for k, v in bench.have.items() if not v}
        if not ours.ok:
            print(f"ours: {ours.reason}")
        elif missing:
            print(f"ours: not built yet: {', '.join(sorted(missing))}")
            for what, why in ours.extra.get("missing", {}).items():
                print(f"  {what}: {why}")
        steps = (bench.profiles, bench.sites, bench.request, bench.cookies, bench.editing, bench.scale)
        chosen = set(args.only.split(",")) if args.only else {step.__name__ for step in steps}
        for step in (s for s in steps if s.__name__ in chosen):
            t0 = time.perf_counter()
            step()
            print(f"  {step.__name__}: {time.perf_counter() - t0:.1f} s", flush=True)
    finally:
        if args.keep:
            print(f"kept {work} and {shm}")
        else:
            shutil.rmtree(work, ignore_errors=True)
            shutil.rmtree(shm, ignore_errors=True)

    if bench.rows:
        print()
        print(table(bench.rows))
    if bench.floor_rows:
        import request
        print("\nThe per-request path against its floor (ratio: this build / floor, lower is better):\n")
        print(request.table(bench.floor_rows, fmt_time))
    if bench.agreement:
        print("\nsame results from ours and the baseline: "
              + ", ".join(f"{k}: {v}" for k, v in bench.agreement.items()))
    picture = plot(bench.scaling, out / "scaling.png") if bench.scaling else "no scaling curves: no plot"
    results = {"machine": info, "repetitions": reps, "ours_available": bench.have,
               "ours_missing": ours.extra.get("missing", {}) if ours.ok else ours.reason,
               "rows": [r.to_json() for r in bench.rows],
               "floor_rows": [r.to_json() for r in bench.floor_rows], "agreement": bench.agreement,
               "scaling": bench.scaling, "samples": bench.raw}
    (out / "results.json").write_text(json.dumps(results, indent=2, ensure_ascii=False), encoding="utf-8")
    print(f"\nwrote {out / 'results.json'}; plot: {picture}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
