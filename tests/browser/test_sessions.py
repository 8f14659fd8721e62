"""session_status against Debian's Chromium, driven by Playwright and by
Selenium: a server on 127.0.0.1, reached through --host-resolver-rules under
test domains, sets persistent, session, domain, host-only and other-domain
cookies. What context.cookies() (or each page's get_cookies()) gives, saved,
yields the expected status; after the
browser closes its store alone yields the same (its session cookies no
longer count after a clean exit); while it runs, reading the store neither
fails nor disturbs it."""

import contextlib
import http.server
import os
import pathlib
import subprocess
import sys
import threading
import types

import local_site  # the examples' shared module, loaded by conftest
import pytest

PERSISTENT = ["lasting=1; Max-Age=864000; Path=/",                            # host-only
              "wide=1; Domain=sessions.test; Max-Age=864000; Path=/"]         # domain
SESSION = ["visit=1; Path=/", "wide_visit=1; Domain=sessions.test; Path=/"]
OTHER = ["tracker=1; Max-Age=864000; Path=/"]                                 # on other.test
RULES = "--host-resolver-rules=MAP *.sessions.test 127.0.0.1, MAP other.test 127.0.0.1"


@contextlib.contextmanager
def cookie_server():
    received = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            received.append((self.headers.get("Host", "").split(":")[0], self.path, self.headers.get("Cookie")))
            self.send_response(200)
            for cookie in {"/login": PERSISTENT + SESSION, "/other": OTHER}.get(self.path, []):
                self.send_header("Set-Cookie", cookie)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            self.wfile.write(b"<!doctype html><title>cookies</title>")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1], received
    finally:
        server.shutdown()
        server.server_close()


def counted(status):
    return {k: status[k] for k in ("state", "persistent", "session", "expired", "other_cookies", "unrecognised")}


@contextlib.contextmanager
def playwright_browser(needs, user_data_dir):
    """Opens pages; `saved` is what context.cookies() gives: every cookie of the context."""
    from playwright.sync_api import sync_playwright
    chromium, = needs
    with sync_playwright() as playwright:
        context = playwright.chromium.launch_persistent_context(
            user_data_dir, executable_path=chromium, headless=True, args=local_site.browser_flags() + [RULES])
        page = context.pages[0] if context.pages else context.new_page()
        browser = types.SimpleNamespace(saved=[])

        def visit(url):
            page.goto(url)
            browser.saved = context.cookies()
        browser.visit = visit
        try:
            yield browser
        finally:
            context.close()


@contextlib.contextmanager
def selenium_browser(needs, user_data_dir):
    """Opens pages; `saved` gathers get_cookies() of each page, which gives that page's cookies only."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    chromium, chromedriver = needs
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless=new", *local_site.browser_flags(), RULES, f"--user-data-dir={user_data_dir}"]:
        options.add_argument(flag)
    driver = webdriver.Chrome(options=options, service=Service(executable_path=chromedriver))
    browser = types.SimpleNamespace(saved=[])

    def visit(url):
        driver.get(url)
        browser.saved += driver.get_cookies()
    browser.visit = visit
    try:
        yield browser
    finally:
        driver.quit()


@pytest.mark.parametrize("package, browser", [("playwright", playwright_browser), ("selenium", selenium_browser)])
def test_status_of_a_real_browser_profile(manager, monkeypatch, client_requirements, package, browser):
    needs = client_requirements(package)
    monkeypatch.delenv("LD_PRELOAD", raising=False)

    with cookie_server() as (port, received):
        site = f"http://accounts.sessions.test:{port}"
        profile = manager.create_profile("sessions", login_url=f"{site}/login",
                                         detect_url=f"http://www.sessions.test:{port}/account")
        with browser(needs, profile.user_data_dir) as running:
            running.visit(f"{site}/login")
            running.visit(f"http://other.test:{port}/other")
            saved_records = list(running.saved)

            # While the browser runs: its store is read, and the browser goes on as before.
            status = profile.session_status()
            assert status["sources"]["browser"]["state"] == "read", status["sources"]["browser"]
            assert profile.is_in_use()
            running.visit(f"http://www.sessions.test:{port}/account")
            assert [r for r in received if r[1] == "/account"] == [("www.sessions.test", "/account",
                                                                    "wide=1; wide_visit=1")]

            profile.save_cookies(saved_records)
            saved = profile.session_status()

    assert counted(saved) == {"state": "current", "persistent": 2, "session": 2, "expired": 0, "other_cookies": 1,
                              "unrecognised": 0}
    assert saved["hosts"] == ["accounts.sessions.test", "www.sessions.test"]
    assert saved["sources"]["saved"]["records"] == 5

    # The browser closed cleanly: the store alone, whose session cookies no longer count.
    profile.clear_cookies()
    alone = profile.session_status()
    assert alone["sources"]["browser"]["records"] == 5
    assert alone["sources"]["saved"]["state"] == "absent"
    assert counted(alone) == {**counted(saved), "session": 0}
    assert alone["expires_at"] == pytest.approx(saved["expires_at"], abs=1)
    assert sorted(p.name for p in profile.profile_dir.iterdir()) == ["config.json", "user_data"]


def test_the_check_login_example_logs_in_once_then_starts_at_once(client_requirements, home, tmp_path):
    client_requirements("playwright")
    examples = pathlib.Path(__file__).resolve().parents[2] / "examples"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    runs = [subprocess.run([sys.executable, "-P", str(examples / "check_login.py"), "--data-root", str(tmp_path)],
                           cwd=tmp_path, capture_output=True, text=True, timeout=300, env=env) for _ in range(2)]
    for run in runs:
        assert run.returncode == 0, run.stdout + run.stderr
    first, second = (run.stdout.splitlines() for run in runs)
    assert [line.split(":")[1].strip() for line in first[:2]] == ["none", "current"]
    assert len(second) == 2 and second[0].split(":")[1].strip() == "current"
    assert second[1].startswith("starting the task")
    assert not (home / ".nolvexa").exists()
