"""session_status, record_login_check and session_report without a browser:
cookie sets planted in cookies.json and in a cookie database laid out as
Chromium's (Default/Cookies, times in microseconds since 1601), judged at a
fixed `now`. The real browser is in tests/browser/test_sessions.py."""

import json
import os
import pathlib
import sqlite3
import sys
import threading
import time

import pytest

import core.login_vault as lv

pytestmark = pytest.mark.usefixtures("empty_presets")

NOW = 1_800_000_000.0
DAY = 86400.0
SITE = "https://accounts.example.com/login"
DETECT = "https://www.example.com/account"
POSIX = pytest.mark.posix("FIFOs and symbolic links out of the profile are POSIX tests")

# Chromium 156's cookie table (Default/Cookies, meta version 24).
CHROMIUM_COOKIES_TABLE = """CREATE TABLE cookies(
    creation_utc INTEGER NOT NULL, host_key TEXT NOT NULL, top_frame_site_key TEXT NOT NULL, name TEXT NOT NULL,
    value TEXT NOT NULL, encrypted_value BLOB NOT NULL, path TEXT NOT NULL, expires_utc INTEGER NOT NULL,
    is_secure INTEGER NOT NULL, is_httponly INTEGER NOT NULL, last_access_utc INTEGER NOT NULL,
    has_expires INTEGER NOT NULL, is_persistent INTEGER NOT NULL, priority INTEGER NOT NULL,
    samesite INTEGER NOT NULL, source_scheme INTEGER NOT NULL, source_port INTEGER NOT NULL,
    last_update_utc INTEGER NOT NULL, source_type INTEGER NOT NULL, has_cross_site_ancestor INTEGER NOT NULL)"""


def chromium_time(unix):
    return int((unix + 11_644_473_600) * 1_000_000)


def pw(name, domain, expires=-1, path="/"):
    """A cookie as Playwright's context.cookies() gives it."""
    return {"name": name, "value": "v", "domain": domain, "path": path, "expires": expires, "httpOnly": False,
            "secure": False, "sameSite": "Lax"}


def row(domain, name, expires=None, path="/"):
    """A row of the browser's store: (host_key, name, path, expiry or None for a session cookie)."""
    return (domain, name, path, expires)


def write_store(path, rows):
    path.parent.mkdir(parents=True, exist_ok=True)
    with sqlite3.connect(path) as db:
        db.execute(CHROMIUM_COOKIES_TABLE)
        for host, name, cookie_path, expires in rows:
            persistent = expires is not None
            db.execute("INSERT INTO cookies VALUES (0, ?, '', ?, '', x'7631300102', ?, ?, 0, 0, 0, ?, ?, 1, 1, 1, 80,"
                       " 0, 0, 0)", (host, name, cookie_path, chromium_time(expires) if persistent else 0,
                                     int(persistent), int(persistent)))
    db.close()


def write_saved(profile, records, saved_at=NOW - DAY):
    profile.profile_dir.mkdir(parents=True, exist_ok=True)
    profile.cookies_file.write_text(json.dumps({"saved_at": saved_at, "count": len(records), "cookies": records}),
                                    encoding="utf-8")


def store_path(profile):
    return profile.user_data_dir / "Default" / "Cookies"


class Running(lv.LoginVault):
    """A profile whose browser is running (is_in_use is reached through the instance)."""

    def is_in_use(self):
        return True


@pytest.fixture
def root(tmp_path):
    return tmp_path / "login_vaults"


def make(root, cls=lv.LoginVault, login_url=SITE, detect_url=DETECT):
    config = {"login_url": login_url, "detect_url": detect_url} if login_url or detect_url else None
    return cls("site", root, config)


def counts(status):
    return {k: status[k] for k in ("state", "site_cookies", "persistent", "session", "expired", "other_cookies",
                                   "unrecognised")}


def expect(state, persistent=0, session=0, expired=0, other=0, unrecognised=0):
    return {"state": state, "site_cookies": persistent + session + expired, "persistent": persistent,
            "session": session, "expired": expired, "other_cookies": other, "unrecognised": unrecognised}


# -- the table of cookie sets ------------------------------------------------------

# (id, saved records, store rows, browser running, urls, expected counts)
CASES = [
    ("nothing", None, None, False, (SITE, DETECT), expect("none")),
    ("only other domains", [pw("a", ".other.org", NOW + 9 * DAY), pw("b", "example.com.evil.org")], None, False,
     (SITE, DETECT), expect("none", other=2)),
    ("domain cookie of the parent domain", [pw("sid", ".example.com", NOW + 30 * DAY)], None, False,
     (SITE, DETECT), expect("current", persistent=1)),
    ("domain cookie of the host itself", [pw("sid", ".accounts.example.com", NOW + 30 * DAY)], None, False,
     (SITE, DETECT), expect("current", persistent=1)),
    ("host-only cookies: own host only", [pw("a", "accounts.example.com", NOW + 30 * DAY),
                                          pw("b", "example.com", NOW + 30 * DAY),
                                          pw("c", "login.accounts.example.com", NOW + 30 * DAY)], None, False,
     (SITE, DETECT), expect("current", persistent=1, other=2)),
    ("a suffix that is no parent domain", [pw("a", ".ample.com", NOW + 30 * DAY), pw("b", ".com.", NOW + DAY)],
     None, False, (SITE, DETECT), expect("none", other=2)),
    ("a domain with a lone surrogate is no cookie", [pw("a", ".\ud800example.com", NOW + DAY)], None,
     False, (SITE, DETECT), expect("none", unrecognised=1)),
    ("letter case of the domain", [pw("a", ".EXAMPLE.Com", NOW + 30 * DAY)], None, False,
     ("https://Accounts.Example.COM/", ""), expect("current", persistent=1)),
    ("an IP address matches only itself", [pw("a", ".0.0.1", NOW + 30 * DAY), pw("b", "127.0.0.1", NOW + 30 * DAY)],
     None, False, ("http://127.0.0.1:8000/login", ""), expect("current", persistent=1, other=1)),
    ("all expired (expiry <= now)", [pw("a", ".example.com", NOW - 1), pw("b", ".example.com", NOW)], None, False,
     (SITE, DETECT), expect("expired", expired=2)),
    ("session cookies only", [pw("a", ".example.com"), pw("b", ".example.com", NOW - 5)], None, False,
     (SITE, DETECT), expect("session_only", session=1, expired=1)),
    ("expiring within a day", [pw("a", ".example.com", NOW + DAY), pw("b", ".example.com")], None, False,
     (SITE, DETECT), expect("expiring", persistent=1, session=1)),
    ("just beyond a day", [pw("a", ".example.com", NOW + DAY + 1)], None, False, (SITE, DETECT),
     expect("current", persistent=1)),
    ("mixed, with records that are no cookies",
     [pw("a", ".example.com", NOW + 40 * DAY), pw("b", "www.example.com"), pw("c", ".example.com", NOW - DAY),
      pw("d", ".other.org", NOW + DAY), 5, "cookie", None, ["a"], {"value": "no name"}], None, False,
     (SITE, DETECT), expect("current", persistent=1, session=1, expired=1, other=1, unrecognised=5)),
    ("no host: every cookie is the profile's", [pw("a", ".other.org", NOW + 30 * DAY), pw("b", "x.net")], None,
     False, ("", ""), expect("current", persistent=1, session=1)),
    ("Selenium's shape", [{"name": "a", "value": "v", "domain": ".example.com", "path": "/",
                           "expiry": int(NOW + 30 * DAY)},
                          {"name": "b", "value": "v", "domain": "accounts.example.com", "path": "/"}], None, False,
     (SITE, DETECT), expect("current", persistent=1, session=1)),
    ("CDP's shape", [{"name": "a", "value": "v", "domain": ".example.com", "path": "/", "expires": NOW + 30 * DAY,
                      "size": 2, "httpOnly": False, "secure": False, "session": False, "priority": "Medium"},
                     {"name": "b", "value": "v", "domain": "www.example.com", "path": "/", "expires": -1, "size": 2,
                      "httpOnly": False, "secure": False, "session": True, "priority": "Medium"}], None, False,
     (SITE, DETECT), expect("current", persistent=1, session=1)),
    ("a browser extension's export", [{"name": "a", "value": "v", "domain": "example.com", "hostOnly": False,
                                       "path": "/", "session": False, "expirationDate": NOW + 30 * DAY},
                                      {"name": "b", "value": "v", "domain": "example.com", "hostOnly": True,
                                       "path": "/", "session": True}], None, False,
     (SITE, DETECT), expect("current", persistent=1, other=1)),
    # The browser's store.
    ("the store alone, browser closed: its session cookies are gone",
     None, [row(".example.com", "sid", NOW + 30 * DAY), row("www.example.com", "visit"),
            row(".other.org", "x", NOW + DAY)], False, (SITE, DETECT), expect("current", persistent=1, other=1)),
    ("the store while the browser runs", None, [row("www.example.com", "visit"), row(".example.com", "old", NOW - 1)],
     True, (SITE, DETECT), expect("session_only", session=1, expired=1)),
    ("a cookie in both sources counts once, with the later expiry",
     [pw("sid", ".example.com", NOW + 3600)], [row(".example.com", "sid", NOW + 30 * DAY)], False, (SITE, DETECT),
     expect("current", persistent=1)),
    ("a session copy is later than any time", [pw("sid", ".example.com", NOW + 30 * DAY)],
     [row(".example.com", "sid")], True, (SITE, DETECT), expect("session_only", session=1)),
    ("host-only-ness and path tell cookies apart",
     [pw("sid", ".example.com", NOW + 30 * DAY), pw("sid", "www.example.com", NOW + 30 * DAY)],
     [row("www.example.com", "sid", NOW + 30 * DAY, "/app"), row(".example.com", "sid", NOW + 30 * DAY)], False,
     (SITE, DETECT), expect("current", persistent=3)),
]


@pytest.mark.parametrize("saved, rows, running, urls, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_cookie_sets(root, saved, rows, running, urls, expected):
    profile = make(root, Running if running else lv.LoginVault, *urls)
    if saved is not None:
        write_saved(profile, saved)
    if rows is not None:
        write_store(store_path(profile), rows)
    status = profile.session_status(NOW)
    assert counts(status) == expected
    assert list(status) == ["state", "site_cookies", "persistent", "session", "expired", "other_cookies",
                            "unrecognised", "expires_at", "soonest_expiry", "hosts", "sources", "last_check"]


def test_expiry_times_and_sources(root):
    profile = make(root)
    write_saved(profile, [pw("a", ".example.com", NOW + 2 * DAY), pw("b", ".example.com", NOW + 5 * DAY), 7])
    write_store(store_path(profile), [row(".example.com", "c", NOW + 9 * DAY + 0.5), row("www.example.com", "s")])
    status = profile.session_status(now=NOW, within=3 * DAY)
    assert status["state"] == "current"
    assert status["soonest_expiry"] == NOW + 2 * DAY
    assert status["expires_at"] == pytest.approx(NOW + 9 * DAY + 0.5, abs=1e-5)
    assert status["hosts"] == ["accounts.example.com", "www.example.com"]
    assert status["sources"] == {
        "saved": {"state": "read", "path": str(profile.cookies_file), "records": 3, "reason": None},
        "browser": {"state": "read", "path": str(store_path(profile)), "records": 2, "reason": None}}
    assert profile.session_status(now=NOW, within=10 * DAY)["state"] == "expiring"
    # Nothing unexpired: no times.
    assert profile.session_status(NOW + 20 * DAY)["expires_at"] is None


def test_the_newer_store_place_is_read_first(root):
    profile = make(root)
    write_store(profile.user_data_dir / "Default" / "Network" / "Cookies", [row(".example.com", "a", NOW + 9 * DAY)])
    write_store(store_path(profile), [row(".other.org", "b", NOW + 9 * DAY)])
    status = profile.session_status(NOW)
    assert status["sources"]["browser"]["path"] == str(profile.user_data_dir / "Default" / "Network" / "Cookies")
    assert counts(status) == expect("current", persistent=1)


@pytest.mark.parametrize("exit_type, counted", [("Crashed", 1), ("Normal", 0)])
def test_session_cookies_of_a_crashed_browser_still_count(root, exit_type, counted):
    profile = make(root)
    write_store(store_path(profile), [row("www.example.com", "visit")])
    (profile.user_data_dir / "Default" / "Preferences").write_text(
        json.dumps({"profile": {"exit_type": exit_type, "name": "x"}}), encoding="utf-8")
    assert profile.session_status(NOW)["session"] == counted


def test_hosts_come_from_urllib_parse(root):
    profile = make(root, login_url="https://Accounts.Example.COM:443/x?y", detect_url="http://[::1")
    assert profile.session_status(NOW)["hosts"] == ["accounts.example.com"]
    profile.detect_url = "https://accounts.example.com/other"
    assert profile.session_status(NOW)["hosts"] == ["accounts.example.com"]
    profile.login_url = "not a url"
    assert profile.session_status(NOW)["hosts"] == ["accounts.example.com"]


# -- the login check -------------------------------------------------------------------

@pytest.mark.parametrize("saved_at, state", [(NOW - 100, "signed_out"), (NOW - 50, "signed_out"), (NOW - 10, "current"),
                                            (None, "signed_out")])
def test_a_failed_login_check_signs_out_until_cookies_are_saved_after_it(root, monkeypatch, saved_at, state):
    profile = make(root)
    monkeypatch.setattr(lv.time, "time", lambda: NOW - 50)
    profile.record_login_check(False, DETECT)
    monkeypatch.undo()
    if saved_at is None:
        write_store(store_path(profile), [row(".example.com", "sid", NOW + 30 * DAY)])
    else:
        write_saved(profile, [pw("sid", ".example.com", NOW + 30 * DAY)], saved_at=saved_at)
    status = profile.session_status(NOW)
    assert status["state"] == state
    assert status["last_check"] == {"at": NOW - 50, "logged_in": False, "url": DETECT}


def test_record_login_check_writes_its_own_file_only(root, logs):
    profile = make(root)
    before = time.time()
    profile.record_login_check([], "https://www.example.com/ü")
    check_file = profile.profile_dir / "login_check.json"
    record = json.loads(check_file.read_text(encoding="utf-8"))
    assert list(record) == ["at", "logged_in", "url"]
    assert before <= record["at"] <= time.time()
    assert record["logged_in"] is False
    assert check_file.read_text(encoding="utf-8") == json.dumps(record, ensure_ascii=False, indent=2)
    assert sorted(p.name for p in profile.profile_dir.iterdir()) == ["login_check.json"]
    assert profile._is_logged_in is None
    profile.record_login_check(1)
    assert json.loads(check_file.read_text(encoding="utf-8"))["logged_in"] is True
    assert json.loads(check_file.read_text(encoding="utf-8"))["url"] == ""
    if sys.platform != "win32":
        assert check_file.stat().st_mode & 0o777 == 0o600
        assert profile.profile_dir.stat().st_mode & 0o777 == 0o700
    with pytest.raises(TypeError):
        profile.record_login_check(True, b"https://x")
    assert profile.session_status()["last_check"]["logged_in"] is True
    assert logs.messages() == []


# -- bad input -----------------------------------------------------------------------------

@pytest.mark.parametrize("now, within, error", [
    ("1", 1.0, TypeError), (True, 1.0, TypeError), (None, None, TypeError), (float("nan"), 1.0, ValueError),
    (float("inf"), 1.0, ValueError), (10**400, 1.0, ValueError), (NOW, -1, ValueError),
    (NOW, float("inf"), ValueError), (NOW, [], TypeError)])
def test_bad_arguments(root, now, within, error):
    manager = lv.LoginVaultManager(str(root))
    manager.create_profile("site", login_url=SITE)
    with pytest.raises(error, match="now|within"):
        make(root).session_status(now, within)
    with pytest.raises(error, match="now|within"):
        manager.session_report(now, within)


@pytest.mark.parametrize("content, reason", [
    ("{", "Expecting"), ("[]", "not a JSON object"), ('{"cookies": {}}', '"cookies" member is not a list'),
    (b"\xff\xfe{}", "decode")])
def test_a_cookies_file_that_cannot_be_read(root, content, reason):
    profile = make(root)
    profile.profile_dir.mkdir(parents=True)
    if isinstance(content, bytes):
        profile.cookies_file.write_bytes(content)
    else:
        profile.cookies_file.write_text(content, encoding="utf-8")
    write_store(store_path(profile), [row(".example.com", "sid", NOW + 30 * DAY)])
    status = profile.session_status(NOW)
    assert status["sources"]["saved"]["state"] == "unreadable"
    assert reason in status["sources"]["saved"]["reason"]
    assert counts(status) == expect("current", persistent=1)


def database_bytes(tmp_path):
    write_store(tmp_path / "model" / "Cookies", [row(".example.com", "sid", NOW + DAY)] * 50)
    return (tmp_path / "model" / "Cookies").read_bytes()


@pytest.mark.parametrize("damage, reason", [
    ("truncated", "malformed|not a database"), ("text", "not a database"), ("other schema", "no such table"),
    ("no persistence column", "no such column")])
def test_a_store_that_is_no_cookie_database(root, tmp_path, damage, reason):
    profile = make(root)
    store = store_path(profile)
    store.parent.mkdir(parents=True)
    if damage == "truncated":
        store.write_bytes(database_bytes(tmp_path)[:3000])
    elif damage == "text":
        store.write_text("SQLite format 3? no." * 100)
    else:
        with sqlite3.connect(store) as db:
            db.execute("CREATE TABLE other(x)" if damage == "other schema" else
                       "CREATE TABLE cookies(host_key, name, path, expires_utc, has_expires)")
        db.close()
    status = profile.session_status(NOW)
    browser = status["sources"]["browser"]
    assert browser["state"] == "unreadable" and browser["path"] == str(store)
    assert __import__("re").search(reason, browser["reason"]), browser["reason"]
    assert status["state"] == "none"


@POSIX
@pytest.mark.parametrize("where", ["saved", "browser"])
def test_a_fifo_is_reported_not_waited_on(root, where):
    profile = make(root)
    target = profile.cookies_file if where == "saved" else store_path(profile)
    target.parent.mkdir(parents=True)
    os.mkfifo(target)
    result = {}
    worker = threading.Thread(target=lambda: result.update(profile.session_status(NOW)), daemon=True)
    worker.start()
    worker.join(5)
    if worker.is_alive():
        with open(target, "w"):  # let it go before failing
            pass
        pytest.fail("session_status waited on a FIFO")
    assert result["sources"][where] == {"state": "unreadable", "path": str(target), "records": 0,
                                        "reason": "not a regular file but a FIFO"}


@POSIX
@pytest.mark.parametrize("where", ["saved", "browser"])
def test_a_link_out_of_the_profile_is_not_followed(root, tmp_path, where):
    profile = make(root)
    outside = tmp_path / "outside"
    write_store(outside / "Cookies", [row(".example.com", "sid", NOW + DAY)])
    (outside / "cookies.json").write_text(json.dumps({"cookies": [pw("sid", ".example.com", NOW + DAY)]}))
    target = profile.cookies_file if where == "saved" else store_path(profile)
    target.parent.mkdir(parents=True)
    target.symlink_to(outside / ("cookies.json" if where == "saved" else "Cookies"))
    status = profile.session_status(NOW)
    assert status["sources"][where]["state"] == "unreadable"
    assert status["sources"][where]["reason"].startswith("a link out of the profile")
    assert status["state"] == "none"
    # A link that stays inside the profile is read.
    inside = profile.profile_dir / "elsewhere"
    inside.mkdir()
    (outside / target.name).rename(inside / target.name)
    target.unlink()
    target.symlink_to(inside / target.name)
    assert profile.session_status(NOW)["sources"][where]["state"] == "read"


@POSIX
def test_a_locked_database_is_read_as_committed_without_waiting(root):
    """Another connection holds the database exclusively, in the middle of a
    write: the copy (with its journal) gives what was committed, at once, and
    the writer is not disturbed."""
    profile = make(root)
    store = store_path(profile)
    write_store(store, [row(".example.com", "sid", NOW + 30 * DAY)])
    writer = sqlite3.connect(store, isolation_level=None)
    writer.execute("PRAGMA locking_mode=EXCLUSIVE")
    writer.execute("BEGIN EXCLUSIVE")
    writer.execute("DELETE FROM cookies")
    writer.execute("INSERT INTO cookies SELECT * FROM cookies")  # a write in progress
    started = time.monotonic()
    status = profile.session_status(NOW)
    assert time.monotonic() - started < 2
    assert status["sources"]["browser"]["state"] == "read"
    assert counts(status) == expect("current", persistent=1)
    writer.execute("COMMIT")
    assert writer.execute("SELECT count(*) FROM cookies").fetchone() == (0,)
    writer.close()
    assert profile.session_status(NOW)["state"] == "none"


def test_the_private_copy_is_owner_only_and_removed_on_every_path(root):
    """The copy exists while the status asks whether the browser runs; a
    KeyboardInterrupt there (Ctrl-C) still removes it."""
    seen = []

    class Interrupted(lv.LoginVault):
        def is_in_use(self):
            copies = [p for p in self.profile_dir.iterdir() if p.name.startswith(".cookie-copy-")]
            seen.extend((p, p.stat().st_mode & 0o777, sorted(c.name for c in p.iterdir())) for p in copies)
            raise KeyboardInterrupt

    profile = Interrupted("site", root, {"login_url": SITE})
    store = store_path(profile)
    write_store(store, [row("www.example.com", "visit")])
    before = store.read_bytes(), store.stat().st_mtime_ns
    with pytest.raises(KeyboardInterrupt):
        profile.session_status(NOW)
    assert len(seen) == 1 and seen[0][2] == ["db"]
    if sys.platform != "win32":
        assert seen[0][1] == 0o700
    assert not seen[0][0].exists()
    assert sorted(p.name for p in profile.profile_dir.iterdir()) == ["user_data"]
    assert (store.read_bytes(), store.stat().st_mtime_ns) == before


@pytest.mark.posix("a live copy's lock is flock on POSIX; on Windows its handle, which the test cannot take")
def test_copies_left_by_a_killed_process_are_removed_unless_held(root):
    """A status killed while it held its copy leaves the directory behind; the
    next status removes it once it is a minute old and its lock is free."""
    profile = make(root)
    write_store(store_path(profile), [row(".example.com", "sid", NOW + DAY)])
    leftovers = {}
    for name, age, held in [("old", 120, False), ("fresh", 5, False), ("held", 120, True)]:
        path = profile.profile_dir / f".cookie-copy-{name[0] * 12}"
        path.mkdir(mode=0o700)
        (path / "db").write_bytes(b"copy")
        os.utime(path, (time.time() - age, time.time() - age))
        leftovers[name] = path
    unrelated = profile.profile_dir / ".cookie-copy-notarandomtag"
    unrelated.mkdir()
    os.utime(unrelated, (time.time() - 120, time.time() - 120))
    import fcntl
    held = os.open(leftovers["held"], os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)
    try:
        assert profile.session_status(NOW)["persistent"] == 1
    finally:
        os.close(held)
    assert not leftovers["old"].exists()
    assert leftovers["fresh"].exists() and leftovers["held"].exists() and unrelated.exists()


def test_status_neither_logs_nor_changes_the_login_flag(root, logs):
    profile = make(root)
    write_saved(profile, [pw("sid", ".example.com", NOW + 30 * DAY)])
    config_absent = not profile.config_file.exists()
    profile.session_status()
    lv.LoginVaultManager(str(root)).session_report()
    assert profile._is_logged_in is None
    assert [m for m in logs.messages() if "initialized" not in m] == []
    assert config_absent and not profile.config_file.exists()


# -- the report ------------------------------------------------------------------------------

def test_session_report_lists_every_profile_at_one_time(root, monkeypatch):
    manager = lv.LoginVaultManager(str(root))
    a = manager.create_profile("a_site", login_url="https://a.example/")
    b = manager.create_profile("b_site", login_url="https://b.example/")
    manager.create_profile("empty")  # not initialised: not listed
    write_saved(a, [pw("sid", "a.example", NOW + DAY / 2)])
    write_saved(b, [pw("sid", ".b.example", NOW + 10 * DAY)])
    clock = iter([NOW, NOW + 20 * DAY, NOW + 20 * DAY])
    monkeypatch.setattr(lv.time, "time", lambda: next(clock))
    report = manager.session_report()
    assert [list(r)[:3] for r in report] == [["name", "state", "site_cookies"]] * 2
    assert [(r["name"], r["state"]) for r in report] == [("a_site", "expiring"), ("b_site", "current")]
    assert report[1] == {"name": "b_site", **b.session_status(NOW)}
    assert [r["state"] for r in manager.session_report(NOW, within=20 * DAY)] == ["expiring", "expiring"]
