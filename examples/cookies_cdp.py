"""The saved login handed to the browser over CDP: export_cookies("cdp"),
a list of Network.CookieParam, through Network.setCookies (here by
Selenium's execute_cdp_cmd; a Playwright CDPSession.send takes the same).
Domains stay exact: a host-only cookie stays host-only. The local server
then reports what each page received.

    .venv/bin/python examples/cookies_cdp.py
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the shared modules sit beside this script
import cookie_site  # noqa: E402
import cookies_selenium  # noqa: E402

from core.login_vault import LoginVault  # noqa: E402


def send(profile: LoginVault, site: cookie_site.EchoSite) -> dict:
    browser = cookies_selenium.driver()
    try:
        browser.execute_cdp_cmd("Network.setCookies", {"cookies": profile.export_cookies("cdp")})
        for host, path in cookie_site.PAGES:
            browser.get(site.url(host, path))
    finally:
        browser.quit()
    return cookie_site.EXPECTED


def main() -> int:
    return cookie_site.run(send)


if __name__ == "__main__":
    sys.exit(main())
