"""The cookie store: cookies.json's bytes, the login flag and every failure."""

import json
import os
import types

import pytest

import core.login_vault as lv
from core.login_vault import LoginVault

NOW = 1700000000.123456
UNSET = object()  # a login flag no method would set


@pytest.fixture(autouse=True)
def setting(fresh_singletons, monkeypatch):
    monkeypatch.setattr(lv, "_PRESET_PROFILES_CACHE", {})
    monkeypatch.setattr(lv, "time", types.SimpleNamespace(time=lambda: NOW))


@pytest.fixture
def profile(tmp_path):
    return LoginVault("gmail", tmp_path / "login_vaults")


def expected_file(cookies):
    return json.dumps({"saved_at": NOW, "count": len(cookies), "cookies": cookies},
                      ensure_ascii=False, indent=2).replace("\n", os.linesep).encode("utf-8")


COOKIES = [
    {"name": "SID", "value": "s3cr3t", "domain": ".example.test", "path": "/", "secure": True, "expires": 1.5e9},
    {"value": "中文 ✓", "name": "lang", "domain": "example.test", "sameSite": None, "nested": {"b": 1, "a": [1, 2]}},
]


def test_save_empty_list_on_a_missing_directory(profile, logs):
    profile.save_cookies([])
    assert profile.cookies_file.read_bytes() == expected_file([])
    assert b'"cookies": []' in profile.cookies_file.read_bytes()
    assert profile._is_logged_in is False
    assert logs.messages("info") == ["Saved 0 cookies (gmail)"]


def test_save_and_load_round_trip(profile, logs):
    profile.save_cookies(COOKIES)
    assert profile.cookies_file.read_bytes() == expected_file(COOKIES)
    assert profile._is_logged_in is True
    fresh = LoginVault("gmail", profile.base_dir)
    loaded = fresh.load_cookies()
    assert loaded == COOKIES
    assert [list(c) for c in loaded] == [list(c) for c in COOKIES]
    assert fresh._is_logged_in is True
    assert logs.messages("info") == ["Saved 2 cookies (gmail)", "Loaded 2 cookies (gmail)"]


def test_a_save_replaces_the_previous_file(profile):
    profile.save_cookies(COOKIES)
    profile.save_cookies(COOKIES[:1])
    assert profile.cookies_file.read_bytes() == expected_file(COOKIES[:1])


@pytest.mark.parametrize("value, message, subclass", [
    (None, "Argument 'cookies' has incorrect type (expected list, got NoneType)", False),
    (tuple(COOKIES), "Argument 'cookies' has incorrect type (expected list, got tuple)", False),
    (type("CookieList", (list,), {})(COOKIES), "Argument 'cookies' has incorrect type (expected list, got CookieList)",
     True),
])
def test_save_refuses_anything_but_a_list(profile, value, message, subclass):
    with pytest.raises(TypeError) as info:
        profile.save_cookies(value)
    assert str(info.value) == message
    assert bool(getattr(info.value, "__notes__", [])) == subclass
    assert not profile.profile_dir.exists()
    assert profile._is_logged_in is None


def test_save_of_an_unserialisable_cookie_keeps_the_old_file(profile, logs):
    profile.save_cookies(COOKIES)
    before = profile.cookies_file.read_bytes()
    profile._is_logged_in = UNSET
    profile.save_cookies([{"name": "raw", "value": b"bytes"}])
    assert logs.messages("error") == ["Failed to save cookies (gmail): Object of type bytes is not JSON serializable"]
    assert profile.cookies_file.read_bytes() == before
    assert profile._is_logged_in is UNSET


def test_save_write_failure_is_logged(profile, logs):
    profile.cookies_file.mkdir(parents=True)
    profile._is_logged_in = UNSET
    assert profile.save_cookies(COOKIES) is None
    [error] = logs.messages("error")
    assert error.startswith("Failed to save cookies (gmail): ")
    assert profile._is_logged_in is UNSET and logs.messages("info") == []


def test_save_lets_a_directory_failure_through(profile, logs):
    profile.base_dir.mkdir()
    profile.profile_dir.write_text("in the way")
    with pytest.raises(FileExistsError):
        profile.save_cookies(COOKIES)
    assert logs.records == []


def test_save_reaches_ensure_dirs_and_the_cookie_path_through_the_instance(profile, tmp_path):
    calls = []

    class Recorded(LoginVault):
        def ensure_dirs(self):
            calls.append("ensure_dirs")

    recorded = Recorded("gmail", profile.base_dir)
    recorded.cookies_file = tmp_path / "elsewhere.json"
    recorded.save_cookies([])
    assert calls == ["ensure_dirs"]
    assert (tmp_path / "elsewhere.json").read_bytes() == expected_file([])


def test_load_without_a_file_returns_a_new_list_silently(profile, logs):
    profile._is_logged_in = UNSET
    first, second = profile.load_cookies(), profile.load_cookies()
    assert first == second == [] and first is not second
    assert profile._is_logged_in is UNSET and logs.records == []


def reference_error(content):
    try:
        json.loads(content.decode("utf-8")).get("cookies", [])
    except Exception as e:  # the reference for the message only
        return str(e)
    raise AssertionError("content was expected to fail")


@pytest.mark.parametrize("content, logged_in, info, error", [
    (b'{"saved_at": 1, "count": 3}', False, ["Loaded 0 cookies (gmail)"], None),
    (b'{"cookies": {}}', False, ["Loaded 0 cookies (gmail)"], "Expected list, got dict"),
    # Counted before the list test fails: the flag follows the count.
    (b'{"cookies": {"a": 1}}', True, ["Loaded 1 cookies (gmail)"], "Expected list, got dict"),
    (b'{"cookies": "ab"}', True, ["Loaded 2 cookies (gmail)"], "Expected list, got str"),
    (b'{"cookies": null}', UNSET, [], "object of type 'NoneType' has no len()"),
    (b'{"cookies": 5}', UNSET, [], "object of type 'int' has no len()"),
    (b'[{"name": "a"}]', UNSET, [], "reference"),
    (b'{"cookies": [', UNSET, [], "reference"),
    (b"\xef\xbb\xbf{}", UNSET, [], "reference"),
    (b'{"cookies": ["\xff"]}', UNSET, [], "reference"),
], ids=["no-member", "empty-object", "object", "string", "null", "number", "array-top-level", "invalid-json",
        "bom", "invalid-utf8"])
def test_load_of_odd_files(profile, logs, content, logged_in, info, error):
    profile.ensure_dirs()
    profile.cookies_file.write_bytes(content)
    profile._is_logged_in = UNSET
    assert profile.load_cookies() == []
    assert profile._is_logged_in is logged_in
    assert logs.messages("info") == info
    if error == "reference":
        error = reference_error(content)
    assert logs.messages("error") == ([f"Failed to load cookies (gmail): {error}"] if error else [])


def test_load_of_an_unreadable_file(profile, logs):
    profile.cookies_file.mkdir(parents=True)
    assert profile.load_cookies() == []
    with pytest.raises(OSError) as reading:
        profile.cookies_file.read_text(encoding="utf-8")
    assert logs.messages("error") == [f"Failed to load cookies (gmail): {reading.value}"]


def test_load_reads_json_from_the_module_at_call_time(profile, monkeypatch):
    profile.ensure_dirs()
    profile.cookies_file.write_text("ignored", encoding="utf-8")
    monkeypatch.setattr(lv, "json", types.SimpleNamespace(loads=lambda text: {"cookies": [{"name": text}]}))
    assert profile.load_cookies() == [{"name": "ignored"}]


def test_clear_without_a_file(profile, logs):
    profile._is_logged_in = True
    profile.clear_cookies()
    assert profile._is_logged_in is False
    assert logs.messages("info") == ["Cleared cookies (gmail)"]
    assert not profile.profile_dir.exists()


def test_clear_removes_the_file(profile, logs):
    profile.save_cookies(COOKIES)
    profile.clear_cookies()
    assert not profile.cookies_file.exists() and profile.profile_dir.is_dir()
    logs.clear()
    assert profile.load_cookies() == [] and logs.records == []
    assert profile.to_dict()["has_cookies"] is False


def test_clear_lets_a_deletion_failure_through(profile, logs):
    profile.cookies_file.mkdir(parents=True)
    profile._is_logged_in = True
    with pytest.raises(OSError) as unlinking:
        profile.cookies_file.unlink()
    with pytest.raises(type(unlinking.value)):
        profile.clear_cookies()
    assert profile._is_logged_in is True and logs.records == []


def test_login_flag_through_a_sequence_of_events(profile):
    flags = [profile._is_logged_in]
    profile.save_cookies(COOKIES)
    flags.append(profile._is_logged_in)
    profile.save_cookies([])
    flags.append(profile._is_logged_in)
    profile.save_cookies([{"value": b"x"}])  # fails before writing
    flags.append(profile._is_logged_in)
    profile.save_cookies(COOKIES)
    other = LoginVault("gmail", profile.base_dir)  # each instance has its own flag
    flags.append(other._is_logged_in)
    other.load_cookies()
    flags.append(other._is_logged_in)
    profile.clear_cookies()
    flags.append(profile._is_logged_in)
    other.load_cookies()  # no file any more: unchanged
    flags.append(other._is_logged_in)
    assert flags == [None, True, False, False, None, True, False, True]
