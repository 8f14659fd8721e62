"""The saved login as a cookies.txt: export_cookies("netscape") is the text
curl (-b FILE), wget (--load-cookies) and http.cookiejar.MozillaCookieJar
read. Here MozillaCookieJar loads it and urllib sends it; the local server,
urllib's proxy, then reports what each page of the site's own hosts received.

MozillaCookieJar.load() drops session cookies unless ignore_discard=True,
and 3.13.0's reads their expiry 0 as 1970, so it drops them even then.
Its jar has the default policy: a host-only cookie reaches subdomains too.

    .venv/bin/python examples/cookies_txt.py
"""

from __future__ import annotations

import http.cookiejar
import sys
import tempfile
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the shared modules sit beside this script
import cookie_site  # noqa: E402

from core.login_vault import LoginVault  # noqa: E402


def reads_session_cookies() -> bool:
    """Whether this interpreter's MozillaCookieJar keeps a session line (expiry 0) given ignore_discard."""
    with tempfile.TemporaryDirectory() as scratch:
        path = Path(scratch) / "cookies.txt"
        path.write_text("# Netscape HTTP Cookie File\na.test\tFALSE\t/\tFALSE\t0\tn\tv\n")
        jar = http.cookiejar.MozillaCookieJar(path)
        jar.load(ignore_discard=True)
        return len(jar) == 1


def send(profile: LoginVault, site: cookie_site.EchoSite) -> dict:
    with tempfile.TemporaryDirectory() as scratch:
        path = Path(scratch) / "cookies.txt"
        path.write_text(profile.export_cookies("netscape"), encoding="utf-8")
        jar = http.cookiejar.MozillaCookieJar(path)
        jar.load(ignore_discard=True)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": site.proxy}),
                                         urllib.request.HTTPCookieProcessor(jar))
    pages = [page for page in cookie_site.PAGES if page[0] != "sub.site.test"]
    for host, path_ in pages:
        with opener.open(site.url(host, path_), timeout=10) as response:
            response.read()
    dropped = set() if reads_session_cookies() else cookie_site.SESSION_COOKIES
    return {page: cookie_site.EXPECTED[page] - dropped for page in pages}


def main() -> int:
    return cookie_site.run(send)


if __name__ == "__main__":
    sys.exit(main())
