"""Cookie formats: import_cookies recognising and normalising every tool's
shape, export_cookies writing each one, cookie_jar, and the round trips."""

import http.cookiejar
import json
import math
import types
import urllib.request

import pytest
from hypothesis import given, settings, strategies as st

import core.login_vault as lv
from core.login_vault import LoginVault

NOW = 1700000000.5
LATER = 1800000000.0
EARLIER = 1600000000.0


@pytest.fixture(autouse=True)
def setting(fresh_singletons, monkeypatch):
    monkeypatch.setattr(lv, "_PRESET_PROFILES_CACHE", {})
    monkeypatch.setattr(lv, "time", types.SimpleNamespace(time=lambda: NOW))


@pytest.fixture
def profile(tmp_path):
    return LoginVault("site", tmp_path / "login_vaults")


def saved(name="sid", value="v", domain=".site.test", path="/", expires=LATER, http_only=False, secure=False,
          same_site="Lax", **extra):
    return {"name": name, "value": value, "domain": domain, "path": path, "expires": expires,
            "httpOnly": http_only, "secure": secure, "sameSite": same_site, **extra}


# (shape, record as the tool gives it, what import_cookies saves)
RECOGNISED = [
    ("playwright", saved(), saved()),
    ("playwright session", saved(expires=-1), saved(expires=-1.0)),
    ("playwright partitioned", saved(partitionKey="https://top.test", _crHasCrossSiteAncestor=False),
     saved(partitionKey="https://top.test", _crHasCrossSiteAncestor=False)),
    ("add_cookies url", {"name": "sid", "value": "v", "url": "https://site.test/app/page", "secure": True},
     saved(domain="site.test", path="/app", expires=-1.0, secure=True)),
    ("url beside a domain is kept", {"name": "sid", "value": "v", "domain": "site.test", "url": "http://x.test/"},
     saved(domain="site.test", expires=-1.0, url="http://x.test/")),
    ("selenium", {"name": "sid", "value": "v", "path": "/", "domain": "site.test", "secure": True,
                  "httpOnly": True, "expiry": 1800000000, "sameSite": "Strict"},
     saved(domain="site.test", secure=True, http_only=True, same_site="Strict")),
    ("selenium session", {"name": "sid", "value": "v", "domain": ".site.test"}, saved(expires=-1.0)),
    ("cdp Network.Cookie", {"name": "sid", "value": "v", "domain": ".site.test", "path": "/", "expires": -1,
                            "size": 4, "httpOnly": False, "secure": False, "session": True, "priority": "Medium",
                            "sourceScheme": "NonSecure", "sourcePort": 80},
     saved(expires=-1.0, size=4, session=True, priority="Medium", sourceScheme="NonSecure", sourcePort=80)),
    ("extension domain cookie", {"domain": ".site.test", "expirationDate": 1800000000.25, "hostOnly": False,
                                 "httpOnly": True, "name": "sid", "path": "/", "sameSite": "no_restriction",
                                 "secure": True, "session": False, "storeId": "0", "value": "v", "id": 1},
     saved(expires=1800000000.25, http_only=True, secure=True, same_site="None", storeId="0", id=1)),
    ("extension host-only session", {"domain": "site.test", "hostOnly": True, "name": "sid", "path": "/",
                                     "sameSite": "unspecified", "session": True, "value": "v"},
     saved(domain="site.test", expires=-1.0)),
    ("extension hostOnly decides", {"domain": "site.test", "hostOnly": False, "name": "sid", "value": "v",
                                    "sameSite": "strict", "expirationDate": 1800000000},
     saved(same_site="Strict")),
]


@pytest.mark.parametrize("shape, record, expected", RECOGNISED, ids=[case[0] for case in RECOGNISED])
def test_each_shape_is_recognised_and_saved_in_playwrights(profile, shape, record, expected):
    assert profile.import_cookies([record]) == 1
    [stored] = profile.load_cookies()
    assert stored == expected
    assert list(stored)[:8] == ["name", "value", "domain", "path", "expires", "httpOnly", "secure", "sameSite"]
    assert profile._is_logged_in is True


# (format given, record, index, field) for records that are not cookies
MALFORMED = [
    (None, 7, "", None),
    (None, {"value": "v", "domain": "a.test"}, "", "name"),
    (None, {"name": "", "value": "v", "domain": "a.test"}, "", "name"),
    (None, {"name": "a=b", "value": "v", "domain": "a.test"}, "", "name"),
    (None, {"name": "a", "domain": "a.test"}, "", "value"),
    (None, {"name": "a", "value": 3, "domain": "a.test"}, "", "value"),
    (None, {"name": "a", "value": "x;y", "domain": "a.test"}, "", "value"),
    (None, {"name": "a", "value": "x\ny", "domain": "a.test"}, "", "value"),
    (None, {"name": "a", "value": "\ud800", "domain": "a.test"}, "", "value"),
    (None, {"name": "a", "value": "v"}, "", "domain"),
    (None, {"name": "a", "value": "v", "domain": "."}, "", "domain"),
    (None, {"name": "a", "value": "v", "domain": "a.test/x"}, "", "domain"),
    (None, {"name": "a", "value": "v", "url": "ftp://a.test/"}, "", "url"),
    (None, {"name": "a", "value": "v", "url": "http:///path"}, "", "url"),
    (None, {"name": "a", "value": "v", "domain": "a.test", "path": "x"}, "", "path"),
    (None, {"name": "a", "value": "v", "domain": "a.test", "expires": "soon"}, "", "expires"),
    (None, {"name": "a", "value": "v", "domain": "a.test", "expires": True}, "", "expires"),
    (None, {"name": "a", "value": "v", "domain": "a.test", "expires": -5}, "", "expires"),
    (None, {"name": "a", "value": "v", "domain": "a.test", "expires": math.nan}, "", "expires"),
    (None, {"name": "a", "value": "v", "domain": "a.test", "expires": 10**400}, "", "expires"),
    (None, {"name": "a", "value": "v", "domain": "a.test", "secure": 1}, "", "secure"),
    (None, {"name": "a", "value": "v", "domain": "a.test", "httpOnly": "yes"}, "", "httpOnly"),
    (None, {"name": "a", "value": "v", "domain": "a.test", "sameSite": "lax"}, "", "sameSite"),
    (None, {"name": "a", "value": "v", "domain": "a.test", "expires": 1, "expiry": 2}, "", "expires"),
    (None, {"name": "a", "value": "v", "domain": "a.test", "expiry": 2.5e9, "expirationDate": 1}, "", "expiry"),
    (None, {"name": "a", "value": "v", "domain": "a.test", "hostOnly": True, "expires": 1}, "", "expires"),
    (None, {"name": "a", "value": "v", "domain": "a.test", "hostOnly": "no"}, "", "hostOnly"),
    (None, {"name": "a", "value": "v", "domain": "a.test", "session": False, "sameSite": "Lax",
            "expirationDate": 1}, "", "sameSite"),
    ("selenium", {"name": "a", "value": "v", "domain": "a.test", "expires": 1}, "", "expires"),
    ("selenium", {"name": "a", "value": "v", "domain": "a.test", "expiry": "1"}, "", "expiry"),
    ("cdp", {"name": "a", "value": "v", "domain": "a.test", "expiry": 1}, "", "expiry"),
    ("extension", {"name": "a", "value": "v", "domain": "a.test", "expiry": 1}, "", "expiry"),
    ("extension", {"name": "a", "value": "v", "domain": "a.test", "session": "no"}, "", "session"),
    ("playwright", {"name": "a", "value": "v", "domain": "a.test", "expirationDate": 1}, "", "expirationDate"),
]


def test_malformed_records_name_their_index_and_field_and_write_nothing(profile):
    profile.save_cookies([saved()])
    before = profile.cookies_file.read_bytes()
    for fmt, record, _, field in MALFORMED:
        good = {"name": "ok", "value": "v", "domain": "a.test"}
        with pytest.raises(ValueError) as caught:
            profile.import_cookies([good, good, record], format=fmt)
        message = str(caught.value)
        assert message.startswith("cookie record 2"), (record, message)
        if field is not None:
            assert f"field '{field}'" in message, (record, message)
        assert profile.cookies_file.read_bytes() == before


NETSCAPE_MALFORMED = [
    ("a.test\tFALSE\t/\tFALSE\t0\tname", "value"),
    ("a.test\tFALSE\t/\tFALSE\t0\tname\tvalue\textra", "value"),
    ("a.test\tMAYBE\t/\tFALSE\t0\tname\tvalue", "include_subdomains"),
    ("a.test\tFALSE\t/\tyes\t0\tname\tvalue", "secure"),
    ("a.test\tFALSE\t/\tFALSE\t-1\tname\tvalue", "expires"),
    ("a.test\tFALSE\t/\tFALSE\t1.5\tname\tvalue", "expires"),
    ("a.test\tFALSE\trel\tFALSE\t0\tname\tvalue", "path"),
    ("\tFALSE\t/\tFALSE\t0\tname\tvalue", "domain"),
    ("a.test\tFALSE\t/\tFALSE\t0\t\tvalue", "name"),
    ("#HttpOnly_a.test\tFALSE\t/\tFALSE\t0\tname\tva;lue", "value"),
]


@pytest.mark.parametrize("line, field", NETSCAPE_MALFORMED)
def test_malformed_cookies_txt_names_the_line_from_one(profile, line, field):
    text = "# Netscape HTTP Cookie File\n\na.test\tFALSE\t/\tFALSE\t0\tok\tv\n" + line + "\n"
    with pytest.raises(ValueError, match=rf"^cookie line 4, field '{field}': "):
        profile.import_cookies(text)
    assert not profile.cookies_file.exists()


def test_cookies_txt_is_read_as_the_tools_write_it(profile):
    text = ("# Netscape HTTP Cookie File\r\n# a comment\r\n\r\n"
            "#HttpOnly_.site.test\tTRUE\t/\tTRUE\t1800000000\tsid\tv\r\n"
            "site.test\tFALSE\t/app\tFALSE\t0\thost\tw x\r\n"
            # curl writes a domain cookie's domain without its dot too
            "site.test\tTRUE\t/\tFALSE\t1600000000\told\tz")
    assert profile.import_cookies(text) == 3
    assert profile.load_cookies() == [
        saved(http_only=True, secure=True),
        saved(name="host", value="w x", domain="site.test", path="/app", expires=-1.0),
        saved(name="old", value="z", expires=EARLIER),
    ]


# (data, format, exception) for data import_cookies cannot take as it is
WRONG_DATA = [
    (b"site.test\tFALSE\t/\tFALSE\t0\ta\tb", None, TypeError),
    (3, None, TypeError),
    ([saved()], "netscape", TypeError),
    ({"cookies": "none"}, None, ValueError),
    ({"origins": []}, "storage_state", ValueError),
    ([saved()], "storage_state", TypeError),
    ("text", "selenium", TypeError),
    ([saved()], "chrome", ValueError),
]


@pytest.mark.parametrize("data, fmt, error", WRONG_DATA)
def test_data_of_the_wrong_kind_is_refused(profile, data, fmt, error):
    with pytest.raises(error):
        profile.import_cookies(data, format=fmt)
    assert not profile.cookies_file.exists()


def test_a_storage_state_is_read_as_playwright_writes_it(profile):
    state = {"cookies": [saved(), saved(name="s", expires=-1)], "origins": [{"origin": "https://site.test"}]}
    assert profile.import_cookies(state) == 2
    assert profile.import_cookies(state, format="storage_state") == 2
    assert [c["name"] for c in profile.load_cookies()] == ["sid", "s"]


def test_import_saves_through_save_cookies(profile, logs):
    calls = []

    class Recorded(LoginVault):
        def save_cookies(self, cookies):
            calls.append(cookies)
            return super().save_cookies(cookies)

    recorded = Recorded("site", profile.base_dir)
    assert recorded.import_cookies([saved(expires=EARLIER)]) == 1
    assert calls == [[saved(expires=EARLIER)]]
    assert logs.messages("info") == ["Saved 1 cookies (site)"]
    assert recorded._is_logged_in is True


def test_import_raises_the_write_failure_after_its_log(profile, logs):
    profile.cookies_file.mkdir(parents=True)
    with pytest.raises(OSError) as caught:
        profile.import_cookies([saved()])
    [error] = logs.messages("error")
    assert error == f"Failed to save cookies (site): {caught.value}"
    # save_cookies itself still only logs.
    assert profile.save_cookies([saved()]) is None


def test_a_failure_of_another_profile_is_not_taken_for_this_ones(profile, tmp_path):
    other = LoginVault("other", tmp_path / "elsewhere")
    other.cookies_file.mkdir(parents=True)

    class SavesBoth(LoginVault):
        def save_cookies(self, cookies):
            other.save_cookies(cookies)
            return super().save_cookies(cookies)

    assert SavesBoth("site", profile.base_dir).import_cookies([saved()]) == 1


def test_saved_records_that_are_not_cookies_are_left_out(profile):
    profile.save_cookies([saved(), "text", None, [1], {"name": "x"}, saved(name="s", expires=-1), 5])
    assert [c["name"] for c in profile.export_cookies()] == ["sid", "s"]
    assert profile.export_cookies("netscape").count("\n") == 3
    assert sorted(c.name for c in profile.cookie_jar()) == ["s", "sid"]


@pytest.mark.parametrize("content", ["{not json", "[1, 2]", '{"cookies": {"a": 1}}', "{}"])
def test_an_unreadable_cookies_json_raises_value_error(profile, content):
    profile.ensure_dirs()
    profile.cookies_file.write_text(content)
    for call in (profile.export_cookies, profile.cookie_jar):
        with pytest.raises(ValueError, match="^cookies.json of site cannot be read: "):
            call()


def test_a_missing_cookies_json_gives_an_empty_result(profile):
    assert profile.export_cookies() == []
    assert profile.export_cookies("storage_state") == {"cookies": [], "origins": []}
    assert profile.export_cookies("netscape") == "# Netscape HTTP Cookie File\n"
    assert list(profile.cookie_jar()) == []


@pytest.mark.parametrize("args, error", [(("chrome",), ValueError), (("extension",), ValueError),
                                         ((1,), TypeError), (("cdp", 1), TypeError)])
def test_export_refuses_bad_arguments(profile, args, error):
    with pytest.raises(error):
        profile.export_cookies(*args)


EXPORT_SET = [
    saved(http_only=True, secure=True, same_site="None", partitionKey="https://top.test", priority="High"),
    saved(name="host", domain="site.test", path="/app", expires=-1.0, same_site="Strict"),
    saved(name="gone", expires=NOW),
]


def test_each_export_carries_its_tools_fields_only(profile):
    profile.save_cookies(EXPORT_SET)
    assert profile.export_cookies() == [
        saved(http_only=True, secure=True, same_site="None", partitionKey="https://top.test"),
        saved(name="host", domain="site.test", path="/app", expires=-1.0, same_site="Strict"),
    ]
    assert profile.export_cookies("storage_state") == {"cookies": profile.export_cookies(), "origins": []}
    assert profile.export_cookies("selenium", include_expired=True) == [
        {"name": "sid", "value": "v", "domain": ".site.test", "path": "/", "expiry": 1800000000, "httpOnly": True,
         "secure": True, "sameSite": "None"},
        {"name": "host", "value": "v", "domain": "site.test", "path": "/app", "httpOnly": False, "secure": False,
         "sameSite": "Strict"},
        {"name": "gone", "value": "v", "domain": ".site.test", "path": "/", "expiry": 1700000000,
         "httpOnly": False, "secure": False, "sameSite": "Lax"},
    ]
    assert type(profile.export_cookies("selenium")[0]["expiry"]) is int
    assert profile.export_cookies("cdp") == [
        {"name": "sid", "value": "v", "domain": ".site.test", "path": "/", "expires": LATER, "httpOnly": True,
         "secure": True, "sameSite": "None", "priority": "High"},
        {"name": "host", "value": "v", "domain": "site.test", "path": "/app", "httpOnly": False, "secure": False,
         "sameSite": "Strict"},
    ]
    assert profile.export_cookies("netscape", include_expired=True) == (
        "# Netscape HTTP Cookie File\n"
        "#HttpOnly_.site.test\tTRUE\t/\tTRUE\t1800000000\tsid\tv\n"
        "site.test\tFALSE\t/app\tFALSE\t0\thost\tv\n"
        ".site.test\tTRUE\t/\tFALSE\t1700000000\tgone\tv\n")


def requested(jar, url):
    request = urllib.request.Request(url)
    jar.add_cookie_header(request)
    header = request.get_header("Cookie")
    return None if header is None else sorted(header.split("; "))


def test_cookie_jar_sends_host_only_cookies_to_their_host_only(profile):
    profile.save_cookies([
        saved(name="dom"),
        saved(name="host", domain="site.test", expires=-1.0),
        saved(name="deep", domain="site.test", path="/app"),
        saved(name="safe", domain="site.test", secure=True),
        saved(name="gone", expires=NOW),
        saved(name="local", domain="localhost"),
        saved(name="ip", domain="127.0.0.1"),
    ])
    jar = profile.cookie_jar()
    assert type(jar) is http.cookiejar.CookieJar
    assert all(type(c) is http.cookiejar.Cookie for c in jar)
    assert requested(jar, "http://site.test/") == ["dom=v", "host=v"]
    assert requested(jar, "http://sub.site.test/") == ["dom=v"]
    assert requested(jar, "https://site.test/app/x") == ["deep=v", "dom=v", "host=v", "safe=v"]
    assert requested(jar, "http://other.test/") is None
    assert requested(jar, "http://localhost/") == ["local=v"]
    assert requested(jar, "http://127.0.0.1/") == ["ip=v"]
    [host] = [c for c in jar if c.name == "host"]
    assert (host.domain_specified, host.domain_initial_dot, host.discard, host.expires) == (False, False, True, None)
    [dom] = [c for c in jar if c.name == "dom"]
    assert (dom.domain_specified, dom.domain_initial_dot, dom.expires) == (True, True, int(LATER))


# Round trips between every pair of formats (the extension's one way).
names = st.text(st.characters(min_codepoint=0x21, max_codepoint=0x7e, exclude_characters=";="), min_size=1,
                max_size=8)
values = st.text(st.characters(min_codepoint=0x20, max_codepoint=0x2fff, exclude_characters=";\x7f"), max_size=8)
labels = st.text("abcdefghijklmnopqrstuvwxyz0123456789-", min_size=1, max_size=6)
hosts = st.lists(labels, min_size=1, max_size=3).map(".".join)
paths = st.lists(labels, max_size=3).map(lambda parts: "/" + "/".join(parts))
expiries = st.one_of(st.just(-1.0), st.floats(min_value=1.0, max_value=4e9, allow_nan=False))
cookies = st.builds(
    lambda name, value, host, host_only, path, expires, http_only, secure, same_site: saved(
        name=name, value=value, domain=host if host_only else "." + host, path=path, expires=expires,
        http_only=http_only, secure=secure, same_site=same_site),
    names, values, hosts, st.booleans(), paths, expiries, st.booleans(), st.booleans(),
    st.sampled_from(["Strict", "Lax", "None"]))
FORMATS = ["playwright", "storage_state", "selenium", "cdp", "netscape"]
HAS_SAME_SITE = {"playwright", "storage_state", "selenium", "cdp"}


def kept(record, same_site):
    out = dict(record)
    out["expires"] = -1.0 if record["expires"] == -1 else math.floor(record["expires"])
    if not same_site:
        out["sameSite"] = "Lax"
    return out


@settings(max_examples=60, deadline=None)
@given(records=st.lists(cookies, max_size=5), first=st.sampled_from(FORMATS), second=st.sampled_from(FORMATS))
def test_round_trips_keep_every_cookie(tmp_path_factory, records, first, second):
    profile = LoginVault("site", tmp_path_factory.mktemp("round") / "login_vaults")
    profile.save_cookies(records)
    profile.import_cookies(profile.export_cookies(first, include_expired=True), format=first)
    profile.import_cookies(profile.export_cookies(second, include_expired=True))
    same_site = first in HAS_SAME_SITE and second in HAS_SAME_SITE
    got = [kept(c, same_site) for c in profile.load_cookies()]
    assert got == [kept(c, same_site) for c in records]
    for before, after in zip(records, profile.load_cookies()):
        assert abs(before["expires"] - after["expires"]) < 1


@settings(deadline=None)
@given(records=st.lists(cookies, max_size=5))
def test_an_extension_export_reads_as_the_same_cookies(tmp_path_factory, records):
    same_site = {"Strict": "strict", "Lax": "lax", "None": "no_restriction"}
    exported = [{"domain": c["domain"], "hostOnly": not c["domain"].startswith("."), "httpOnly": c["httpOnly"],
                 "name": c["name"], "path": c["path"], "sameSite": same_site[c["sameSite"]],
                 "secure": c["secure"], "session": c["expires"] == -1, "storeId": "0", "value": c["value"],
                 **({} if c["expires"] == -1 else {"expirationDate": c["expires"]})} for c in records]
    profile = LoginVault("site", tmp_path_factory.mktemp("extension") / "login_vaults")
    assert profile.import_cookies(exported) == len(records)
    assert profile.load_cookies() == [dict(c, storeId="0") for c in records]


def test_a_key_that_changes_its_record_while_read_is_harmless(profile):
    record = {"name": "sid", "value": "v", "domain": ".site.test"}
    armed = []

    class Meddling(str):
        def __hash__(self):
            if armed:
                record.clear()
            return str.__hash__(self)

        def __eq__(self, other):
            if armed:
                record.clear()
            return str.__eq__(self, other)

    record[Meddling("extra")] = [1, 2]
    armed.append(True)
    assert profile.import_cookies([record]) == 1
    assert profile.load_cookies() == [saved(expires=-1.0, extra=[1, 2])]
