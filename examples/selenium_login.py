"""Log in with Selenium on a profile's user_data_dir and keep the cookies.

    python examples/selenium_login.py                  # profiles in a temporary data root
    python examples/selenium_login.py --data-root DIR  # keep them in DIR/login_vaults

Selenium drives the system's Chromium through the system's chromedriver
(Debian: the chromium-driver package), both named explicitly, so Selenium
fetches nothing. The page is served on 127.0.0.1; the walk logs a profile
in, restarts the browser on the same profile, restores the saved cookies
into a fresh browser and opens a second profile.
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any
from urllib.parse import urljoin

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

from core.login_vault import LoginVault

sys.path.insert(0, str(Path(__file__).resolve().parent))  # local_site.py sits beside this script
import local_site  # noqa: E402


class SeleniumClient:
    def __init__(self, chromium: str, chromedriver: str) -> None:
        self.chromium = chromium
        self.chromedriver = chromedriver
        self.last_cookies: list[dict[str, Any]] = []  # what the browser held when it last closed

    def _driver(self, user_data_dir: Path | None) -> webdriver.Chrome:
        options = webdriver.ChromeOptions()
        options.binary_location = self.chromium
        for flag in ["--headless=new", *local_site.browser_flags()]:
            options.add_argument(flag)
        if user_data_dir is not None:
            # The browser's own store is the profile's user_data_dir: what the
            # site sets there outlives the browser.
            options.add_argument(f"--user-data-dir={user_data_dir}")
        return webdriver.Chrome(options=options, service=Service(executable_path=self.chromedriver))

    def _visit(self, user_data_dir: Path | None, url: str, cookies: list[dict[str, Any]] | None = None) -> None:
        driver = self._driver(user_data_dir)
        try:
            if cookies is not None:
                # add_cookie sets cookies for the page's own site only, so open it first.
                driver.get(urljoin(url, "/"))
                for cookie in cookies:
                    driver.add_cookie(cookie)
            driver.get(url)
            self.last_cookies = driver.get_cookies()
        finally:
            driver.quit()

    def log_in(self, profile: LoginVault) -> None:
        self._visit(profile.user_data_dir, profile.login_url)
        profile.save_cookies(self.last_cookies)

    def open_page(self, profile: LoginVault, url: str) -> None:
        self._visit(profile.user_data_dir, url)

    def open_page_restored(self, profile: LoginVault, url: str) -> None:
        self._visit(None, url, profile.load_cookies())  # chromedriver's own throw-away profile


def main() -> int:
    args = local_site.parse_args(__doc__)
    chromium = local_site.require("Chromium", local_site.find_chromium(),
                                  "install it (Debian: apt-get install chromium) or set CHROMIUM")
    chromedriver = local_site.require("chromedriver", local_site.find_chromedriver(),
                                      "install it (Debian: apt-get install chromium-driver) or set CHROMEDRIVER")
    with local_site.profiles_root(args) as manager:
        return 0 if local_site.walk_through(SeleniumClient(chromium, chromedriver), manager) else 1


if __name__ == "__main__":
    sys.exit(main())
