"""core.login_vault as a module: what importing binds, the one-interpreter
rule, and the introspection surface of its functions and classes."""

import json
import logging
import os
import pathlib
import subprocess
import sys
import textwrap
import typing

import pytest

import core.logger
import core.login_vault as lv

MODULE_NAMES = [
    "json", "os", "shutil", "time", "Path", "Any", "Dict", "List", "Optional", "get_logger", "logger",
    "_PRESET_PROFILES_CACHE", "get_preset_profiles", "PRESET_PROFILES", "LoginVault", "LoginVaultManager",
    "_profile_manager", "get_login_vault_manager",
]


def run_python(code, cwd, home):
    """Runs `code` in a fresh interpreter of the test environment."""
    env = dict(os.environ, HOME=str(home))
    result = subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_module_names_are_bound_in_order():
    assert [k for k in vars(lv) if not k.startswith("__")] == MODULE_NAMES


def test_module_names_are_what_they_say():
    import shutil
    import time

    assert (lv.json, lv.os, lv.shutil, lv.time, lv.Path) == (json, os, shutil, time, pathlib.Path)
    assert (lv.Any, lv.Dict, lv.List, lv.Optional) == (typing.Any, typing.Dict, typing.List, typing.Optional)
    assert lv.get_logger is core.logger.get_logger
    assert lv.logger is logging.getLogger("nolvexa.core.login_vault")
    assert lv.PRESET_PROFILES == {}
    assert lv.__doc__ and "login_vaults" in lv.__doc__


def test_import_touches_nothing_and_leaves_the_catalogue_alone(tmp_path, home):
    work = tmp_path / "work"
    work.mkdir()
    out = run_python("""
        import json, sys
        import core.login_vault as lv
        print(json.dumps({
            "catalogue_imported": "core.portal_catalog" in sys.modules,
            "slots": [lv._PRESET_PROFILES_CACHE, lv._profile_manager],
            "presets": lv.PRESET_PROFILES,
        }))
    """, cwd=work, home=home)
    assert json.loads(out) == {"catalogue_imported": False, "slots": [None, None], "presets": {}}
    assert list(home.iterdir()) == [] and list(work.iterdir()) == []


def test_one_interpreter_per_process(tmp_path):
    out = run_python("""
        import ctypes, json, sys, types, _interpreters
        import core.login_vault as first

        results = {}
        for kind in ("isolated", "legacy"):
            interp = _interpreters.create(*(() if kind == "isolated" else ("legacy",)))
            failure = _interpreters.exec(interp, "import core.login_vault")
            results[kind] = [failure.type.__name__, failure.msg]
            _interpreters.destroy(interp)

        del sys.modules["core.login_vault"]
        import core.login_vault as again
        results["reimport_is_first"] = again is first

        # Executing the definition into another module object.
        init = ctypes.PyDLL(first.__file__).PyInit_login_vault
        init.restype = ctypes.c_void_p
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
        try:
            exec_def(types.ModuleType("core.login_vault"), init())
        except Exception as e:
            results["exec"] = [type(e).__name__, str(e)]
        print(json.dumps(results))
    """, cwd=tmp_path, home=tmp_path)
    refused = ["ImportError",
               "Interpreter change detected - this module can only be loaded into one interpreter per process."]
    assert json.loads(out) == {
        "isolated": refused, "legacy": refused, "reimport_is_first": True,
        "exec": ["RuntimeError", "Module 'login_vault' has already been imported. Re-initialisation is not supported."],
    }
