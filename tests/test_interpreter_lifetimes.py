"""The modules across interpreter lifetimes and threads: an embedding program
that finalises and re-initialises the interpreter imports them afresh each
time, with the one-interpreter rules intact in every lifetime; and threads
making their first calls at the same moment neither hang nor disagree."""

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
