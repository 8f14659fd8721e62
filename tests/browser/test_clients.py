"""Each client logs a profile in to the local page and keeps its login: the
cookies are saved as the client gave them, the lasting one outlives a
browser restart in user_data_dir, the saved list restores the session one
in a fresh context, and a second profile shares nothing."""

import os
import pathlib
import subprocess
import sys
import time

import local_site  # the examples' shared module, loaded by conftest
import pytest

# Under Wine there is neither a Windows Chromium nor its driver.
pytestmark = pytest.mark.posix("drives the Linux system's Chromium, which the Windows run under Wine cannot start")

PRELOADED = os.environ.get("LD_PRELOAD")  # before any fixture removes it

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

LASTING, SESSION = local_site.LASTING, local_site.SESSION
DAY = 86400

KEYS = {"name", "value", "domain", "path", "httpOnly", "secure", "sameSite"}
# How each client gives a cookie's expiry: the key, its type, and what a
# session cookie has there (None: no such key).
EXPIRY = {"PlaywrightClient": ("expires", float, -1), "SeleniumClient": ("expiry", int, None)}


def by_name(cookies):
    return {c["name"]: c for c in cookies}


def test_a_login_saves_the_cookies_as_the_client_gave_them(client, profile, manager):
    client.log_in(profile)
    got = by_name(client.last_cookies)
    assert set(got) == {LASTING, SESSION}
    assert profile.load_cookies() == client.last_cookies
    assert manager.get_profile(profile.name).load_cookies() == client.last_cookies  # read back from the file

    key, kind, in_session = EXPIRY[type(client).__name__]
    lasting, session = got[LASTING], got[SESSION]
    assert set(lasting) == KEYS | {key} and type(lasting[key]) is kind
    assert lasting[key] == pytest.approx(time.time() + DAY, abs=120)
    assert session.get(key) == in_session and set(session) == KEYS | ({key} if in_session is not None else set())
    assert lasting["domain"] == "127.0.0.1" and lasting["httpOnly"] is True


def test_the_lasting_cookie_outlives_a_browser_restart_in_user_data_dir(client, profile, site):
    client.log_in(profile)
    lasting = by_name(client.last_cookies)[LASTING]
    client.open_page(profile, profile.detect_url)
    assert site.cookies_sent_to("/account") == [{LASTING: "token-1"}]
    assert client.last_cookies == [lasting]


def test_load_cookies_restores_the_session_cookie_in_a_fresh_context(client, profile, site):
    client.log_in(profile)
    client.open_page_restored(profile, profile.detect_url)
    assert site.cookies_sent_to("/account") == [{LASTING: "token-1", SESSION: "v-1"}]


def test_two_profiles_share_no_cookies(client, profile, site, manager):
    client.log_in(profile)
    other = manager.create_profile("local_mail", login_url=site.url("/login"), detect_url=site.url("/account"))
    client.open_page(other, other.detect_url)
    assert site.cookies_sent_to("/account") == [{}]
    assert client.last_cookies == [] and other.load_cookies() == []


def tree_size(root):
    """Bytes in the regular files below root."""
    return sum(os.stat(os.path.join(folder, name)).st_size
               for folder, _, files in os.walk(root) for name in files
               if os.path.isfile(os.path.join(folder, name)))


def test_a_profile_after_a_real_login_describes_measures_and_deletes_the_browsers_data(client, profile, manager, site):
    client.log_in(profile)
    info = profile.to_dict()
    size = tree_size(profile.profile_dir)
    assert size > 100_000  # the browser's own data, not only our two JSON files
    assert info == {"name": "local_wiki", "display_name": "Local wiki", "login_url": site.url("/login"),
                    "detect_url": site.url("/account"), "initialized": True,
                    "size_mb": round(size / 1048576, 2), "has_cookies": True}
    assert [p for p in manager.list_profiles() if p["name"] == "local_wiki"] == [info]
    assert manager.delete_profile("local_wiki") is True
    assert not profile.profile_dir.exists()


@pytest.mark.parametrize("client", ["selenium"], indirect=True)
def test_selenium_add_cookie_drops_what_it_does_not_know(client, profile, site):
    """A record in Playwright's shape loses its expiry and partitionKey:
    the cookie comes back as a session cookie."""
    playwright_record = {"name": "carried", "value": "1", "domain": "127.0.0.1", "path": "/",
                         "expires": time.time() + DAY, "httpOnly": False, "secure": False, "sameSite": "Lax",
                         "partitionKey": "http://127.0.0.1"}
    profile.save_cookies([playwright_record])
    client.open_page_restored(profile, profile.detect_url)
    assert client.last_cookies == [{"name": "carried", "value": "1", "domain": "127.0.0.1", "path": "/",
                                    "httpOnly": False, "secure": False, "sameSite": "Lax"}]


# The examples as scripts; the launcher keeps a preloaded sanitizer runtime from their browsers.
LAUNCH = "import os, runpy, sys; os.environ.pop('LD_PRELOAD', None); sys.argv[:] = sys.argv[1:]; " \
         "runpy.run_path(sys.argv[0], run_name='__main__')"


@pytest.mark.parametrize("package", ["playwright", "selenium"])
@pytest.mark.parametrize("flag", [None, "--data-root"])
def test_the_example_walks_through_the_login_and_leaves_the_real_data_root_alone(package, flag, client_requirements,
                                                                                 home, tmp_path):
    client_requirements(package)
    args = [flag, str(tmp_path / "kept")] if flag else []
    env = dict(os.environ, **({"LD_PRELOAD": PRELOADED} if PRELOADED else {}))
    result = subprocess.run([sys.executable, "-P", "-c", LAUNCH, str(EXAMPLES / f"{package}_login.py"), *args],
                            cwd=tmp_path, capture_output=True, text=True, timeout=300, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert [line.split(":")[0] for line in result.stdout.splitlines()[-3:]] == ["ok"] * 3, result.stdout
    assert not (home / ".nolvexa").exists()
    if flag:
        assert sorted(p.name for p in (tmp_path / "kept" / "login_vaults").iterdir()) == ["local_mail", "local_wiki"]
