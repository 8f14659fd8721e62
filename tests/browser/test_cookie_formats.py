"""Each export loads into its tool (Playwright's add_cookies and storage
state, Selenium's add_cookie, CDP's Network.setCookies, MozillaCookieJar,
urllib with cookie_jar()), and the echo server on 127.0.0.1, which the
browser reaches through --host-resolver-rules, receives exactly the site's
unexpired cookies on each page. The examples do the loading; the tests
check what arrived."""

import importlib
import pathlib
import sys
import time

import pytest

pytestmark = pytest.mark.posix("drives the Linux system's Chromium, which the Windows run under Wine cannot start")

# The examples import one another by name, from their own directory.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
import cookie_site  # noqa: E402
import local_site  # noqa: E402


def load_example(name):
    return importlib.import_module(name)


@pytest.fixture
def require_client(client_requirements, monkeypatch):
    """The client's needs, and its processes started without the sanitizer runtime."""
    monkeypatch.delenv("LD_PRELOAD", raising=False)
    return client_requirements

# example, the client it needs (None: the interpreter alone), its sender
SENDERS = [
    ("cookies_playwright", "playwright", "send"),
    ("cookies_selenium", "selenium", "send"),
    ("cookies_cdp", "selenium", "send"),
    ("cookies_urllib", None, "send"),
    ("cookies_txt", None, "send"),
]


@pytest.fixture
def profile(tmp_path):
    return cookie_site.demo_profile(tmp_path)


@pytest.fixture
def site():
    with cookie_site.EchoSite() as served:
        yield served


@pytest.mark.parametrize("example, package, sender", SENDERS, ids=[s[0] for s in SENDERS])
def test_each_export_reaches_the_server_as_the_site_set_it(profile, site, require_client, example, package, sender):
    if package is not None:
        require_client(package)
    expected = getattr(load_example(example), sender)(profile, site)
    assert site.received == expected


def test_a_storage_state_reaches_the_server_as_the_site_set_it(profile, site, require_client):
    require_client("playwright")
    assert load_example("cookies_playwright").send(profile, site, storage_state=True) == site.received


def test_what_playwright_holds_after_add_cookies_imports_as_the_saved_login(profile, tmp_path, require_client):
    chromium, = require_client("playwright")
    from playwright.sync_api import sync_playwright

    with sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=chromium, headless=True, args=local_site.browser_flags())
        try:
            context = browser.new_context()
            context.add_cookies(profile.export_cookies())
            held = context.cookies()
        finally:
            browser.close()
    again = cookie_site.demo_profile(tmp_path / "again")
    assert again.import_cookies(held) == len(profile.export_cookies())
    key = lambda c: c["name"]  # noqa: E731
    for before, after in zip(sorted(profile.export_cookies(), key=key), sorted(again.load_cookies(), key=key)):
        assert abs(before.pop("expires") - after.pop("expires")) < 1
        assert before == after


def test_chromedriver_makes_a_domain_cookie_of_a_host_only_domain(site, require_client):
    # Why the Selenium example drops a host-only cookie's domain (README).
    require_client("selenium")
    browser = load_example("cookies_selenium").driver()
    try:
        browser.get(site.url("site.test", "/"))
        browser.add_cookie({"name": "kept", "value": "v", "domain": "site.test", "path": "/",
                            "expiry": int(time.time()) + 3600})
        browser.get(site.url("sub.site.test", "/"))
    finally:
        browser.quit()
    assert site.received[("sub.site.test", "/")] == {"kept"}
