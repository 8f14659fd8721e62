"""Log in with Playwright on a profile's user_data_dir and keep the cookies.

    python examples/playwright_login.py                  # profiles in a temporary data root
    python examples/playwright_login.py --data-root DIR  # keep them in DIR/login_vaults

Playwright drives the system's Chromium (executable_path; it never downloads
a browser of its own here). The page is served on 127.0.0.1; the walk logs a
profile in, restarts the browser on the same profile, restores the saved
cookies into a fresh context and opens a second profile.
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any

from playwright.sync_api import Playwright, sync_playwright

from core.login_vault import LoginVault

sys.path.insert(0, str(Path(__file__).resolve().parent))  # local_site.py sits beside this script
import local_site  # noqa: E402


class PlaywrightClient:
    def __init__(self, chromium: str) -> None:
        self.chromium = chromium
        self.playwright: Playwright = sync_playwright().start()
        self.last_cookies: list[Any] = []  # what the browser held when it last closed

    def _persistent(self, profile: LoginVault, url: str) -> list[Any]:
        # A browser still running on the profile would make this one exit at
        # once, which Playwright reports only as a closed context.
        if profile.is_in_use():
            raise RuntimeError(f"profile {profile.name} is in use: {profile.lock_owner()}")
        # The browser's own store is the profile's user_data_dir: what the site
        # sets there outlives the browser.
        context = self.playwright.chromium.launch_persistent_context(
            profile.user_data_dir, executable_path=self.chromium, headless=True, args=local_site.browser_flags())
        try:
            page = context.pages[0] if context.pages else context.new_page()
            page.goto(url)
            return list(context.cookies())
        finally:
            context.close()

    def log_in(self, profile: LoginVault) -> None:
        self.last_cookies = self._persistent(profile, profile.login_url)
        profile.save_cookies(self.last_cookies)

    def open_page(self, profile: LoginVault, url: str) -> None:
        self.last_cookies = self._persistent(profile, url)

    def open_page_restored(self, profile: LoginVault, url: str) -> None:
        browser = self.playwright.chromium.launch(executable_path=self.chromium, headless=True,
                                                  args=local_site.browser_flags())
        try:
            context = browser.new_context()
            context.add_cookies(profile.load_cookies())
            context.new_page().goto(url)
            self.last_cookies = list(context.cookies())
        finally:
            browser.close()

    def close(self) -> None:
        self.playwright.stop()


def main() -> int:
    args = local_site.parse_args(__doc__)
    chromium = local_site.require("Chromium", local_site.find_chromium(),
                                  "install it (Debian: apt-get install chromium) or set CHROMIUM")
    client = PlaywrightClient(chromium)
    try:
        with local_site.profiles_root(args) as manager:
            return 0 if local_site.walk_through(client, manager) else 1
    finally:
        client.close()


if __name__ == "__main__":
    sys.exit(main())
