"""The JSON text of every written file, against the interpreter's own
encoder: json.dumps(value, ensure_ascii=False, indent=2) encoded as UTF-8,
its line breaks those of a file written in text mode, is the oracle for the
bytes, and for the exception type, message and notes where it fails."""

import json
import math
import os
import re
import sys
import threading
import types

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import core.login_vault as lv
import core.portal_catalog as pc

NOW = 1700000000.5


def failure_of(e):
    """What a caller sees of an exception: its type, message and notes."""
    return type(e), str(e), getattr(e, "__notes__", None)


def oracle(value):
    """(bytes, None) or (None, (type, message, notes)) as json.dumps gives them."""
    try:
        return json.dumps(value, ensure_ascii=False, indent=2).replace("\n", os.linesep).encode("utf-8"), None
    except Exception as e:  # noqa: BLE001 - every failure is compared
        return None, failure_of(e)


@pytest.fixture(scope="module")
def sites(tmp_path_factory):
    return tmp_path_factory.mktemp("sites")


@pytest.fixture(autouse=True)
def frozen_clocks(monkeypatch):
    for module in (pc, lv):
        monkeypatch.setattr(module, "time", types.SimpleNamespace(time=lambda: NOW))
    monkeypatch.setattr(lv, "_PRESET_PROFILES_CACHE", {})


def written_by_add_site(sites, value):
    """add_site({"name": "oracle", "value": value}): the file's bytes and the
    config it wrote (what json.dumps must agree with), or the failure."""
    target = sites / "oracle.json"
    target.unlink(missing_ok=True)
    config = {"name": "oracle", "value": value}
    try:
        pc.PortalCatalog(str(sites)).add_site(config)
    except Exception as e:  # noqa: BLE001
        assert not target.exists()
        return config, None, failure_of(e)
    return config, target.read_bytes(), None


# -- values of every kind json.dumps takes or refuses ------------------------

class Float(float):
    def __repr__(self):
        return "not the float repr"


class Int(int):
    def __repr__(self):
        return "not the int repr"


class Str(str):
    def __str__(self):
        return "not the string"


class List(list):
    pass


class Tuple(tuple):
    pass


class Dict(dict):
    pass


class ReversedItems(dict):
    """Written through its own items(), as the interpreter's encoder does."""

    def items(self):
        return list(reversed(list(super().items())))


class ReversedIteration(list):
    def __iter__(self):
        return reversed(list(super().__iter__()))


class Opaque:
    pass


class Disguised:
    """The refusal names o.__class__.__name__, not the real type."""

    @property
    def __class__(self):
        return Opaque


texts = st.text(max_size=8) | st.sampled_from(
    ["", "\x00\x01\x1f\x7f", '"\\/', "\b\f\n\r\t", "é€😀\u2028", "\ud800", "a\udfff\ud800b", "\udcff"])
floats = st.floats() | st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 1e16, 1e15, 1e-4, 1e-5, 5e-324])
ints = (st.integers() | st.sampled_from([2**63, -2**63 - 1, 2**64])
        | st.sampled_from([4299, 4300, 5000]).map(lambda n: 10**n))  # the interpreter's digit limit
scalars = (st.none() | st.booleans() | ints | floats | texts
           | floats.map(Float) | st.integers().map(Int) | texts.map(Str))
refused = st.sampled_from([set(), frozenset(), b"bytes", bytearray(), 1j, Opaque(), Disguised(), range(2)])
keys = st.none() | st.booleans() | ints | floats | texts | floats.map(Float) | st.integers().map(Int) | texts.map(Str)
refused_keys = st.sampled_from([(1, 2), b"key", frozenset()])


def containers(children):
    members = st.lists(children, max_size=4)
    mapping = st.dictionaries(keys, children, max_size=4)
    return (members | members.map(tuple) | members.map(List) | members.map(Tuple) | members.map(ReversedIteration)
            | mapping | mapping.map(Dict) | mapping.map(ReversedItems)
            | st.dictionaries(keys | refused_keys, children, max_size=3))


values = st.recursive(scalars | refused, containers, max_leaves=25)

oracle_settings = settings(max_examples=400, deadline=None,
                           suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


@oracle_settings
@given(value=values)
def test_site_file_is_what_json_dumps_gives(sites, value):
    config, data, failure = written_by_add_site(sites, value)
    expected, expected_failure = oracle(config)
    assert (data, failure) == (expected, expected_failure)


@oracle_settings
@given(cookies=st.lists(values, max_size=4))
def test_cookie_file_is_what_json_dumps_gives(tmp_path_factory, cookies):
    profile = lv.LoginVault("oracle", tmp_path_factory.getbasetemp() / "vaults")
    profile.cookies_file.unlink(missing_ok=True)
    expected, failure = oracle({"saved_at": NOW, "count": len(cookies), "cookies": cookies})
    logged = []
    profile_logger = types.SimpleNamespace(info=lambda m: None, error=logged.append)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(lv, "logger", profile_logger)
        profile.save_cookies(cookies)
    if failure is None:
        assert profile.cookies_file.read_bytes() == expected
        assert logged == []
    else:
        assert not profile.cookies_file.exists()
        assert logged == [f"Failed to save cookies (oracle): {failure[1]}"]


@pytest.mark.parametrize("make_failing", [
    lambda: {1, 2},
    lambda: {"k": [1, {(1,): 2}]},
    lambda: {"k": [10**4300]},
    lambda: (lambda v: v.append(v) or v)([1]),
], ids=["set", "tuple-key-inside", "int-over-the-digit-limit", "circular"])
def test_refused_plain_value_raises_what_json_dumps_raises_notes_included(sites, make_failing):
    # A failure deep inside a value made only of built-in types: the
    # interpreter's own error, with the notes newer versions add to it.
    config, data, failure = written_by_add_site(sites, make_failing())
    assert data is None
    assert failure == oracle(config)[1]


# -- the cases a random search is unlikely to meet ---------------------------

def _nested(depth, make):
    value = []
    for _ in range(depth):
        value = make(value)
    return value


def _self_containing_list():
    value = [1]
    value.append(value)
    return value


def _self_containing_dict():
    value = {"a": 1}
    value["self"] = [value]
    return value


class EmptyItems(dict):
    def items(self):
        return []


class ItemsOfEmpty(dict):
    def items(self):
        return [("from items", 1)]


class BadItems(dict):
    def items(self):
        return [("a", 1, "extra")]


class NotIterableItems(dict):
    def items(self):
        return 5


class IterationFails(list):
    def __iter__(self):
        raise TypeError("no iteration today")


shared = {"k": [1, 2]}


@pytest.mark.parametrize("value", [
    pytest.param(EmptyItems(a=1), id="dict-subclass-whose-items-are-empty"),
    pytest.param(ItemsOfEmpty(), id="empty-dict-subclass-with-items"),
    pytest.param(BadItems(a=1), id="items-not-pairs"),
    pytest.param(NotIterableItems(a=1), id="items-not-iterable"),
    pytest.param(IterationFails([1]), id="list-subclass-that-cannot-iterate"),
    pytest.param(ReversedIteration(), id="empty-list-subclass"),
    pytest.param(_self_containing_list(), id="circular-list"),
    pytest.param(_self_containing_dict(), id="circular-dict"),
    pytest.param([shared, shared, (shared,)], id="shared-but-not-circular"),
    pytest.param(_nested(500, lambda v: [v]), id="deep-lists"),
    pytest.param(_nested(500, lambda v: {"k": (v,)}), id="deep-dicts-and-tuples"),
    pytest.param([10**4300], id="int-over-the-digit-limit"),
    pytest.param({10**4300: 1}, id="int-key-over-the-digit-limit"),
    pytest.param({math.nan: 1, math.inf: 2, -math.inf: 3, -0.0: 4, 1e22: 5, Float(0.1): 6}, id="float-keys"),
    pytest.param({True: 1, False: 2, None: 3, 1: 4, Int(-7): 5, Str("s"): 6}, id="constant-and-int-keys"),
    pytest.param({"x": 1, (1,): 2}, id="tuple-key"),
    pytest.param([1, {2}, {(1,): 2}], id="first-failure-wins"),
    pytest.param(["\ud800", "\udc00\udfff", {"\udbff": "é\ud800"}], id="surrogates-positions-in-the-whole-text"),
    pytest.param(["\ud800", {1, 2}], id="refused-value-after-a-surrogate"),
    pytest.param("€" * 5000 + "\x00" * 5000 + "😀" * 5000, id="long-string-of-every-width"),
    pytest.param([0.1 + 0.2, 1 / 3, 2.0**-1074, 1.7976931348623157e308, 123456789012345680.0, 1e16, 9999999999999998.0],
                 id="float-digits-and-notation"),
])
def test_edge_cases_match_json_dumps(sites, value):
    config, data, failure = written_by_add_site(sites, value)
    expected, expected_failure = oracle(config)
    assert (data, failure) == (expected, expected_failure)


def _on_a_small_stack(call):
    """call() in a thread with a 2 MiB stack, for the versions whose encoder
    stops at the thread's stack: there it then fails after some thousand
    levels, before the text of the levels written so far (two spaces per
    level on every line) grows to gigabytes. 3.13 counts levels instead."""
    if sys.version_info < (3, 14):
        return call()
    result = []
    previous = threading.stack_size(2 * 1024 * 1024)
    try:
        worker = threading.Thread(target=lambda: result.append(call()))
        worker.start()
        worker.join()
    finally:
        threading.stack_size(previous)
    return result[0]


def _same_failure_at_any_depth(failure):
    """Where the encoder stops depends on the stack already in use when it is
    called, which differs between two callers: the figures in the message and
    the number of repeated notes are left out of the comparison."""
    kind, message, notes = failure
    return kind, re.sub(r"\d+", "N", message), sorted(set(notes or []))


@pytest.mark.parametrize("value", [
    pytest.param(_nested(100_000, lambda v: [v]), id="too-deep-lists"),
    pytest.param(_nested(100_000, lambda v: {"k": v}), id="too-deep-dicts"),
])
def test_nesting_too_deep_for_the_encoder_fails_as_json_dumps_fails(sites, value):
    config, data, failure = _on_a_small_stack(lambda: written_by_add_site(sites, value))
    expected, expected_failure = _on_a_small_stack(lambda: oracle(config))
    assert data is None and expected is None
    assert _same_failure_at_any_depth(failure) == _same_failure_at_any_depth(expected_failure)


def test_unencodable_text_reports_its_position_in_the_whole_file(sites):
    config, data, failure = written_by_add_site(sites, "ok\ud800")
    assert data is None
    # The interpreter counts the position in the text as its file would hold it (text mode).
    with pytest.raises(UnicodeEncodeError) as writing:
        (sites.parent / "oracle.txt").write_text(json.dumps(config, ensure_ascii=False, indent=2), encoding="utf-8")
    assert failure == failure_of(writing.value)
