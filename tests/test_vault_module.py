"""core.login_vault as a module: what importing binds, its classes, and the
module names its bodies read at call time. (Signatures, docstrings, argument
binding and the one-interpreter rule of both modules: test_introspection.py.)"""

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
                            capture_output=True, encoding="utf-8", timeout=60)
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


@pytest.mark.parametrize("cls, methods", [
    (lv.LoginVault, ["__init__", "ensure_dirs", "is_initialized", "get_size_mb", "update_config", "delete_profile",
                     "to_dict", "save_cookies", "load_cookies", "clear_cookies",
                     "lock_owner", "is_in_use", "clear_stale_lock", "session_status", "record_login_check",
                     "export_cookies", "import_cookies", "cookie_jar", "clear_cache"]),
    (lv.LoginVaultManager, ["__init__", "get_profile", "create_profile", "list_profiles", "delete_profile",
                            "get_preset_names", "init_presets", "get_total_size_mb", "session_report",
                            "clear_caches", "clone_profile", "export_profile", "import_profile"]),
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


def test_log_calls_go_through_the_module_logger_at_call_time(monkeypatch, tmp_path):
    calls = []

    class Recorder:
        def __getattr__(self, level):
            return lambda *args, **kwargs: calls.append((level, args, kwargs))

    monkeypatch.setattr(lv, "_PRESET_PROFILES_CACHE", {})
    monkeypatch.setattr(lv, "logger", Recorder())
    lv.LoginVault("site", tmp_path).clear_cookies()
    assert calls == [("info", ("Cleared cookies (site)",), {})]
