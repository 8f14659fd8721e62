"""Where profiles may live, and who may enter their directories and read their files."""

import json
import os
import stat

import pytest

import core.login_vault as lv
from core.login_vault import LoginVault, LoginVaultManager

LINKS = "symbolic links: Windows needs a privilege to make them, and Wine does not follow them"
MODES = "permission bits do not apply on Windows: files take their folder's access rules"


@pytest.fixture(autouse=True)
def no_presets(fresh_singletons, monkeypatch):
    monkeypatch.setattr(lv, "_PRESET_PROFILES_CACHE", {})


@pytest.fixture
def root(tmp_path):
    root = tmp_path / "login_vaults"
    root.mkdir()
    return root


# --- the profiles root and what lies outside it -------------------------------------

def test_dot_is_not_a_profile_of_its_own(root):
    manager = LoginVaultManager(str(root))
    manager.create_profile("gmail", login_url="https://g.test/login")
    with pytest.raises(ValueError, match=r"^Invalid profile name: \.$"):
        manager.delete_profile(".")
    assert (root / "gmail" / "config.json").is_file()


@pytest.mark.posix(LINKS)
@pytest.mark.parametrize("target", [
    "login_vaults_old",  # a sibling whose name starts with the root's name
    "elsewhere",
    "login_vaults",  # the root itself
])
def test_links_leading_out_of_the_root_are_refused(root, tmp_path, target):
    destination = tmp_path / target
    destination.mkdir(parents=True, exist_ok=True)
    (root / "gmail").mkdir(exist_ok=True)
    (root / "link").symlink_to(destination, target_is_directory=True)
    with pytest.raises(ValueError) as info:
        LoginVault("link", root)
    assert str(info.value) == f"Profile name 'link' causes path escape: {destination.resolve()}"


@pytest.mark.posix(LINKS)
def test_links_inside_the_root_and_a_linked_root_are_accepted(root, tmp_path):
    (root / "real").mkdir()
    (root / "alias").symlink_to(root / "real", target_is_directory=True)
    assert LoginVault("alias", root).profile_dir == root.resolve() / "real"
    linked_root = tmp_path / "root_link"
    linked_root.symlink_to(root, target_is_directory=True)
    assert LoginVault("gmail", linked_root).profile_dir == root.resolve() / "gmail"


@pytest.mark.posix(LINKS)
def test_listing_refuses_a_link_to_a_sibling(root, tmp_path):
    manager = LoginVaultManager(str(root))
    sibling = tmp_path / "login_vaults_old"
    sibling.mkdir()
    (sibling / "config.json").write_text("{}")
    (root / "old").symlink_to(sibling, target_is_directory=True)
    with pytest.raises(ValueError, match="causes path escape"):
        manager.list_profiles()



@pytest.mark.parametrize("link", ["user_data/Default", "user_data/Default/Cookies", "loose"])
def test_deleting_a_profile_removes_a_link_inside_it_never_what_it_points_to(root, tmp_path, link):
    outside = tmp_path / "outside"
    (outside / "nested").mkdir(parents=True)
    (outside / "nested" / "precious").write_text("keep")
    manager = LoginVaultManager(str(root))
    profile = manager.create_profile("gmail", login_url="https://g.test/login")
    (profile.profile_dir / link).parent.mkdir(parents=True, exist_ok=True)
    (profile.profile_dir / link).symlink_to(outside, target_is_directory=True)
    assert manager.delete_profile("gmail") is True
    assert not profile.profile_dir.exists()
    assert (outside / "nested" / "precious").read_text() == "keep"

# --- modes ---------------------------------------------------------------------------

@pytest.fixture
def umask_zero():
    previous = os.umask(0)
    yield
    os.umask(previous)


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


@pytest.mark.posix(MODES)
def test_new_directories_are_private_and_existing_ones_keep_their_modes(home, tmp_path, umask_zero):
    manager = LoginVaultManager()
    assert mode(manager.base_dir) == 0o700
    profile = manager.get_profile("gmail")
    profile.ensure_dirs()
    assert mode(profile.profile_dir) == 0o700

    root = tmp_path / "kept"
    root.mkdir(mode=0o755)
    (root / "gmail").mkdir(mode=0o750)
    LoginVaultManager(str(root)).get_profile("gmail").save_cookies([])
    assert (mode(root), mode(root / "gmail")) == (0o755, 0o750)


@pytest.mark.posix(MODES)
def test_cookie_files_are_private_and_config_files_are_not(root, umask_zero):
    profile = LoginVault("gmail", root)
    profile.save_cookies([{"name": "SID", "value": "secret"}])
    profile.update_config(login_url="U")
    assert (mode(profile.cookies_file), mode(profile.config_file)) == (0o600, 0o666)

    replaced = LoginVault("github", root)
    replaced.ensure_dirs()
    for path, old_mode in ((replaced.cookies_file, 0o644), (replaced.config_file, 0o640)):
        path.write_text("{}")
        path.chmod(old_mode)
    replaced.save_cookies([])
    replaced.update_config(login_url="U")
    assert (mode(replaced.cookies_file), mode(replaced.config_file)) == (0o600, 0o640)
    assert json.loads(replaced.cookies_file.read_text(encoding="utf-8"))["count"] == 0


def test_a_directory_in_place_of_the_file_is_left_alone(root, logs):
    profile = LoginVault("gmail", root)
    profile.cookies_file.mkdir(parents=True)
    (profile.cookies_file / "inside").write_text("kept")
    profile.save_cookies([{"name": "SID"}])
    assert (profile.cookies_file / "inside").read_text() == "kept"
    assert sorted(p.name for p in profile.profile_dir.iterdir()) == ["cookies.json"]
    assert len(logs.messages("error")) == 1
