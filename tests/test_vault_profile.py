"""LoginVault: the name rule, attributes, configuration precedence, and the
methods that create, measure, reconfigure, describe and delete a profile."""

import json
import os
import pathlib
import types

import pytest

import core.login_vault as lv
from core.login_vault import LoginVault

MIB = 1024 * 1024


@pytest.fixture(autouse=True)
def presets(empty_presets):
    return empty_presets


@pytest.fixture
def root(tmp_path):
    root = tmp_path / "login_vaults"
    root.mkdir()
    return root


def dumps(value):
    return json.dumps(value, ensure_ascii=False, indent=2)


def file_bytes(value):
    """The bytes of a config.json holding `value`, written in text mode (the platform's line breaks)."""
    return dumps(value).replace("\n", os.linesep).encode("utf-8")


def write_file(path, size):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"x" * size)


class MyStr(str):
    pass


# --- name rule and argument types --------------------------------------------

@pytest.mark.parametrize("name", ["", "..", "a..b", "..hidden", "a/b", "/abs", "a\\b", "."])
def test_refused_names(root, name):
    with pytest.raises(ValueError) as info:
        LoginVault(name, root)
    assert str(info.value) == f"Invalid profile name: {name}"
    assert list(root.iterdir()) == []


@pytest.mark.parametrize("name", [
    pytest.param(" ", marks=pytest.mark.posix("Windows drops a trailing space: the name is refused there")),
    "my_site", ".hidden", "a.b",
    pytest.param(".x.", marks=pytest.mark.posix("Windows drops a trailing dot: the name is refused there")),
    "中文"])
def test_accepted_names(root, name):
    profile = LoginVault(name, root)
    assert profile.name == name
    assert profile.profile_dir == (root / name).resolve()
    assert list(root.iterdir()) == []


@pytest.mark.parametrize("kwargs, message, subclass", [
    ({"name": None}, "Argument 'name' has incorrect type (expected str, got NoneType)", False),
    ({"name": MyStr("gmail")}, "Argument 'name' has incorrect type (expected str, got MyStr)", True),
    ({"name": pathlib.Path("gmail")},
     f"Argument 'name' has incorrect type (expected str, got {type(pathlib.Path()).__name__})", False),
    ({"config": []}, "Argument 'config' has incorrect type (expected dict, got list)", False),
    ({"config": type("MyDict", (dict,), {})(a=1)},
     "Argument 'config' has incorrect type (expected dict, got MyDict)", True),
])
def test_argument_types(root, kwargs, message, subclass):
    arguments = {"name": "gmail", "base_dir": root, **kwargs}
    with pytest.raises(TypeError) as info:
        LoginVault(**arguments)
    assert str(info.value) == message
    notes = getattr(info.value, "__notes__", [])
    assert bool(notes) == subclass
    assert all("subclasses of built-in types are rejected" in note for note in notes)


def test_base_dir_without_a_path_join_fails_as_the_operation_does(root):
    with pytest.raises(TypeError, match="unsupported operand"):
        LoginVault("gmail", str(root))


def test_attributes_in_order(root):
    profile = LoginVault("gmail", root)
    assert list(vars(profile)) == ["name", "base_dir", "profile_dir", "user_data_dir", "cookies_file",
                                   "config_file", "display_name", "login_url", "detect_url", "_custom_config",
                                   "_is_logged_in"]
    resolved = root.resolve() / "gmail"
    assert profile.base_dir is root
    assert (profile.profile_dir, profile.user_data_dir, profile.cookies_file, profile.config_file) == (
        resolved, resolved / "user_data", resolved / "cookies.json", resolved / "config.json")
    assert (profile._custom_config, profile._is_logged_in) == ({}, None)


def test_relative_base_dir_gives_an_absolute_profile_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    profile = LoginVault("gmail", pathlib.Path("vaults"))
    assert profile.profile_dir == tmp_path.resolve() / "vaults" / "gmail"


# --- display name and pages ---------------------------------------------------

GMAIL = {"display_name": "Gmail", "login_url": "L", "detect_url": "D"}


@pytest.mark.parametrize("preset, config, stored, expected", [
    (GMAIL, None, None, ("Gmail", "L", "D")),
    (GMAIL, {}, None, ("Gmail", "L", "D")),
    (GMAIL, {"login_url": "X"}, None, ("gmail", "X", "")),
    (GMAIL, {"display_name": "C", "login_url": "X", "detect_url": "Y"}, None, ("C", "X", "Y")),
    (None, None, None, ("gmail", "", "")),
    (GMAIL, None, {"display_name": "M"}, ("M", "L", "D")),
    (GMAIL, {"login_url": "X"}, {"display_name": "M"}, ("M", "X", "")),
    (None, None, {"detect_url": "S"}, ("gmail", "", "S")),
    (GMAIL, {"login_url": "X"}, {"display_name": "M", "login_url": "SL", "detect_url": "SD"}, ("M", "SL", "SD")),
    (GMAIL, None, {"other": 1}, ("Gmail", "L", "D")),
], ids=["preset", "empty-config", "config-replaces-preset", "config-all", "defaults", "stored-name",
        "stored-over-config", "stored-url-only", "stored-all", "stored-other-key"])
def test_precedence_stored_then_config_then_preset_then_default(root, presets, preset, config, stored, expected):
    if preset is not None:
        presets["gmail"] = preset
    if stored is not None:
        (root / "gmail").mkdir()
        (root / "gmail" / "config.json").write_text(dumps(stored), encoding="utf-8")
    profile = LoginVault("gmail", root, config)
    assert (profile.display_name, profile.login_url, profile.detect_url) == expected
    assert profile._custom_config == (stored or {})


def test_stored_config_keeps_its_file_order(root):
    (root / "gmail").mkdir()
    (root / "gmail" / "config.json").write_text('{"z": 1, "login_url": "u", "a": 2}', encoding="utf-8")
    assert list(LoginVault("gmail", root)._custom_config) == ["z", "login_url", "a"]


def reference_load_error(path):
    """The text of what reading and parsing `path` and the first look-up in
    the parsed value raise in plain Python."""
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
        data.get("display_name")
    except Exception as e:  # the reference for the message only
        return str(e)
    raise AssertionError(f"{path} holds a usable configuration")


@pytest.mark.parametrize("content", [
    b"{not json", b"", b"\xef\xbb\xbf{}", b'{"display_name": "\xff"}', b'["display_name"]', b'"text"', b"null",
], ids=["invalid-json", "empty", "bom", "invalid-utf8", "array", "string", "null"])
def test_unusable_stored_config_is_logged_and_ignored(root, presets, logs, content):
    presets["gmail"] = GMAIL
    config_file = root / "gmail" / "config.json"
    config_file.parent.mkdir()
    config_file.write_bytes(content)
    profile = LoginVault("gmail", root, {"login_url": "X"})
    assert (profile.display_name, profile.login_url, profile.detect_url) == ("gmail", "X", "")
    assert profile._custom_config == {}
    assert logs.messages("warning") == [f"Failed to load profile config (gmail): {reference_load_error(config_file)}"]
    assert profile._is_logged_in is None


def test_unreadable_stored_config_is_logged_and_ignored(root, logs):
    (root / "gmail" / "config.json").mkdir(parents=True)
    profile = LoginVault("gmail", root)
    assert profile._custom_config == {}
    assert logs.messages("warning") == [
        f"Failed to load profile config (gmail): {reference_load_error(root / 'gmail' / 'config.json')}"]


def test_json_loads_and_presets_are_read_from_the_module_at_call_time(root, monkeypatch):
    (root / "gmail").mkdir()
    (root / "gmail" / "config.json").write_text("{}", encoding="utf-8")
    monkeypatch.setattr(lv, "json", types.SimpleNamespace(loads=lambda text: {"display_name": "patched"}))
    asked = []
    monkeypatch.setattr(lv, "get_preset_profiles",
                        lambda: asked.append(1) or {"gmail": {"login_url": "from-patch"}})
    profile = LoginVault("gmail", root)
    assert (profile.display_name, profile.login_url) == ("patched", "from-patch")
    LoginVault("other", root)
    assert asked == [1, 1]


class GetOverridden(dict):
    def get(self, key, default=None):
        return f"{key} from get"


class PartlyFailing(dict):
    def get(self, key, default=None):
        if key == "login_url":
            raise KeyError(key)
        return "first"


class MappingWithGet:
    def get(self, key, default=None):
        return {"display_name": "Mapped"}.get(key, default)


@pytest.mark.parametrize("loaded", [GetOverridden(other=1), PartlyFailing(), MappingWithGet()],
                         ids=["dict-get-overridden", "get-fails-midway", "not-a-dict"])
def test_stored_values_come_from_the_parsed_values_get(root, presets, logs, monkeypatch, outcome, loaded):
    presets["gmail"] = GMAIL
    (root / "gmail").mkdir()
    (root / "gmail" / "config.json").write_text("{}", encoding="utf-8")
    monkeypatch.setattr(lv, "json", types.SimpleNamespace(loads=lambda text: loaded))
    profile = LoginVault("gmail", root)

    chosen = dict(GMAIL)  # the same look-ups in plain Python, over the preset's values

    def look_up():
        for key in chosen:
            chosen[key] = loaded.get(key, chosen[key])
    result = outcome(look_up)
    assert (profile.display_name, profile.login_url, profile.detect_url) == tuple(chosen.values())
    assert logs.messages("warning") == ([] if result[0] == "returned" else
                                        [f"Failed to load profile config (gmail): {result[2]}"])
    # Only a dict becomes the settings, so that update_config can merge into them.
    if isinstance(loaded, dict):
        assert profile._custom_config is loaded
    else:
        assert profile._custom_config == {}


def test_constructor_config_never_reaches_config_json(root):
    profile = LoginVault("gmail", root, {"display_name": "C"})
    profile.update_config()
    assert profile.config_file.read_text(encoding="utf-8") == "{}"


# --- ensure_dirs, is_initialized, get_size_mb --------------------------------

def test_ensure_dirs_creates_only_the_profile_directory(tmp_path):
    profile = LoginVault("gmail", tmp_path / "missing" / "root")
    profile.ensure_dirs()
    profile.ensure_dirs()
    assert profile.profile_dir.is_dir()
    assert not profile.user_data_dir.exists()


def test_ensure_dirs_lets_mkdir_errors_through(root):
    (root / "gmail").write_text("in the way")
    with pytest.raises(FileExistsError):
        LoginVault("gmail", root).ensure_dirs()


@pytest.mark.parametrize("setup, expected", [
    (lambda d: None, False),
    (lambda d: d.mkdir(), False),
    (lambda d: (d.mkdir(), (d / "config.json").write_text("{}")), True),
    (lambda d: (d.mkdir(), (d / ".hidden").write_text("")), True),
    (lambda d: (d.mkdir(), (d / "user_data").mkdir()), True),
    pytest.param(lambda d: (d.mkdir(), (d / "dangling").symlink_to(d / "nowhere")), True,
                 marks=pytest.mark.posix("symbolic links: Windows needs a privilege to make them, and Wine does not follow them")),
    (lambda d: d.write_text("a file"), False),
], ids=["missing", "empty", "config-only", "hidden-only", "subdir-only", "dangling-link-only", "file-not-dir"])
def test_is_initialized(root, setup, expected):
    setup(root / "gmail")
    assert LoginVault("gmail", root).is_initialized() is expected


def test_is_initialized_is_false_when_listing_fails(root):
    class UnlistablePath(type(pathlib.Path())):
        def iterdir(self):
            raise PermissionError(13, "Permission denied")

    (root / "gmail" / "x").mkdir(parents=True)
    assert LoginVault("gmail", UnlistablePath(root)).is_initialized() is False


@pytest.mark.posix("symbolic links: Windows needs a privilege to make them, and Wine does not follow them")
def test_get_size_mb_counts_regular_files_at_any_depth(root, tmp_path):
    outside = tmp_path / "outside"
    write_file(outside / "big", MIB)
    profile_dir = root / "gmail"
    profile_dir.mkdir()
    profile = LoginVault("gmail", root)
    assert profile.get_size_mb() == 0.0
    (profile_dir / "empty" / "dirs").mkdir(parents=True)
    (profile_dir / "linked_dir").symlink_to(outside, target_is_directory=True)  # listed, not descended
    (profile_dir / "dangling").symlink_to(tmp_path / "nowhere")  # no size to read
    assert profile.get_size_mb() == 0.0
    write_file(profile_dir / "user_data" / "Default" / "deep" / "Cookies", MIB // 2)
    write_file(profile_dir / ".hidden", MIB // 4)
    (profile_dir / "linked_file").symlink_to(outside / "big")  # a link to a file counts its target
    size = profile.get_size_mb()
    assert type(size) is float and size == 1.75


def test_get_size_mb_of_a_missing_directory(root):
    assert LoginVault("gmail", root).get_size_mb() == 0.0


def test_get_size_mb_is_unrounded(root):
    write_file(root / "gmail" / "f", 1234567)
    assert LoginVault("gmail", root).get_size_mb() == 1234567 / MIB


def sizes_in_python(top, total):
    """The size walk's steps, through the path's own methods."""
    for p in top.rglob("*"):
        if p.is_file():
            try:
                total += p.stat().st_size
            except OSError:
                pass
    return total / MIB


@pytest.mark.parametrize("size", [1.5, -1, 2 ** 70, True, "7", None, complex(1, 2)],
                         ids=["float", "negative", "huge", "bool", "str", "None", "complex"])
def test_sizes_a_path_object_reports_are_added_as_python_adds_them(root, outcome, size):
    # The profile starts from the integer 0, the manager from 0.0.
    class Sized(type(pathlib.Path())):
        def stat(self, *, follow_symlinks=True):
            return types.SimpleNamespace(st_size=size)

    write_file(root / "gmail" / "f", 10)
    write_file(root / "gmail" / "sub" / "g", 20)
    profile = LoginVault("gmail", root)
    profile.profile_dir = Sized(profile.profile_dir)
    assert outcome(profile.get_size_mb) == outcome(lambda: sizes_in_python(profile.profile_dir, 0))
    manager = lv.LoginVaultManager(str(root))
    manager.base_dir = Sized(root)
    assert outcome(manager.get_total_size_mb) == outcome(lambda: sizes_in_python(manager.base_dir, 0.0))


# --- to_dict -------------------------------------------------------------------

def test_to_dict_of_a_profile_without_directory(root, presets):
    presets["gmail"] = GMAIL
    info = LoginVault("gmail", root).to_dict()
    assert list(info.items()) == [("name", "gmail"), ("display_name", "Gmail"), ("login_url", "L"),
                                  ("detect_url", "D"), ("initialized", False), ("size_mb", 0.0),
                                  ("has_cookies", False)]
    assert type(info["size_mb"]) is float


@pytest.mark.parametrize("size, size_mb", [
    (1234567, 1.18),
    # 0.125 MiB: the interpreter's round gives 0.12 (ties to even on the exact
    # value); C's round(x * 100) / 100 would give 0.13.
    (MIB // 8, 0.12),
    (MIB * 5 // 8, 0.62),
    (MIB, 1.0),
])
def test_to_dict_rounds_with_the_interpreters_round(root, size, size_mb):
    write_file(root / "gmail" / "cookies.json", size)
    info = LoginVault("gmail", root).to_dict()
    assert info["size_mb"] == size_mb == round(size / MIB, 2)
    assert (info["initialized"], info["has_cookies"]) == (True, True)


def test_to_dict_asks_the_instance(root):
    class Measured(LoginVault):
        def is_initialized(self):
            return "overridden"

        def get_size_mb(self):
            return 2.675  # stored as 2.67499999..., so round gives 2.67

    profile = Measured("gmail", root)
    profile.display_name = "Renamed"
    info = profile.to_dict()
    assert (info["display_name"], info["initialized"], info["size_mb"]) == ("Renamed", "overridden", 2.67)


# --- update_config -------------------------------------------------------------

def test_update_config_writes_in_first_given_order(root, presets):
    presets["gmail"] = GMAIL
    profile = LoginVault("gmail", root)
    profile.update_config(login_url="U")
    assert profile.config_file.read_bytes() == file_bytes({"login_url": "U"})
    assert (profile.display_name, profile.login_url, profile.detect_url) == ("Gmail", "U", "D")
    profile.update_config(display_name="Ν名", extra=[1, {"k": None}])
    profile.update_config(login_url="U2")
    expected = {"login_url": "U2", "display_name": "Ν名", "extra": [1, {"k": None}]}
    assert profile.config_file.read_bytes() == file_bytes(expected)
    assert (profile.display_name, profile.login_url) == ("Ν名", "U2")
    reloaded = LoginVault("gmail", root)
    assert list(reloaded._custom_config.items()) == list(expected.items())
    assert (reloaded.display_name, reloaded.login_url, reloaded.detect_url) == ("Ν名", "U2", "D")


def test_update_config_without_arguments_writes_the_current_settings(root):
    profile = LoginVault("gmail", root)
    profile.update_config()
    assert profile.config_file.read_text(encoding="utf-8") == "{}"
    assert profile.is_initialized()


def test_update_config_with_an_unserialisable_value(root, logs):
    profile = LoginVault("gmail", root)
    profile.update_config(login_url="U")
    before = profile.config_file.read_bytes()
    for _ in range(2):  # the value stays, so every later update fails the same way
        profile.update_config(display_name="N", tags={"a"})
        assert logs.messages("error")[-1] == \
            "Failed to update profile config (gmail): Object of type set is not JSON serializable"
        assert profile.config_file.read_bytes() == before
        assert profile._custom_config == {"login_url": "U", "display_name": "N", "tags": {"a"}}
        assert profile.display_name == "gmail"
    assert len(logs.messages("error")) == 2


def test_update_config_write_failure_is_logged(root, logs):
    profile = LoginVault("gmail", root)
    profile.config_file.mkdir(parents=True)  # a directory where the file belongs
    profile.name = 42  # the message shows str() of the attribute
    assert profile.update_config(login_url="U") is None
    assert profile.login_url == ""
    [error] = logs.messages("error")
    assert error.startswith("Failed to update profile config (42): ")
    assert profile.config_file.is_dir()


def test_update_config_merge_and_directory_failures_propagate(root):
    profile = LoginVault("gmail", root)
    profile._custom_config = ["not", "a", "dict"]
    with pytest.raises(AttributeError):
        profile.update_config(login_url="U")

    blocked = LoginVault("other", root)
    (root / "other").write_text("in the way")
    with pytest.raises(FileExistsError):
        blocked.update_config(login_url="U")
    assert blocked._custom_config == {"login_url": "U"}  # merged before the failure, not undone


def test_update_config_goes_through_the_instance(root):
    calls = []

    class Recorded(LoginVault):
        def ensure_dirs(self):
            calls.append("ensure_dirs")
            super().ensure_dirs()

    profile = Recorded("gmail", root)
    profile.config_file = root / "elsewhere.json"
    profile.update_config(a=1)
    assert calls == ["ensure_dirs"]
    assert (root / "elsewhere.json").read_text(encoding="utf-8") == dumps({"a": 1})


# --- delete_profile --------------------------------------------------------------

def test_delete_profile_removes_the_tree(root, logs):
    profile = LoginVault("gmail", root)
    profile.update_config(login_url="U")
    write_file(profile.user_data_dir / "Default" / "Cookies", 10)
    assert profile.delete_profile() is True
    assert not profile.profile_dir.exists() and root.is_dir()
    assert logs.messages("info") == ["Deleted profile: gmail"]
    # The instance remembers its settings and writes them back when recreated.
    profile.update_config()
    assert profile.config_file.read_text(encoding="utf-8") == dumps({"login_url": "U"})


def test_delete_profile_without_directory_succeeds_every_time(root, logs):
    profile = LoginVault("gmail", root)
    assert profile.delete_profile() is True
    assert profile.delete_profile() is True
    assert logs.messages("info") == ["Deleted profile: gmail", "Deleted profile: gmail"]


def test_delete_profile_uses_the_modules_shutil(root, logs, monkeypatch):
    calls = []

    def rmtree(*args, **kwargs):
        calls.append((args, kwargs))
        raise OSError(16, "Device or resource busy")

    monkeypatch.setattr(lv, "shutil", types.SimpleNamespace(rmtree=rmtree))
    profile = LoginVault("gmail", root)
    profile.ensure_dirs()
    assert profile.delete_profile() is False
    assert calls == [((profile.profile_dir,), {})]
    assert logs.messages("error") == ["Failed to delete profile (gmail): [Errno 16] Device or resource busy"]
    assert logs.messages("info") == []
    assert profile.profile_dir.is_dir()


def test_profiles_of_the_same_name_share_only_the_directory(root):
    first, second = LoginVault("gmail", root), LoginVault("gmail", root)
    first.update_config(login_url="A")
    second.update_config(display_name="B")  # knows nothing of A
    assert json.loads(first.config_file.read_text(encoding="utf-8")) == {"display_name": "B"}
    assert os.path.samefile(first.profile_dir, second.profile_dir)
