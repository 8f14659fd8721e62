"""The catalogue summary and the bulk set-up of browser profiles."""

import json
import sys
import types

import pytest

import core.login_vault as lv
import core.portal_catalog as pc

BUILTIN_ORDER = list(pc.BUILTIN_SITES)


@pytest.fixture(autouse=True)
def profile_module(no_login_vault):
    """No profile module unless a test asks for the fake one."""


def write(directory, file_name, content):
    (directory / file_name).write_text(json.dumps(content), encoding="utf-8")


def counts(summary):
    return summary["total"], summary["builtin_count"], summary["custom_count"]


def not_debug(logs):
    return [(level, message) for _, level, message in logs.records if level != "debug"]


# --- to_summary -----------------------------------------------------------------------

def test_summary_of_the_builtin_table(catalog):
    summary = catalog.to_summary()
    assert list(summary) == ["total", "builtin_count", "custom_count", "categories", "sites"]
    assert counts(summary) == (20, 20, 0)
    assert summary["categories"] == catalog.get_categories() and len(summary["categories"]) == 7
    assert summary["sites"] == catalog.list_sites() and len(summary["sites"]) == 20


def test_counts_follow_additions_and_overrides(catalog):
    catalog.add_site({"name": "mine"})
    assert counts(catalog.to_summary()) == (21, 20, 1)
    catalog.update_site("github", {"tips": []})
    assert counts(catalog.to_summary()) == (21, 19, 1)


@pytest.mark.parametrize("change, expected", [
    (lambda sites: write(sites, "late.json", {}), (21, 20, 1)),  # not in the view: counted nowhere
    (lambda sites: (sites / "early.json").unlink(), (21, 20, 0)),  # in the view, no longer custom
    (lambda sites: write(sites, "kimi.json", {}), (21, 19, 1)),  # now counts as overridden
], ids=["file-added", "file-deleted", "override-added"])
def test_counts_compare_the_view_with_the_disk_as_it_is_now(catalog, sites, change, expected):
    write(sites, "early.json", {})
    catalog._ensure_loaded()
    change(sites)
    summary = catalog.to_summary()
    assert counts(summary) == expected
    assert "late" not in catalog._cache


class KeysOverridden(dict):
    def keys(self):
        return ["gmail", "mine", "elsewhere"]


def test_counts_go_through_the_keys_of_the_view(catalog, sites):
    write(sites, "mine.json", {})
    catalog._ensure_loaded()
    catalog._cache = view = KeysOverridden(catalog._cache)
    custom = set(catalog._load_custom_sites().keys())
    builtin_count = sum(1 for key in view.keys() if key in pc.BUILTIN_SITES and key not in custom)
    custom_count = sum(1 for key in view.keys() if key in custom and key not in pc.BUILTIN_SITES)
    assert counts(catalog.to_summary()) == (len(view), builtin_count, custom_count) == (21, 1, 1)


def test_builtin_table_is_read_for_every_counted_key(catalog, monkeypatch):
    class Rebinding(dict):
        def __contains__(self, key):
            monkeypatch.setattr(pc, "BUILTIN_SITES", {})  # only the first key tested is built in
            return dict.__contains__(self, key)

    catalog._ensure_loaded()
    monkeypatch.setattr(pc, "BUILTIN_SITES", Rebinding(pc.BUILTIN_SITES))
    assert counts(catalog.to_summary()) == (20, 1, 0)


def test_summary_reads_the_directory_twice_on_a_loaded_catalogue(sites):
    class Counting(pc.PortalCatalog):
        def _load_custom_sites(self):
            scans.append(1)
            return super()._load_custom_sites()

    scans = []
    catalog = Counting(str(sites))
    catalog._ensure_loaded()
    scans.clear()
    catalog.to_summary()
    assert len(scans) == 2


def test_summary_lists_profiles(catalog, fake_login_vault):
    fake_login_vault.initialized = {"douyin"}
    assert [s["name"] for s in catalog.to_summary()["sites"] if s["has_profile"]] == ["douyin"]


def test_summary_catches_nothing(sites):
    class Broken(pc.PortalCatalog):
        def get_categories(self):
            raise LookupError("no categories")

    with pytest.raises(LookupError):
        Broken(str(sites)).to_summary()


# --- init_profiles ----------------------------------------------------------------------

def setup_calls(name, site):
    return [("get_profile", name), ("is_initialized", name), ("ensure_dirs", name),
            ("update_config", name, [("display_name", site["display_name"]),
                                     ("login_url", site.get("login_url", "")),
                                     ("detect_url", site.get("detect_url", ""))])]


@pytest.mark.parametrize("args", [(), (None,), ([],)], ids=["default", "None", "empty-list"])
def test_every_builtin_site_in_table_order(catalog, fake_login_vault, logs, args):
    done = catalog.init_profiles(*args)
    assert done == BUILTIN_ORDER
    expected = [("get_login_vault_manager",)]
    for name in BUILTIN_ORDER:
        expected += setup_calls(name, pc.BUILTIN_SITES[name])
    assert fake_login_vault.calls == expected
    assert not_debug(logs) == [("info", f"Initialized profile: {name}") for name in BUILTIN_ORDER]


def test_second_run_finds_everything_set_up(catalog, fake_login_vault, logs):
    catalog.init_profiles()
    logs.clear()
    assert catalog.init_profiles() == []
    assert not_debug(logs) == []


def test_named_sites(catalog, sites, fake_login_vault, logs):
    write(sites, "mine.json", {"display_name": "Mine", "login_url": "https://mine.example/login"})
    write(sites, "bare.json", {"login_url": "https://bare.example/"})
    done = catalog.init_profiles(["mine", "nowhere", "gmail", "mine", "bare", "bare"])
    assert done == ["mine", "gmail", "bare", "bare"]
    assert ("get_profile", "nowhere") not in fake_login_vault.calls
    assert setup_calls("mine", {"display_name": "Mine", "login_url": "https://mine.example/login"}) == \
        fake_login_vault.calls[1:5]
    assert [c for c in fake_login_vault.calls if c[0] == "update_config" and c[1] == "bare"] == []
    assert not_debug(logs) == [("info", f"Initialized profile: {n}") for n in done]
    assert catalog.init_profiles(["mine", "bare"]) == ["bare"]


def test_values_come_from_the_merged_view(catalog, sites, fake_login_vault):
    write(sites, "gmail.json", {"display_name": "My Mail", "login_url": "https://mail.example/",
                                "home_url": "https://mail.example/home"})
    catalog.init_profiles(["gmail"])
    assert fake_login_vault.calls[-1] == (
        "update_config", "gmail",
        [("display_name", "My Mail"), ("login_url", "https://mail.example/"), ("detect_url", "")])


def test_element_that_is_not_text_ends_the_call(catalog, fake_login_vault):
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$"):
        catalog.init_profiles(["kimi", 5, "gmail"])
    assert fake_login_vault.initialized == {"kimi"}


@pytest.mark.parametrize("method", ["is_initialized", "ensure_dirs", "update_config"])
def test_one_failing_site_does_not_stop_the_others(catalog, fake_login_vault, logs, method):
    fake_login_vault.failures[(method, "kimi")] = OSError(f"{method} failed")
    done = catalog.init_profiles(["kimi", "github"])
    assert done == ["github"]
    assert not_debug(logs) == [("error", f"Failed to initialize profile (kimi): {method} failed"),
                               ("info", "Initialized profile: github")]


def test_name_refused_by_the_profile_module(catalog, sites, fake_login_vault, logs):
    write(sites, "odd.json", {"name": "odd/name", "display_name": "Odd"})
    assert catalog.init_profiles(["odd/name", "kimi"]) == ["kimi"]
    assert not_debug(logs)[0] == ("error", "Failed to initialize profile (odd/name): Invalid profile name: odd/name")


def test_failing_info_log_reports_the_site_and_logs_the_failure(catalog, fake_login_vault, monkeypatch):
    errors = []

    def info(message):
        raise RuntimeError("log full")
    monkeypatch.setattr(pc, "logger", types.SimpleNamespace(info=info, error=errors.append))
    assert catalog.init_profiles(["kimi"]) == ["kimi"]
    assert errors == ["Failed to initialize profile (kimi): log full"]


@pytest.mark.parametrize("failure", [KeyboardInterrupt(), SystemExit(1)])
def test_failures_outside_the_exception_family_propagate(catalog, fake_login_vault, failure):
    fake_login_vault.failures[("ensure_dirs", "kimi")] = failure
    with pytest.raises(type(failure)):
        catalog.init_profiles(["kimi", "gmail"])


def test_failures_before_the_loop_propagate(catalog, fake_login_vault, monkeypatch):
    fake_login_vault.manager_error = PermissionError("profiles root")
    with pytest.raises(PermissionError):
        catalog.init_profiles()
    monkeypatch.setitem(sys.modules, "core.login_vault", None)
    with pytest.raises(ImportError):
        catalog.init_profiles()


def test_get_site_failure_propagates(sites, fake_login_vault):
    class Broken(pc.PortalCatalog):
        def get_site(self, name):
            if name == "gmail":
                raise LookupError("gone")
            return super().get_site(name)

    with pytest.raises(LookupError):
        Broken(str(sites)).init_profiles(["kimi", "gmail", "github"])
    assert fake_login_vault.initialized == {"kimi"}


def test_builtin_table_is_read_at_call_time(catalog, fake_login_vault, monkeypatch):
    monkeypatch.setattr(pc, "BUILTIN_SITES", {"kimi": pc.BUILTIN_SITES["kimi"], "gmail": pc.BUILTIN_SITES["gmail"]})
    catalog._dirty = True
    assert catalog.init_profiles() == ["kimi", "gmail"]


# --- the profile module's getter, imported at call time ------------------------------------

@pytest.mark.parametrize("call", [lambda c: c.init_profiles(), lambda c: c.init_profiles(["gmail"])],
                         ids=["all", "named"])
def test_a_missing_manager_getter_fails_as_the_import_statement_does(catalog, monkeypatch, imports,
                                                                      lacking_module_state, call):
    monkeypatch.setitem(sys.modules, "core.login_vault", lv)
    lacking_module_state(lv, "get_login_vault_manager")
    expected = imports.outcome(imports.statement("core.login_vault", "get_login_vault_manager"))
    assert expected is not None
    assert imports.outcome(lambda: call(catalog)) == expected
