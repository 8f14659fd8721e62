"""What the cookie-format examples share: a saved login of a made-up site,
a server on 127.0.0.1 that records the cookies each request brings, and
the cookies a client should bring to each page.

The site is site.test; the browser reaches it (and sub.site.test and
other.test) through --host-resolver-rules, urllib through the server used
as its HTTP proxy. Nothing leaves the machine.
"""

from __future__ import annotations

import http.server
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

from core.login_vault import LoginVault

# Chromium resolves every test host to the server; the port stays the URL's.
RESOLVER_FLAG = "--host-resolver-rules=MAP *.test 127.0.0.1"

DAY = 86400.0


def saved_login(now: float) -> list[dict[str, object]]:
    """The cookies a login to site.test left, in Playwright's shape."""

    def cookie(name: str, domain: str, expires: float, **rest: object) -> dict[str, object]:
        return {"name": name, "value": f"{name}-value", "domain": domain, "path": rest.pop("path", "/"),
                "expires": expires, "httpOnly": rest.pop("httpOnly", False), "secure": rest.pop("secure", False),
                "sameSite": rest.pop("sameSite", "Lax")}

    return [
        cookie("domain_lasting", ".site.test", now + DAY, httpOnly=True),
        cookie("host_lasting", "site.test", now + DAY, sameSite="Strict"),
        cookie("host_session", "site.test", -1),
        cookie("domain_session", ".site.test", -1, httpOnly=True),
        cookie("deep", "site.test", now + DAY, path="/deep"),
        # Never sent over plain http.
        cookie("secure", "site.test", now + DAY, secure=True, sameSite="None"),
        cookie("expired", ".site.test", now - 3600),
        cookie("other", "other.test", now + DAY),
    ]


# What a client that keeps each cookie exactly brings to each page: domain
# cookies to subdomains too, host-only ones to their host only, a path's
# cookie below it only, no Secure cookie over http, no expired cookie.
PAGES = [("site.test", "/"), ("sub.site.test", "/"), ("site.test", "/deep/page"), ("other.test", "/")]
EXPECTED = {
    ("site.test", "/"): {"domain_lasting", "host_lasting", "host_session", "domain_session"},
    ("sub.site.test", "/"): {"domain_lasting", "domain_session"},
    ("site.test", "/deep/page"): {"domain_lasting", "host_lasting", "host_session", "domain_session", "deep"},
    ("other.test", "/"): {"other"},
}
SESSION_COOKIES = {"host_session", "domain_session"}


class EchoSite:
    """The server: answers every GET with the cookies it brought, and
    records them by host and path. It serves as a plain HTTP proxy as well,
    so that a client without the resolver rule reaches the test hosts."""

    def __init__(self) -> None:
        self.received: dict[tuple[str, str], set[str]] = {}
        received = self.received

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self) -> None:
                target = urllib.parse.urlsplit(self.path)
                if target.path == "/favicon.ico":  # the browser's own request, not a page's
                    self.send_error(404)
                    return
                host = (target.hostname or self.headers.get("Host", "")).split(":")[0]
                header = self.headers.get("Cookie")
                names = {part.split("=", 1)[0] for part in header.split("; ")} if header else set()
                received[(host, target.path or "/")] = names
                body = (header or "").encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args: object) -> None:
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    def url(self, host: str, path: str) -> str:
        return f"http://{host}:{self.port}{path}"

    @property
    def proxy(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(10)

    def __enter__(self) -> EchoSite:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def report(received: dict[tuple[str, str], set[str]], expected: dict[tuple[str, str], set[str]]) -> int:
    """One line per page, what it got against what it should have; 0 when all match."""
    failures = 0
    for page, names in expected.items():
        got = received.get(page, set())
        failures += got != names
        print(f"{'ok ' if got == names else 'BAD'} http://{page[0]}{page[1]}: {', '.join(sorted(got)) or '-'}")
    return 1 if failures else 0


def demo_profile(root: Path) -> LoginVault:
    """A profile of site.test in `root`, holding the saved login."""
    profile = LoginVault("site", root / "login_vaults")
    profile.save_cookies(saved_login(time.time()))
    return profile


def run(send) -> int:  # type: ignore[no-untyped-def]
    """The example's main: a temporary profile, the server, `send(profile, site)`, the report."""
    with tempfile.TemporaryDirectory(prefix="cookie-example-") as root, EchoSite() as site:
        profile = demo_profile(Path(root))
        expected = send(profile, site)
        return report(site.received, expected)


def require(what: str, found: str | None, hint: str) -> str:
    if found is None:
        sys.exit(f"{what} not found: {hint}")
    return found
