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
