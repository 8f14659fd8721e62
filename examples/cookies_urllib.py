"""The saved login handed to urllib: cookie_jar() is an
http.cookiejar.CookieJar whose policy sends a host-only cookie to its own
host only, ready for HTTPCookieProcessor. (requests and httpx copy cookies
into a jar of their own with the default policy, where a host-only cookie
reaches subdomains too.) The local server, here urllib's proxy, then
reports what each page received.

    .venv/bin/python examples/cookies_urllib.py
"""

from __future__ import annotations

import sys
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the shared modules sit beside this script
import cookie_site  # noqa: E402

from core.login_vault import LoginVault  # noqa: E402


def send(profile: LoginVault, site: cookie_site.EchoSite) -> dict:
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": site.proxy}),
                                         urllib.request.HTTPCookieProcessor(profile.cookie_jar()))
    for host, path in cookie_site.PAGES:
        with opener.open(site.url(host, path), timeout=10) as response:
            response.read()
    return cookie_site.EXPECTED


def main() -> int:
    return cookie_site.run(send)


if __name__ == "__main__":
    sys.exit(main())
