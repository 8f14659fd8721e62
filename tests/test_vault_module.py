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


@pytest.mark.parametrize("cls, methods", [
    (lv.LoginVault, ["__init__", "ensure_dirs", "is_initialized", "get_size_mb", "update_config", "delete_profile",
                     "to_dict", "save_cookies", "load_cookies", "clear_cookies"]),
    (lv.LoginVaultManager, ["__init__", "get_profile", "create_profile", "list_profiles", "delete_profile",
                            "get_preset_names", "init_presets", "get_total_size_mb"]),
])
def test_classes_are_plain_and_hold_only_their_methods(cls, methods):
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "core.login_vault"
    assert [k for k in vars(cls) if k not in ("__module__", "__doc__", "__dict__", "__weakref__")] == methods
    for method in methods:
        assert vars(cls)[method].__qualname__ == f"{cls.__name__}.{method}"
        assert vars(cls)[method].__module__ == "core.login_vault"


def test_login_vault_docstring():
    assert lv.LoginVault.__doc__ == (
        "\n    Browser profile for a single website。\n\n    Manage user data directory and cookie storage for a website。\n    ")
    assert "Usage:" in lv.LoginVaultManager.__doc__ and "login_vaults" in lv.LoginVaultManager.__doc__


ANNOTATIONS_AND_DOCS = [
    (lv.LoginVault.__init__, {"name": "str", "base_dir": "Path", "config": "Optional[Dict]"},
     "Args:\n    name: Profile name (e.g. gmail, github)\n    base_dir: Profile root directory\n"
     "    config: Preset configuration (from PRESET_PROFILES)"),
    (lv.LoginVault.ensure_dirs, {"return": "None"}, "Ensure profile directory structure exists"),
    (lv.LoginVault.is_initialized, {"return": "bool"},
     "Check if profile is initialized (has profile dir and contains browser data)"),
    (lv.LoginVault.get_size_mb, {"return": "float"}, "Get profile occupied space (MB)"),
    (lv.LoginVault.update_config, {"return": "None"}, "upperdate Profile Configuration"),
    (lv.LoginVault.delete_profile, {"return": "bool"},
     "Delete entire profile (including user_data directory and cookies)。\n\nReturns:\n    whether deletion succeeded"),
    (lv.LoginVault.to_dict, {"return": "Dict[str, Any]"}, "Return profile info dictionary"),
    (lv.LoginVault.save_cookies, {"cookies": "List[Dict[str, Any]]", "return": "None"},
     "Save cookie list to JSON file。\n\nArgs:\n"
     "    cookies: Cookie list, each cookie should contain name, value, domain etc."),
    (lv.LoginVault.load_cookies, {"return": "List[Dict[str, Any]]"},
     "Load cookie list from JSON file。\n\nReturns:\n    Cookie dictionary list"),
    (lv.LoginVault.clear_cookies, {"return": "None"}, "Clear saved cookies"),
    (lv.LoginVaultManager.__init__, {"base_dir": "Optional[str]"},
     "Args:\n    base_dir: Profile root directory，Default ~/.nolvexa/login_vaults/"),
    (lv.LoginVaultManager.get_profile, {"name": "str", "return": "LoginVault"},
     "Get profile by name (auto-create if not found)。\n\nArgs:\n    name: Profile Name\n\n"
     "Returns:\n    LoginVault Instance"),
    (lv.LoginVaultManager.create_profile,
     {"name": "str", "display_name": "str", "login_url": "str", "detect_url": "str", "return": "LoginVault"},
     "Create custom profile。\n\nArgs:\n    name: Profile name (English, used as directory name)\n"
     "    display_name: Display name\n    login_url: Login page URL\n    detect_url: Login status detection URL\n\n"
     "Returns:\n    LoginVault Instance"),
    (lv.LoginVaultManager.list_profiles, {"return": "List[Dict[str, Any]]"},
     "List all initialized profiles。\n\nReturns:\n    Profile info list"),
    (lv.LoginVaultManager.delete_profile, {"name": "str", "return": "bool"},
     "Delete specified profile。\n\nArgs:\n    name: Profile Name\n\nReturns:\n    whether successful"),
    (lv.LoginVaultManager.get_preset_names, {"return": "List[str]"},
     "Get all preset profile names (dynamically from PortalCatalog)"),
    (lv.LoginVaultManager.init_presets, {"return": "List[str]"},
     "Initialize all preset profiles (only create directory structure, no auto-login)。\n"
     "Preset list dynamically fetched from PortalCatalog。\n\nReturns:\n    List of initialized profile names"),
    (lv.LoginVaultManager.get_total_size_mb, {"return": "float"}, "Get total occupied space of all profiles (MB)"),
    (lv.get_preset_profiles, {"return": "Dict[str, Dict[str, str]]"},
     "Get preset profile configuration (lazy-loaded from PortalCatalog)。\n\n"
     "Return {name: {display_name, login_url, detect_url}} format，\n"
     "maintain full compatibility with old PRESET_PROFILES。"),
    (lv.get_login_vault_manager, {"return": "LoginVaultManager"}, "Get global LoginVaultManager singleton"),
]


@pytest.mark.parametrize("function, annotations, text", ANNOTATIONS_AND_DOCS,
                         ids=[f[0].__qualname__ for f in ANNOTATIONS_AND_DOCS])
def test_annotations_and_docstrings(function, annotations, text):
    assert function.__annotations__ == annotations
    signature, blank, rest = function.__doc__.split("\n", 2)
    assert signature.startswith(function.__qualname__ + "(") and blank == ""
    assert rest == text


def test_keyword_defaults_are_those_of_python_functions():
    import inspect

    sig = inspect.signature(lv.LoginVaultManager.create_profile)
    assert [(p.name, p.default) for p in sig.parameters.values()][1:] == [
        ("name", inspect.Parameter.empty), ("display_name", ""), ("login_url", ""), ("detect_url", "")]
    assert inspect.signature(lv.LoginVault.__init__).parameters["config"].default is None
    assert inspect.signature(lv.LoginVaultManager.__init__).parameters["base_dir"].default is None
    assert str(inspect.signature(lv.LoginVault.update_config)) == "(self, **kwargs) -> 'None'"


def test_log_calls_go_through_the_module_logger_at_call_time(monkeypatch, tmp_path):
    calls = []

    class Recorder:
        def __getattr__(self, level):
            return lambda *args, **kwargs: calls.append((level, args, kwargs))

    monkeypatch.setattr(lv, "_PRESET_PROFILES_CACHE", {})
    monkeypatch.setattr(lv, "logger", Recorder())
    lv.LoginVault("site", tmp_path).clear_cookies()
    assert calls == [("info", ("Cleared cookies (site)",), {})]
