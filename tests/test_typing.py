"""The shipped stubs describe the installed modules: stubtest compares them
with the runtime, mypy checks typed code against them, and the records and
attributes the modules really produce have the types the stubs declare."""

import importlib.metadata
import pathlib
import re
import subprocess
import sys
import textwrap
import types
import typing

import pytest

import core
import core.login_vault
import core.portal_catalog

ROOT = pathlib.Path(__file__).resolve().parents[1]
PACKAGE = pathlib.Path(core.portal_catalog.__file__).parent  # the stubs sit beside the modules
STUBS_SHIPPED = ["py.typed", "portal_catalog.pyi", "login_vault.pyi"]


def run(*args, cwd):
    # The working directory is a scratch one, so no source tree shadows the installed package.
    result = subprocess.run([sys.executable, "-P", *args], cwd=cwd, capture_output=True, encoding="utf-8", timeout=600)
    return result.returncode, result.stdout + result.stderr


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


def mypy(path, cache, cwd):
    return run("-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(cache), str(path), cwd=cwd)


def test_the_stub_only_distribution_holds_the_same_stubs_marked_partial():
    stubs = importlib.metadata.distribution("nolvexa-core-stubs")
    files = {str(f): f for f in stubs.files if not f.parts[0].endswith(".dist-info")}
    assert set(files) == {f"core-stubs/{name}" for name in STUBS_SHIPPED}
    assert files["core-stubs/py.typed"].read_text() == "partial\n"
    for name in STUBS_SHIPPED[1:]:
        assert files[f"core-stubs/{name}"].locate().read_bytes() == (PACKAGE / name).read_bytes(), name


def test_stubtest_finds_no_difference_from_the_runtime(tmp_path):
    code, output = run("-m", "mypy.stubtest", "core.portal_catalog", "core.login_vault", cwd=tmp_path)
    assert code == 0, output


def test_typed_usage_example_passes_mypy_strict_and_runs_off_the_real_data_root(mypy_cache, tmp_path, home):
    example = ROOT / "examples" / "typed_usage.py"
    code, output = mypy(example, mypy_cache, tmp_path)
    assert code == 0, output
    code, output = run(str(example), cwd=tmp_path)
    assert code == 0, output
    assert not (home / ".nolvexa").exists()


MISUSE = """\
from core.login_vault import LoginVault, get_login_vault_manager
from core.portal_catalog import get_portal_catalog

catalog = get_portal_catalog()
catalog.list_sites(category=None)  # error
catalog.get_site("gmail")["name"]  # error
catalog.list_sites()[0]["detect_url"]  # error
catalog.add_site(name="x")  # error
catalog.init_profiles(("gmail",))  # error
profile: LoginVault = get_login_vault_manager().get_profile("gmail")
profile.to_dict()["size_mb"] + ""  # error
profile.save_cookies({"name": "sid"})  # error
get_login_vault_manager().create_profile("x", login_url=None)  # error
summary_total: str = catalog.to_summary()["total"]  # error
profile.export_cookies("chrome")  # error
profile.export_cookies("selenium")[0]["expires"]  # error
profile.import_cookies(b"cookies.txt")  # error
"""


def test_mypy_rejects_misuse_the_stubs_describe(mypy_cache, tmp_path):
    path = tmp_path / "misuse.py"
    path.write_text(MISUSE)
    code, output = mypy(path, mypy_cache, tmp_path)
    flagged = {int(n) for n in re.findall(r"^misuse\.py:(\d+): error", output, re.M)}
    expected = {i for i, line in enumerate(MISUSE.splitlines(), 1) if line.endswith("# error")}
    assert code == 1 and flagged == expected, output


# ---- the runtime values against the stubs' declared types -----------------

def load_stub(module):
    """The stub executed as Python: its classes and annotations as objects."""
    path = PACKAGE / (module.__name__.rpartition(".")[2] + ".pyi")
    namespace = {"__name__": "stub_of_" + module.__name__.rpartition(".")[2]}
    # type_check_only exists in the type checkers' typing only; here it marks nothing.
    typing.type_check_only = lambda cls: cls
    try:
        exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), namespace)
    finally:
        del typing.type_check_only
    # From 3.14 on, module-level annotations are made on demand by __annotate__.
    if "__annotations__" not in namespace and "__annotate__" in namespace:
        namespace["__annotations__"] = namespace["__annotate__"](1)  # format VALUE
    return types.SimpleNamespace(**namespace)


STUBS = {"portal_catalog": load_stub(core.portal_catalog), "login_vault": load_stub(core.login_vault)}


def mismatch(value, hint, where="value"):
    """Why `value` does not have type `hint`, or None. Records must have their keys in order."""
    origin, args = typing.get_origin(hint), typing.get_args(hint)
    if hint is typing.Any:
        return None
    if origin in (types.UnionType, typing.Union):
        reasons = [mismatch(value, a, where) for a in args]
        return None if None in reasons else " / ".join(reasons)
    if hint is type(None):
        return None if value is None else f"{where}: {value!r} is not None"
    if origin is typing.Literal:
        return None if value in args and type(value) is type(args[args.index(value)]) else \
            f"{where}: {value!r} is none of {args}"
    if typing.is_typeddict(hint):
        fields = typing.get_type_hints(hint)
        # A NotRequired key may be absent; the others are there, in order.
        present = [k for k in fields if k in hint.__required_keys__ or (type(value) is dict and k in value)]
        if type(value) is not dict or list(value) != present:
            return f"{where}: {value!r} does not have the keys {present} in order"
        fields = {k: fields[k] for k in present}
        return next(filter(None, (mismatch(value[k], t, f"{where}[{k!r}]") for k, t in fields.items())), None)
    if getattr(hint, "_is_protocol", False):
        missing = [m for m in typing.get_protocol_members(hint) if not callable(getattr(value, m, None))]
        return f"{where}: {value!r} lacks {missing}" if missing else None
    if origin is dict:
        if type(value) is not dict:
            return f"{where}: {type(value).__name__} is not dict"
        key_type, value_type = args
        return next(filter(None, (mismatch(k, key_type, f"{where} key") or mismatch(v, value_type, f"{where}[{k!r}]")
                                  for k, v in value.items())), None)
    if origin is list:
        if type(value) is not list:
            return f"{where}: {type(value).__name__} is not list"
        return next(filter(None, (mismatch(v, args[0], f"{where}[{i}]") for i, v in enumerate(value))), None)
    if isinstance(hint, type) and hint.__module__.startswith("stub_of_"):  # a class of the stub itself
        hint = getattr(sys.modules["core." + hint.__module__.removeprefix("stub_of_")], hint.__name__)
    if hint in (bool, float):  # exactly: neither 1 for True nor 0 for 0.0
        return None if type(value) is hint else f"{where}: {value!r} is not {hint.__name__}"
    return None if isinstance(value, hint) else f"{where}: {value!r} is not {hint.__name__}"


def declared(qualname):
    """The stub's return type of a function or method, by qualified name."""
    module, _, path = qualname.partition(".")
    obj = getattr(STUBS[module], path.split(".")[0])
    for part in path.split(".")[1:]:
        obj = getattr(obj, part)
    return typing.get_type_hints(obj)["return"]


@pytest.fixture
def world():
    """A catalogue with one custom site, a profile with saved cookies and one
    whose browser lock another machine left, in the private home."""
    catalog = core.portal_catalog.get_portal_catalog()
    added = catalog.add_site({"name": "team_wiki", "display_name": "Team Wiki", "login_url": "https://wiki.test/login"})
    manager = core.login_vault.get_login_vault_manager()
    profile = manager.create_profile("team_wiki", display_name="Team Wiki")
    profile.save_cookies([{"name": "sid", "value": "1", "domain": "wiki.test"}])
    locked_profile = manager.create_profile("locked")
    locked_profile.user_data_dir.mkdir()
    if sys.platform == "win32":
        (locked_profile.user_data_dir / "lockfile").write_bytes(b"")
    else:
        (locked_profile.user_data_dir / "SingletonLock").symlink_to("otherhost-12345")
    return types.SimpleNamespace(catalog=catalog, manager=manager, profile=profile, locked_profile=locked_profile,
                                 added=added)


RESULTS = [
    ("portal_catalog.PortalCatalog.list_sites", lambda w: w.catalog.list_sites()),
    ("portal_catalog.PortalCatalog.get_sites_by_category", lambda w: w.catalog.get_sites_by_category("email")),
    ("portal_catalog.PortalCatalog.get_site", lambda w: w.catalog.get_site("gmail")),
    ("portal_catalog.PortalCatalog.get_site", lambda w: w.catalog.get_site("no_such_site")),
    ("portal_catalog.PortalCatalog.get_categories", lambda w: w.catalog.get_categories()),
    ("portal_catalog.PortalCatalog.get_all_site_names", lambda w: w.catalog.get_all_site_names()),
    ("portal_catalog.PortalCatalog._load_custom_sites", lambda w: w.catalog._load_custom_sites()),
    ("portal_catalog.PortalCatalog._ensure_loaded", lambda w: w.catalog._ensure_loaded()),
    ("portal_catalog.PortalCatalog._check_profile_exists", lambda w: w.catalog._check_profile_exists("team_wiki")),
    ("portal_catalog.PortalCatalog.add_site", lambda w: w.added),
    ("portal_catalog.PortalCatalog.update_site", lambda w: w.catalog.update_site("team_wiki", {"tips": ["2FA"]})),
    ("portal_catalog.PortalCatalog.update_site", lambda w: w.catalog.update_site("no_such_site", {})),
    ("portal_catalog.PortalCatalog.remove_site", lambda w: w.catalog.remove_site("gmail")),
    ("portal_catalog.PortalCatalog.init_profiles", lambda w: w.catalog.init_profiles(["github"])),
    ("portal_catalog.PortalCatalog.to_summary", lambda w: w.catalog.to_summary()),
    ("portal_catalog.get_portal_catalog", lambda w: core.portal_catalog.get_portal_catalog()),
    ("login_vault.get_preset_profiles", lambda w: core.login_vault.get_preset_profiles()),
    ("login_vault.get_login_vault_manager", lambda w: core.login_vault.get_login_vault_manager()),
    ("login_vault.LoginVaultManager.get_profile", lambda w: w.manager.get_profile("gmail")),
    ("login_vault.LoginVaultManager.list_profiles", lambda w: w.manager.list_profiles()),
    ("login_vault.LoginVaultManager.get_preset_names", lambda w: w.manager.get_preset_names()),
    ("login_vault.LoginVaultManager.init_presets", lambda w: w.manager.init_presets()),
    ("login_vault.LoginVaultManager.get_total_size_mb", lambda w: w.manager.get_total_size_mb()),
    ("login_vault.LoginVaultManager.delete_profile", lambda w: w.manager.delete_profile("no_such_profile")),
    ("login_vault.LoginVault.to_dict", lambda w: w.profile.to_dict()),
    ("login_vault.LoginVault.get_size_mb", lambda w: w.profile.get_size_mb()),
    ("login_vault.LoginVault.get_size_mb", lambda w: w.manager.get_profile("absent").get_size_mb()),
    ("login_vault.LoginVault.is_initialized", lambda w: w.profile.is_initialized()),
    ("login_vault.LoginVault.load_cookies", lambda w: w.profile.load_cookies()),
    ("login_vault.LoginVault.ensure_dirs", lambda w: w.profile.ensure_dirs()),
    ("login_vault.LoginVault.update_config", lambda w: w.profile.update_config(login_url="https://wiki.test/")),
    ("login_vault.LoginVault.save_cookies", lambda w: w.profile.save_cookies([])),
    ("login_vault.LoginVault.clear_cookies", lambda w: w.profile.clear_cookies()),
    ("login_vault.LoginVault.lock_owner", lambda w: w.profile.lock_owner()),
    ("login_vault.LoginVault.lock_owner", lambda w: w.locked_profile.lock_owner()),
    ("login_vault.LoginVault.is_in_use", lambda w: w.locked_profile.is_in_use()),
    ("login_vault.LoginVault.clear_stale_lock", lambda w: w.locked_profile.clear_stale_lock()),
    ("login_vault.LoginVault.import_cookies", lambda w: w.profile.import_cookies(w.profile.load_cookies())),
    ("login_vault.LoginVault.cookie_jar", lambda w: w.profile.cookie_jar()),
    ("login_vault.LoginVault.delete_profile", lambda w: w.profile.delete_profile()),
]


@pytest.mark.parametrize("qualname, produce", RESULTS, ids=[q.partition(".")[2] for q, _ in RESULTS])
def test_results_have_the_declared_types(world, qualname, produce):
    assert mismatch(produce(world), declared(qualname)) is None


EXPORT_FORMATS = ["playwright", "storage_state", "selenium", "cdp", "netscape"]


@pytest.mark.parametrize("fmt", EXPORT_FORMATS)
def test_each_export_has_the_type_of_its_overload(world, fmt):
    # The stub's name for the method is an overload's placeholder; the
    # registry knows the overloads by module and qualified name.
    where = types.SimpleNamespace(__module__="stub_of_login_vault", __qualname__="LoginVault.export_cookies")
    overloads = typing.get_overloads(where)
    [hint] = [typing.get_type_hints(o)["return"] for o in overloads
              if typing.get_type_hints(o)["format"] == typing.Literal[fmt]]
    world.profile.save_cookies([
        {"name": "sid", "value": "1", "domain": "wiki.test", "path": "/", "expires": -1},
        {"name": "keep", "value": "2", "domain": ".wiki.test", "path": "/", "expires": 4e9, "httpOnly": True,
         "secure": True, "sameSite": "Strict", "partitionKey": "https://wiki.test", "priority": "High"},
    ])
    assert mismatch(world.profile.export_cookies(fmt), hint) is None


def test_module_variables_and_instance_attributes_have_the_declared_types(world):
    checks = []
    for module in (core.portal_catalog, core.login_vault):
        stub = STUBS[module.__name__.rpartition(".")[2]]
        for name, hint in stub.__annotations__.items():
            checks.append((f"{module.__name__}.{name}", getattr(module, name), hint))
    for obj in (world.catalog, world.manager, world.profile):
        stub_class = getattr(STUBS[type(obj).__module__.rpartition(".")[2]], type(obj).__name__)
        for name, hint in typing.get_type_hints(stub_class).items():
            checks.append((f"{type(obj).__name__}.{name}", getattr(obj, name), hint))
    problems = [m for where, value, hint in checks if (m := mismatch(value, hint, where))]
    assert not problems, "\n".join(problems)
