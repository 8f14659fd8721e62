"""LoginVaultManager and get_login_vault_manager: the profiles root, handing
out profiles, listing, measuring and deleting them, and the singleton."""

import json
import os
import pathlib

import pytest

import core.login_vault as lv
from core.login_vault import LoginVault, LoginVaultManager, get_login_vault_manager

MIB = 1024 * 1024


@pytest.fixture(autouse=True)
def presets(empty_presets):
    return empty_presets


@pytest.fixture
def root(tmp_path):
    return tmp_path / "vaults"


@pytest.fixture
def manager(root):
    return LoginVaultManager(str(root))


def initialise(manager, name, size=0):
    """A profile directory that counts as initialised (it holds a file of `size` bytes)."""
    directory = manager.base_dir / name
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "config.json").write_bytes(b"x" * size if size else b"{}")


class MyStr(str):
    pass


# --- construction ----------------------------------------------------------------

@pytest.mark.parametrize("arguments", [(), ("",), (None,)], ids=["no-argument", "empty-string", "none"])
def test_default_root_is_login_vaults_in_the_data_root(home, logs, arguments):
    manager = LoginVaultManager(*arguments)
    expected = home / ".nolvexa" / "login_vaults"
    assert type(manager.base_dir) is type(pathlib.Path()) and manager.base_dir == expected
    assert expected.is_dir()
    assert list(vars(manager)) == ["base_dir"]
    assert logs.messages("debug") == [f"Profile manager initialized: {expected}"]


def write_data_config(home, content):
    config = home / ".nolvexa" / "config.json"
    config.parent.mkdir(exist_ok=True)
    config.write_text(content, encoding="utf-8")


@pytest.mark.parametrize("content, expected", [
    ('{"data_dir": "ABS"}', "{tmp}/elsewhere/login_vaults"),
    ('{"data_dir": "rel/data"}', "{home}/rel/data/login_vaults"),
    ('{"data_dir": "~/tilde"}', "{home}/tilde/login_vaults"),
    ('{"data_dir": ""}', "{home}/.nolvexa/login_vaults"),
    ('{"other": 1}', "{home}/.nolvexa/login_vaults"),
    ('["data_dir"]', "{home}/.nolvexa/login_vaults"),
    ("{broken", "{home}/.nolvexa/login_vaults"),
    ('{"data_dir": 5}', "{home}/.nolvexa/login_vaults"),
], ids=["absolute", "relative", "tilde", "empty", "absent", "not-object", "invalid-json", "not-a-path"])
def test_data_root_follows_the_user_config(home, tmp_path, logs, content, expected):
    write_data_config(home, content.replace("ABS", json.dumps(str(tmp_path / "elsewhere"))[1:-1]))
    manager = LoginVaultManager()
    expected = pathlib.Path(expected.format(tmp=tmp_path, home=home))
    assert manager.base_dir == expected and expected.is_dir()
    assert logs.messages("warning") == [] and logs.messages("error") == []


def test_data_root_is_resolved_at_each_construction(home, tmp_path):
    assert LoginVaultManager().base_dir == home / ".nolvexa" / "login_vaults"
    write_data_config(home, json.dumps({"data_dir": str(tmp_path / "moved")}))
    assert LoginVaultManager().base_dir == tmp_path / "moved" / "login_vaults"


def test_explicit_root_is_taken_as_given(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    relative = LoginVaultManager("rel/vaults")
    assert relative.base_dir == pathlib.Path("rel/vaults") and not relative.base_dir.is_absolute()
    assert (tmp_path / "rel" / "vaults").is_dir() and not (tmp_path / "rel" / "vaults" / "login_vaults").exists()
    tilde = LoginVaultManager(base_dir="~")
    assert tilde.base_dir == pathlib.Path("~") and (tmp_path / "~").is_dir()


@pytest.mark.parametrize("value, message, subclass", [
    (pathlib.Path("/tmp"), f"Argument 'base_dir' has incorrect type (expected str, got {type(pathlib.Path()).__name__})",
     False),
    (MyStr("/tmp"), "Argument 'base_dir' has incorrect type (expected str, got MyStr)", True),
    (b"/tmp", "Argument 'base_dir' has incorrect type (expected str, got bytes)", False),
])
def test_root_argument_type(home, value, message, subclass):
    with pytest.raises(TypeError) as info:
        LoginVaultManager(base_dir=value)
    assert str(info.value) == message
    assert bool(getattr(info.value, "__notes__", [])) == subclass
    assert not (home / ".nolvexa").exists()


def test_root_that_cannot_be_created(tmp_path):
    (tmp_path / "file").write_text("in the way")
    with pytest.raises(FileExistsError):
        LoginVaultManager(str(tmp_path / "file"))
    with pytest.raises(OSError) as making:
        (tmp_path / "file" / "below").mkdir(parents=True, exist_ok=True)
    with pytest.raises(type(making.value)):
        LoginVaultManager(str(tmp_path / "file" / "below"))


# --- typed name parameters ----------------------------------------------------------

@pytest.mark.parametrize("method, kwargs, param", [
    ("get_profile", {"name": None}, "name"),
    ("delete_profile", {"name": None}, "name"),
    ("create_profile", {"name": None}, "name"),
    ("create_profile", {"name": "a", "display_name": None}, "display_name"),
    ("create_profile", {"name": "a", "login_url": None}, "login_url"),
    ("create_profile", {"name": "a", "detect_url": None}, "detect_url"),
    ("create_profile", {"name": "a", "detect_url": MyStr("x")}, "detect_url"),
    ("get_profile", {"name": MyStr("a")}, "name"),
])
def test_typed_parameters(manager, method, kwargs, param):
    value = kwargs[param]
    with pytest.raises(TypeError) as info:
        getattr(manager, method)(**kwargs)
    assert str(info.value) == \
        f"Argument '{param}' has incorrect type (expected str, got {type(value).__name__})"
    assert bool(getattr(info.value, "__notes__", [])) == isinstance(value, str)
    assert list(manager.base_dir.iterdir()) == []


# --- get_profile, create_profile, delete_profile ----------------------------------------

def test_get_profile_hands_out_a_new_object_each_time(manager):
    first, second = manager.get_profile("gmail"), manager.get_profile(name="gmail")
    assert type(first) is LoginVault and first is not second
    assert first.profile_dir == second.profile_dir == manager.base_dir.resolve() / "gmail"
    assert first.base_dir is manager.base_dir
    assert list(manager.base_dir.iterdir()) == []


def test_get_profile_lets_the_name_error_through(manager):
    with pytest.raises(ValueError, match=r"^Invalid profile name: a/b$"):
        manager.get_profile("a/b")


@pytest.fixture
def recorded(monkeypatch):
    """LoginVault replaced in the module by a subclass that records how it is built and configured."""
    calls = []

    class Recorded(LoginVault):
        def __init__(self, *args, **kwargs):
            calls.append(("init", args, kwargs))
            super().__init__(*args, **kwargs)

        def update_config(self, **kwargs):
            calls.append(("update_config", list(kwargs.items())))
            super().update_config(**kwargs)

    monkeypatch.setattr(lv, "LoginVault", Recorded)
    return calls


def test_profiles_are_built_by_the_module_level_class(manager, recorded):
    manager.get_profile("gmail")
    manager.create_profile("github")
    assert recorded == [("init", ("gmail", manager.base_dir), {}), ("init", ("github", manager.base_dir), {})]


def test_create_profile_with_defaults_only(manager, recorded, logs):
    profile = manager.create_profile("my_site")
    assert profile.profile_dir.is_dir() and list(profile.profile_dir.iterdir()) == []
    assert [c[0] for c in recorded] == ["init"]
    assert manager.list_profiles() == []
    assert logs.messages("info") == ["Created profile: my_site"]


def test_create_profile_stores_the_non_empty_values_in_order(manager, recorded):
    profile = manager.create_profile("my_site", detect_url="D", display_name="My Website", login_url="")
    assert recorded[-1] == ("update_config", [("display_name", "My Website"), ("detect_url", "D")])
    assert json.loads(profile.config_file.read_text(encoding="utf-8")) == {"display_name": "My Website",
                                                                           "detect_url": "D"}
    assert [p["name"] for p in manager.list_profiles()] == ["my_site"]


def test_create_profile_on_an_existing_profile_changes_only_what_is_given(manager):
    manager.create_profile("my_site", "My Website", "https://old.test/login", "D")
    profile = manager.create_profile("my_site", login_url="https://new.test/login")
    assert json.loads(profile.config_file.read_text(encoding="utf-8")) == {
        "display_name": "My Website", "login_url": "https://new.test/login", "detect_url": "D"}
    assert (profile.display_name, profile.login_url) == ("My Website", "https://new.test/login")


def test_delete_profile_goes_through_get_profile(manager, logs):
    asked = []

    class Sub(LoginVaultManager):
        def get_profile(self, name):
            asked.append(name)
            return super().get_profile(name)

    sub = Sub(str(manager.base_dir))
    initialise(sub, "gmail")
    assert sub.delete_profile("gmail") is True
    assert asked == ["gmail"] and not (manager.base_dir / "gmail").exists()
    assert sub.delete_profile(name="never_made") is True
    assert logs.messages("info") == ["Deleted profile: gmail", "Deleted profile: never_made"]


def test_delete_profile_returns_the_profiles_answer(manager, monkeypatch):
    class Refusing(LoginVault):
        def delete_profile(self):
            return "as answered"

    monkeypatch.setattr(lv, "LoginVault", Refusing)
    assert manager.delete_profile("gmail") == "as answered"


# --- list_profiles -------------------------------------------------------------------------

def test_list_profiles_lists_initialised_directories_in_name_order(manager):
    for name in ["b_site", "a_site", "Z_site", ".hidden", "中文"]:
        initialise(manager, name)
    (manager.base_dir / "empty").mkdir()
    (manager.base_dir / "notes.txt").write_text("not a profile")
    (manager.base_dir / "a_site" / "user_data").mkdir()
    listing = manager.list_profiles()
    # In the order the platform's paths sort in.
    assert [p["name"] for p in listing] == [p.name for p in sorted(
        manager.base_dir / name for name in ["b_site", "a_site", "Z_site", "中文"])]
    assert next(p for p in listing if p["name"] == "a_site") == LoginVault("a_site", manager.base_dir).to_dict()


def test_list_profiles_takes_each_profile_from_to_dict(manager, monkeypatch):
    class Described(LoginVault):
        def to_dict(self):
            return {"described": self.name}

    initialise(manager, "gmail")
    monkeypatch.setattr(lv, "LoginVault", Described)
    assert manager.list_profiles() == [{"described": "gmail"}]


def test_list_profiles_of_a_removed_root(manager):
    manager.base_dir.rmdir()
    assert manager.list_profiles() == []
    assert not manager.base_dir.exists()


def test_list_profiles_lets_a_refused_name_through(manager):
    (manager.base_dir / "a..b").mkdir()
    with pytest.raises(ValueError, match=r"^Invalid profile name: a\.\.b$"):
        manager.list_profiles()


# --- get_total_size_mb --------------------------------------------------------------------

def test_total_size_counts_everything_below_the_root(manager, tmp_path):
    assert manager.get_total_size_mb() == 0.0
    (manager.base_dir / "loose").write_bytes(b"x" * MIB)
    size = manager.get_total_size_mb()
    assert type(size) is float and size == 1.0
    initialise(manager, "gmail", MIB // 2)
    (manager.base_dir / ".hidden" / "deep").mkdir(parents=True)
    (manager.base_dir / ".hidden" / "deep" / "f").write_bytes(b"x" * (MIB // 4))
    (manager.base_dir / "uninitialised").mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "big").write_bytes(b"x" * MIB)
    (manager.base_dir / "linked").symlink_to(outside, target_is_directory=True)  # not descended
    (manager.base_dir / "dangling").symlink_to(tmp_path / "nowhere")
    assert manager.get_total_size_mb() == 1.75


def test_total_size_is_unrounded(manager):
    initialise(manager, "gmail", 1234567)
    assert manager.get_total_size_mb() == 1234567 / MIB


def test_total_size_of_a_missing_root(manager):
    manager.base_dir.rmdir()
    assert manager.get_total_size_mb() == 0.0


@pytest.mark.posix("permission bits do not apply on Windows")
@pytest.mark.skipif(os.name == "posix" and os.geteuid() == 0,
                    reason="permissions do not stop the superuser from reading a directory")
def test_total_size_skips_an_unreadable_directory(manager):
    initialise(manager, "readable", MIB)
    locked = manager.base_dir / "locked"
    locked.mkdir()
    (locked / "f").write_bytes(b"x" * MIB)
    locked.chmod(0)
    try:
        assert manager.get_total_size_mb() == 1.0
    finally:
        locked.chmod(0o700)


# --- singleton ----------------------------------------------------------------------------

def test_singleton(home):
    first = get_login_vault_manager()
    assert lv._profile_manager is first and get_login_vault_manager() is first
    assert first.base_dir == home / ".nolvexa" / "login_vaults"
    lv._profile_manager = None
    second = get_login_vault_manager()
    assert second is not first and get_login_vault_manager() is second


def test_singleton_is_built_by_the_module_level_class(monkeypatch):
    class Sub(LoginVaultManager):
        pass

    monkeypatch.setattr(lv, "LoginVaultManager", Sub)
    assert type(get_login_vault_manager()) is Sub


def test_failed_singleton_construction_is_retried(home):
    (home / ".nolvexa").mkdir()
    (home / ".nolvexa" / "login_vaults").write_text("in the way")
    with pytest.raises(FileExistsError):
        get_login_vault_manager()
    assert lv._profile_manager is None
    (home / ".nolvexa" / "login_vaults").unlink()
    assert get_login_vault_manager() is lv._profile_manager is not None
