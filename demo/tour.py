"""A tour of the site catalogue and the browser profiles.

Without options it reads the user's real data root (~/.nolvexa, or the
directory that ~/.nolvexa/config.json names in "data_dir") and creates
nothing but the directories the two modules create themselves.

With --write-path it runs the whole write path (add a site, set up
profiles, save and load cookies, summary, remove) in a temporary data root,
leaving the real one untouched.
"""

from __future__ import annotations

import argparse
import logging
import os
import sys
import tempfile
import unicodedata


def width(text: str) -> int:
    """Columns a string takes in a terminal: wide East Asian characters and
    emoji take two, and so does a symbol followed by the emoji variation
    selector U+FE0F (the icons of "cloud", "dev" and "custom" are such pairs)."""
    columns = 0
    previous = ""
    for ch in text:
        if ch == "\ufe0f":
            if previous and unicodedata.east_asian_width(previous) not in ("W", "F"):
                columns += 1
        elif not unicodedata.combining(ch):
            columns += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
        previous = ch
    return columns


def table(headers: list[str], rows: list[list[object]]) -> str:
    cells = [[str(c) for c in row] for row in rows]
    widths = [max([width(h)] + [width(r[i]) for r in cells]) for i, h in enumerate(headers)]

    def line(values: list[str]) -> str:
        return "  ".join(v + " " * (w - width(v)) for v, w in zip(values, widths)).rstrip()

    out = [line(headers), line(["-" * w for w in widths])]
    out.extend(line(r) for r in cells)
    return "\n".join(out)


def yes_no(flag: object) -> str:
    return "yes" if flag else "no"


def show_catalogue(catalog) -> None:
    from core.portal_catalog import SITE_CATEGORIES

    print(f"Custom-site directory: {catalog.base_dir}")
    listings = catalog.list_sites()
    by_category: dict[str, list[dict]] = {}
    for site in listings:
        by_category.setdefault(site["category"], []).append(site)
    order = list(SITE_CATEGORIES) + sorted(set(by_category) - set(SITE_CATEGORIES))
    for key in order:
        sites = by_category.get(key)
        if not sites:
            continue
        info = SITE_CATEGORIES.get(key, {"name": key, "icon": ""})
        print(f"\n{info['icon']} {info['name']} ({key})")
        rows = []
        for site in sites:
            full = catalog.get_site(site["name"]) or {}
            origin = "custom" if site["is_custom"] else "built-in"
            if site["is_custom"] and site["is_builtin"]:
                origin = "override"
            rows.append([site["name"], site["display_name"], site["login_url"] or "-",
                         full.get("detect_url") or "-", origin, yes_no(site["has_profile"])])
        print(table(["site", "display name", "login page", "detection page", "origin", "profile"], rows))

    print("\nCategories")
    counts = catalog.get_categories()
    print(table(["category", "icon", "sites"], [[c["name"], c["icon"], c["count"]] for c in counts.values()]))


def show_profiles(manager) -> None:
    print(f"\nProfiles in {manager.base_dir}")
    profiles = manager.list_profiles()
    if not profiles:
        print("(no initialised profiles)")
        return
    rows = [[p["name"], p["display_name"], p["login_url"] or "-", p["detect_url"] or "-",
             f"{p['size_mb']:.2f} MB", yes_no(p["has_cookies"])] for p in profiles]
    print(table(["profile", "display name", "login page", "detection page", "size", "cookies"], rows))
    print(f"Total size of all profiles: {manager.get_total_size_mb():.2f} MB")


def write_path() -> None:
    """Every write operation, in a throw-away data root."""
    from core.login_vault import get_login_vault_manager
    from core.portal_catalog import get_portal_catalog

    catalog = get_portal_catalog()
    manager = get_login_vault_manager()

    print("\n== add a custom site")
    added = catalog.add_site({"name": "  Team Wiki ", "display_name": "Team Wiki",
                              "login_url": "https://wiki.example.test/login",
                              "detect_url": "https://wiki.example.test/me",
                              "home_url": "https://wiki.example.test/"})
    print(f"added {added['name']!r} (display name {added['display_name']!r})")

    print("\n== override a built-in site")
    catalog.update_site("github", {"tips": ["Use the team account"]})
    print("github tips now:", "; ".join(catalog.get_site("github")["tips"]))

    print("\n== set up profiles")
    done = catalog.init_profiles(["team_wiki", "github", "gmail"])
    print("initialised:", ", ".join(done) or "(none)")

    print("\n== save and load cookies")
    profile = manager.get_profile("team_wiki")
    profile.save_cookies([
        {"name": "session", "value": "s3cr3t", "domain": "wiki.example.test", "path": "/", "secure": True},
        {"name": "lang", "value": "中文", "domain": "wiki.example.test", "path": "/"},
    ])
    loaded = profile.load_cookies()
    print(f"loaded {len(loaded)} cookies: {', '.join(c['name'] for c in loaded)}")
    mode = os.stat(profile.cookies_file).st_mode & 0o777
    print(f"{profile.cookies_file.name} mode: {mode:04o}")

    print("\n== summary")
    summary = catalog.to_summary()
    print(table(["total", "built-in", "custom"],
                [[summary["total"], summary["builtin_count"], summary["custom_count"]]]))

    print("\n== the catalogue and the profiles now")
    show_catalogue(catalog)
    show_profiles(manager)

    print("\n== remove the custom site and its profile")
    print("remove_site('team_wiki'):", catalog.remove_site("team_wiki"))
    print("remove_site('github') (built-in, refused):", catalog.remove_site("github"))
    print("delete_profile('team_wiki'):", manager.delete_profile("team_wiki"))
    show_profiles(manager)


def show_logged_problems() -> None:
    """The system's warnings and errors appear in the tour's output, where they happen."""
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("[%(levelname)s] %(message)s"))
    system = logging.getLogger("nolvexa")
    system.addHandler(handler)
    system.setLevel(logging.WARNING)
    system.propagate = False


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--write-path", action="store_true",
                        help="run every write operation in a temporary data root")
    options = parser.parse_args(argv)
    show_logged_problems()

    if options.write_path:
        with tempfile.TemporaryDirectory(prefix="nolvexa-tour-") as home:
            # The data root follows the home directory, so a private home
            # (HOME on POSIX, USERPROFILE on Windows) keeps the real one untouched.
            os.environ["HOME"] = os.environ["USERPROFILE"] = home
            data_root = os.path.join(home, ".nolvexa")
            print(f"Running the write path in a temporary data root: {data_root}")
            write_path()
            print(f"\nThe temporary data root {data_root} is removed now.")
        return 0

    from core.login_vault import get_login_vault_manager
    from core.portal_catalog import get_portal_catalog

    show_catalogue(get_portal_catalog())
    show_profiles(get_login_vault_manager())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
