"""Each module keeps working when the other one is missing or broken, and
neither imports without the package's logger."""

import json
import sys
import types

import pytest

import core.login_vault as lv
import core.portal_catalog as pc
from core.login_vault import LoginVault, get_login_vault_manager
from core.portal_catalog import BUILTIN_SITES, get_portal_catalog


class RefusingFinder:
    """A meta-path finder that fails the import of one module, the way a
    broken build of it would."""

    def __init__(self, module, error):
        self.module, self.error = module, error

    def find_spec(self, name, path=None, target=None):
        if name == self.module:
            raise self.error
        return None


def accessor_of(module):
    return "get_login_vault_manager" if module == "core.login_vault" else "get_portal_catalog"


def statement_error(module):
    """What the import statement of the module's accessor, and calling what
    it gives, raise in plain Python."""
    try:
        exec(f"from {module} import {accessor_of(module)} as accessor\naccessor()", {})
    except Exception as e:  # noqa: BLE001 - the interpreter's outcome is the reference
        return e
    raise AssertionError(f"{module} works")


def make_unimportable(monkeypatch, module, how):
    """Makes `module` fail to import; returns (exception type, message) of the failure."""
    if how == "none-in-sys-modules":
        monkeypatch.setitem(sys.modules, module, None)
        return ImportError, f"import of {module} halted; None in sys.modules"
    if how == "import-raises":
        error = ImportError(f"{module.replace('.', '/')}.so: undefined symbol: _ZN2py6globalE")
        monkeypatch.delitem(sys.modules, module)
        monkeypatch.setattr(sys, "meta_path", [RefusingFinder(module, error), *sys.meta_path])
        return ImportError, str(error)
    if how.startswith("accessor-"):
        stand_in = types.ModuleType(module)
        if how == "accessor-missing-renamed":
            stand_in.__name__ = "core.renamed"
        elif how == "accessor-missing-while-initialising":
            stand_in.__file__ = f"/nowhere/{module}.py"
            stand_in.__spec__ = types.SimpleNamespace(_initializing=True)
        elif how == "accessor-is-a-submodule":
            monkeypatch.setitem(sys.modules, f"{module}.{accessor_of(module)}", types.ModuleType("submodule"))
        monkeypatch.setitem(sys.modules, module, stand_in)
        error = statement_error(module)
        return type(error), str(error)
    raise AssertionError(how)


UNIMPORTABLE = ["none-in-sys-modules", "import-raises", "accessor-missing", "accessor-missing-renamed",
                "accessor-missing-while-initialising", "accessor-is-a-submodule"]


def import_error_fields(error):
    return type(error), str(error), *(getattr(error, field, None) for field in ("name", "path", "name_from"))


@pytest.fixture
def root(home):
    return home / ".nolvexa"


def tree(base):
    return sorted(p.relative_to(base).as_posix() for p in base.rglob("*"))


# --- the catalogue without the profile module -------------------------------------------

@pytest.mark.parametrize("how", UNIMPORTABLE)
def test_catalogue_works_without_the_profile_module(monkeypatch, root, logs, how):
    # A profile that exists on disk: without the module nobody can see it.
    (root / "login_vaults" / "github").mkdir(parents=True)
    (root / "login_vaults" / "github" / "config.json").write_text("{}", "utf-8")
    error_type, message = make_unimportable(monkeypatch, "core.login_vault", how)

    catalog = get_portal_catalog()
    listing = catalog.list_sites()
    assert [s["name"] for s in listing] == sorted(BUILTIN_SITES)
    assert [s for s in listing if s["has_profile"]] == []
    summary = catalog.to_summary()
    assert [summary["total"], summary["builtin_count"], summary["custom_count"]] == [20, 20, 0]
    assert summary["sites"] == listing
    catalog.add_site({"name": "wiki"})
    assert catalog.get_site("wiki")["is_builtin"] is False

    with pytest.raises(error_type) as raised:
        catalog.init_profiles()
    assert str(raised.value) == message
    assert import_error_fields(raised.value) == import_error_fields(statement_error("core.login_vault"))
    assert logs.messages("warning") + logs.messages("error") == []
    assert tree(root) == ["login_vaults", "login_vaults/github", "login_vaults/github/config.json",
                          "sites", "sites/wiki.json"]


def test_catalogue_works_when_the_profiles_root_cannot_be_created(root, logs):
    root.mkdir()
    (root / "login_vaults").write_text("in the way", "utf-8")
    catalog = get_portal_catalog()
    assert [s for s in catalog.list_sites() if s["has_profile"]] == []
    assert catalog.to_summary()["total"] == 20
    with pytest.raises(FileExistsError):
        catalog.init_profiles(["github"])
    assert lv._profile_manager is None  # the next call tries again
    assert logs.messages("warning") + logs.messages("error") == []


def test_catalogue_works_when_the_profile_module_fails_at_run_time(monkeypatch, logs):
    def broken():
        raise RuntimeError("profile store offline")

    monkeypatch.setattr(lv, "get_login_vault_manager", broken)
    catalog = get_portal_catalog()
    assert [s for s in catalog.list_sites() if s["has_profile"]] == []
    with pytest.raises(RuntimeError, match="^profile store offline$"):
        catalog.init_profiles()
    assert logs.messages("warning") + logs.messages("error") == []


# --- the profile module without the catalogue -------------------------------------------

def listing_raises(monkeypatch, root):
    def list_sites(self, *args, **kwargs):
        raise OSError("catalogue disk gone")
    monkeypatch.setattr(pc.PortalCatalog, "list_sites", list_sites)
    return "catalogue disk gone"


def subclass_in_the_slot_raises(monkeypatch, root):
    class Broken(pc.PortalCatalog):
        def list_sites(self, category="", include_builtin=True, include_custom=True):
            raise KeyError("sites")
    pc._registry = Broken(str(root / "elsewhere"))
    return "'sites'"


def construction_fails(monkeypatch, root):
    root.mkdir()
    blocker = root / "sites"
    blocker.write_text("in the way", "utf-8")
    try:
        blocker.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        return str(error)
    raise AssertionError("mkdir was expected to fail")


@pytest.mark.parametrize("break_it", [*UNIMPORTABLE, listing_raises, subclass_in_the_slot_raises,
                                      construction_fails],
                         ids=[*UNIMPORTABLE, "listing-raises", "subclass-in-the-slot", "construction-fails"])
def test_profiles_work_without_the_catalogue(monkeypatch, root, logs, break_it):
    if isinstance(break_it, str):
        _, error = make_unimportable(monkeypatch, "core.portal_catalog", break_it)
    else:
        error = break_it(monkeypatch, root)

    manager = get_login_vault_manager()
    gmail = manager.get_profile("gmail")
    assert (gmail.display_name, gmail.login_url, gmail.detect_url) == ("gmail", "", "")
    assert lv._PRESET_PROFILES_CACHE == {}
    assert manager.get_preset_names() == [] and manager.init_presets() == []
    assert list(manager.base_dir.iterdir()) == []

    # Everything else of the profile module carries on.
    gmail.save_cookies([{"name": "SID", "value": "v", "domain": ".google.com"}])
    manager.create_profile("wiki", display_name="Wiki", login_url="https://wiki.test/login")
    assert [(p["name"], p["display_name"], p["login_url"], p["has_cookies"]) for p in manager.list_profiles()] \
        == [("gmail", "gmail", "", True), ("wiki", "Wiki", "https://wiki.test/login", False)]
    assert LoginVault("wiki", manager.base_dir).display_name == "Wiki"

    assert logs.messages("warning") == [f"Failed to load from PortalCatalog, using empty presets: {error}"]
    assert logs.messages("error") == []


def test_a_failed_load_is_not_retried_until_the_table_is_reset(monkeypatch, logs):
    manager = get_login_vault_manager()
    with monkeypatch.context() as patch:
        make_unimportable(patch, "core.portal_catalog", "none-in-sys-modules")
        assert manager.get_profile("gmail").display_name == "gmail"
    assert manager.get_profile("gmail").display_name == "gmail"
    lv._PRESET_PROFILES_CACHE = None
    assert manager.get_profile("gmail").display_name == "Gmail"
    assert len(logs.messages("warning")) == 1


# --- neither module without the logger --------------------------------------------------

@pytest.mark.parametrize("module", ["core.portal_catalog", "core.login_vault"])
@pytest.mark.parametrize("logger", [
    "None", "types.ModuleType('core.logger')",
    "types.SimpleNamespace(__name__='core.logger', __file__='/host/core/logger.py')",
], ids=["logger-missing", "get-logger-missing", "get-logger-missing-from-a-file"])
def test_neither_module_imports_without_the_logger(python_child, home, module, logger):
    run = python_child(f"""
        import importlib, pathlib, sys, types
        sys.modules["core.logger"] = {logger}
        try:
            exec("from core.logger import get_logger", {{}})
        except ImportError as e:
            report(f"{{type(e).__name__}}: {{e}}")
        try:
            importlib.import_module("{module}")
        except ImportError as e:
            report([f"{{type(e).__name__}}: {{e}}", "{module}" in sys.modules])
        # With the logger back, the same process imports the module whole.
        del sys.modules["core.logger"]
        module = importlib.import_module("{module}")
        if hasattr(module, "get_portal_catalog"):
            report(len(module.get_portal_catalog().list_sites()))
        else:
            report(module.get_login_vault_manager().get_profile("gmail").display_name)
    """)
    error = run.reports.pop(0)  # the import statement's own failure
    assert run.reports[0] == [error, False]
    assert run.reports[1] == (20 if module == "core.portal_catalog" else "Gmail")
