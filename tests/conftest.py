"""Shared fixtures: every test runs with its own home directory, fresh
module singletons and captured logs, against the installed build."""

import logging
import sys

import pytest

import core.portal_catalog

WINDOWS = sys.platform == "win32"

# The address space the test process may take, so that a runaway allocation
# fails one test with MemoryError instead of taking the machine. The
# sanitizer run reserves terabytes of shadow memory up front and sets
# NOLVEXA_TEST_ADDRESS_SPACE=off; so may a run under an emulator.
ADDRESS_SPACE_LIMIT = 6 * 1024**3


def pytest_configure(config):
    import os
    setting = os.environ.get("NOLVEXA_TEST_ADDRESS_SPACE", "")
    if WINDOWS or setting == "off" or os.environ.get("NOLVEXA_EXPECT_SANITIZERS"):
        return
    import resource
    limit = int(setting) if setting else ADDRESS_SPACE_LIMIT
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if hard != resource.RLIM_INFINITY:
        limit = min(limit, hard)
    if soft == resource.RLIM_INFINITY or soft > limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))


def _built_system_calls():
    """Which system calls the installed modules make, as the build names them
    in the module file: "linux" (with the Linux-only calls), "portable" (the
    POSIX paths without them that macOS takes, `make test-fallback`), "macos"
    or "windows"."""
    if WINDOWS:
        return "windows"
    marker = b"nolvexa-system-calls="
    with open(core.portal_catalog.__file__, "rb") as f:
        content = f.read()
    start = content.index(marker) + len(marker)
    return content[start:content.index(b"\0", start)].decode()


@pytest.fixture(scope="session")
def system_calls():
    """Which system calls the installed build makes (_built_system_calls)."""
    return _built_system_calls()


@pytest.fixture(scope="session")
def reads_processes(system_calls):
    """Whether the build reads another process's arguments and working
    directory (Linux: /proc; macOS: sysctl and proc_pidinfo). A build that
    cannot counts every live process with the lock's id as its owner."""
    return system_calls in ("linux", "macos")


def pytest_runtest_setup(item):
    """`@pytest.mark.posix(reason)`: a test of what only POSIX systems have,
    skipped on Windows with its reason; `@pytest.mark.windows(reason)`: a
    test of a Windows rule, skipped elsewhere."""
    for marker in item.iter_markers("posix"):
        if WINDOWS:
            pytest.skip(marker.args[0])
    for marker in item.iter_markers("windows"):
        if not WINDOWS:
            pytest.skip(marker.args[0])


def _modules():
    import sys
    return [sys.modules[n] for n in ("core.portal_catalog", "core.login_vault") if n in sys.modules]


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    """A private home directory, so no test reads or writes the real ~/.nolvexa.
    Path.home() reads HOME on POSIX and USERPROFILE on Windows; child
    interpreters inherit both, and print UTF-8 whatever the platform's code
    page, as the tests read their output."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("USERPROFILE", str(home))
    monkeypatch.setenv("PYTHONIOENCODING", "utf-8")
    return home


@pytest.fixture(autouse=True)
def fresh_singletons():
    """Each test starts with no catalogue, no manager and no preset table."""
    def reset():
        for module in _modules():
            for slot in ("_registry", "_profile_manager", "_PRESET_PROFILES_CACHE"):
                if slot in vars(module):
                    setattr(module, slot, None)
    reset()
    yield
    reset()


class LogRecorder:
    """The messages logged by the system, as (logger name, level, message)."""

    def __init__(self, caplog):
        self._caplog = caplog

    @property
    def records(self):
        return [(r.name, r.levelname.lower(), r.getMessage())
                for r in self._caplog.records if r.name.startswith("nolvexa.")]

    def messages(self, level=None):
        return [m for _, lvl, m in self.records if level is None or lvl == level]

    def clear(self):
        self._caplog.clear()


def _outcome(call):
    """What a call gives its caller: ("returned", value) or ("raised", type, message)."""
    try:
        return ("returned", call())
    except Exception as e:  # noqa: BLE001 - the outcome is what is compared
        return ("raised", type(e), str(e))


@pytest.fixture
def outcome():
    """Runs a call and returns what its caller sees, so that the build and
    the same operation in plain Python can be compared."""
    return _outcome


@pytest.fixture
def sites(tmp_path):
    """An empty custom-site directory."""
    directory = tmp_path / "sites"
    directory.mkdir()
    return directory


@pytest.fixture
def catalog(sites):
    """A catalogue reading its custom sites from `sites`."""
    return core.portal_catalog.PortalCatalog(str(sites))


@pytest.fixture
def empty_presets(fresh_singletons, monkeypatch):
    """The profile module's preset table, loaded and empty unless a test fills it."""
    import core.login_vault
    table = {}
    monkeypatch.setattr(core.login_vault, "_PRESET_PROFILES_CACHE", table)
    return table


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger="nolvexa")
    return LogRecorder(caplog)


class FakeProfile:
    def __init__(self, vault, name):
        self._vault = vault
        self.name = name

    def _call(self, method, *details):
        self._vault.calls.append((method, self.name, *details))
        failure = self._vault.failures.get((method, self.name))
        if failure is not None:
            raise failure

    def is_initialized(self):
        self._call("is_initialized")
        return self.name in self._vault.initialized

    def ensure_dirs(self):
        self._call("ensure_dirs")

    def update_config(self, **values):
        self._call("update_config", list(values.items()))
        self._vault.initialized.add(self.name)


class FakeLoginVault:
    """Stands in for core.login_vault: its manager hands out profiles that
    count as initialised once a configuration was stored, refuses names with
    a slash, and records every call. `failures[(method, name)]` makes that
    call raise; `manager_error` makes get_login_vault_manager raise."""

    def __init__(self):
        import types
        self.initialized = set()
        self.calls = []
        self.failures = {}
        self.manager_error = None
        self.module = types.ModuleType("core.login_vault")
        self.module.get_login_vault_manager = self._manager

    def _manager(self):
        self.calls.append(("get_login_vault_manager",))
        if self.manager_error is not None:
            raise self.manager_error
        return self

    def get_profile(self, name):
        self.calls.append(("get_profile", name))
        if "/" in name:
            raise ValueError(f"Invalid profile name: {name}")
        return FakeProfile(self, name)


@pytest.fixture
def fake_login_vault(monkeypatch):
    """core.login_vault replaced by a recording fake."""
    import sys
    vault = FakeLoginVault()
    monkeypatch.setitem(sys.modules, "core.login_vault", vault.module)
    return vault


@pytest.fixture
def no_login_vault(monkeypatch):
    """core.login_vault cannot be imported."""
    import sys
    monkeypatch.setitem(sys.modules, "core.login_vault", None)


class FakeCatalog:
    """Stands in for the site catalogue as the profile module reaches it:
    `get_portal_catalog().list_sites()`, counting the listings."""

    def __init__(self):
        self.sites = []
        self.listings = 0
        self.during_listing = None  # called inside list_sites, like its profile checks

    def list_sites(self):
        self.listings += 1
        if self.during_listing is not None:
            self.during_listing()
        return [dict(site) for site in self.sites]


@pytest.fixture
def fake_catalog(monkeypatch):
    """A small `core.portal_catalog` in sys.modules, with no sites until a test adds some."""
    import sys
    import types

    catalog = FakeCatalog()
    module = types.ModuleType("core.portal_catalog")
    module.get_portal_catalog = lambda: catalog
    monkeypatch.setitem(sys.modules, "core.portal_catalog", module)
    return catalog


@pytest.fixture
def no_catalog(monkeypatch):
    """The catalogue module cannot be imported."""
    import sys

    monkeypatch.setitem(sys.modules, "core.portal_catalog", None)


_CHILD_PRELUDE = '''
import json as _json, logging as _logging

records = []


class _Collect(_logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelname.lower(), record.getMessage()])


_logging.getLogger("nolvexa").setLevel(_logging.DEBUG)
_logging.getLogger("nolvexa").addHandler(_Collect())


def report(value):
    print("REPORT", _json.dumps(value, ensure_ascii=False), flush=True)
'''


class ChildRun:
    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.reports = [__import__("json").loads(line[len("REPORT "):])
                        for line in completed.stdout.splitlines() if line.startswith("REPORT ")]


@pytest.fixture
def python_child(home, tmp_path):
    """Runs code in a fresh interpreter of the test environment, with the
    private HOME and a scratch working directory: there `records` collects
    the system's log records as [logger, level, message], and every
    `report(value)` comes back parsed, in order, in the result's `reports`."""
    import os
    import subprocess
    import sys
    import textwrap

    cwd = tmp_path / "child-cwd"
    cwd.mkdir(exist_ok=True)

    def run(code, check=True):
        completed = subprocess.run([sys.executable, "-P", "-c", _CHILD_PRELUDE + textwrap.dedent(code)],
                                   cwd=cwd, env=dict(os.environ, HOME=str(home)),
                                   capture_output=True, encoding="utf-8", timeout=120)
        if check:
            assert completed.returncode == 0, completed.stderr
        return ChildRun(completed)

    return run



DEEP_TREE_LEVELS = 100_000


def _deep_tree_make(top, depth):
    """top/d/d/.../d, made through descriptors, one open at a time, so that
    neither a path text nor the number of descriptors grows with the depth."""
    import os
    fd = os.open(top, os.O_RDONLY)
    try:
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            deeper = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = deeper
    finally:
        os.close(fd)


def _deep_tree_remove(top):
    """Removes top/d/d/..., however deep, the same way: down to the bottom,
    then up through "..", removing one level at a time."""
    import os
    fd = os.open(top, os.O_RDONLY)
    depth = 0
    try:
        while True:
            try:
                deeper = os.open("d", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            except FileNotFoundError:
                break
            os.close(fd)
            fd, depth = deeper, depth + 1
        for _ in range(depth):
            parent = os.open("..", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = parent
            os.rmdir("d", dir_fd=fd)
    finally:
        os.close(fd)


@pytest.fixture(scope="session")
def deep_tree(tmp_path_factory):
    """A directory DEEP_TREE_LEVELS levels deep, top/d/d/.../d, made once per
    session and removed at its end; tests only read it."""
    top = tmp_path_factory.mktemp("deep")
    _deep_tree_make(top, DEEP_TREE_LEVELS)
    yield top
    _deep_tree_remove(top)


@pytest.fixture(scope="session")
def syscall_log(tmp_path_factory):
    """env(**extra): the environment of a child process with
    tests/children/syscall_log.c preloaded (after whatever this process
    preloads, such as the sanitizer runtime), built once with the C compiler
    the build of the modules used."""
    import os
    import pathlib
    import shutil
    import subprocess
    if not sys.platform.startswith("linux"):
        pytest.skip("the recorder is preloaded with LD_PRELOAD and names descriptors through /proc: Linux only")
    compiler = next(filter(None, map(shutil.which, ("cc", "gcc", "c++", "g++"))), None)
    if compiler is None:
        pytest.skip("no C compiler on PATH to build the system-call recorder")
    source = pathlib.Path(__file__).resolve().parent / "children" / "syscall_log.c"
    library = tmp_path_factory.mktemp("syscall_log") / "syscall_log.so"
    subprocess.run([compiler, "-x", "c", "-O1", "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"],
                   check=True, capture_output=True)

    def env(**extra):
        result = dict(os.environ)
        result["LD_PRELOAD"] = " ".join(filter(None, [result.get("LD_PRELOAD"), str(library)]))
        result.update({k: str(v) for k, v in extra.items()})
        return result

    return env


def _import_outcome(call):
    """What a call that imports gives when the import fails: the ImportError
    as the caller sees it (its type, text, name, path and name_from)."""
    try:
        call()
    except ImportError as error:
        return type(error), str(error), error.name, error.path, getattr(error, "name_from", None)
    return None


def _import_statement(module, name):
    """The oracle: the statement `from <module> import <name>`, run by the interpreter."""
    return lambda: exec(f"from {module} import {name}", {"__name__": "import_oracle"})


def _without_file(monkeypatch, module):
    monkeypatch.delattr(module, "__file__", raising=False)


def _being_initialized(monkeypatch, module):
    _without_file(monkeypatch, module)
    if module.__spec__ is not None:
        monkeypatch.setattr(module.__spec__, "_initializing", True, raising=False)


def _without_spec(monkeypatch, module):
    _without_file(monkeypatch, module)
    monkeypatch.setattr(module, "__spec__", None)


def _elsewhere(monkeypatch, module):
    monkeypatch.setattr(module, "__file__", "/elsewhere/module.so", raising=False)


def _import_hook(monkeypatch, module):
    # The statement goes through builtins.__import__: a replaced one is
    # called, and the module it gives is the one the name is taken from.
    import builtins
    import types
    own = builtins.__import__
    stand_in = types.ModuleType(module.__name__ + ".hooked")
    monkeypatch.setattr(builtins, "__import__",
                        lambda name, *rest: stand_in if name == module.__name__ else own(name, *rest))


# How a module lacking the imported name may stand: the import statement
# words each state differently from one release to the next.
_MODULE_STATES = {"without-file": _without_file, "being-initialized": _being_initialized,
                 "without-spec": _without_spec, "file-elsewhere": _elsewhere, "import-hook": _import_hook}


@pytest.fixture
def imports():
    """outcome(call): the ImportError a call gives as the caller sees it, or
    None; statement(module, name): the interpreter's own `from module import name`."""
    import types
    return types.SimpleNamespace(outcome=_import_outcome, statement=_import_statement)


@pytest.fixture(params=list(_MODULE_STATES))
def lacking_module_state(request, monkeypatch):
    """(module, name): takes the name from the module and puts the module in
    one of the states the import statement words differently from one release
    to the next. The namespace comes back whole and in its order, which the
    function record compares."""
    def lacking(module, name):
        namespace = vars(module)
        kept = dict(namespace)

        def put_back():
            namespace.clear()
            namespace.update(kept)
        request.addfinalizer(put_back)
        monkeypatch.delattr(module, name)
        _MODULE_STATES[request.param](monkeypatch, module)
    return lacking
