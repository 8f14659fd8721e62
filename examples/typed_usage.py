"""Typed use of both modules; `mypy --strict` checks it against the shipped stubs.

The record types (SiteListing, ProfileInfo, ...) exist for type checkers only,
so they are imported under TYPE_CHECKING; at run time the records are dicts.

Runs against a temporary catalogue and profiles root, and makes them the
process-wide ones, so that nothing reaches the real data root (the preset
table that every profile reads comes from the process-wide catalogue):

    python examples/typed_usage.py
"""

from __future__ import annotations

import tempfile
from pathlib import Path
from typing import TYPE_CHECKING, Any

import core.login_vault
import core.portal_catalog
from core.login_vault import LoginVault, LoginVaultManager, get_preset_profiles
from core.portal_catalog import SITE_CATEGORIES, PortalCatalog

if TYPE_CHECKING:
    from core.login_vault import PresetProfile, ProfileInfo
    from core.portal_catalog import CatalogSummary, CategoryCount, SiteListing


def login_pages(catalog: PortalCatalog, category: str) -> dict[str, str]:
    sites: list[SiteListing] = catalog.list_sites(category=category)
    return {site["name"]: site["login_url"] for site in sites}


def category_line(key: str, counts: dict[str, CategoryCount]) -> str:
    info = SITE_CATEGORIES[key]
    return f"{info['icon']} {info['name']}: {counts[info['name']]['count']}"


def describe(profile: LoginVault) -> str:
    info: ProfileInfo = profile.to_dict()
    state = "initialised" if info["initialized"] else "empty"
    return f"{info['name']} ({info['display_name']}): {state}, {info['size_mb']:.2f} MB"


def preset_login_url(name: str) -> str | None:
    presets: dict[str, PresetProfile] = get_preset_profiles()
    preset = presets.get(name)
    return preset["login_url"] if preset else None


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        catalog = PortalCatalog(str(Path(tmp, "sites")))
        manager = LoginVaultManager(str(Path(tmp, "login_vaults")))
        core.portal_catalog._registry = catalog
        core.login_vault._profile_manager = manager

        added: dict[str, Any] = catalog.add_site({"name": "Intranet Wiki", "login_url": "https://wiki.example/login"})
        print("added", added["name"], "to", catalog.base_dir)
        print("mail login pages:", login_pages(catalog, "email"))
        counts = catalog.get_categories()
        print(category_line("ai_chat", counts))

        gmail = catalog.get_site("gmail")
        if gmail is not None:
            tips: list[str] = gmail["tips"]
            print("gmail tip:", tips[0])

        profile = manager.create_profile("intranet_wiki", display_name="Intranet Wiki")
        cookies: list[dict[str, Any]] = [{"name": "sid", "value": "42", "domain": "wiki.example"}]
        profile.save_cookies(cookies)
        assert profile.load_cookies() == cookies
        print(describe(profile))

        summary: CatalogSummary = catalog.to_summary()
        print(f"{summary['total']} sites, {summary['custom_count']} custom")
        size: float = manager.get_total_size_mb()
        print(f"profiles: {len(manager.list_profiles())}, {size:.3f} MB")
        print("preset login page of github:", preset_login_url("github"))
        deleted: bool = manager.delete_profile("intranet_wiki") and catalog.remove_site("intranet_wiki")
        print("cleaned up:", deleted)


if __name__ == "__main__":
    main()
