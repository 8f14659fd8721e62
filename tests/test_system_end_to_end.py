"""The two modules together, as the assistant uses them: the first request
of a process walked step by step, and the catalogue setting up real profiles."""

import json
import os
import pathlib

import pytest

from core.login_vault import get_login_vault_manager
from core.portal_catalog import BUILTIN_SITES, get_portal_catalog

# The assistant's first request, in a process of its own. Between the steps
# the child reports what the disk, the logs and the module slots look like;
# list_sites is wrapped only to count its calls and how deeply they nest.
TYPICAL_REQUEST = """
    import pathlib, sys
    import core.portal_catalog as pc

    home = pathlib.Path.home()

    def tree(base):
        return sorted(p.relative_to(base).as_posix() for p in base.rglob("*"))

    calls = {"count": 0, "depth": 0, "deepest": 0}
    real_list_sites = pc.PortalCatalog.list_sites

    def counted(self, *args, **kwargs):
        calls["count"] += 1
        calls["depth"] += 1
        calls["deepest"] = max(calls["deepest"], calls["depth"])
        try:
            return real_list_sites(self, *args, **kwargs)
        finally:
            calls["depth"] -= 1

    pc.PortalCatalog.list_sites = counted
    report({"home": tree(home), "profile_module_loaded": "core.login_vault" in sys.modules})

    # 1-5. The first listing.
    catalog = pc.get_portal_catalog()
    listing = catalog.list_sites()
    import core.login_vault as lv
    root = catalog.base_dir.parent
    manager = lv._profile_manager
    report({"root": str(root), "sites_dir": str(catalog.base_dir), "vaults_dir": str(manager.base_dir),
            "tree": tree(root), "records": records, "list_sites_calls": calls["count"],
            "deepest": calls["deepest"], "listing": listing,
            "presets": list(lv._PRESET_PROFILES_CACHE.items())})
    records.clear()

    # 6. One site's profile, then the browser's cookies handed back.
    profile = lv.get_login_vault_manager().get_profile("gmail")
    report({"same_manager": lv.get_login_vault_manager() is manager,
            "values": [profile.display_name, profile.login_url, profile.detect_url],
            "user_data_dir": str(profile.user_data_dir), "tree": tree(root), "records": records})
    records.clear()
    cookies = [{"name": "SID", "value": "v1", "domain": ".google.com", "path": "/"},
               {"name": "LANG", "value": "中文", "domain": "mail.google.com", "path": "/"}]
    profile.save_cookies(cookies)
    report({"tree": tree(root), "records": records, "saved": lv.json.loads(profile.cookies_file.read_text("utf-8")),
            "loaded_back": manager.get_profile("gmail").load_cookies() == cookies})
    records.clear()

    # The next listing sees the profile; the summary agrees with it.
    calls["count"] = 0
    listing = catalog.list_sites()
    summary = catalog.to_summary()
    report({"has_profile": {s["name"]: s["has_profile"] for s in listing},
            "summary_counts": [summary["total"], summary["builtin_count"], summary["custom_count"]],
            "summary_agrees": summary["sites"] == listing, "list_sites_calls": calls["count"],
            "records": records})
    records.clear()

    # Emptied again from outside, the profile no longer counts as set up.
    for entry in profile.profile_dir.iterdir():
        entry.unlink()
    report({"has_profile": [s["name"] for s in catalog.list_sites() if s["has_profile"]], "records": records})
"""


@pytest.mark.parametrize("data_dir, where", [
    (None, "HOME/.nolvexa"),
    ("~/assistant-data", "HOME/assistant-data"),
    ("TMP/elsewhere/data", "TMP/elsewhere/data"),
], ids=["default-root", "data-dir-under-home", "data-dir-absolute"])
def test_typical_request_in_a_fresh_process(python_child, home, tmp_path, data_dir, where):
    def place(text):
        return text.replace("HOME", str(home)).replace("TMP", str(tmp_path))

    root = pathlib.Path(place(where))
    if data_dir is not None:
        (home / ".nolvexa").mkdir()
        (home / ".nolvexa" / "config.json").write_text(json.dumps({"data_dir": place(data_dir)}), "utf-8")
    home_before = sorted(p.relative_to(home).as_posix() for p in home.rglob("*"))

    start, first, opened, saved, second, emptied = python_child(TYPICAL_REQUEST).reports

    # Importing the catalogue touched nothing and left the profile module alone.
    assert start == {"home": home_before, "profile_module_loaded": False}

    # The first listing: both directories created, each module's construction
    # logged once, the preset table loaded exactly once through one nested
    # listing, and nothing warned about.
    assert first["root"] == str(root)
    assert (first["sites_dir"], first["vaults_dir"]) == (str(root / "sites"), str(root / "login_vaults"))
    assert first["tree"] == ["login_vaults", "sites"]
    assert first["records"] == [
        ["nolvexa.core.portal_catalog", "debug", f"PortalCatalog initialized: {root / 'sites'}"],
        ["nolvexa.core.login_vault", "debug", f"Profile manager initialized: {root / 'login_vaults'}"],
        ["nolvexa.core.login_vault", "debug", f"Loaded {len(BUILTIN_SITES)} preset profiles from PortalCatalog"],
    ]
    assert len(BUILTIN_SITES) == 20
    assert (first["list_sites_calls"], first["deepest"]) == (2, 2)
    assert [s["name"] for s in first["listing"]] == sorted(BUILTIN_SITES)
    for listing in first["listing"]:
        site = BUILTIN_SITES[listing["name"]]
        assert listing == {"name": listing["name"], "display_name": site["display_name"],
                           "category": site["category"], "login_url": site["login_url"],
                           "home_url": site["home_url"], "is_builtin": True, "is_custom": False,
                           "has_profile": False}
    assert first["presets"] == [
        [s["name"], {"display_name": s["display_name"], "login_url": s["login_url"], "detect_url": s["home_url"]}]
        for s in first["listing"]]

    # The site's profile: the singleton manager, values from the presets (the
    # detection page is the home page), nothing created yet, nothing logged.
    gmail = BUILTIN_SITES["gmail"]
    assert gmail["detect_url"] != gmail["home_url"]
    assert opened == {"same_manager": True, "values": [gmail["display_name"], gmail["login_url"], gmail["home_url"]],
                      "user_data_dir": str((root / "login_vaults" / "gmail" / "user_data").resolve()),
                      "tree": ["login_vaults", "sites"], "records": []}

    # Saving the cookies creates the profile directory and cookies.json.
    assert saved["tree"] == ["login_vaults", "login_vaults/gmail", "login_vaults/gmail/cookies.json", "sites"]
    assert saved["records"] == [["nolvexa.core.login_vault", "info", "Saved 2 cookies (gmail)"],
                                ["nolvexa.core.login_vault", "info", "Loaded 2 cookies (gmail)"]]
    assert list(saved["saved"]) == ["saved_at", "count", "cookies"] and saved["saved"]["count"] == 2
    assert saved["loaded_back"] is True

    # The next listing shows the profile; the presets are not loaded again.
    assert second["has_profile"] == {name: name == "gmail" for name in sorted(BUILTIN_SITES)}
    assert second["summary_counts"] == [20, 20, 0] and second["summary_agrees"] is True
    assert second["list_sites_calls"] == 2  # the listing and the summary's own
    assert second["records"] == []

    assert emptied == {"has_profile": [], "records": []}
    assert sorted(p.relative_to(home).as_posix() for p in home.rglob("*") if root not in [p, *p.parents]) \
        == home_before


# --- bulk profile set-up and the summary, on real profiles ------------------------------

@pytest.fixture
def root(home):
    return home / ".nolvexa"


def config_text(site):
    return json.dumps({"display_name": site["display_name"], "login_url": site.get("login_url", ""),
                       "detect_url": site.get("detect_url", "")}, ensure_ascii=False, indent=2).replace("\n", os.linesep)


def test_init_profiles_writes_every_builtin_sites_pages(root, logs):
    catalog = get_portal_catalog()
    assert catalog.init_profiles() == list(BUILTIN_SITES)
    assert logs.messages("info") == [f"Initialized profile: {name}" for name in BUILTIN_SITES]
    assert logs.messages("debug").count("Loaded 20 preset profiles from PortalCatalog") == 1
    assert logs.messages("warning") + logs.messages("error") == []
    for name, site in BUILTIN_SITES.items():
        profile_dir = root / "login_vaults" / name
        assert os.listdir(profile_dir) == ["config.json"]
        assert (profile_dir / "config.json").read_bytes() == config_text(site).encode("utf-8")

    # The stored detection page now wins over the preset's home page.
    gmail = get_login_vault_manager().get_profile("gmail")
    assert (gmail.display_name, gmail.login_url, gmail.detect_url) == (
        "Gmail", BUILTIN_SITES["gmail"]["login_url"], BUILTIN_SITES["gmail"]["detect_url"])
    assert all(site["has_profile"] for site in catalog.list_sites())

    logs.clear()
    assert catalog.init_profiles() == []
    assert logs.records == []


def test_a_site_without_display_name_is_reported_on_every_call(root, logs):
    (root / "sites").mkdir(parents=True)
    (root / "sites" / "bare.json").write_text(json.dumps({"login_url": "https://bare.test/login"}), "utf-8")
    catalog = get_portal_catalog()
    assert catalog.init_profiles(["bare", "github"]) == ["bare", "github"]
    assert catalog.init_profiles(["bare", "github"]) == ["bare"]
    assert os.listdir(root / "login_vaults" / "bare") == []
    assert [s["has_profile"] for s in catalog.list_sites() if s["name"] == "bare"] == [False]
    assert logs.messages("info") == ["Initialized profile: bare", "Initialized profile: github",
                                     "Initialized profile: bare"]
    # Its profile still takes its pages from the presets.
    bare = get_login_vault_manager().get_profile("bare")
    assert (bare.display_name, bare.login_url, bare.detect_url) == ("bare", "https://bare.test/login", "")


@pytest.mark.parametrize("key", ["a/b", "..", ".", "a\\b", "x..y"])
def test_a_key_the_profile_module_refuses_is_logged_and_skipped(root, logs, key):
    (root / "sites").mkdir(parents=True)
    (root / "sites" / "odd.json").write_text(
        json.dumps({"name": key, "display_name": "Odd", "login_url": "https://odd.test/"}), "utf-8")
    catalog = get_portal_catalog()
    assert catalog.init_profiles([key, "github"]) == ["github"]
    assert logs.messages("error") == [f"Failed to initialize profile ({key}): Invalid profile name: {key}"]
    assert sorted(p.relative_to(root).as_posix() for p in root.rglob("*")) == [
        "login_vaults", "login_vaults/github", "login_vaults/github/config.json", "sites", "sites/odd.json"]
    # Listing and summing up still work; the refused site just has no profile.
    logs.clear()
    listed = {s["name"]: s["has_profile"] for s in catalog.list_sites()}
    assert (listed[key], listed["github"]) == (False, True)
    assert catalog.to_summary()["total"] == 21
    assert logs.messages("warning") + logs.messages("error") == []


def test_summary_counts_with_overrides_on_real_profiles(root):
    catalog = get_portal_catalog()
    catalog.add_site({"name": "Team Wiki", "display_name": "团队维基", "login_url": "https://wiki.test/login",
                      "detect_url": "https://wiki.test/me"})
    catalog.update_site("github", {"login_url": "https://github.test/session"})
    assert catalog.init_profiles(["team_wiki", "github"]) == ["team_wiki", "github"]

    summary = catalog.to_summary()
    assert [summary["total"], summary["builtin_count"], summary["custom_count"]] == [21, 19, 1]
    assert summary["categories"]["Custom"]["count"] == 1
    assert summary["sites"] == catalog.list_sites()
    assert [s["name"] for s in summary["sites"] if s["has_profile"]] == ["github", "team_wiki"]

    # The profiles were set up from the merged view: the override's login page,
    # the custom site's non-ASCII display name unescaped.
    vaults = root / "login_vaults"
    github = dict(BUILTIN_SITES["github"], login_url="https://github.test/session")
    assert (vaults / "github" / "config.json").read_bytes() == config_text(github).encode("utf-8")
    assert (vaults / "team_wiki" / "config.json").read_bytes() == config_text(
        {"display_name": "团队维基", "login_url": "https://wiki.test/login",
         "detect_url": "https://wiki.test/me"}).encode("utf-8")
