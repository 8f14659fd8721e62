"""A real browser on a real profile: headless Chromium logs in to a local
site with its user-data directory inside a profile, the cookies it got are
saved and loaded through the profile, and a second browser on the same
profile still has the lasting cookie."""

import contextlib
import http.server
import importlib.util
import os
import pathlib
import re
import subprocess
import sys
import threading

import pytest

import core.login_vault

if sys.platform == "win32":
    pytest.skip("drives Debian's Chromium through a POSIX pipe (fcntl); there is no Windows browser here",
                allow_module_level=True)

ROOT = pathlib.Path(__file__).resolve().parents[1]
_spec = importlib.util.spec_from_file_location("chromium_pipe", ROOT / "examples" / "chromium_pipe.py")
chromium_pipe = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(chromium_pipe)

LASTING = "remember"  # Max-Age: outlives the browser session
SESSION = "visit"     # no expiry: gone when the browser closes


class LoginSite(http.server.BaseHTTPRequestHandler):
    """/login sets the two cookies; every request's Cookie header is recorded."""

    requests: list  # (path, Cookie header), set per server

    def do_GET(self):
        self.requests.append((self.path, self.headers.get("Cookie")))
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        if self.path == "/login":
            self.send_header("Set-Cookie", f"{LASTING}=token-1; Max-Age=86400; Path=/; HttpOnly; SameSite=Lax")
            self.send_header("Set-Cookie", f"{SESSION}=v-1; Path=/")
        self.end_headers()
        self.wfile.write(b"<!doctype html><title>Local login</title><p>signed in</p>")

    def log_message(self, *args):
        pass


@pytest.fixture
def site():
    handler = type("Handler", (LoginSite,), {"requests": []})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    host, port = server.server_address
    server.url = lambda path: f"http://{host}:{port}{path}"
    server.cookies_sent_to = lambda path: [c for p, c in handler.requests if p == path]
    yield server
    server.shutdown()
    server.server_close()
    thread.join(10)


@pytest.fixture
def chromium():
    executable = chromium_pipe.find_chromium()
    if executable is None:
        reason = "Chromium not found: install Debian's chromium package, or point CHROMIUM at the executable"
        if os.environ.get("CI"):
            pytest.fail(reason + "; CI runs this test and never skips it")
        pytest.skip(reason)
    return executable


@pytest.fixture
def launch(chromium, tmp_path):
    log = tmp_path / "chromium.log"

    @contextlib.contextmanager
    def start(profile):
        with chromium_pipe.Chromium(chromium, profile.user_data_dir, log_path=log) as browser:
            try:
                yield browser
            except Exception as error:
                error.add_note("browser log (last lines):\n" + "\n".join(log.read_text(errors="replace").splitlines()[-20:]))
                raise
    return start


def by_name(cookies):
    return {c["name"]: c for c in cookies}


def sent(header):
    return dict(part.split("=", 1) for part in header.split("; ")) if header else {}


def tree_size(root):
    """Bytes in the regular files below root, as `du -b` of the files would count them."""
    total = 0
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                total += os.stat(path).st_size
    return total


def test_browser_login_cookies_are_saved_and_outlive_the_browser(site, launch):
    manager = core.login_vault.get_login_vault_manager()
    profile = manager.create_profile("local_login", display_name="Local login",
                                     login_url=site.url("/login"), detect_url=site.url("/account"))

    with launch(profile) as browser:
        browser.open_page(profile.login_url)
        cookies = browser.cookies()
    got = by_name(cookies)
    assert set(got) == {LASTING, SESSION}
    assert not got[LASTING]["session"] and got[SESSION]["session"]
    assert got[LASTING]["domain"] == "127.0.0.1"

    profile.save_cookies(cookies)
    assert profile.load_cookies() == cookies
    # The assistant's next run builds a new profile object, which reads the saved file.
    again = manager.get_profile("local_login")
    assert again.login_url == site.url("/login") and again.load_cookies() == cookies

    with launch(again) as browser:
        kept = by_name(browser.cookies())
        assert set(kept) == {LASTING}
        assert kept[LASTING]["value"] == got[LASTING]["value"]
        assert kept[LASTING]["expires"] == pytest.approx(got[LASTING]["expires"], abs=1)
        browser.open_page(again.detect_url)
        # The saved list restores the whole login, the session cookie included.
        browser.call("Storage.setCookies", {"cookies": again.load_cookies()})
        browser.open_page(again.detect_url)
    first_visit, restored_visit = site.cookies_sent_to("/account")
    assert sent(first_visit) == {LASTING: "token-1"}
    assert sent(restored_visit) == {LASTING: "token-1", SESSION: "v-1"}

    info = again.to_dict()
    size = tree_size(again.profile_dir)
    assert size > 100_000  # the browser's own data, not only our two JSON files
    assert info == {
        "name": "local_login", "display_name": "Local login",
        "login_url": site.url("/login"), "detect_url": site.url("/account"),
        "initialized": True, "size_mb": round(size / 1048576, 2), "has_cookies": True,
    }
    assert again.get_size_mb() == size / 1048576
    assert [p for p in manager.list_profiles() if p["name"] == "local_login"] == [info]

    assert manager.delete_profile("local_login") is True
    assert not again.profile_dir.exists()
    assert "local_login" not in [p["name"] for p in manager.list_profiles()]


def test_login_flow_example_saves_the_cookies_of_its_local_page(chromium, home, tmp_path, monkeypatch):
    monkeypatch.setenv("CHROMIUM", chromium)
    result = subprocess.run([sys.executable, "-P", str(ROOT / "examples" / "login_flow.py"), "github"],
                            cwd=tmp_path, capture_output=True, encoding="utf-8", timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    profile = core.login_vault.LoginVaultManager(str(home / ".nolvexa" / "login_vaults")).get_profile("github")
    assert [(c["name"], c["domain"]) for c in profile.load_cookies()] == [("demo_session", "127.0.0.1")]
    assert re.search(r"^github +GitHub +yes +[0-9.]+ +yes$", result.stdout, re.M), result.stdout  # the profile table
