"""The preset table taken from the catalogue, and the manager's operations on it."""

import sys

import pytest

import core.login_vault as lv
from core.login_vault import LoginVault, LoginVaultManager, get_preset_profiles

SITES = [
    {"name": "bilibili", "display_name": "Bilibili", "login_url": "https://b.test/login",
     "home_url": "https://b.test/"},
    {"name": "github", "display_name": "GitHub", "category": "dev"},
    {"name": "gmail", "display_name": "Gmail", "login_url": "https://g.test/login", "home_url": "https://g.test/"},
]


def test_first_call_loads_and_later_calls_share_the_table(fake_catalog, logs):
    fake_catalog.sites = SITES
    assert lv._PRESET_PROFILES_CACHE is None and lv.PRESET_PROFILES == {}
    table = get_preset_profiles()
    assert get_preset_profiles() is table is lv._PRESET_PROFILES_CACHE
    assert fake_catalog.listings == 1
    assert list(table.items()) == [
        ("bilibili", {"display_name": "Bilibili", "login_url": "https://b.test/login",
                      "detect_url": "https://b.test/"}),
        ("github", {"display_name": "GitHub", "login_url": "", "detect_url": ""}),
        ("gmail", {"display_name": "Gmail", "login_url": "https://g.test/login", "detect_url": "https://g.test/"}),
    ]
    assert all(list(preset) == ["display_name", "login_url", "detect_url"] for preset in table.values())
    assert lv.PRESET_PROFILES == {} and lv.PRESET_PROFILES is not table
    assert logs.records == [("nolvexa.core.login_vault", "debug", "Loaded 3 preset profiles from PortalCatalog")]


@pytest.mark.parametrize("record, preset", [
    ({"display_name": "D", "detect_url": "det", "home_url": "home"}, {"display_name": "D", "login_url": "",
                                                                      "detect_url": "det"}),
    ({"display_name": "D", "home_url": "home"}, {"display_name": "D", "login_url": "", "detect_url": "home"}),
    ({"display_name": "D", "login_url": "L"}, {"display_name": "D", "login_url": "L", "detect_url": ""}),
    ({"display_name": None, "login_url": 3}, {"display_name": None, "login_url": 3, "detect_url": ""}),
], ids=["detect-url", "home-url", "neither", "values-as-held"])
def test_preset_fields(fake_catalog, record, preset):
    fake_catalog.sites = [{"name": "site", **record}]
    assert get_preset_profiles() == {"site": preset}


def test_a_later_record_of_the_same_name_replaces_the_value_in_place(fake_catalog):
    fake_catalog.sites = [{"name": "a", "display_name": "first"}, {"name": "b", "display_name": "B"},
                          {"name": "a", "display_name": "second"}]
    assert list(get_preset_profiles().items()) == [
        ("a", {"display_name": "second", "login_url": "", "detect_url": ""}),
        ("b", {"display_name": "B", "login_url": "", "detect_url": ""})]


def test_the_table_is_a_snapshot_the_caller_can_change(fake_catalog, tmp_path):
    fake_catalog.sites = SITES
    get_preset_profiles()["mine"] = {"display_name": "Mine"}
    fake_catalog.sites = []
    assert LoginVault("mine", tmp_path).display_name == "Mine"
    assert fake_catalog.listings == 1


def test_an_outside_reset_loads_again(fake_catalog):
    fake_catalog.sites = SITES[:1]
    first = get_preset_profiles()
    lv._PRESET_PROFILES_CACHE = None
    fake_catalog.sites = SITES
    second = get_preset_profiles()
    assert second is not first and list(second) == ["bilibili", "github", "gmail"]
    assert fake_catalog.listings == 2


def test_nested_requests_during_the_load_get_the_table_being_loaded(fake_catalog, logs, tmp_path):
    """The catalogue's listing builds profiles, which ask for the presets again."""
    nested = []

    def profile_checks():
        during = get_preset_profiles()
        nested.extend([during, dict(during), LoginVault("gmail", tmp_path).display_name])

    fake_catalog.sites = SITES
    fake_catalog.during_listing = profile_checks
    table = get_preset_profiles()
    assert nested[0] is table and nested[1:] == [{}, "gmail"]
    assert fake_catalog.listings == 1
    assert logs.messages("warning") == []
    assert logs.messages("debug") == ["Loaded 3 preset profiles from PortalCatalog"]


def test_first_load_of_a_process_through_a_profile_with_the_real_catalogue(logs, tmp_path):
    import core.portal_catalog as catalogue

    profile = LoginVault("gmail", tmp_path / "vaults")
    loads = [m for m in logs.messages("debug") if m.startswith("Loaded ")]
    assert loads == [f"Loaded {len(catalogue.BUILTIN_SITES)} preset profiles from PortalCatalog"]
    assert logs.messages("warning") == []
    assert profile.display_name == catalogue.BUILTIN_SITES["gmail"]["display_name"]


def test_real_presets_take_the_home_page_as_detection_page():
    import core.portal_catalog as catalogue

    table = get_preset_profiles()
    sites = catalogue.BUILTIN_SITES
    assert list(table) == sorted(sites)
    assert any(site.get("detect_url") not in (None, site.get("home_url")) for site in sites.values())
    for name, site in sites.items():
        assert table[name] == {"display_name": site["display_name"], "login_url": site.get("login_url", ""),
                               "detect_url": site.get("home_url", "")}


def no_catalog_getter(monkeypatch):
    import sys
    import types

    monkeypatch.setitem(sys.modules, "core.portal_catalog", types.ModuleType("core.portal_catalog"))


def failing_listing(fake_catalog):
    def fail():
        raise RuntimeError("catalogue broken")
    fake_catalog.during_listing = fail


def missing_name(fake_catalog):
    fake_catalog.sites = [SITES[0], {"display_name": "no name"}]


def missing_display_name(fake_catalog):
    fake_catalog.sites = [SITES[0], {"name": "x"}]


@pytest.mark.parametrize("break_it, error", [
    (None, "import of core.portal_catalog halted; None in sys.modules"),
    ("getter", "cannot import name 'get_portal_catalog' from 'core.portal_catalog' (unknown location)"),
    (failing_listing, "catalogue broken"),
    (missing_name, "'name'"),
    (missing_display_name, "'display_name'"),
], ids=["module-missing", "getter-missing", "listing-fails", "record-without-name", "record-without-display-name"])
def test_any_failure_leaves_one_warning_and_an_empty_table(request, monkeypatch, logs, break_it, error):
    if break_it is None:
        request.getfixturevalue("no_catalog")
    elif break_it == "getter":
        no_catalog_getter(monkeypatch)
    else:
        break_it(request.getfixturevalue("fake_catalog"))
    table = get_preset_profiles()
    assert table == {} and lv._PRESET_PROFILES_CACHE is table
    assert logs.records == [("nolvexa.core.login_vault", "warning",
                             f"Failed to load from PortalCatalog, using empty presets: {error}")]
    assert get_preset_profiles() is table
    assert len(logs.records) == 1


def test_a_missing_catalog_getter_is_logged_as_the_import_statement_words_it(monkeypatch, logs, imports,
                                                                             lacking_module_state):
    import core.portal_catalog as pc
    monkeypatch.setitem(sys.modules, "core.portal_catalog", pc)
    lacking_module_state(pc, "get_portal_catalog")
    expected = imports.outcome(imports.statement("core.portal_catalog", "get_portal_catalog"))
    assert get_preset_profiles() == {}
    assert logs.messages("warning") == [f"Failed to load from PortalCatalog, using empty presets: {expected[1]}"]


def test_a_failing_debug_log_counts_as_a_failed_load(fake_catalog, monkeypatch):
    warnings = []

    class Logger:
        def debug(self, message):
            raise RuntimeError("log down")

        def warning(self, message):
            warnings.append(message)

    fake_catalog.sites = SITES
    monkeypatch.setattr(lv, "logger", Logger())
    assert get_preset_profiles() == {}
    assert warnings == ["Failed to load from PortalCatalog, using empty presets: log down"]


def test_exceptions_outside_the_exception_family_propagate(fake_catalog):
    def interrupt():
        raise KeyboardInterrupt
    fake_catalog.during_listing = interrupt
    with pytest.raises(KeyboardInterrupt):
        get_preset_profiles()
    # An interrupted load is not a failed one: the next request loads again
    # instead of living with an empty table for the rest of the process.
    assert lv._PRESET_PROFILES_CACHE is None
    fake_catalog.during_listing = None
    fake_catalog.sites = [{"name": "gmail", "display_name": "Gmail"}]
    assert list(get_preset_profiles()) == ["gmail"]


def test_profiles_fall_back_to_their_defaults_without_a_catalogue(no_catalog, tmp_path):
    profile = LoginVault("gmail", tmp_path)
    assert (profile.display_name, profile.login_url, profile.detect_url) == ("gmail", "", "")


# --- get_preset_names and init_presets --------------------------------------------------

@pytest.fixture
def manager(tmp_path):
    return LoginVaultManager(str(tmp_path / "vaults"))


def test_preset_names_in_table_order(fake_catalog, manager):
    fake_catalog.sites = SITES
    names = manager.get_preset_names()
    assert names == ["bilibili", "github", "gmail"]
    names.append("changed")
    assert manager.get_preset_names() == ["bilibili", "github", "gmail"]
    assert fake_catalog.listings == 1


class KeysOverridden(dict):
    def keys(self):
        return ["from-keys"]


@pytest.mark.parametrize("table", [[], ("gmail",), KeysOverridden(gmail={})], ids=["list", "tuple", "dict-keys-overridden"])
def test_preset_names_are_the_keys_the_table_gives(manager, monkeypatch, outcome, table):
    monkeypatch.setattr(lv, "_PRESET_PROFILES_CACHE", table)
    assert outcome(manager.get_preset_names) == outcome(lambda: list(table.keys()))


def test_init_presets_creates_empty_directories_until_something_is_written(fake_catalog, manager, logs):
    fake_catalog.sites = SITES
    all_names = ["bilibili", "github", "gmail"]
    assert manager.init_presets() == all_names
    assert sorted(p.name for p in manager.base_dir.iterdir()) == all_names
    assert all(list(p.iterdir()) == [] for p in manager.base_dir.iterdir())
    assert logs.messages("info") == [f"Initialized preset profile: {n}" for n in all_names]
    assert not (manager.base_dir / "gmail" / "config.json").exists()  # the preset stays a default only

    logs.clear()
    assert manager.init_presets() == all_names
    assert logs.messages("info") == [f"Initialized preset profile: {n}" for n in all_names]

    manager.get_profile("gmail").save_cookies([])
    logs.clear()
    assert manager.init_presets() == ["bilibili", "github"]
    assert logs.messages("info") == ["Initialized preset profile: bilibili", "Initialized preset profile: github"]


def test_init_presets_goes_through_get_profile(fake_catalog, tmp_path):
    asked = []

    class Sub(LoginVaultManager):
        def get_profile(self, name):
            asked.append(name)
            return super().get_profile(name)

    fake_catalog.sites = SITES
    Sub(str(tmp_path / "vaults")).init_presets()
    assert asked == ["bilibili", "github", "gmail"]


def test_init_presets_stops_at_a_refused_name(fake_catalog, manager):
    fake_catalog.sites = [{"name": "a_site", "display_name": "A"}, {"name": "b..d", "display_name": "B"},
                          {"name": "c_site", "display_name": "C"}]
    with pytest.raises(ValueError, match=r"^Invalid profile name: b\.\.d$"):
        manager.init_presets()
    assert [p.name for p in manager.base_dir.iterdir()] == ["a_site"]


def test_without_a_catalogue_there_is_nothing_to_initialise(no_catalog, manager):
    assert manager.get_preset_names() == []
    assert manager.init_presets() == []
    assert list(manager.base_dir.iterdir()) == []
