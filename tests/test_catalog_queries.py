"""Construction, loading of the merged view, the queries, the profile check
and the singleton."""

import json
import pathlib
import sys
import types

import pytest

import core.portal_catalog as pc

BUILTIN_KEYS = sorted(pc.BUILTIN_SITES)
LISTING_KEYS = ["name", "display_name", "category", "login_url", "home_url", "is_builtin", "is_custom",
                "has_profile"]


@pytest.fixture(autouse=True)
def profile_module(no_login_vault):
    """No profile module unless a test asks for the fake one."""


def write(directory, file_name, content):
    path = directory / file_name
    path.write_bytes(content if isinstance(content, bytes) else json.dumps(content).encode())
    return path


def not_debug(logs):
    return [(level, message) for _, level, message in logs.records if level != "debug"]


def names(listings):
    return [site["name"] for site in listings]


# --- construction and the data root -----------------------------------------

@pytest.mark.parametrize("argument", [(), (None,), ("",)], ids=["no-arg", "None", "empty"])
def test_default_directory(home, logs, argument):
    catalog = pc.PortalCatalog(*argument)
    expected = home / ".nolvexa" / "sites"
    assert type(catalog.base_dir) is type(pathlib.Path()) and catalog.base_dir == expected
    assert expected.is_dir()
    assert catalog._cache == {} and catalog._dirty is True
    assert logs.records == [("nolvexa.core.portal_catalog", "debug", f"PortalCatalog initialized: {expected}")]


def test_named_directory_is_used_as_it_stands(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    nested = pc.PortalCatalog(str(tmp_path / "a" / "b"))
    assert nested.base_dir == tmp_path / "a" / "b" and nested.base_dir.is_dir()
    relative = pc.PortalCatalog("~/rel")
    assert relative.base_dir == pathlib.Path("~/rel") and (tmp_path / "~" / "rel").is_dir()


def test_construction_reads_no_site_file(home, logs):
    default = home / ".nolvexa" / "sites"
    default.mkdir(parents=True)
    write(default, "bad.json", b"{")
    catalog = pc.PortalCatalog()
    assert logs.messages("warning") == [] and catalog._cache == {}


@pytest.mark.parametrize("content, expected", [
    ('{"data_dir": "~/elsewhere"}', "{home}/elsewhere/sites"),
    ('{"data_dir": "rel/dir"}', "{home}/rel/dir/sites"),
    ('{"data_dir": "{tmp}/absolute"}', "{tmp}/absolute/sites"),
    ('{"data_dir": "~"}', "{home}/sites"),
    ('{"data_dir": ""}', "{home}/.nolvexa/sites"),
    ('{"data_dir": null}', "{home}/.nolvexa/sites"),
    ('{"data_dir": 5}', "{home}/.nolvexa/sites"),
    ('{"data_dir": ["x"]}', "{home}/.nolvexa/sites"),
    ('{"other": "x"}', "{home}/.nolvexa/sites"),
    ('["data_dir"]', "{home}/.nolvexa/sites"),
    ('"data_dir"', "{home}/.nolvexa/sites"),
    ("not json", "{home}/.nolvexa/sites"),
    ("", "{home}/.nolvexa/sites"),
    (b"\xff\xfe", "{home}/.nolvexa/sites"),
    (None, "{home}/.nolvexa/sites"),  # config.json is a directory
])
def test_data_root_from_config(home, tmp_path, logs, content, expected):
    config = home / ".nolvexa" / "config.json"
    config.parent.mkdir()
    if content is None:
        config.mkdir()
    elif isinstance(content, bytes):
        config.write_bytes(content)
    else:
        config.write_text(content.replace("{tmp}", json.dumps(str(tmp_path))[1:-1]), encoding="utf-8")
    catalog = pc.PortalCatalog()
    assert str(catalog.base_dir) == str(pathlib.Path(expected.format(home=home, tmp=tmp_path)))
    assert catalog.base_dir.is_dir()
    assert [level for _, level, _ in logs.records] == ["debug"]


def test_directory_creation_failures_propagate(tmp_path, home):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(FileExistsError):
        pc.PortalCatalog(str(blocker))
    (home / ".nolvexa").mkdir()
    (home / ".nolvexa" / "config.json").write_text(json.dumps({"data_dir": str(blocker)}))
    with pytest.raises(OSError) as making:
        (blocker / "sites").mkdir(parents=True, exist_ok=True)
    with pytest.raises(type(making.value)):
        pc.get_portal_catalog()
    assert pc._registry is None
    (home / ".nolvexa" / "config.json").unlink()
    assert pc.get_portal_catalog() is pc._registry is not None


# --- the custom-site scan -----------------------------------------------------

def test_scan_keys_by_name_member_or_stem(catalog, sites):
    write(sites, "plain.json", {"display_name": "Plain"})
    write(sites, "file.json", {"name": "member", "display_name": "Member"})
    write(sites, "notes.txt", {"name": "ignored"})
    write(sites, "old.json.bak", {"name": "ignored2"})
    found = catalog._load_custom_sites()
    assert found == {"plain": {"display_name": "Plain"}, "member": {"name": "member", "display_name": "Member"}}
    assert catalog._load_custom_sites() is not found
    assert catalog._cache == {} and catalog._dirty is True


def test_scan_keys_odd_file_names_by_pathlibs_stem(catalog, sites):
    file_names = [".json", "..json", "a.b.json", "x..json", ".hidden.json", "ünï cödé.json", "a .json"]
    for i, file_name in enumerate(file_names):
        write(sites, file_name, {"i": i})
    assert catalog._load_custom_sites() == {
        (sites / file_name).stem: {"i": i} for i, file_name in sorted(enumerate(file_names), key=lambda p: p[1])}


@pytest.mark.posix("names that differ only in case are one file on Windows")
def test_scan_order_decides_between_files_of_one_name(catalog, sites):
    write(sites, "b.json", {"name": "same", "v": "b"})
    write(sites, "a.json", {"name": "same", "v": "a"})
    write(sites, "B.json", {"name": "same", "v": "B"})
    assert catalog._load_custom_sites() == {"same": {"name": "same", "v": "b"}}


def python_error(path):
    """What the same steps written in Python raise for this file."""
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
        {}[data.get("name", path.stem)] = data
    except Exception as e:
        return str(e)


@pytest.mark.parametrize("content", [b"not json", b"", b"{", b"[1, 2]", b'"text"', b"null", b"\xff{}",
                                     b'{"name": ["a"]}', b'{"name": {"a": 1}}', None],
                         ids=["text", "empty", "truncated", "list", "string", "null", "bad-utf8",
                              "list-name", "dict-name", "directory"])
def test_failing_file_is_skipped_with_a_warning(catalog, sites, logs, content):
    bad = sites / "bad.json"
    if content is None:
        bad.mkdir()
    else:
        bad.write_bytes(content)
    write(sites, "good.json", {"display_name": "Good"})
    expected = python_error(bad)
    assert expected
    assert catalog._load_custom_sites() == {"good": {"display_name": "Good"}}
    assert not_debug(logs) == [("warning", f"Failed to load site config (bad.json): {expected}")]


def test_missing_directory_means_no_custom_sites(catalog, sites):
    sites.rmdir()
    assert catalog._load_custom_sites() == {}
    assert names(catalog.list_sites()) == BUILTIN_KEYS


@pytest.mark.parametrize("query, stale, loaded", [
    (lambda c: c.list_sites(), 2, 1),
    (lambda c: c.get_sites_by_category("email"), 2, 1),
    (lambda c: c.get_site("gmail"), 1, 0),
    (lambda c: c.get_categories(), 1, 0),
    (lambda c: c.get_all_site_names(), 1, 0),
], ids=["list_sites", "get_sites_by_category", "get_site", "get_categories", "get_all_site_names"])
def test_failing_file_is_logged_once_per_scan(catalog, sites, logs, query, stale, loaded):
    write(sites, "bad.json", b"{")
    query(catalog)
    assert len(logs.messages("warning")) == stale
    logs.clear()
    query(catalog)
    assert len(logs.messages("warning")) == loaded


# --- the merged view ------------------------------------------------------------

def test_custom_file_replaces_builtin_entry_wholesale(catalog, sites):
    write(sites, "gmail.json", {"name": "gmail", "display_name": "My Mail"})
    assert catalog.get_site("gmail") == {"name": "gmail", "display_name": "My Mail", "is_builtin": True}
    listing = catalog.list_sites()[BUILTIN_KEYS.index("gmail")]
    assert listing == {"name": "gmail", "display_name": "My Mail", "category": "custom", "login_url": "",
                       "home_url": "", "is_builtin": True, "is_custom": True, "has_profile": False}
    assert "gmail" in names(catalog.list_sites(include_builtin=False))
    assert "gmail" in names(catalog.list_sites(include_custom=False))


def test_view_is_rebuilt_only_when_stale(catalog, sites):
    catalog.get_site("gmail")
    first = catalog._cache
    assert catalog._dirty is False and first["gmail"] is pc.BUILTIN_SITES["gmail"]
    write(sites, "late.json", {"display_name": "Late"})
    assert catalog.get_site("late") is None and catalog._cache is first
    catalog._dirty = 1
    assert catalog.get_site("late")["display_name"] == "Late"
    assert catalog._cache is not first and catalog._dirty is False


def test_cached_custom_entry_is_the_parsed_object(catalog, sites):
    write(sites, "mine.json", {"display_name": "Mine", "zeta": 1, "alpha": [1, 2]})
    catalog._ensure_loaded()
    assert list(catalog._cache["mine"]) == ["display_name", "zeta", "alpha"]
    assert catalog._ensure_loaded() is None


# --- list_sites -----------------------------------------------------------------

def test_listing_of_builtin_sites(catalog):
    listings = catalog.list_sites()
    assert names(listings) == BUILTIN_KEYS
    for listing in listings:
        entry = pc.BUILTIN_SITES[listing["name"]]
        assert list(listing) == LISTING_KEYS
        assert listing == {"name": listing["name"], "display_name": entry["display_name"],
                           "category": entry["category"], "login_url": entry["login_url"],
                           "home_url": entry["home_url"], "is_builtin": True, "is_custom": False,
                           "has_profile": False}
        assert listing["display_name"] is entry["display_name"]
    assert catalog.list_sites() is not listings


@pytest.fixture
def mixed(catalog, sites):
    write(sites, "gmail.json", {"name": "gmail", "display_name": "My Mail"})
    write(sites, "zeta.json", {"display_name": "Zeta", "category": "custom"})
    write(sites, "nocat.json", {"login_url": "https://nocat.example/"})
    write(sites, "games.json", {"category": "games"})
    return catalog


@pytest.mark.parametrize("kwargs, expected", [
    ({}, sorted(BUILTIN_KEYS + ["zeta", "nocat", "games"])),
    ({"include_builtin": False}, ["games", "gmail", "nocat", "zeta"]),
    ({"include_custom": False}, BUILTIN_KEYS),
    ({"include_builtin": False, "include_custom": False}, ["gmail"]),
    ({"include_builtin": 0, "include_custom": ""}, ["gmail"]),
    ({"include_builtin": "no", "include_custom": [0]}, sorted(BUILTIN_KEYS + ["zeta", "nocat", "games"])),
    ({"category": "email"}, ["mail139", "qq_mail"]),
    ({"category": "custom"}, ["zeta"]),
    ({"category": "games"}, ["games"]),
    ({"category": "nothing"}, []),
    ({"category": "social", "include_builtin": False}, []),
])
def test_list_filters(mixed, kwargs, expected):
    assert names(mixed.list_sites(**kwargs)) == expected


def test_list_filters_without_custom_files(catalog):
    assert catalog.list_sites(include_builtin=False) == []
    assert names(catalog.list_sites(include_custom=False)) == BUILTIN_KEYS
    assert names(catalog.list_sites("email")) == ["gmail", "mail139", "qq_mail"]
    assert names(catalog.get_sites_by_category("")) == BUILTIN_KEYS


def test_listing_defaults_for_a_sparse_entry(mixed):
    listing = next(s for s in mixed.list_sites() if s["name"] == "nocat")
    assert listing == {"name": "nocat", "display_name": "nocat", "category": "custom",
                       "login_url": "https://nocat.example/", "home_url": "", "is_builtin": False,
                       "is_custom": True, "has_profile": False}


def test_is_custom_follows_the_disk_at_call_time(catalog, sites):
    zeta = write(sites, "zeta.json", {"display_name": "Zeta"})
    catalog._ensure_loaded()
    zeta.unlink()
    write(sites, "github.json", {"display_name": "Not loaded yet"})
    write(sites, "newcomer.json", {"display_name": "Newcomer"})
    listings = {s["name"]: s for s in catalog.list_sites()}
    assert listings["zeta"]["is_custom"] is False and listings["zeta"]["display_name"] == "Zeta"
    assert listings["github"]["is_custom"] is True and listings["github"]["display_name"] == "GitHub"
    assert "newcomer" not in listings


def test_unorderable_keys_fail_the_sorting_queries(catalog, sites):
    write(sites, "numbered.json", {"name": 5})
    for query in (catalog.list_sites, catalog.get_all_site_names):
        with pytest.raises(TypeError, match="'<' not supported"):
            query()
    assert catalog.get_site("gmail")["name"] == "gmail"


def test_has_profile_asks_once_per_listed_site_in_order(sites, fake_login_vault):
    class Recording(pc.PortalCatalog):
        def _check_profile_exists(self, name):
            asked.append(name)
            return super()._check_profile_exists(name)

    asked = []
    fake_login_vault.initialized = {"github", "kimi"}
    catalog = Recording(str(sites))
    listings = catalog.list_sites(category="ai_chat")
    assert asked == names(listings)
    assert {s["name"] for s in listings if s["has_profile"]} == {"kimi"}
    assert [s["has_profile"] for s in catalog.list_sites() if s["name"] == "github"] == [True]


def test_nested_listing_does_not_disturb_the_outer_one(catalog):
    """The first listing of a process re-enters list_sites through the profile check."""
    inner = []

    class Nesting(pc.PortalCatalog):
        def _check_profile_exists(self, name):
            if not inner:
                inner.append(None)
                inner[0] = self.list_sites()
            return name == "gmail"

    catalog = Nesting(str(catalog.base_dir))
    outer = catalog.list_sites()
    assert names(outer) == BUILTIN_KEYS == names(inner[0])
    assert [s["name"] for s in outer if s["has_profile"]] == ["gmail"]


# --- get_site ---------------------------------------------------------------------

def test_site_view_of_a_builtin_site(catalog, monkeypatch):
    view = catalog.get_site("gmail")
    entry = pc.BUILTIN_SITES["gmail"]
    assert list(view) == list(entry) + ["name", "is_builtin"]
    assert view == {**entry, "name": "gmail", "is_builtin": True}
    assert view["urls"] is entry["urls"] and view["tips"] is entry["tips"]
    view["display_name"] = "Changed"
    assert catalog.get_site("gmail")["display_name"] == "Gmail"
    monkeypatch.setitem(entry, "tips", list(entry["tips"]))
    catalog.get_site("gmail")["tips"].append("shared")
    assert entry["tips"][-1] == "shared" and catalog._cache["gmail"]["tips"][-1] == "shared"


@pytest.mark.parametrize("content, name, expected", [
    ({}, "empty", None),
    ({"display_name": "A", "name": "kept", "x": 1}, "kept",
     {"display_name": "A", "name": "kept", "x": 1, "is_builtin": False}),
    ({"display_name": "A", "is_builtin": "stored"}, "stored", {"display_name": "A", "is_builtin": False,
                                                               "name": "stored"}),
])
def test_site_view_of_custom_files(catalog, sites, content, name, expected):
    write(sites, f"{name}.json", content)
    view = catalog.get_site(name)
    assert view == expected
    if expected is not None:
        assert list(view) == list(expected)


def test_unknown_site(catalog):
    assert catalog.get_site("nowhere") is None
    assert catalog.get_site("GMAIL") is None


# --- get_categories, get_all_site_names, get_sites_by_category ---------------------

BUILTIN_COUNTS = {"EmailService": 3, "Social media": 4, "Cloud service": 1, "AI Conversation": 8,
                  "DevelopmentTool": 2, "ContentPlatform": 2, "Custom": 0}


def test_category_counts_of_the_builtin_table(catalog):
    counts = catalog.get_categories()
    assert list(counts) == list(BUILTIN_COUNTS)
    for info in pc.SITE_CATEGORIES.values():
        assert counts[info["name"]] == {**info, "count": BUILTIN_COUNTS[info["name"]]}
        assert list(counts[info["name"]]) == ["name", "icon", "count"]
        assert counts[info["name"]] is not info
    counts["Custom"]["count"] = 99
    assert catalog.get_categories()["Custom"]["count"] == 0


def test_category_counts_with_custom_sites(mixed, sites):
    write(sites, "mailer.json", {"category": "email"})
    mixed._dirty = True
    counts = {name: info["count"] for name, info in mixed.get_categories().items()}
    # gmail moved to "custom" (its override has no category); games is unknown
    assert counts == {**BUILTIN_COUNTS, "EmailService": 3, "Custom": 4}
    assert sum(counts.values()) == len(mixed._cache)


def test_category_table_is_read_afresh(catalog, monkeypatch):
    monkeypatch.setitem(pc.SITE_CATEGORIES, "games", {"name": "Games", "icon": "G"})
    monkeypatch.setitem(pc.SITE_CATEGORIES["email"], "name", "Mail")
    counts = catalog.get_categories()
    assert list(counts)[0] == "Mail" and counts["Mail"]["count"] == 3
    assert counts["Games"] == {"name": "Games", "icon": "G", "count": 0}


def test_category_table_is_read_for_every_counted_site(catalog, monkeypatch):
    class Rebinding(dict):
        def get(self, key, default=None):
            monkeypatch.setattr(pc, "SITE_CATEGORIES", {})  # from the second site on, no category is known
            return dict.get(self, key, default)

    monkeypatch.setattr(pc, "SITE_CATEGORIES", Rebinding(pc.SITE_CATEGORIES))
    counts = {name: info["count"] for name, info in catalog.get_categories().items()}
    assert counts == {**{name: 0 for name in BUILTIN_COUNTS}, "EmailService": 1, "Custom": len(BUILTIN_KEYS) - 1}


def test_unhashable_category_fails_counting(catalog, sites):
    write(sites, "odd.json", {"category": ["email"]})
    with pytest.raises(TypeError, match="unhashable"):
        catalog.get_categories()


def test_all_site_names(mixed):
    assert mixed.get_all_site_names() == sorted(BUILTIN_KEYS + ["games", "nocat", "zeta"])
    assert mixed.get_all_site_names() is not mixed.get_all_site_names()


def test_sites_by_category_passes_category_by_keyword(catalog):
    class Recording(pc.PortalCatalog):
        def list_sites(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "listed"

    calls = []
    assert Recording(str(catalog.base_dir)).get_sites_by_category("dev") == "listed"
    assert calls == [((), {"category": "dev"})]
    assert catalog.get_sites_by_category("dev") == catalog.list_sites(category="dev")


# --- singleton ----------------------------------------------------------------------

def test_singleton(home):
    first = pc.get_portal_catalog()
    assert pc.get_portal_catalog() is first is pc._registry
    assert first.base_dir == home / ".nolvexa" / "sites"
    pc._registry = None
    assert pc.get_portal_catalog() is not first
    pc._registry = "replaced"
    assert pc.get_portal_catalog() == "replaced"


def test_singleton_uses_the_current_class(monkeypatch):
    class Other(pc.PortalCatalog):
        pass
    monkeypatch.setattr(pc, "PortalCatalog", Other)
    assert type(pc.get_portal_catalog()) is Other


# --- the profile check ------------------------------------------------------------------

def test_profile_check_without_profile_module(catalog, logs):
    assert catalog._check_profile_exists("gmail") is False
    assert not any(s["has_profile"] for s in catalog.list_sites())
    assert logs.messages("warning") == logs.messages("error") == []


@pytest.mark.parametrize("name, initialized, expected", [
    ("gmail", {"gmail"}, True),
    ("gmail", set(), False),
    ("not_in_catalog", {"not_in_catalog"}, True),
    ("a/b", {"a/b"}, False),  # refused by the profile module
])
def test_profile_check_asks_the_profile_module(catalog, fake_login_vault, logs, name, initialized, expected):
    fake_login_vault.initialized = initialized
    assert catalog._check_profile_exists(name) is expected
    assert fake_login_vault.calls[:2] == [("get_login_vault_manager",), ("get_profile", name)]
    assert not_debug(logs) == []


def test_profile_check_returns_the_answer_unchanged(catalog, fake_login_vault, monkeypatch):
    profile_class = type(fake_login_vault.get_profile("gmail"))
    monkeypatch.setattr(profile_class, "is_initialized", lambda self: "yes")
    assert catalog._check_profile_exists("gmail") == "yes"


@pytest.mark.parametrize("failure, propagates", [
    (OSError("cannot create profiles root"), False),
    (RuntimeError("broken"), False),
    (KeyboardInterrupt(), True),
    (SystemExit(3), True),
])
def test_profile_check_failures(catalog, fake_login_vault, logs, failure, propagates):
    fake_login_vault.manager_error = failure
    if propagates:
        with pytest.raises(type(failure)):
            catalog._check_profile_exists("gmail")
    else:
        assert catalog._check_profile_exists("gmail") is False
    assert not_debug(logs) == []


def test_profile_module_is_imported_at_every_call(catalog, fake_login_vault, monkeypatch):
    fake_login_vault.initialized = {"gmail"}
    assert catalog._check_profile_exists("gmail") is True
    monkeypatch.setitem(sys.modules, "core.login_vault", None)
    assert catalog._check_profile_exists("gmail") is False
    monkeypatch.setitem(sys.modules, "core.login_vault", fake_login_vault.module)
    assert catalog._check_profile_exists("gmail") is True
    monkeypatch.setitem(sys.modules, "core.login_vault", types.ModuleType("core.login_vault"))
    assert catalog._check_profile_exists("gmail") is False


# --- module names and methods looked up at call time ----------------------------------

def test_module_json_is_used_for_parsing(catalog, sites, monkeypatch):
    write(sites, "one.json", {"display_name": "One"})
    fake_json = types.SimpleNamespace(loads=lambda text: {"name": "parsed", "text": text})
    monkeypatch.setattr(pc, "json", fake_json)
    assert catalog._load_custom_sites() == {"parsed": {"name": "parsed", "text": '{"display_name": "One"}'}}


def test_module_logger_is_used_at_call_time(catalog, sites, monkeypatch):
    write(sites, "bad.json", b"{")
    seen = []
    monkeypatch.setattr(pc, "logger", types.SimpleNamespace(warning=seen.append, debug=seen.append))
    catalog._load_custom_sites()
    pc.PortalCatalog(str(sites))
    assert seen[0].startswith("Failed to load site config (bad.json): ")
    assert seen[1] == f"PortalCatalog initialized: {sites}"


def test_logger_failure_propagates(catalog, sites, monkeypatch):
    write(sites, "bad.json", b"{")

    def broken(message):
        raise LookupError("log down")
    monkeypatch.setattr(pc, "logger", types.SimpleNamespace(warning=broken))
    with pytest.raises(LookupError):
        catalog.list_sites()


def test_builtin_table_is_read_at_call_time(catalog, monkeypatch):
    names(catalog.list_sites())
    monkeypatch.setattr(pc, "BUILTIN_SITES", {"only": {"display_name": "Only", "category": "dev"}})
    assert catalog.get_site("gmail")["is_builtin"] is False  # view still loaded, table changed
    catalog._dirty = True
    assert catalog.list_sites() == [{"name": "only", "display_name": "Only", "category": "dev",
                                     "login_url": "", "home_url": "", "is_builtin": True,
                                     "is_custom": False, "has_profile": False}]


def test_builtin_table_is_read_for_every_listed_site(sites, monkeypatch):
    class Rebinding(pc.PortalCatalog):
        def _check_profile_exists(self, name):
            monkeypatch.setattr(pc, "BUILTIN_SITES", {})  # from the second site on, nothing is built in
            return False

    listing = Rebinding(str(sites)).list_sites()
    assert [site["is_builtin"] for site in listing] == [True] + [False] * (len(BUILTIN_KEYS) - 1)


class ItemsOverridden(dict):
    def __init__(self, items):
        super().__init__()
        self._items = items

    def items(self):
        return self._items


class RefusesIteration:
    def __iter__(self):
        raise TypeError("no iteration here")


@pytest.mark.parametrize("item", [("gmail",), ("gmail", {}, "extra"), ["gmail", {}, "extra"], 5, RefusesIteration()],
                         ids=["one-value", "three-values", "list-of-three", "not-iterable", "iteration-fails"])
def test_view_items_are_unpacked_as_python_unpacks_them(catalog, outcome, item):
    catalog._ensure_loaded()
    catalog._cache = ItemsOverridden([item])

    def unpack_in_python():
        for key, entry in sorted(catalog._cache.items()):
            pass
    expected = outcome(unpack_in_python)
    assert expected[0] == "raised"
    assert outcome(catalog.list_sites) == expected


def test_path_class_is_read_at_call_time(tmp_path, monkeypatch):
    class MyPath(type(pathlib.Path())):
        pass
    monkeypatch.setattr(pc, "Path", MyPath)
    assert type(pc.PortalCatalog(str(tmp_path / "x")).base_dir) is MyPath


def test_methods_are_reached_through_self(sites):
    class Scripted(pc.PortalCatalog):
        def _load_custom_sites(self):
            return {"scripted": {"display_name": "Scripted", "category": "dev"}}

    catalog = Scripted(str(sites))
    assert catalog.get_site("scripted")["display_name"] == "Scripted"
    listing = next(s for s in catalog.list_sites() if s["name"] == "scripted")
    assert listing["is_custom"] is True
    assert catalog.get_categories()["DevelopmentTool"]["count"] == 3


def test_scan_keys_follow_a_pathlib_whose_stems_differ_from_the_usual_cut(python_child, tmp_path):
    # The import sees that this pathlib's stems are not the cut at the last
    # dot, so every stem is asked of pathlib itself.
    sites = tmp_path / "odd-stems"
    sites.mkdir()
    for name in ("a.json", "b.c.json"):
        (sites / name).write_text("{}", encoding="utf-8")
    run = python_child(f'''
        import pathlib
        pathlib.PurePath.stem = property(lambda self: "stem of " + self.name)
        import core.portal_catalog as pc
        report(sorted(pc.PortalCatalog({str(sites)!r})._load_custom_sites()))
    ''')
    assert run.reports == [["stem of a.json", "stem of b.c.json"]]
