"""What the browser examples share: a login page on 127.0.0.1, the browser
and driver on this machine, and the walk through one login.

Nothing leaves the machine. GET /login sets two cookies, as a site's login
does: a lasting one (Max-Age: the browser keeps it on disk, in the
profile's user_data_dir) and a session one (no expiry: gone when the
browser closes). The server records the Cookie header of every request, so
the walk can tell what the browser sent to which page.
"""

from __future__ import annotations

import argparse
import contextlib
import http.server
import os
import shutil
import sys
import tempfile
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Protocol

from core import login_vault, portal_catalog
from core.login_vault import LoginVault, LoginVaultManager, get_login_vault_manager

LASTING = "remember"
SESSION = "visit"

# What a browser started for automation needs on a machine without a
# network: no update checks, no sync, no first-run pages.
QUIET_FLAGS = [
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--no-default-browser-check",
]


def browser_flags() -> list[str]:
    # Chromium refuses to start its sandbox as root (containers, CI).
    return QUIET_FLAGS + (["--no-sandbox"] if os.geteuid() == 0 else [])


def find_executable(variable: str, *names: str) -> str | None:
    """$variable when set (it must be executable), else the first of `names` on PATH."""
    explicit = os.environ.get(variable)
    if explicit:
        return explicit if os.access(explicit, os.X_OK) else None
    return next(filter(None, map(shutil.which, names)), None)


def find_chromium() -> str | None:
    return find_executable("CHROMIUM", "chromium", "chromium-browser")


def find_chromedriver() -> str | None:
    return find_executable("CHROMEDRIVER", "chromedriver")


class LocalSite:
    """The login page, served on 127.0.0.1 from a thread until closed."""

    def __init__(self) -> None:
        requests: list[tuple[str, str | None]] = []
        self._requests = requests

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self) -> None:
                requests.append((self.path, self.headers.get("Cookie")))
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                if self.path == "/login":
                    self.send_header("Set-Cookie", f"{LASTING}=token-1; Max-Age=86400; Path=/; HttpOnly; SameSite=Lax")
                    self.send_header("Set-Cookie", f"{SESSION}=v-1; Path=/")
                self.end_headers()
                self.wfile.write(b"<!doctype html><title>Local login</title><p>signed in</p>")

            def log_message(self, *args: object) -> None:
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def url(self, path: str) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host!s}:{port}{path}"

    def cookies_sent_to(self, path: str) -> list[dict[str, str]]:
        """The cookies of each request for `path`, oldest first, as name -> value."""
        return [dict(part.split("=", 1) for part in header.split("; ")) if header else {}
                for p, header in self._requests if p == path]

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(10)

    def __enter__(self) -> LocalSite:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Client(Protocol):
    """One browser client's three moves on a profile."""

    def log_in(self, profile: LoginVault) -> None:
        """Open the login page on the profile's user_data_dir and save the browser's cookies."""

    def open_page(self, profile: LoginVault, url: str) -> None:
        """Start the browser on the profile's user_data_dir again and open `url`."""

    def open_page_restored(self, profile: LoginVault, url: str) -> None:
        """Open `url` in a fresh browser context given the profile's saved cookies."""


def walk_through(client: Client, manager: LoginVaultManager) -> bool:
    """Logs one profile in to the local site and shows, one line each, that the
    login outlives a browser restart, that the saved cookies restore it whole
    in a fresh context, and that a second profile shares none of it."""
    print(f"profiles in {manager.base_dir}")
    with LocalSite() as site:
        account = site.url("/account")
        wiki, mail = (manager.create_profile(name, display_name=name.replace("_", " ").capitalize(),
                                             login_url=site.url("/login"), detect_url=account)
                      for name in ("local_wiki", "local_mail"))
        client.log_in(wiki)
        saved = sorted(c["name"] for c in wiki.load_cookies())
        print(f"{wiki.name}: logged in at {wiki.login_url}, saved {saved} to {wiki.cookies_file}")
        client.open_page(wiki, account)
        client.open_page_restored(wiki, account)
        client.open_page(mail, account)
        after_restart, restored, other_profile = site.cookies_sent_to("/account")

    lasting, both = sorted([LASTING]), sorted([LASTING, SESSION])
    checks = [
        ("after a browser restart the profile is still logged in (the lasting cookie, in user_data_dir)",
         sorted(after_restart), lasting),
        ("load_cookies() in a fresh context brings the session cookie back too", sorted(restored), both),
        (f"the second profile {mail.name} has none of them", sorted(other_profile), []),
    ]
    for claim, got, expected in checks:
        print(f"{'ok' if got == expected else 'FAILED'}: {claim}: sent {got}")
    return all(got == expected for _, got, expected in checks)


@contextlib.contextmanager
def profiles_root(args: argparse.Namespace) -> Iterator[LoginVaultManager]:
    """The profile manager of the walk. Unless --real-data-root is given, the
    process-wide catalogue and manager are put on a data root of the walk's
    own (a temporary one without --data-root), so that nothing reaches the
    real one: the preset table that every profile reads comes from the
    process-wide catalogue."""
    if args.real_data_root:
        yield get_login_vault_manager()
        return
    with contextlib.ExitStack() as stack:
        if args.data_root:
            root = Path(args.data_root)
        else:
            root = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="login-example-")))
        portal_catalog._registry = portal_catalog.PortalCatalog(str(root / "sites"))
        login_vault._profile_manager = manager = LoginVaultManager(str(root / "login_vaults"))
        try:
            yield manager
        finally:
            portal_catalog._registry = login_vault._profile_manager = None


def parse_args(description: str | None) -> argparse.Namespace:
    """The command line both examples share: where the two profiles go."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--data-root", metavar="DIR", help="keep the two profiles in DIR/login_vaults")
    where.add_argument("--real-data-root", action="store_true",
                       help="keep them in your real data root (~/.nolvexa, or what its config.json names)")
    return parser.parse_args()


def require(what: str, found: str | None, hint: str) -> str:
    """The path found, or the end of the example with a word on how to get it."""
    if found is None:
        sys.exit(f"{what} not found: {hint}")
    return found
