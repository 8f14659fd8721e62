"""The saved login handed to Selenium: export_cookies("selenium") for
WebDriver's add_cookie, one page of each cookie's host at a time (add_cookie
sets cookies of the open page's site only). chromedriver makes a domain
cookie of any domain it is given, so a host-only cookie goes in without
its domain, while its own host is open. The local server then reports
what each page received.

    .venv/bin/python examples/cookies_selenium.py
"""

from __future__ import annotations

import sys
from pathlib import Path

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the shared modules sit beside this script
import cookie_site  # noqa: E402
import local_site  # noqa: E402

from core.login_vault import LoginVault  # noqa: E402


def driver() -> webdriver.Chrome:
    options = webdriver.ChromeOptions()
    options.binary_location = cookie_site.require("Chromium", local_site.find_chromium(), "install Debian's chromium")
    for flag in ["--headless=new", *local_site.browser_flags(), cookie_site.RESOLVER_FLAG]:
        options.add_argument(flag)
    chromedriver = cookie_site.require("chromedriver", local_site.find_chromedriver(),
                                       "install Debian's chromium-driver")
    return webdriver.Chrome(options=options, service=Service(executable_path=chromedriver))


def send(profile: LoginVault, site: cookie_site.EchoSite) -> dict:
    browser = driver()
    try:
        by_host: dict[str, list[dict]] = {}
        for cookie in profile.export_cookies("selenium"):
            by_host.setdefault(cookie["domain"].lstrip("."), []).append(cookie)
        for host, cookies in by_host.items():
            browser.get(site.url(host, "/"))
            for cookie in cookies:
                if not cookie["domain"].startswith("."):
                    cookie = {k: v for k, v in cookie.items() if k != "domain"}  # host-only: the open page's host
                try:
                    browser.add_cookie(cookie)
                except WebDriverException as refused:
                    # A Secure cookie cannot be set from a plain-http page.
                    print(f"not set: {cookie['name']}: {refused.msg}")
        for host, path in cookie_site.PAGES:
            browser.get(site.url(host, path))
    finally:
        browser.quit()
    return cookie_site.EXPECTED


def main() -> int:
    return cookie_site.run(send)


if __name__ == "__main__":
    sys.exit(main())
