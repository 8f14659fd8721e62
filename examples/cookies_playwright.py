"""The saved login handed to Playwright: export_cookies() for
BrowserContext.add_cookies, and export_cookies("storage_state") for a new
context. The local server then reports what each page received.

    .venv/bin/python examples/cookies_playwright.py
"""

from __future__ import annotations

import sys
from pathlib import Path

from playwright.sync_api import sync_playwright

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the shared modules sit beside this script
import cookie_site  # noqa: E402
import local_site  # noqa: E402

from core.login_vault import LoginVault  # noqa: E402


def send(profile: LoginVault, site: cookie_site.EchoSite, storage_state: bool = False) -> dict:
    chromium = cookie_site.require("Chromium", local_site.find_chromium(), "install Debian's chromium")
    with sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=chromium, headless=True,
                                             args=[*local_site.browser_flags(), cookie_site.RESOLVER_FLAG])
        try:
            if storage_state:
                context = browser.new_context(storage_state=profile.export_cookies("storage_state"))
            else:
                context = browser.new_context()
                context.add_cookies(profile.export_cookies())
            page = context.new_page()
            for host, path in cookie_site.PAGES:
                page.goto(site.url(host, path))
        finally:
            browser.close()
    return cookie_site.EXPECTED


def main() -> int:
    return cookie_site.run(send) or cookie_site.run(lambda p, s: send(p, s, storage_state=True))


if __name__ == "__main__":
    sys.exit(main())
