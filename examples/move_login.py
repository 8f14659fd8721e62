"""Move a login from one data root to another: export_profile, then import_profile.

    python examples/move_login.py                    # two temporary data roots
    python examples/move_login.py --archive FILE     # keep the archive as FILE

The first data root stands for one machine: Playwright logs a profile in to
a page served on 127.0.0.1 (Chromium as the system has it). export_profile
writes the profile into one archive; import_profile makes a profile of it in
the second data root, the other machine. A browser there opens the page on
the imported profile: where the browser's own cookie store does not decrypt
on the new machine (a keyring's key), the login comes from cookies.json, so
the saved cookies are handed to the browser with add_cookies first.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

from playwright.sync_api import sync_playwright

import core.login_vault
import core.portal_catalog
from core.login_vault import LoginVault, LoginVaultManager

sys.path.insert(0, str(Path(__file__).resolve().parent))  # local_site.py sits beside this script
import local_site  # noqa: E402


def data_root(folder: Path) -> LoginVaultManager:
    """A data root of the example's own, made the process-wide one, so that
    nothing reaches the real one."""
    core.portal_catalog._registry = core.portal_catalog.PortalCatalog(str(folder / "sites"))
    core.login_vault._profile_manager = manager = LoginVaultManager(str(folder / "login_vaults"))
    return manager


def open_with_saved_cookies(chromium: str, profile: LoginVault, url: str) -> None:
    with sync_playwright() as playwright:
        context = playwright.chromium.launch_persistent_context(
            profile.user_data_dir, executable_path=chromium, headless=True, args=local_site.browser_flags())
        try:
            context.add_cookies(profile.load_cookies())
            page = context.pages[0] if context.pages else context.new_page()
            page.goto(url)
        finally:
            context.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--archive", metavar="FILE", help="where the archive goes (default: a temporary folder)")
    args = parser.parse_args()
    chromium = local_site.require("Chromium", local_site.find_chromium(),
                                  "install it (Debian: apt-get install chromium) or set CHROMIUM")
    from playwright_login import PlaywrightClient

    with tempfile.TemporaryDirectory(prefix="move-login-") as tmp, local_site.LocalSite() as site:
        account = site.url("/account")
        here = data_root(Path(tmp, "here"))
        wiki = here.create_profile("local_wiki", display_name="Local wiki", login_url=site.url("/login"),
                                   detect_url=account)
        client = PlaywrightClient(chromium)
        try:
            client.log_in(wiki)
        finally:
            client.close()
        archive = here.export_profile("local_wiki", args.archive or tmp)
        print(f"exported {wiki.name} from {here.base_dir} to {archive}")

        there = data_root(Path(tmp, "there"))
        moved = there.import_profile(archive)
        if moved is None:
            print("FAILED: the import did not happen (see the log)")
            return 1
        print(f"imported {moved.name} into {there.base_dir}: {len(moved.load_cookies())} saved cookies, "
              f"login page {moved.login_url}")
        open_with_saved_cookies(chromium, moved, account)
        sent = site.cookies_sent_to("/account")[-1]
        core.portal_catalog._registry = core.login_vault._profile_manager = None

    ok = local_site.LASTING in sent
    print(f"{'ok' if ok else 'FAILED'}: the browser on the imported profile sent the login: {sorted(sent)}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
