"""Log in to a catalogue site in its own browser profile and keep the cookies.

    python examples/login_flow.py                    # list the sites
    python examples/login_flow.py github             # local stand-in page, headless
    python examples/login_flow.py github --open-login-url   # the real login page, in a window

Without --open-login-url nothing leaves this machine: the browser opens a
page served on 127.0.0.1 that sets a cookie, as a login would. With it, a
visible Chromium opens the site's real login page (a display is needed);
log in there, then press Enter here.

Either way the browser runs on the profile's user_data directory, so what it
stores stays in that site's profile, and the cookies it holds afterwards are
saved into the profile's cookies.json.
"""

from __future__ import annotations

import argparse
import http.server
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))  # chromium_pipe.py sits beside this script
from chromium_pipe import Chromium, find_chromium  # noqa: E402

from core.login_vault import get_login_vault_manager  # noqa: E402
from core.portal_catalog import get_portal_catalog  # noqa: E402


def print_table(headers: list[str], rows: list[list[object]]) -> None:
    cells = [[str(c) for c in row] for row in rows]
    widths = [max([len(h)] + [len(r[i]) for r in cells]) for i, h in enumerate(headers)]
    for row in [headers, ["-" * w for w in widths], *cells]:
        print("  ".join(v.ljust(w) for v, w in zip(row, widths)).rstrip())


def list_sites() -> None:
    sites = get_portal_catalog().list_sites()
    print_table(["site", "name", "category", "login page", "profile"],
                [[s["name"], s["display_name"], s["category"], s["login_url"] or "-",
                  "yes" if s["has_profile"] else "no"] for s in sites])


def local_login_page(display_name: str) -> http.server.ThreadingHTTPServer:
    """A page on 127.0.0.1 that signs the browser in with a lasting cookie."""
    body = f"<!doctype html><title>{display_name}</title><p>Signed in to {display_name} (local page)</p>"

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self) -> None:
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Set-Cookie", "demo_session=signed-in; Max-Age=2592000; Path=/; HttpOnly")
            self.end_headers()
            self.wfile.write(body.encode())

        def log_message(self, *args: object) -> None:
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def log_in(name: str, real_login_page: bool) -> int:
    site = get_portal_catalog().get_site(name)
    if site is None:
        print(f"unknown site {name!r}; run without arguments to list the sites", file=sys.stderr)
        return 2
    executable = find_chromium()
    if executable is None:
        print("Chromium not found: install it (Debian: apt-get install chromium) or set CHROMIUM", file=sys.stderr)
        return 1
    manager = get_login_vault_manager()
    profile = manager.get_profile(name)
    print(f"{profile.display_name}: browser data in {profile.user_data_dir}")

    server = None
    if real_login_page:
        if not profile.login_url:
            print(f"{name} has no login page in the catalogue", file=sys.stderr)
            return 2
        url = profile.login_url
    else:
        server = local_login_page(profile.display_name)
        url = f"http://127.0.0.1:{server.server_address[1]}/"
    try:
        with Chromium(executable, profile.user_data_dir, headless=not real_login_page) as browser:
            print(f"opening {url}")
            browser.open_page(url, timeout=60)
            if real_login_page:
                input("Log in in the browser window, then press Enter here to save the cookies... ")
            cookies = browser.cookies()
    finally:
        if server:
            server.shutdown()
            server.server_close()

    profile.save_cookies(cookies)
    print(f"saved {len(profile.load_cookies())} cookies to {profile.cookies_file}\n")
    print_table(["profile", "name", "initialised", "size (MB)", "cookies saved"],
                [[p["name"], p["display_name"], "yes" if p["initialized"] else "no", p["size_mb"],
                  "yes" if p["has_cookies"] else "no"] for p in manager.list_profiles()])
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("site", nargs="?", help="a site key from the catalogue (omit to list them)")
    parser.add_argument("--open-login-url", action="store_true",
                        help="open the site's real login page in a visible browser instead of a local page")
    args = parser.parse_args()
    if args.site is None:
        list_sites()
        return 0
    return log_in(args.site, args.open_login_url)


if __name__ == "__main__":
    sys.exit(main())
