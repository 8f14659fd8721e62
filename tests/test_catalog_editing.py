"""Adding, changing and removing custom sites, and the files they write."""

import copy
import json
import os
import pathlib
import sys
import types

import pytest

import core.portal_catalog as pc


@pytest.fixture(autouse=True)
def profile_module(no_login_vault):
    """No profile module: listings stay independent of profiles."""


@pytest.fixture(autouse=True)
def clock(monkeypatch):
    """The module's `time`, replaced by a clock that ticks on every reading."""
    readings = iter(1_700_000_000.0 + 0.25 * i for i in range(10_000))
    fake = types.SimpleNamespace(time=lambda: next(readings))
    monkeypatch.setattr(pc, "time", fake)
    return fake


def file_bytes(config):
    """What a custom-site file holding `config` must contain, byte for byte
    (written in text mode: the platform's line breaks)."""
    return json.dumps(config, ensure_ascii=False, indent=2).replace("\n", os.linesep).encode("utf-8")


def write(directory, file_name, content):
    path = directory / file_name
    path.write_text(json.dumps(content), encoding="utf-8")
    return path


def not_debug(logs):
    return [(level, message) for _, level, message in logs.records if level != "debug"]


def normalised(name):
    return name.strip().lower().replace(" ", "_")


def is_valid(name):
    return bool(name) and all(c.isalnum() or c in "_-" for c in name)


# --- add_site -------------------------------------------------------------------------

def test_add_minimal_site(catalog, sites, logs):
    config = {"name": "  My Site "}
    added = catalog.add_site(config)
    assert list(config.items()) == [
        ("name", "my_site"), ("display_name", "my_site"), ("category", "custom"), ("login_url", ""),
        ("detect_url", ""), ("home_url", ""), ("urls", {}), ("tips", []), ("created_at", 1_700_000_000.0)]
    assert (sites / "my_site.json").read_bytes() == file_bytes(config)
    assert [p.name for p in sites.iterdir()] == ["my_site.json"]
    assert added == {**config, "is_builtin": False} and list(added) == list(config) + ["is_builtin"]
    assert added is not config and catalog._dirty is False
    assert logs.messages("info") == ["Added custom site: my_site"]


@pytest.mark.parametrize("raw", [
    "  My Site ", "ABC", "名字", "Ünïcödé", "ΑΣ", "İx", "x²", "Ⅻ", "٣٤", "--lead", "__lead", "a-b_c",
    "tab\t", "\u3000padded\u3000", "a b  c", "ǅemal", "ß", "ﬁ",
    "a.b", "a/b", "a\\b", "a\tb", "a\nb", "a\u00a0b", "a\u3000b", "a\u200bb", "😀", "a\u0301", "a:b",
    "a\x00b", "..", "   ", "", "\t\n\u2028",
])
def test_name_rule_matches_python_string_methods(catalog, sites, logs, raw):
    expected = normalised(raw)
    config = {"name": raw, "display_name": "Shown"}
    before = copy.deepcopy(config)
    if is_valid(expected):
        catalog.add_site(config)
        assert config["name"] == expected
        assert [p.name for p in sites.iterdir()] == [f"{expected}.json"]
        return
    with pytest.raises(ValueError) as info:
        catalog.add_site(config)
    if expected:
        assert str(info.value) == ("Website name can only include letters, numbers, underscores and hyphens: "
                                   f"{expected}")
    else:
        assert str(info.value) == "WebsiteNamecannotis empty"
    assert config == before and list(sites.iterdir()) == [] and logs.messages("info") == []


def test_name_rule_at_every_edge_of_the_character_classes(sites):
    # Where isalnum or lower() changes from one code point to the next, both
    # sides are tried. Valid names reach the (removed) directory and fail
    # there, so nothing is written.
    points, previous = set(), None
    for cp in range(0x110000):
        alnum = chr(cp).isalnum()
        if alnum != previous:
            points.update((cp - 1, cp))
            previous = alnum
        if chr(cp).lower() != chr(cp):
            points.add(cp)
    points.discard(-1)
    catalog = pc.PortalCatalog(str(sites))
    sites.rmdir()
    wrong = []
    for cp in sorted(points):
        name = f"a{chr(cp)}b"
        try:
            catalog.add_site({"name": name})
            accepted = "wrote"
        except ValueError:
            accepted = False
        except FileNotFoundError:
            accepted = True
        if accepted != is_valid(normalised(name)):
            wrong.append(hex(cp))
    assert wrong == []


@pytest.mark.parametrize("config", [{}, {"display_name": "No name"}], ids=["empty", "no-name"])
def test_missing_name(catalog, config):
    with pytest.raises(ValueError, match="^WebsiteNamecannotis empty$"):
        catalog.add_site(config)


@pytest.mark.parametrize("value", [5, None, b" X ", ["a"]])
def test_name_that_is_not_text_fails_in_the_string_operations(catalog, value):
    try:
        value.strip().lower().replace(" ", "_")
    except Exception as e:
        expected = e
    with pytest.raises(type(expected)) as info:
        catalog.add_site({"name": value})
    assert str(info.value) == str(expected)


class Text(str):
    """A str subclass; `+` gives `plus` when one is set."""

    def __new__(cls, value, plus=None):
        text = super().__new__(cls, value)
        text.plus = plus
        return text

    def __add__(self, other):
        return str.__add__(self, other) if self.plus is None else self.plus


class Name:
    """A caller's name object: strip(), lower() and replace() give what is set
    for them, else the object itself; it iterates over and shows as `chars`,
    and `+` gives `plus`."""

    def __init__(self, chars="odd", plus=NotImplemented, **results):
        self.chars, self.plus, self.results = chars, plus, results

    def strip(self):
        return self.results.get("strip", self)

    def lower(self):
        return self.results.get("lower", self)

    def replace(self, old, new):
        return self.results.get("replace", self)

    def __iter__(self):
        return iter(self.chars)

    def __str__(self):
        return self.chars

    def __add__(self, other):
        return self.plus

    def __repr__(self):
        return f"Name({self.chars!r})"


def add_site_in_python(catalog, config):
    """add_site's steps, written in Python, on a catalogue of the build."""
    name = config.get("name", "").strip().lower().replace(" ", "_")
    if not name:
        raise ValueError("WebsiteNamecannotis empty")
    for c in name:
        if not (c.isalnum() or c in "_-"):
            raise ValueError("Website name can only include letters, numbers, underscores and hyphens: " + str(name))
    config["name"] = name
    for key, default in [("display_name", name), ("category", "custom"), ("login_url", ""), ("detect_url", ""),
                         ("home_url", ""), ("urls", {}), ("tips", [])]:
        if key not in config:
            config[key] = default
    config["created_at"] = pc.time.time()
    path = catalog.base_dir / (name + ".json")
    path.write_text(json.dumps(config, ensure_ascii=False, indent=2), encoding="utf-8")
    catalog._dirty = True
    pc.logger.info("Added custom site: " + str(name))
    return catalog.get_site(name) or config


ODD_RESULTS = {"list": ["a"], "tuple": ("a", "b", "c"), "bytes": b"ab", "int": 5, "None": None,
               "str subclass": Text(" Ab C "), "odd object": Name()}
NAME_OBJECTS = {f"{method} gives {kind}": Name(**{method: result})
                for method in ("strip", "lower", "replace") for kind, result in ODD_RESULTS.items()}
NAME_OBJECTS.update({
    "a str subclass as the name": Name(replace=Text("abc")),
    "a str subclass whose + gives another name": Name(replace=Text("abc", plus="other.json")),
    "a str subclass whose + gives a list": Name(replace=Text("abc", plus=["abc.json"])),
    "an object whose + gives a file name": Name(chars="ok", plus="ok.json"),
    "an object whose characters break the rule": Name(chars="a/b"),
    "an object that iterates over numbers": Name(chars=[1, 2]),
    "an empty object": Name(chars=""),
})


@pytest.mark.parametrize("name", NAME_OBJECTS.values(), ids=NAME_OBJECTS.keys())
def test_name_objects_of_a_caller_behave_as_in_python(tmp_path, monkeypatch, logs, outcome, name):
    # Each side gets its own directory; the interpreter's run of the same
    # steps is what the build must give: result or error, the caller's
    # dictionary, the files written and the log.
    monkeypatch.setattr(pc, "time", types.SimpleNamespace(time=lambda: 1_700_000_000.0))
    seen = {}
    for side, add in {"build": lambda c, config: c.add_site(config), "python": add_site_in_python}.items():
        top = tmp_path / side
        (top / "sites").mkdir(parents=True)
        catalog = pc.PortalCatalog(str(top / "sites"))
        config = {"name": name, "display_name": "Shown"}
        logs.clear()
        result = outcome(lambda: add(catalog, config))
        files = {str(p.relative_to(top)): p.read_bytes() for p in sorted(top.rglob("*")) if p.is_file()}
        seen[side] = (result, config, files, logs.messages())
    assert seen["build"] == seen["python"]


@pytest.mark.parametrize("file_name", ["../escape.json", "sub/x.json", "/abs.json", "..", "", "a\x00.json",
                                       pathlib.PurePath("../escape.json")],
                         ids=["parent", "subdirectory", "absolute", "dot-dot", "empty", "nul", "path-like"])
def test_a_name_whose_file_name_leaves_the_directory_is_refused(catalog, sites, tmp_path, logs, file_name):
    # Python would write wherever `name + ".json"` points; the site file
    # stays a plain name directly inside base_dir.
    (sites / "sub").mkdir()
    catalog._ensure_loaded()
    config = {"name": Name(replace=Text("escape", plus=file_name))}
    with pytest.raises(ValueError) as info:
        catalog.add_site(config)
    assert str(info.value) == "Invalid site name: escape"
    assert sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*")) == ["home", "sites", "sites/sub"]
    assert catalog._dirty is False and logs.messages("info") == []


def test_add_builtin_name_writes_an_override(catalog, sites, logs):
    added = catalog.add_site({"name": "GitHub", "display_name": "Work GitHub", "category": "dev"})
    assert added["is_builtin"] is True and added["display_name"] == "Work GitHub"
    assert "login_url" in added and added["login_url"] == ""
    assert (sites / "github.json").exists()
    assert logs.messages("info") == ["Added custom site: github"]
    assert pc.BUILTIN_SITES["github"]["display_name"] == "GitHub"


def test_given_values_are_kept_and_created_at_is_always_set(catalog, sites):
    config = {"created_at": "yesterday", "name": "keep", "display_name": "", "category": None,
              "login_url": "https://keep.example/", "urls": {"a": "b"}}
    catalog.add_site(config)
    assert list(config.items()) == [
        ("created_at", 1_700_000_000.0), ("name", "keep"), ("display_name", ""), ("category", None),
        ("login_url", "https://keep.example/"), ("urls", {"a": "b"}), ("detect_url", ""), ("home_url", ""),
        ("tips", [])]
    assert (sites / "keep.json").read_bytes() == file_bytes(config)


def test_adding_again_replaces_the_whole_file(catalog, sites):
    catalog.add_site({"name": "twice", "tips": ["first"], "extra": 1})
    second = {"name": "twice"}
    catalog.add_site(second)
    assert (sites / "twice.json").read_bytes() == file_bytes(second)
    assert "extra" not in catalog.get_site("twice")


@pytest.mark.parametrize("config", [
    {"name": "text", "display_name": "中文 ünïcödé 😀", "tips": ["quote \" backslash \\ slash /"]},
    {"name": "controls", "notes": "\x00\x01\x1f\x7f\b\f\n\r\t\u2028\u2029"},
    {"name": "numbers", "values": [0, -1, 10**30, 1.5, 1e16, 1e-7, 2.0, -0.0, 123456789.125]},
    {"name": "literals", "flags": [True, False, None], "nested": {"a": {"b": [[], {}, [1, [2]]]}}},
    {"name": "keys", "mapping": {1: "int", 2.5: "float", True: "bool", None: "none", "s": "str"}},
    {"name": "tuples", "pair": (1, "two")},
], ids=lambda c: c["name"])
def test_file_text_is_the_interpreter_encoding(catalog, sites, config):
    catalog.add_site(config)
    data = (sites / f"{config['name']}.json").read_bytes()
    assert data == file_bytes(config)
    assert data.endswith(b"}") and not data.startswith(b"\xef\xbb\xbf")


@pytest.mark.parametrize("bad, error", [
    ({1, 2}, TypeError),
    ({(1, 2): "tuple key"}, TypeError),
    (object(), TypeError),
    ("lone \ud800 surrogate", UnicodeEncodeError),
])
def test_unencodable_value_leaves_the_previous_file(catalog, sites, logs, bad, error):
    catalog.add_site({"name": "kept", "display_name": "Kept"})
    before = (sites / "kept.json").read_bytes()
    logs.clear()
    config = {"name": "kept", "bad": bad}
    with pytest.raises(error):
        catalog.add_site(config)
    assert (sites / "kept.json").read_bytes() == before
    assert [p.name for p in sites.iterdir()] == ["kept.json"]
    assert catalog._dirty is False and logs.records == []
    assert config["display_name"] == "kept" and "created_at" in config  # the in-place changes stay


def test_file_system_errors_propagate(catalog, sites, logs):
    catalog._ensure_loaded()
    sites.rmdir()
    with pytest.raises(FileNotFoundError):
        catalog.add_site({"name": "lost"})
    assert catalog._dirty is False and logs.records == []


@pytest.mark.parametrize("result, returns_config", [(None, True), ({}, True), ({"x": 1}, False)])
def test_result_comes_from_get_site(sites, result, returns_config):
    class Stubbed(pc.PortalCatalog):
        def get_site(self, name):
            return result

    config = {"name": "stub"}
    added = Stubbed(str(sites)).add_site(config)
    assert added is config if returns_config else added is result


@pytest.mark.parametrize("method, args", [("add_site", ({"name": "odd"},)), ("update_site", ("gmail", {}))])
@pytest.mark.parametrize("result", [["not", "a", "dict"], type("MyDict", (dict,), {})()])
def test_get_site_must_give_a_plain_dict(sites, method, args, result):
    class Odd(pc.PortalCatalog):
        def get_site(self, name):
            return result

    with pytest.raises(TypeError) as info:
        getattr(Odd(str(sites)), method)(*args)
    assert str(info.value) == f"Expected dict, got {type(result).__name__}"


# --- update_site ----------------------------------------------------------------------

@pytest.mark.parametrize("name", ["nowhere", "GMAIL", "Gmail "])
def test_update_of_an_unknown_site_changes_nothing(catalog, sites, logs, name):
    updates = {"name": "x", "is_builtin": True, "tips": []}
    assert catalog.update_site(name, updates) is None
    assert updates == {"name": "x", "is_builtin": True, "tips": []}
    assert list(sites.iterdir()) == [] and not_debug(logs) == []


def test_update_of_a_builtin_site_writes_the_complete_configuration(catalog, sites, logs):
    builtin = copy.deepcopy(pc.BUILTIN_SITES["gmail"])
    updates = {"tips": []}
    result = catalog.update_site("gmail", updates)
    assert updates == {"tips": [], "updated_at": 1_700_000_000.0}
    expected = {**builtin, "tips": [], "updated_at": 1_700_000_000.0}
    assert (sites / "gmail.json").read_bytes() == file_bytes(expected)
    assert pc.BUILTIN_SITES["gmail"] == builtin
    assert result == {**expected, "name": "gmail", "is_builtin": True}
    assert catalog._dirty is False
    assert logs.messages("info") == ["upperdated site config: gmail"]
    assert next(s for s in catalog.list_sites() if s["name"] == "gmail")["is_custom"] is True


def test_update_with_records_from_the_queries(catalog, sites):
    view = catalog.get_site("github")
    catalog.update_site("github", view)
    written = json.loads((sites / "github.json").read_text(encoding="utf-8"))
    assert "is_builtin" not in written and "name" not in written
    listing = next(s for s in catalog.list_sites() if s["name"] == "kimi")
    catalog.update_site("kimi", listing)
    written = json.loads((sites / "kimi.json").read_text(encoding="utf-8"))
    assert written["is_custom"] is False and written["has_profile"] is False and "name" not in written


def test_repeated_updates_keep_the_place_of_updated_at(catalog, sites):
    catalog.update_site("kimi", {"tips": ["one"]})
    catalog.update_site("kimi", {"extra": True})
    written = json.loads((sites / "kimi.json").read_text(encoding="utf-8"))
    assert list(written) == list(pc.BUILTIN_SITES["kimi"]) + ["updated_at", "extra"]
    assert written["updated_at"] == 1_700_000_000.25 and written["tips"] == ["one"]


def test_update_of_a_custom_site_keeps_its_members(catalog, sites):
    catalog.add_site({"name": "mine", "display_name": "Mine"})
    catalog.update_site("mine", {"display_name": "Renamed", "name": "ignored"})
    written = json.loads((sites / "mine.json").read_text(encoding="utf-8"))
    assert written["name"] == "mine" and written["display_name"] == "Renamed"
    assert list(written)[-2:] == ["created_at", "updated_at"]


def test_file_named_apart_from_its_site(catalog, sites):
    write(sites, "file.json", {"name": "other", "display_name": "Other"})
    assert catalog.remove_site("other") is False
    catalog.update_site("other", {"tips": ["x"]})
    assert sorted(p.name for p in sites.iterdir()) == ["file.json", "other.json"]
    assert json.loads((sites / "other.json").read_text())["name"] == "other"
    assert catalog.remove_site("file") is True
    assert catalog.get_site("other")["tips"] == ["x"]


@pytest.mark.parametrize("entry", ["str", 5, [("display_name", "From pairs")]], ids=["text", "number", "pairs"])
def test_update_copies_the_current_entry_as_dict_does(catalog, sites, monkeypatch, outcome, entry):
    monkeypatch.setitem(pc.BUILTIN_SITES, "doubao", entry)
    updates = {"tips": []}

    def merge_in_python():
        merged = dict(entry)
        merged.update({"tips": [], "updated_at": 1_700_000_000.0})
        return merged
    expected = outcome(merge_in_python)
    result = outcome(lambda: catalog.update_site("doubao", updates))
    if expected[0] == "raised":
        assert result == expected
        assert list(sites.iterdir()) == []
    else:
        assert (sites / "doubao.json").read_bytes() == file_bytes(expected[1])
    assert pc.BUILTIN_SITES["doubao"] is entry


def test_unencodable_update_writes_nothing(catalog, sites, logs):
    updates = {"name": "gone", "bad": {1}}
    with pytest.raises(TypeError):
        catalog.update_site("gmail", updates)
    assert updates == {"bad": {1}, "updated_at": 1_700_000_000.0}
    assert list(sites.iterdir()) == [] and catalog._dirty is False and logs.messages("info") == []


@pytest.mark.parametrize("name", ["a/b", "../escape", "sub\\file", "nul\x00byte", "/abs"])
@pytest.mark.parametrize("in_view", [True, False])
def test_update_refuses_names_that_leave_the_directory(catalog, sites, tmp_path, logs, name, in_view):
    if in_view:
        write(sites, "holder.json", {"name": name, "display_name": "Held"})
    updates = {"tips": []}
    if in_view:
        with pytest.raises(ValueError) as info:
            catalog.update_site(name, updates)
        assert str(info.value) == f"Invalid site name: {name}"
    else:  # nothing would be written: an unknown site, as for any other name
        assert catalog.update_site(name, updates) is None
    assert updates == {"tips": []}
    assert sorted(p.name for p in sites.iterdir()) == (["holder.json"] if in_view else [])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home", "sites"]
    assert logs.messages("info") == []


# --- remove_site ----------------------------------------------------------------------

def test_builtin_site_is_never_removed(catalog, sites, logs):
    catalog.update_site("gmail", {"tips": []})
    logs.clear()
    assert catalog.remove_site("gmail") is False
    assert (sites / "gmail.json").exists()
    assert logs.records == [("nolvexa.core.portal_catalog", "warning",
                             "Cannot delete builtin site: gmail (use update_site to disable)")]


def volume_folds_case(directory):
    """Whether the volume of `directory` takes names equal but for case as one:
    Windows' (the modules take every one of its volumes so), and macOS' by
    default."""
    if sys.platform == "win32":
        return True
    probe = directory / "Case-Probe"
    probe.write_text("")
    try:
        return (directory / "case-probe").exists()
    finally:
        probe.unlink()


@pytest.mark.parametrize("name", ["GMAIL", "Gmail", "gMail"])
def test_a_builtin_name_but_for_case_is_builtin_where_the_volume_ignores_case(catalog, sites, logs, name):
    catalog.update_site("gmail", {"tips": []})
    override = sites / "gmail.json"
    before = override.read_bytes()
    logs.clear()
    assert catalog.remove_site(name) is False
    assert override.read_bytes() == before
    if volume_folds_case(sites):
        # The name reaches gmail.json there: refused as the built-in it names.
        assert logs.messages() == [f"Cannot delete builtin site: {name} (use update_site to disable)"]
    else:
        # Another file's name, and there is no such file.
        assert not_debug(logs) == []


def test_remove_custom_site(catalog, sites, logs):
    catalog.add_site({"name": "temp"})
    logs.clear()
    assert catalog._dirty is False
    assert catalog.remove_site("temp") is True
    assert catalog._dirty is True and not (sites / "temp.json").exists()
    assert catalog.remove_site("temp") is False
    assert logs.messages() == ["Deleted custom site: temp"]
    assert catalog.get_site("temp") is None


def test_remove_without_a_file(catalog, logs):
    catalog._ensure_loaded()
    assert catalog.remove_site("never") is False
    assert catalog._dirty is False and not_debug(logs) == []


def test_remove_works_from_the_disk_not_the_view(catalog, sites):
    catalog._ensure_loaded()
    write(sites, "behind.json", {})
    assert catalog.remove_site("behind") is True


@pytest.mark.parametrize("name", ["sub/inner", "../outside", "sub\\inner", "nul\x00", "/abs"])
def test_remove_refuses_names_that_leave_the_directory(catalog, sites, tmp_path, logs, name):
    (sites / "sub").mkdir()
    files = [sites / "sub" / "inner.json", tmp_path / "outside.json", sites / "sub\\inner.json"]
    for f in files:
        f.write_text("{}")
    catalog._ensure_loaded()
    assert catalog.remove_site(name) is False
    assert all(f.exists() for f in files)
    assert catalog._dirty is False and not_debug(logs) == []


def test_deletion_errors_propagate(catalog, sites):
    (sites / "folder.json").mkdir()
    catalog._ensure_loaded()
    with pytest.raises(OSError) as unlinking:
        (sites / "folder.json").unlink()
    with pytest.raises(type(unlinking.value)):
        catalog.remove_site("folder")
    assert catalog._dirty is False


def test_builtin_check_reads_the_current_table(catalog, sites, monkeypatch):
    write(sites, "gmail.json", {"display_name": "Mine"})
    monkeypatch.setattr(pc, "BUILTIN_SITES", {k: v for k, v in pc.BUILTIN_SITES.items() if k != "gmail"})
    assert catalog.remove_site("gmail") is True


def test_module_logger_is_used_at_call_time(catalog, monkeypatch):
    seen = []
    monkeypatch.setattr(pc, "logger", types.SimpleNamespace(info=seen.append, warning=seen.append))
    catalog.add_site({"name": "logged"})
    catalog.update_site("logged", {})
    catalog.remove_site("logged")
    catalog.remove_site("kimi")
    assert seen == ["Added custom site: logged", "upperdated site config: logged", "Deleted custom site: logged",
                    "Cannot delete builtin site: kimi (use update_site to disable)"]
