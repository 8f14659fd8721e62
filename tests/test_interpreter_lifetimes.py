"""The modules across interpreter lifetimes and threads: an embedding program
that finalises and re-initialises the interpreter imports them afresh each
time, with the one-interpreter rules intact in every lifetime; subinterpreters
that load the modules and are destroyed hand them on to the next interpreter,
whatever the order, the kind of interpreter, the address-space limit or the
allocations that fail; and threads making their first calls at the same
moment neither hang nor disagree."""

import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import core

INTERPRETER_CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."

EMBEDDER = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdio.h>
#include <stdlib.h>

/* argv[1]: how many interpreter lifetimes; argv[2]: the script each runs,
   with LIFETIME bound to the lifetime's index. */
int main(int argc, char **argv) {
    if (argc != 3) return 64;
    int lifetimes = atoi(argv[1]);
    for (int i = 0; i < lifetimes; i++) {
        Py_Initialize();
        char prelude[64];
        snprintf(prelude, sizeof prelude, "LIFETIME = %d\n", i);
        int failed = PyRun_SimpleString(prelude) != 0 || PyRun_SimpleString(argv[2]) != 0;
        if (Py_FinalizeEx() < 0) return 3;
        if (failed) return 2;
    }
    return 0;
}
"""


def embed_command(source, binary):
    """The compiler call that builds an embedding program against the running
    interpreter, from the same variables python3.13-config --embed reads."""
    var = sysconfig.get_config_var
    compiler = (var("CC") or "cc").split()
    version = f"{var('VERSION')}{getattr(sys, 'abiflags', '')}"
    libdir = var("LIBDIR") if var("Py_ENABLE_SHARED") else var("LIBPL")
    return [*compiler, "-o", str(binary), str(source), f"-I{var('INCLUDEPY')}", f"-L{libdir}",
            f"-Wl,-rpath,{libdir}", f"-lpython{version}", *var("LIBS").split(), *var("SYSLIBS").split(),
            # A static libpython: extension modules find the C API in the executable.
            *var("LINKFORSHARED").split()]


@pytest.fixture(scope="module")
def embedder(tmp_path_factory):
    directory = tmp_path_factory.mktemp("embed")
    source = directory / "embed.c"
    source.write_text(EMBEDDER)
    command = embed_command(source, directory / "embed")
    if shutil.which(command[0]) is None:
        pytest.skip(f"no C compiler ({command[0]}) to build the embedding program")
    built = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert built.returncode == 0, f"{' '.join(command)}\n{built.stderr}"
    return directory / "embed"


LIFETIME_SCRIPT = '''
import ctypes, importlib, json, sys, types
import _interpreters
import core.portal_catalog as pc
import core.login_vault as lv

out = {}
out["sites"] = len(pc.get_portal_catalog().list_sites())
out["presets"] = len(lv.get_preset_profiles())
cookies = [{"name": f"sid{LIFETIME}", "value": "v", "domain": ".google.com", "path": "/"}]
lv.get_login_vault_manager().get_profile("gmail").save_cookies(cookies)
out["cookies"] = lv.get_login_vault_manager().get_profile("gmail").load_cookies() == cookies

for name in ("core.portal_catalog", "core.login_vault"):
    first = sys.modules[name]
    del sys.modules[name]
    out[name + " again"] = importlib.import_module(name) is first
    for kind in ("isolated", "legacy"):
        interp = _interpreters.create(kind)
        try:
            failure = _interpreters.exec(interp, "import site, sys; sys.path[:] = %r; site.addsitedir(%r); import %s"
                                         % (sys.path, SITE_PACKAGES, name))
        finally:
            _interpreters.destroy(interp)
        out[name + " in " + kind] = None if failure is None else [failure.type.__name__, failure.msg]
    api = ctypes.pythonapi
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    api.PyModule_ExecDef.restype = ctypes.c_int
    try:
        api.PyModule_ExecDef(types.ModuleType(name), api.PyModule_GetDef(first))
        out[name + " executed again"] = None
    except RuntimeError as e:
        out[name + " executed again"] = str(e)

# Still working after the sub-interpreters came and went.
pc._registry = None
lv._profile_manager = None
out["sites afterwards"] = len(pc.get_portal_catalog().list_sites())
out["manager afterwards"] = type(lv.get_login_vault_manager()).__name__
print("REPORT", json.dumps(out), flush=True)
'''


def expected_lifetime():
    expected = {"sites": 20, "presets": 20, "cookies": True, "sites afterwards": 20,
                "manager afterwards": "LoginVaultManager"}
    for name, short in (("core.portal_catalog", "portal_catalog"), ("core.login_vault", "login_vault")):
        expected[name + " again"] = True
        expected[name + " in isolated"] = expected[name + " in legacy"] = ["ImportError", INTERPRETER_CHANGE]
        expected[name + " executed again"] = \
            f"Module '{short}' has already been imported. Re-initialisation is not supported."
    return expected


@pytest.mark.posix("builds its embedding program with the C compiler of the interpreter's build, which the Windows interpreter does not record")
def test_each_interpreter_lifetime_gets_working_modules(embedder, home):
    # An embedding program reads the environment's site-packages as a site
    # directory, as the interpreter's own start-up does: its .pth files run.
    site_packages = Path(core.__file__).parent.parent
    prelude = f"import site\nSITE_PACKAGES = {str(site_packages)!r}\nsite.addsitedir(SITE_PACKAGES)\n"
    env = dict(os.environ, HOME=str(home))
    run = subprocess.run([str(embedder), "3", prelude + LIFETIME_SCRIPT], capture_output=True, text=True, env=env,
                         timeout=300)
    reports = [json.loads(line[len("REPORT "):]) for line in run.stdout.splitlines() if line.startswith("REPORT ")]
    assert run.returncode == 0, f"exit {run.returncode} after {len(reports)} lifetimes\n{run.stderr}"
    assert reports == [expected_lifetime()] * 3


# ---- first calls from two threads at once ----------------------------------

FIRST_CALLS = {
    "list_sites": "len(__import__('core.portal_catalog').portal_catalog.get_portal_catalog().list_sites())",
    "manager": "type(__import__('core.login_vault').login_vault.get_login_vault_manager()).__name__",
    "vault": "__import__('core.login_vault').login_vault.LoginVault('gmail', __import__('pathlib').Path('v'))"
             ".display_name",
    "presets": "len(__import__('core.login_vault').login_vault.get_preset_profiles())",
}

THREADS_SCRIPT = '''
import json, sys, threading
sys.setswitchinterval(1e-6)
expressions = {expressions!r}
barrier = threading.Barrier(len(expressions))
results = {{}}

def first_call(label, expression):
    barrier.wait()
    try:
        results[label] = eval(expression)
    except BaseException as e:
        results[label] = f"{{type(e).__name__}}: {{e}}"

threads = [threading.Thread(target=first_call, args=item) for item in expressions.items()]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(results))
'''

# What each first call may give. A profile built while another thread is
# loading the preset table finds the table stored empty (the loading stores
# it before it lists the sites), as the same code in Python would, and falls
# back to the site key for its display name.
EXPECTED = {"list_sites": {20}, "manager": {"LoginVaultManager"}, "vault": {"Gmail", "gmail"}, "presets": {20}}


@pytest.mark.parametrize("run", range(4))
@pytest.mark.parametrize("pair", [("list_sites", "list_sites"), ("list_sites", "manager"),
                                  ("vault", "list_sites"), ("vault", "vault"), ("presets", "manager")],
                         ids="+".join)
def test_first_calls_from_two_threads_at_once(tmp_path, home, pair, run):
    labels = [f"{label} {i}" for i, label in enumerate(pair)]
    expressions = {label: FIRST_CALLS[name] for label, name in zip(labels, pair)}
    script = THREADS_SCRIPT.format(expressions=expressions)
    # A hang is a failure of this test, reported by the timeout.
    done = subprocess.run([sys.executable, "-P", "-X", "faulthandler", "-c", script], cwd=tmp_path,
                          env=dict(os.environ, HOME=str(home)), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    assert sorted(results) == sorted(labels)
    for label, name in zip(labels, pair):
        assert results[label] in EXPECTED[name], (label, results)


# ---- subinterpreters that come and go ---------------------------------------

# Run by the child: the steps come as JSON in argv[1]. Under the sanitizers
# the process already maps far more than any fixed limit (the shadow
# memory), so a limit is counted from what it has.
STEPS_CHILD = r'''
import json, os, sys
import _interpreters

SITE = list(sys.path)
STEPS = json.loads(sys.argv[1])

def limit_address_space(size):
    try:
        import resource
    except ImportError:  # Windows: no address-space limit to set; the rounds still run
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if os.environ.get("NOLVEXA_EXPECT_SANITIZERS"):
        with open("/proc/self/status") as status:
            size += next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    if hard != resource.RLIM_INFINITY:
        size = min(size, hard)
    resource.setrlimit(resource.RLIMIT_AS, (size, hard))

# One "use": the import, then calls that reach every layer (the tables, the
# file layer, the JSON writer, the catalogue's profile check).
USE = """
import json, sys
sys.path[:] = {site!r}
report = {{"where": {where!r}}}
try:
    if {what!r} in ("both", "catalogue"):
        import core.portal_catalog as pc
        pc._registry = None
        sites = len(pc.get_portal_catalog().list_sites())
        assert sites == 20, sites
    if {what!r} == "import vault":
        import core.login_vault
    if {what!r} in ("both", "vault"):
        import core.login_vault as lv
        presets = len(lv.get_preset_profiles())
        assert presets == 20, presets
        cookies = [{{"name": "sid", "value": {where!r}, "domain": ".google.com", "path": "/"}}]
        profile = lv.get_login_vault_manager().get_profile("gmail")
        profile.save_cookies(cookies)
        assert profile.load_cookies() == cookies
except ImportError as e:
    report.update(result="refused", message=str(e))
except BaseException as e:
    report.update(result="error", message=f"{{type(e).__name__}}: {{e}}")
else:
    report["result"] = "works"
print("@@" + json.dumps(report), flush=True)
"""

# A cycle whose finaliser calls the modules: collected while its interpreter
# is destroyed, perhaps once the modules' state is gone.
FINALISER = """
import core.portal_catalog as pc
class Late:
    def __del__(self):
        try:
            pc.get_portal_catalog().list_sites()
            pc.get_portal_catalog.__annotations__
        except Exception:
            pass
late = Late()
late.cycle = late
"""

interpreters = {}

def run(where, code):
    if where == "main":
        exec(code, {"__name__": "__step__"})
        return
    failure = _interpreters.exec(interpreters[where], code)
    if failure is not None:
        print("@@" + json.dumps({"where": where, "result": "failed", "message": failure.formatted}), flush=True)

for step, *args in STEPS:
    if step == "limit":
        limit_address_space(args[0])
    elif step == "create":
        interpreters[args[0]] = _interpreters.create(args[1])
    elif step == "use":
        where, what = args
        run(where, USE.format(site=SITE, where=where, what=what))
    elif step == "finaliser":
        run(args[0], FINALISER)
    elif step == "destroy":
        _interpreters.destroy(interpreters.pop(args[0]))
print("@@" + json.dumps({"where": "end", "result": "done"}), flush=True)
'''


def child_env(home):
    env = dict(os.environ, HOME=str(home))
    if env.get("NOLVEXA_EXPECT_SANITIZERS"):
        env["PYTHONMALLOC"] = "malloc"  # so that the sanitizer sees the interpreter's memory too
    return env


def run_steps(steps, home):
    """Runs the steps in a fresh process; what each step reported, in order."""
    done = subprocess.run([sys.executable, "-P", "-X", "faulthandler", "-c", STEPS_CHILD, json.dumps(steps)],
                          cwd=home, env=child_env(home), capture_output=True, text=True, timeout=120)
    reports = [json.loads(line[2:]) for line in done.stdout.splitlines() if line.startswith("@@")]
    assert done.returncode == 0, f"exit {done.returncode} after {reports}\n{done.stderr}"
    return reports


def new(name, kind="isolated"):
    return ["create", name, kind]


def use(where, what="both"):
    return ["use", where, what]


def destroy(name):
    return ["destroy", name]


def rounds(count, kind, limit=None):
    steps = [["limit", limit]] if limit else []
    for i in range(count):
        steps += [new(f"sub {i}", kind), use(f"sub {i}"), destroy(f"sub {i}")]
    return steps


WORKS, REFUSED = "works", "refused"

# (steps, what each use gives). An interpreter holds a module from its
# import until it is destroyed; the next one to import it has it afresh.
LIFETIME_SCENARIOS = {
    # Each destroyed interpreter's state is freed, and the next one's is as
    # likely as not given the same address.
    "rounds of isolated subinterpreters under an address-space limit":
        (rounds(4, "isolated", limit=8 << 30), [WORKS] * 4),
    "rounds of isolated subinterpreters": (rounds(4, "isolated"), [WORKS] * 4),
    "rounds of legacy subinterpreters under an address-space limit":
        (rounds(3, "legacy", limit=8 << 30), [WORKS] * 3),
    "legacy and isolated in turn": (
        [new("a", "legacy"), use("a"), destroy("a"), new("b"), use("b"), destroy("b"),
         new("c", "legacy"), use("c"), destroy("c")], [WORKS] * 3),
    "a destroyed subinterpreter hands them to the main interpreter": (
        [new("a"), use("a"), destroy("a"), use("main"), new("b"), use("b"), destroy("b"),
         new("c", "legacy"), use("c"), destroy("c"), use("main")],
        [WORKS, WORKS, REFUSED, REFUSED, WORKS]),
    "the main interpreter keeps them past refused subinterpreters": (
        [use("main")] + [step for i, kind in enumerate(["isolated", "legacy", "isolated"])
                         for step in (new(f"s{i}", kind), use(f"s{i}"), destroy(f"s{i}"))] + [use("main")],
        [WORKS, REFUSED, REFUSED, REFUSED, WORKS]),
    "a living holder refuses the others until it is destroyed": (
        [new("a"), use("a"), use("main"), new("b", "legacy"), use("b"), destroy("b"), use("a"), destroy("a"),
         use("main")],
        [WORKS, REFUSED, REFUSED, WORKS, WORKS]),
    "destroyed after a refused import, in either order": (
        [new("a"), new("b"), use("a"), use("b"), destroy("a"), use("b"), destroy("b"), new("c"), use("c"),
         destroy("c")],
        [WORKS, REFUSED, WORKS, WORKS]),
    # The preset table is read from the catalogue, so only the import.
    "each module has a holder of its own": (
        [use("main", "import vault"), new("a"), use("a", "catalogue"), use("a", "vault"), destroy("a"),
         use("main", "both")],
        [WORKS, WORKS, REFUSED, WORKS]),
    "a finaliser calls the modules while their interpreter is destroyed": (
        [new("a"), use("a"), ["finaliser", "a"], destroy("a"), new("b", "legacy"), use("b"), ["finaliser", "b"],
         destroy("b"), use("main")],
        [WORKS, WORKS, WORKS]),
}


@pytest.mark.parametrize("steps, expected", LIFETIME_SCENARIOS.values(), ids=LIFETIME_SCENARIOS.keys())
def test_subinterpreters_hand_the_modules_on(home, steps, expected):
    reports = run_steps(steps, home)
    assert reports[-1] == {"where": "end", "result": "done"}
    assert [r["result"] for r in reports[:-1]] == expected, reports
    for report in reports:
        if report["result"] == REFUSED:
            assert report["message"] == INTERPRETER_CHANGE


# One allocation of the import fails, at points all through it, each in a
# fresh legacy subinterpreter (they load _testcapi) that is destroyed after
# its attempt: the import raises (MemoryError, or what the interpreter's own
# code makes of the failure, such as io's RuntimeError for a lock it cannot
# allocate) and leaves nothing behind, and the main interpreter imports the
# modules at the end. What the modules
# import of the standard library is loaded beforehand, so that the failure
# falls in the modules' own work (the import compiles nothing of its own;
# 3.13.0 crashes in compile() with one allocation refused). One allocation
# fails, not every one after it: with every one refused, 3.13.0 crashes or
# loops for ever in imports of the standard library alone.
FAILING_IMPORTS = r'''
import json, sys
import _interpreters

def in_subinterpreter(code):
    interp = _interpreters.create("legacy")
    try:
        return _interpreters.exec(interp, "import sys\nsys.path[:] = %r\n" % sys.path + code)
    finally:
        _interpreters.destroy(interp)

# The library modules, reported as the message of an exception.
LIBRARIES = in_subinterpreter("""
before = set(sys.modules)
import core.portal_catalog, core.login_vault
raise Exception(" ".join(sorted(m for m in set(sys.modules) - before if not m.startswith("core."))))
""").msg.split()

ATTEMPT = """
try:
    import _testcapi
except ImportError:
    print("@@no _testcapi")
    raise SystemExit
import importlib
for library in %r:
    importlib.import_module(library)
_testcapi.set_nomemory(%d, %d)
try:
    import core.portal_catalog, core.login_vault
except BaseException as e:
    _testcapi.remove_mem_hooks()
    print("@@" + type(e).__name__, flush=True)
else:
    _testcapi.remove_mem_hooks()
    print("@@imported", flush=True)
    raise Exception("imported")  # tells the loop that the import is past its last allocation
"""
failures = []
# Every 41st allocation of the import refused in turn, until the import is
# well past its last (how many it makes depends on the release and the
# build): a refusal it recovers from may also end in "imported".
n = 0
imported_in_a_row = 0
while n < 100000 and imported_in_a_row < 8:
    failure = in_subinterpreter(ATTEMPT % (LIBRARIES, n, n + 1))
    imported = failure is not None and failure.msg == "imported"
    imported_in_a_row = imported_in_a_row + 1 if imported else 0
    if failure is not None and not imported:
        failures.append([n, failure.formatted])
    n += 41
import core.portal_catalog as pc, core.login_vault as lv
print("@@" + json.dumps({"failures": failures, "sites": len(pc.get_portal_catalog().list_sites()),
                         "presets": len(lv.get_preset_profiles())}))
'''


# What the import does that the interpreter itself must survive with one
# allocation refused: filling dicts and making classes. CPython 3.13 (3.13.0
# and 3.13.18 alike) does not: it crashes in this loop of plain Python. Such
# an interpreter cannot show whether the modules do; 3.14 and 3.15 can.
INTERPRETER_SURVIVES = r'''
import _testcapi
outcomes = {}
for n in range(60):
    _testcapi.set_nomemory(n, n + 1)
    try:
        namespace = {f"m{i}": (lambda self: 1) for i in range(30)}
        namespace.update({})
        made = type("C", (), namespace)
        outcome = "made"
    except MemoryError as e:
        outcome = type(e).__name__
    finally:
        _testcapi.remove_mem_hooks()
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
'''


@pytest.mark.skipif(sys.version_info < (3, 14), reason="CPython 3.13 itself crashes in plain Python when an "
                    "allocation is refused while it makes classes (the probe below only sometimes shows it)")
def test_allocations_failing_during_the_import_raise_memory_error(home):
    probe = subprocess.run([sys.executable, "-P", "-c", INTERPRETER_SURVIVES], capture_output=True, text=True,
                           timeout=60)
    if probe.returncode != 0 and "_testcapi" not in probe.stderr:
        pytest.skip(f"the interpreter itself crashes when an allocation fails while it makes a class ({probe.returncode})")
    done = subprocess.run([sys.executable, "-P", "-X", "faulthandler", "-c", FAILING_IMPORTS], cwd=home,
                          env=child_env(home), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = [line[2:] for line in done.stdout.splitlines() if line.startswith("@@")]
    if "no _testcapi" in lines:
        pytest.skip("this interpreter has no _testcapi to make allocations fail")
    assert json.loads(lines[-1]) == {"failures": [], "sites": 20, "presets": 20}
    outcomes = set(lines[:-1])
    assert {"MemoryError", "imported"} <= outcomes and "SystemError" not in outcomes, lines
