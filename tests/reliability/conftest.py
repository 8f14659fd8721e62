"""Shared machinery of the fault and hostile-input checks: the figures table
printed at the end of the session, the seed, child-process runners and the
tree snapshot that proves what was (not) touched."""

import faulthandler
import hashlib
import json
import os
import pathlib
import signal
import stat
import subprocess
import sys
import time
import types
from concurrent.futures import ThreadPoolExecutor

import pytest

CHILDREN = pathlib.Path(__file__).resolve().parent / "children"

# Seeded randomness: the default makes a run repeatable, RELIABILITY_SEED
# explores other schedules. The seed is printed in the figures table.
SEED = int(os.environ.get("RELIABILITY_SEED", "20240611"))


class Figures:
    """Per check: how many runs, how many of them failed, and the figures
    that show what the runs proved."""

    def __init__(self):
        self.rows = {}

    def record(self, check, runs=1, failures=0, figure=None):
        row = self.rows.setdefault(check, {"runs": 0, "failures": 0, "figures": []})
        row["runs"] += runs
        row["failures"] += failures
        if figure and figure not in row["figures"]:
            row["figures"].append(figure)

    def case(self, check):
        """A context manager that counts one run, failed if it raises."""
        figures = self

        class _Case:
            def __enter__(self):
                return self

            def __exit__(self, exc_type, exc, tb):
                figures.record(check, 1, 0 if exc_type is None or exc_type is pytest.skip.Exception else 1)
                return False

        return _Case()


_FIGURES = Figures()
ORDER = ("crash during writes", "full disk and write errors", "two writers", "hostile names", "file modes",
         "malformed files", "memory safety")


# A hang is a failure too: a test still running after this long dumps every
# thread's traceback and ends the session.
WATCHDOG_SECONDS = 900


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="session")
def figures():
    return _FIGURES


@pytest.fixture(scope="session")
def seed():
    return SEED


def pytest_terminal_summary(terminalreporter):
    if not _FIGURES.rows:
        return
    write = terminalreporter.write_line
    terminalreporter.section("reliability figures")
    write(f"seed {SEED} (set RELIABILITY_SEED to change)")
    width = max(len(c) for c in _FIGURES.rows)
    write(f"{'check':<{width}}  {'runs':>8}  {'failures':>8}  figure")
    order = {check: i for i, check in enumerate(ORDER)}
    for check, row in sorted(_FIGURES.rows.items(), key=lambda item: order.get(item[0], len(order))):
        figure = "; ".join(row["figures"])
        write(f"{check:<{width}}  {row['runs']:>8}  {row['failures']:>8}  {figure}")


# -- child processes -----------------------------------------------------------

def child_env(home, **extra):
    env = dict(os.environ)
    env["HOME"] = str(home)
    env["PYTHONHASHSEED"] = "0"
    env.update({k: str(v) for k, v in extra.items()})
    return env


class ChildResult:
    def __init__(self, argv, returncode, stdout, stderr, seconds, timed_out):
        self.argv = argv
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.seconds = seconds
        self.timed_out = timed_out

    @property
    def report(self):
        """The JSON document the child printed as its last line."""
        lines = [line for line in self.stdout.splitlines() if line.strip()]
        if not lines:
            raise AssertionError(f"child printed no report: {self.describe()}")
        return json.loads(lines[-1])

    def describe(self):
        how = "timed out" if self.timed_out else f"exit status {self.returncode}"
        if self.returncode is not None and self.returncode < 0:
            how += f" ({signal.Signals(-self.returncode).name})"
        return f"{' '.join(map(str, self.argv[1:]))}: {how} after {self.seconds:.1f} s\n{self.stderr[-4000:]}"


def run_child(script, *args, home, timeout, prefix=(), **env):
    """Runs tests/reliability/children/<script> with the installed package in
    its own session, so that a timeout kills it and everything it started."""
    argv = [*prefix, sys.executable, "-P", str(CHILDREN / script), *map(str, args)]
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, encoding="utf-8",
                            env=child_env(home, **env), start_new_session=True)
    timed_out = False
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    return ChildResult(argv, None if timed_out else proc.returncode, out, err, time.monotonic() - start, timed_out)


def run_children(jobs, workers=2):
    """Runs several run_child calls, two at a time (the machines have two
    cores); `jobs` maps a key to the keyword arguments of run_child."""
    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures = {key: pool.submit(lambda kw: run_child(*kw.pop("args"), **kw), dict(kw)) for key, kw in jobs.items()}
        return {key: f.result() for key, f in futures.items()}


# -- tree snapshots ------------------------------------------------------------

def snapshot(top, skip=()):
    """path -> (type, mode, size, mtime, content hash or link target) for
    everything under `top`, without following symbolic links; subtrees in
    `skip` are left out. Directory sizes are left out: they change with the
    file system's bookkeeping, and an added or removed entry changes the
    directory's mtime anyway."""
    top = pathlib.Path(top)
    skip = {pathlib.Path(s) for s in skip}
    result = {}

    def visit(path):
        if path in skip:
            return
        st = os.lstat(path)
        mode = stat.S_IMODE(st.st_mode)
        if stat.S_ISLNK(st.st_mode):
            result[path] = ("link", mode, None, st.st_mtime_ns, os.readlink(path))
        elif stat.S_ISDIR(st.st_mode):
            result[path] = ("dir", mode, None, st.st_mtime_ns, None)
            for entry in sorted(os.listdir(path)):
                visit(path / entry)
        elif stat.S_ISREG(st.st_mode):
            digest = hashlib.sha256(path.read_bytes()).hexdigest()
            result[path] = ("file", mode, st.st_size, st.st_mtime_ns, digest)
        else:
            result[path] = ("other", mode, None, st.st_mtime_ns, None)

    visit(top)
    return result


def snapshot_diff(before, after):
    """Human-readable list of what changed between two snapshots."""
    changes = []
    for path in sorted(set(before) | set(after), key=str):
        if path not in after:
            changes.append(f"removed {path}")
        elif path not in before:
            changes.append(f"created {path}")
        elif before[path] != after[path]:
            changes.append(f"changed {path}: {before[path]} -> {after[path]}")
    return changes


@pytest.fixture(scope="session")
def children():
    """run(script, *args, home=, timeout=, **env) and run_many({key: kwargs})."""
    return types.SimpleNamespace(run=run_child, run_many=run_children)


@pytest.fixture(scope="session")
def trees():
    """snapshot(top, skip=()) and diff(before, after)."""
    return types.SimpleNamespace(snapshot=snapshot, diff=snapshot_diff)


@pytest.fixture
def umask():
    """Sets the process umask for one test and restores it afterwards."""
    previous = os.umask(0o022)
    os.umask(previous)

    def set_umask(value):
        os.umask(value)

    yield set_umask
    os.umask(previous)

