"""Every file is written through the `json` that the module's namespace holds
at the moment of the write: whatever its `dumps` gives or raises is what the
caller sees, the text checked and encoded as Path.write_text does it."""

import dataclasses
import json
import pathlib
import types
from typing import Any, Callable, Optional

import pytest

import core.login_vault as lv
import core.portal_catalog as pc

NOW = 1_700_000_000.5
LIBRARY_DUMPS = json.dumps


class Text(str):
    pass


def refuse(value):
    raise ValueError("dumps refused the value")


# What the bound dumps answers for the value it is given.
ANSWERS = {
    "raises": refuse,
    "number": lambda value: 5,
    "bytes": lambda value: LIBRARY_DUMPS(value).encode(),
    "other-text": lambda value: "not the encoder's text\n中文",
    "str-subclass": lambda value: Text("text of a str subclass"),
    "lone-surrogate": lambda value: "\ud800 cannot be encoded",
}


class BoundJson:
    """Stands where the module's `json` or the library's `dumps` is: records
    every dumps call and gives what `answer` gives."""

    loads = staticmethod(json.loads)

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def dumps(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer(args[0])


def rebind_module_json(monkeypatch, module, bound):
    monkeypatch.setattr(module, "json", bound)


def replace_library_dumps(monkeypatch, module, bound):
    monkeypatch.setattr(json, "dumps", bound.dumps)


@dataclasses.dataclass
class Write:
    module: Any
    call: Callable[[], Any]
    target: pathlib.Path
    given: Callable[[Any], bool]  # whether dumps got the object the write must encode
    success_log: Optional[tuple]  # the info record of a successful write, if it logs one
    failure: Callable[[tuple], tuple]  # (type, message) -> (what the call gives, the error logs)


def _raises(error):
    return ("raised", *error), []


def add_site(tmp_path):
    catalog = pc.PortalCatalog(str(tmp_path / "sites"))
    config = {"name": "wiki"}
    return Write(pc, lambda: catalog.add_site(config), tmp_path / "sites" / "wiki.json",
                 lambda value: value is config, ("info", "Added custom site: wiki"), _raises)


def update_site(tmp_path):
    catalog = pc.PortalCatalog(str(tmp_path / "sites"))
    updates = {"tips": []}
    merged = {**pc.BUILTIN_SITES["gmail"], "tips": [], "updated_at": NOW}
    return Write(pc, lambda: catalog.update_site("gmail", updates), tmp_path / "sites" / "gmail.json",
                 lambda value: value == merged and list(value) == list(merged),
                 ("info", "upperdated site config: gmail"), _raises)


def update_config(tmp_path):
    profile = lv.LoginVault("gmail", tmp_path / "vaults")
    return Write(lv, lambda: profile.update_config(login_url="U"), profile.config_file,
                 lambda value: value is profile._custom_config and value == {"login_url": "U"},
                 None, lambda error: (("returned", None), [f"Failed to update profile config (gmail): {error[1]}"]))


def save_cookies(tmp_path):
    profile = lv.LoginVault("gmail", tmp_path / "vaults")
    cookies = [{"name": "SID", "value": "v"}]
    return Write(lv, lambda: profile.save_cookies(cookies), profile.cookies_file,
                 lambda value: value == {"saved_at": NOW, "count": 1, "cookies": cookies}
                 and value["cookies"] is cookies,
                 ("info", "Saved 1 cookies (gmail)"),
                 lambda error: (("returned", None), [f"Failed to save cookies (gmail): {error[1]}"]))


WRITERS = {"add_site": add_site, "update_site": update_site, "update_config": update_config,
           "save_cookies": save_cookies}


@pytest.fixture(autouse=True)
def setting(empty_presets, monkeypatch):
    clock = types.SimpleNamespace(time=lambda: NOW)
    monkeypatch.setattr(pc, "time", clock)
    monkeypatch.setattr(lv, "time", clock)


def prepared(writer, tmp_path):
    """The write, with a previous file at its target."""
    write = writer(tmp_path)
    write.target.parent.mkdir(parents=True, exist_ok=True)
    write.target.write_bytes(b"previous")
    return write


def check_failure(write, logs, result, error):
    returned, errors = write.failure(error)
    assert result == returned
    assert logs.messages("error") == errors
    assert logs.messages("info") == []
    assert write.target.read_bytes() == b"previous"  # never truncated by a failed write


@pytest.mark.parametrize("answer", ANSWERS.values(), ids=ANSWERS.keys())
@pytest.mark.parametrize("bind", [rebind_module_json, replace_library_dumps],
                         ids=["module-json-rebound", "library-dumps-replaced"])
@pytest.mark.parametrize("writer", WRITERS.values(), ids=WRITERS.keys())
def test_writes_go_through_the_bound_dumps(tmp_path, monkeypatch, logs, outcome, writer, bind, answer):
    write = prepared(writer, tmp_path)
    bound = BoundJson(answer)
    bind(monkeypatch, write.module, bound)
    logs.clear()
    result = outcome(write.call)

    [(args, kwargs)] = bound.calls
    assert len(args) == 1 and write.given(args[0])
    assert kwargs == {"ensure_ascii": False, "indent": 2}
    # The same write in plain Python: dumps' answer handed to Path.write_text.
    scratch = tmp_path / "scratch.json"
    expected = outcome(lambda: scratch.write_text(answer(args[0]), encoding="utf-8"))
    if expected[0] == "raised":
        check_failure(write, logs, result, expected[1:])
    else:
        assert result[0] == "returned"
        assert write.target.read_bytes() == scratch.read_bytes()
        assert write.success_log is None or write.success_log in [(lvl, m) for _, lvl, m in logs.records]
        assert logs.messages("error") == []


def json_missing(request, monkeypatch, module):
    names = list(vars(module))
    bound = vars(module).pop("json")

    def put_back():  # at its place, so that the module's names keep their binding order
        namespace = vars(module)
        later = {name: namespace.pop(name) for name in names[names.index("json") + 1:] if name in namespace}
        namespace.update({"json": bound, **later})
    request.addfinalizer(put_back)
    return lambda: exec("json", {})


def json_without_dumps(request, monkeypatch, module):
    stand_in = types.SimpleNamespace(loads=json.loads)
    monkeypatch.setattr(module, "json", stand_in)
    return lambda: stand_in.dumps


@pytest.mark.parametrize("unbind", [json_missing, json_without_dumps], ids=["json-missing", "json-without-dumps"])
@pytest.mark.parametrize("writer", WRITERS.values(), ids=WRITERS.keys())
def test_writes_fail_as_the_lookup_of_json_dumps_does(request, tmp_path, monkeypatch, logs, outcome, writer, unbind):
    write = prepared(writer, tmp_path)
    lookup = unbind(request, monkeypatch, write.module)
    logs.clear()
    result = outcome(write.call)
    expected = outcome(lookup)
    assert expected[0] == "raised"
    check_failure(write, logs, result, expected[1:])


def test_a_dumps_replaced_before_the_import_is_the_one_called(python_child, tmp_path):
    run = python_child(f"""
        import json
        library_dumps = json.dumps
        json.dumps = lambda value, **options: "replaced before the import: " + str(sorted(options.items()))
        import core.login_vault as lv
        lv._PRESET_PROFILES_CACHE = {{}}
        profile = lv.LoginVault("gmail", lv.Path({str(tmp_path / "vaults")!r}))
        profile.update_config(login_url="U")
        json.dumps = library_dumps  # for report()
        report(profile.config_file.read_text(encoding="utf-8"))
    """)
    assert run.reports == ["replaced before the import: [('ensure_ascii', False), ('indent', 2)]"]


# --- what json.dumps reads on its way ------------------------------------------------------
# The native writer stands in for json.dumps(value, ensure_ascii=False,
# indent=2) only while everything that call reads is as the library made it.
# Each change below is one dumps would see; the file must then hold what
# dumps gives under the same change (or the write fail as dumps fails).

import builtins  # noqa: E402
import json.encoder  # noqa: E402
import sys  # noqa: E402


class SortingEncoder(json.JSONEncoder):
    def __init__(self, **options):
        super().__init__(**{**options, "sort_keys": True})


def sorting_dumps(obj, *, skipkeys=False, ensure_ascii=True, check_circular=True, allow_nan=True, cls=None,
                  indent=None, separators=None, default=None, sort_keys=False, **kw):
    # Compiled here, run with json's globals once it is dumps' code.
    return JSONEncoder(ensure_ascii=ensure_ascii, indent=indent, sort_keys=True).encode(obj)  # noqa: F821


def sorting_init(self, *, skipkeys=False, ensure_ascii=True, check_circular=True, allow_nan=True, sort_keys=False,
                 indent=None, separators=None, default=None):
    self.skipkeys, self.ensure_ascii, self.check_circular, self.allow_nan = False, ensure_ascii, True, True
    self.sort_keys, self.indent, self.item_separator, self.key_separator = True, indent, ",", ": "
    self.default = default or self.default


def listing_iterencode(self, o, _one_shot=False):
    return ["listed by a replaced iterencode"]


def replace_code(monkeypatch, function, by):
    monkeypatch.setattr(function, "__code__", by.__code__)


OWN_MAKE_ENCODER = json.encoder.c_make_encoder
OWN_ISINSTANCE = builtins.isinstance

# Changes that can be undone: after each, the native writer is taken again.
READS_OF_DUMPS = {
    "JSONEncoder-replaced": lambda mp: mp.setattr(json, "JSONEncoder", SortingEncoder),
    "dumps-keyword-default": lambda mp: mp.setitem(json.dumps.__kwdefaults__, "sort_keys", True),
    "dumps-keyword-defaults-replaced": lambda mp: mp.setattr(json.dumps, "__kwdefaults__",
                                                             {**json.dumps.__kwdefaults__, "sort_keys": True}),
    "dumps-code": lambda mp: replace_code(mp, json.dumps, sorting_dumps),
    "init-code": lambda mp: replace_code(mp, json.JSONEncoder.__init__, sorting_init),
    "iterencode-code": lambda mp: replace_code(mp, json.JSONEncoder.iterencode, listing_iterencode),
    "encode_basestring": lambda mp: mp.setattr(json.encoder, "encode_basestring", lambda s: '"' + s.upper() + '"'),
    "c_make_encoder": lambda mp: mp.setattr(json.encoder, "c_make_encoder",
                                            lambda m, d, e, i, key_separator, *rest: OWN_MAKE_ENCODER(m, d, e, i,
                                                                                                      " = ", *rest)),
    # A global of json.encoder in front of the builtin: the indent stays an
    # int, which the C encoder refuses.
    "isinstance-global": lambda mp: mp.setattr(json.encoder, "isinstance",
                                               lambda o, t: t is str and o == 2 or OWN_ISINSTANCE(o, t),
                                               raising=False),
}

FIELDS = {"login_url": "https://a.test/登录", "tips": ["é", 1.5, None, True, -0.0, 10**20], "nested": {"b": 1, "a": {}}}
COOKIES = [{"name": "SID", "value": "v", "expires": 1.5e9, "secure": True}, {"value": "ü", "name": "b"}]


def guarded_update_config(tmp_path):
    profile = lv.LoginVault("gmail", tmp_path / "vaults")
    return (lambda: profile.update_config(**FIELDS), lambda: profile._custom_config, profile.config_file,
            "Failed to update profile config (gmail): {}")


def guarded_save_cookies(tmp_path):
    profile = lv.LoginVault("gmail", tmp_path / "vaults")
    return (lambda: profile.save_cookies(COOKIES), lambda: {"saved_at": NOW, "count": 2, "cookies": COOKIES},
            profile.cookies_file, "Failed to save cookies (gmail): {}")


def guarded_update_site(tmp_path):
    catalog = pc.PortalCatalog(str(tmp_path / "sites"))
    updates = {"tips": FIELDS["tips"], "nested": FIELDS["nested"]}
    return (lambda: catalog.update_site("gmail", updates),
            lambda: {**pc.BUILTIN_SITES["gmail"], **updates, "updated_at": NOW}, tmp_path / "sites" / "gmail.json",
            None)


GUARDED_WRITERS = {"update_config": guarded_update_config, "save_cookies": guarded_save_cookies,
                   "update_site": guarded_update_site}


def python_calls(call, names=("dumps", "encode", "iterencode")):
    """The json functions written in Python that run during the call."""
    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name in names:
            seen.append(frame.f_code.co_name)
    sys.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
    return seen


def check_written_as_dumps_writes(tmp_path, logs, outcome, writer):
    write, value, target, failure_log = writer(tmp_path)
    logs.clear()
    result = outcome(write)
    expected = outcome(lambda: json.dumps(value(), ensure_ascii=False, indent=2))
    if expected[0] == "raised":
        if failure_log is None:
            assert result == expected
        else:
            assert result == ("returned", None)
            assert logs.messages("error") == [failure_log.format(expected[2])]
    else:
        assert result[0] == "returned"
        assert target.read_text(encoding="utf-8") == expected[1]


@pytest.mark.parametrize("writer", GUARDED_WRITERS.values(), ids=GUARDED_WRITERS.keys())
@pytest.mark.parametrize("change", READS_OF_DUMPS.values(), ids=READS_OF_DUMPS.keys())
def test_files_are_what_dumps_gives_under_any_change_it_reads(tmp_path, monkeypatch, logs, outcome, change, writer):
    # (An earlier test may have changed json's classes for good.)
    native = python_calls(writer(tmp_path)[0]) == []
    with monkeypatch.context() as patch:
        change(patch)
        check_written_as_dumps_writes(tmp_path, logs, outcome, writer)
    # Undone: the native writer stands in again, and calls no Python code.
    write, *_ = writer(tmp_path)
    assert (python_calls(write) == []) == native


def test_the_native_writer_runs_no_python_code(python_child, tmp_path):
    run = python_child(f"""
        import pathlib, sys
        import core.login_vault as lv, core.portal_catalog as pc
        lv._PRESET_PROFILES_CACHE = {{}}
        profile = lv.LoginVault("gmail", pathlib.Path({str(tmp_path / "vaults")!r}))
        catalog = pc.PortalCatalog({str(tmp_path / "sites")!r})
        calls = []
        sys.setprofile(lambda frame, event, arg: event == "call" and calls.append(frame.f_code.co_name))
        profile.update_config(**{FIELDS!r})
        profile.save_cookies({COOKIES!r})
        catalog.update_site("gmail", {{"tips": []}})
        sys.setprofile(None)
        report([name for name in calls if name in ("dumps", "encode", "iterencode")])
    """)
    assert run.reports == [[]]


# Changes to the library's classes, each in a process of its own: a class
# once changed is never taken for the library's again, even when put back.
CLASS_CHANGES = {
    "key_separator": 'json.JSONEncoder.key_separator = " = "',
    "init-replaced": ('own = json.JSONEncoder.__init__\n'
                      'json.JSONEncoder.__init__ = lambda self, **o: own(self, **{**o, "sort_keys": True})'),
    "encode-replaced": 'json.JSONEncoder.encode = lambda self, o: "encoded by a replaced method"',
    "make_encoder-call": ('own = json.encoder.c_make_encoder.__call__\n'
                          'json.encoder.c_make_encoder.__call__ = lambda self, o, level: ["called"]'),
}


@pytest.mark.parametrize("when", ["after", "before"])
@pytest.mark.parametrize("change", CLASS_CHANGES.values(), ids=CLASS_CHANGES.keys())
def test_files_are_what_dumps_gives_when_its_classes_change(python_child, tmp_path, change, when):
    python_child(f"""
        import json, json.encoder, pathlib
        if {when == "before"!r}:
            exec({change!r})
        import core.login_vault as lv
        lv._PRESET_PROFILES_CACHE = {{}}
        if {when == "after"!r}:
            exec({change!r})
        profile = lv.LoginVault("gmail", pathlib.Path({str(tmp_path / "vaults")!r}))
        profile.update_config(**{FIELDS!r})
        try:
            expected = json.dumps(profile._custom_config, ensure_ascii=False, indent=2)
        except Exception as e:
            expected = [type(e).__name__, str(e)]
        # Not through json: the change would reach the report too.
        pathlib.Path({str(tmp_path / "outcome")!r}).write_text(repr([
            profile.config_file.read_text(encoding="utf-8") if profile.config_file.exists() else None,
            expected, records]), encoding="utf-8")
    """)
    import ast
    text, expected, records = ast.literal_eval((tmp_path / "outcome").read_text(encoding="utf-8"))
    if isinstance(expected, list):
        assert text is None
        assert records[-1][1:] == ["error", f"Failed to update profile config (gmail): {expected[1]}"]
    else:
        assert text == expected
