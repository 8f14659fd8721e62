"""The per-request path against its floor: what an assistant's every request
costs (list_sites, steady and first in a process, and with 500 custom
sites), the modules' own import, and the profile walks, each beside the
least any implementation must spend (bench/floor.c), with the system calls
per call of both. The import is compared with the landed build instead,
built from git by this script into a scratch venv.

Used by bench/run.py (workload `request`); see bench/README.md.
"""

from __future__ import annotations

import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import time
from pathlib import Path
from typing import Callable

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
CHILD = HERE / "request_child.py"
LANDED_COMMIT = "f8f4e25"
LANDED = HERE / "out" / "landed"

import floor as floor_build  # noqa: E402
import trees  # noqa: E402
from rows import FloorRow  # noqa: E402


# ------------------------------------------------------------------ rows

def table(rows: list[FloorRow], fmt_time: Callable[[float | None], str]) -> str:
    head = ["workload", "this build", "floor", "ratio", "target", "met?", "syscalls/call"]

    def cell(s):
        if not s:
            return "n/a"
        spread = (s["p75"] - s["p25"]) / 2 / s["median"] * 100 if s["median"] else 0.0
        return f"{fmt_time(s['median'])} ±{spread:.0f}%"

    def count(n):
        return "n/a" if n is None else f"{n:,.0f}"

    cells = []
    for r in rows:
        ref = cell(r.ref) + ("" if r.ref_label == "floor" else f" ({r.ref_label})")
        ratio = r.ratio_text
        target = f"<= {r.target:g}x" if r.target is not None else "(reported)"
        calls = f"{count(r.syscalls[0])} / {count(r.syscalls[1])}"
        cells.append([r.workload, cell(r.ours), ref, ratio, target, r.met, calls])
    widths = [max(len(h), *(len(c[i]) for c in cells)) for i, h in enumerate(head)]
    lines = ["  ".join(h.ljust(w) for h, w in zip(head, widths)), "  ".join("-" * w for w in widths)]
    lines += ["  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip() for row in cells]
    notes = [f"  {r.workload}: {r.note}" for r in rows if r.note]
    detail = []
    for r in rows:
        for side, by_name in r.syscall_detail.items():
            if by_name:
                top = ", ".join(f"{k} {v:,.0f}" for k, v in list(by_name.items())[:6])
                detail.append(f"  {r.workload} [{side}]: {top}")
    out = lines
    if notes:
        out += ["", "notes:"] + notes
    if detail:
        out += ["", "system calls per call, most frequent first:"] + detail
    return "\n".join(out)


# ------------------------------------------------------------------ system calls

MARK_BEGIN, MARK_END = "/nolvexa-bench-marker-begin", "/nolvexa-bench-marker-end"
_CALL = re.compile(r"^(?:\d+\s+)?([a-z_0-9]+)\(")


def strace_reason() -> str:
    """Why system calls cannot be counted here, or "" when they can."""
    if not shutil.which("strace"):
        return "strace not installed"
    probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"strace does not run here: {probe.stderr.strip()[:120]}"
    return ""


def count_syscalls(argv: list[str], env: dict, trace: Path, per: int = 1) -> dict[str, float]:
    """System calls between the child's two markers, by name, divided by
    `per`, most frequent first; the markers themselves are not counted."""
    subprocess.run(["strace", "-qq", "-o", str(trace), *argv], env=env, check=True, stdout=subprocess.DEVNULL)
    counts: dict[str, int] = {}
    inside = False
    with trace.open(encoding="utf-8", errors="replace") as f:
        for line in f:
            if MARK_BEGIN in line:
                inside = True
                continue
            if MARK_END in line:
                break
            m = _CALL.match(line)
            if inside and m:
                counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    trace.unlink()
    return {k: v / per for k, v in sorted(counts.items(), key=lambda kv: -kv[1])}


# ------------------------------------------------------------------ the landed build

def landed_python(commit: str = LANDED_COMMIT, log: Callable[[str], None] = print) -> Path:
    """The interpreter of a scratch venv holding the build of `commit`: its
    tree from git, built with this interpreter's build tools into a wheel,
    installed into a new venv of the same base interpreter. Kept in
    bench/out/landed/ for the next run."""
    full = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--verify", f"{commit}^{{commit}}"],
                          capture_output=True, text=True, check=True).stdout.strip()
    home = LANDED / full[:12]
    python = home / "venv" / "bin" / "python"
    if (home / "ready").exists():
        return python
    log(f"building the landed build {full[:12]} into {home} (once)")
    shutil.rmtree(home, ignore_errors=True)
    src = home / "src"
    src.mkdir(parents=True)
    archive = subprocess.run(["git", "-C", str(REPO), "archive", "--format=tar", full], capture_output=True,
                             check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        tar.extractall(src, filter="data")
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--quiet", "--no-deps", "--no-build-isolation",
                    "-w", str(home / "wheel"), f"--config-settings=build-dir={home / 'build'}", str(src)],
                   check=True)
    subprocess.run([sys._base_executable, "-m", "venv", "--without-pip", str(home / "venv")], check=True)
    wheel = next((home / "wheel").glob("*.whl"))
    # The venv has no pip of its own: this interpreter's pip installs into it.
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "--quiet", "--no-deps",
                    "--no-index", str(wheel)], check=True)
    (home / "ready").touch()
    return python


# ------------------------------------------------------------------ workloads

class Request:
    def __init__(self, bench, stats, timed, race, fmt_time):
        self.bench, self.fx, self.ours = bench, bench.fx, bench.ours
        self.stats, self.timed, self.race, self.fmt_time = stats, timed, race, fmt_time
        self.rows: list[FloorRow] = []
        self.agreement: dict[str, str] = {}
        self.processes = 10 if self.fx.quick else 30
        self.home = self.fx.work / "request_home"
        self.root = self.home / ".nolvexa"
        (self.root / "sites").mkdir(parents=True, exist_ok=True)
        trees.write_few_profiles(self.root / "login_vaults")
        self.trace_dir = self.fx.work / "traces"
        self.trace_dir.mkdir(exist_ok=True)

    # -- helpers

    def child_env(self, home: Path) -> dict:
        env = dict(os.environ)
        env["HOME"] = str(home)
        env.pop("PYTHONPATH", None)
        return env

    def child(self, workload: str, impl: str, home: Path, python: Path | str = sys.executable, **opts) -> list[str]:
        argv = [str(python), "-P", str(CHILD), workload, impl, "--home", str(home)]
        if impl == "floor":
            argv += ["--floor", str(self.floor_path)]
        for k, v in opts.items():
            argv += [f"--{k}", str(v)]
        return argv

    def syscalls(self, workload: str, home: Path, count: int, **opts) -> tuple[tuple, dict]:
        if self.strace_missing:
            return (None, None), {}
        sides = {}
        for impl in ("ours", "floor"):
            argv = self.child(workload, impl, home, count=count, **opts)
            sides[impl] = count_syscalls(argv, self.child_env(home), self.trace_dir / f"{workload}.{impl}", count)
        return (sum(sides["ours"].values()), sum(sides["floor"].values())), sides

    def in_process(self, key: str, ours: Callable[[], object], floor: Callable[[], object],
                   setup: Callable[[], object]) -> dict:
        """Interleaved samples of both, each sample long enough (about 10 ms)
        to leave the timer's resolution out of it."""
        def inner(call) -> int:
            setup()
            t0 = time.perf_counter()
            call()
            return max(1, min(200, int(0.01 / max(time.perf_counter() - t0, 1e-6))))

        samples = self.race({
            "ours": self.timed(lambda _: ours(), setup=setup, inner=inner(ours)),
            "floor": self.timed(lambda _: floor(), setup=setup, inner=inner(floor)),
        }, self.bench.reps)
        self.bench.raw[f"request_{key}"] = samples
        return {k: self.stats(v) for k, v in samples.items()}

    def agree(self, what: str, ours, floor) -> None:
        self.agreement[f"{what} (floor)"] = "same" if ours == floor else "DIFFERENT"

    # -- the run

    def run(self) -> list[FloorRow]:
        self.floor = floor_build.load()
        self.floor_path = floor_build.build()
        self.strace_missing = strace_reason()
        if self.strace_missing:
            print(f"  system calls not counted: {self.strace_missing}")
        parts = [self.imports]
        if self.bench.have.get("catalog"):
            parts[:0] = [self.steady, self.first, self.sites]
        if self.bench.have.get("manager"):
            parts.append(self.walks)
        for part in parts:
            t0 = time.perf_counter()
            part()
            print(f"    request {part.__name__}: {time.perf_counter() - t0:.1f} s", flush=True)
        return self.rows

    def steady(self) -> None:
        catalog, vault = self.ours.catalog, self.ours.vault
        sites, profiles = self.root / "sites", self.root / "login_vaults"
        cat = catalog.PortalCatalog(str(sites))
        manager = vault.LoginVaultManager(str(profiles))
        previous = vault._profile_manager

        def use_manager():
            vault._profile_manager = manager

        use_manager()
        ours_call = cat.list_sites
        floor_call = lambda: self.floor.list_sites(str(sites), str(profiles), cat._cache,  # noqa: E731
                                                   catalog.BUILTIN_SITES)
        self.agree("steady list_sites", ours_call(), floor_call())
        res = self.in_process("steady", ours_call, floor_call, use_manager)
        vault._profile_manager = previous
        calls, detail = self.syscalls("steady", self.home, 20)
        self.rows.append(FloorRow(f"steady list_sites() ({len(catalog.BUILTIN_SITES)} built-ins, "
                                  f"{len(trees.FEW_PROFILES)} profiles)", res["ours"], res["floor"], "floor", 3.0,
                                  syscalls=calls, syscall_detail=detail))

    def first(self) -> None:
        samples: dict[str, list[float]] = {"ours": [], "floor": []}
        results: dict[str, object] = {}
        order = ["ours", "floor"]
        env = self.child_env(self.home)
        for i in range(self.processes + 1):
            for impl in order[i % 2:] + order[:i % 2]:
                out = subprocess.run(self.child("first", impl, self.home), env=env, capture_output=True, text=True,
                                     check=True).stdout
                record = json.loads(out)
                results[impl] = record["result"]
                if i:  # the first process of each warms the caches
                    samples[impl].append(record["seconds"])
        self.bench.raw["request_first"] = samples
        self.agree("first list_sites", results["ours"], results["floor"])
        calls, detail = self.syscalls("first", self.home, 1)
        self.rows.append(FloorRow("first list_sites() in a new process, both modules imported",
                                  self.stats(samples["ours"]), self.stats(samples["floor"]), "floor", 3.0,
                                  syscalls=calls, note=f"{self.processes} processes each", syscall_detail=detail))

    def sites(self) -> None:
        fx, catalog, vault = self.fx, self.ours.catalog, self.ours.vault
        cat = catalog.get_portal_catalog()
        manager = vault.get_login_vault_manager()
        cat.list_sites()

        def use_manager():
            vault._profile_manager = manager

        floor_call = lambda: self.floor.list_sites(str(fx.sites), str(fx.profiles), cat._cache,  # noqa: E731
                                                   catalog.BUILTIN_SITES)
        self.agree("list_sites 500", cat.list_sites(), floor_call())
        res = self.in_process("sites", cat.list_sites, floor_call, use_manager)
        calls, detail = self.syscalls("sites", fx.home, 1 if fx.quick else 3)
        self.rows.append(FloorRow(f"list_sites() with {fx.n_sites} custom sites, loaded", res["ours"], res["floor"],
                                  "floor", 2.5, syscalls=calls, note=f"{len(cat.list_sites())} sites listed",
                                  syscall_detail=detail))

    def imports(self) -> None:
        try:
            landed = landed_python()
        except (subprocess.CalledProcessError, OSError, StopIteration) as e:
            self.rows.append(FloorRow("import of both modules (-X importtime)", None, None, f"landed {LANDED_COMMIT}",
                                      0.5, note=f"landed build not available: {e}"))
            return
        pythons = {"ours": Path(sys.executable), "landed": landed}
        samples: dict[str, list[float]] = {"ours": [], "landed": []}
        env = self.child_env(self.home)
        order = list(pythons)
        for i in range(self.processes + 1):
            for side in order[i % 2:] + order[:i % 2]:
                argv = self.child("import", "ours", self.home, python=pythons[side])
                argv.insert(1, "-Ximporttime")
                err = subprocess.run(argv, env=env, capture_output=True, text=True, check=True).stderr
                total = 0
                for line in err.splitlines():
                    parts = [p.strip() for p in line.split("|")]
                    if len(parts) == 3 and parts[2] in ("core.portal_catalog", "core.login_vault"):
                        total += int(parts[1])
                if i:
                    samples[side].append(total / 1e6)
        self.bench.raw["request_import"] = samples
        counts: list[float | None] = [None, None]
        detail = {}
        if not self.strace_missing:
            for n, side in enumerate(order):
                by_name = count_syscalls(self.child("import", "ours", self.home, python=pythons[side]), env,
                                         self.trace_dir / f"import.{side}")
                counts[n] = sum(by_name.values())
                detail[side] = by_name
        self.rows.append(FloorRow("import of both modules (-X importtime, cumulative)", self.stats(samples["ours"]),
                                  self.stats(samples["landed"]), f"landed {LANDED_COMMIT}", 0.5, syscalls=tuple(counts),
                                  note=f"{self.processes} processes each; standard modules and core.logger imported "
                                       "first", syscall_detail=detail))

    def walks(self) -> None:
        fx, vault = self.fx, self.ours.vault
        manager = vault.LoginVaultManager(str(fx.profiles))
        floor_list = lambda: self.floor.list_profiles(str(fx.profiles))  # noqa: E731
        self.agree("list_profiles", manager.list_profiles(), floor_list())
        res = self.in_process("list_profiles", manager.list_profiles, floor_list, lambda: None)
        # Some 50,000 system calls per side, each stopped by strace: not in a
        # quick run.
        calls, detail = self.syscalls("list_profiles", fx.home, 1) if not fx.quick else ((None, None), {})
        self.rows.append(FloorRow(f"list_profiles() {fx.n_profiles}×{fx.files_per_profile} files", res["ours"],
                                  res["floor"], "floor", 1.2, syscalls=calls, syscall_detail=detail))

        name = fx.profile_names(fx.n_profiles)[0]
        profile = vault.LoginVault(name, fx.profiles)
        path = str(fx.profiles / name)
        floor_size = lambda: self.floor.tree_bytes(path) / 1048576  # noqa: E731
        self.agree("get_size_mb", profile.get_size_mb(), floor_size())
        res = self.in_process("get_size_mb", profile.get_size_mb, floor_size, lambda: None)
        calls, detail = self.syscalls("get_size_mb", fx.home, 1, profile=name)
        self.rows.append(FloorRow(f"get_size_mb() one {fx.files_per_profile}-file profile", res["ours"],
                                  res["floor"], "floor", 1.2, syscalls=calls, syscall_detail=detail))
