"""The rules that hold on Windows only: names Windows reads as something else
are refused (by the interpreter's own os.path.isreserved, and ':'), names
equal but for case are one file, written files have CR LF line breaks, site
files match and sort without regard to case, profiles list in the order of
their lower-cased names, the data root follows USERPROFILE through
Path.home(), and a replace waits out a brief hold of the target by another
process."""

import json
import os
import pathlib
import threading

import pytest

import core.login_vault as lv
import core.portal_catalog as pc

pytestmark = [pytest.mark.windows("a rule of Windows file names and files"), pytest.mark.usefixtures("empty_presets")]

# Names Windows takes for a drive, a stream, a device, or another name.
MISREAD = ["C:x", "ab:y", ":", "x:", "con", "CON", "nul.txt", "Aux", "com1", "COM\u00b9", "lpt9.log", "conin$",
           "con .txt", "a.", "a ", " ", "..."]
# Names close to those that are plain names.
PLAIN = ["console", "com0", "lpt", "nul_x", "a.b", ".hidden", "a b", "\u4e2d\u6587"]


@pytest.fixture
def root(tmp_path):
    root = tmp_path / "login_vaults"
    root.mkdir()
    return root


def test_the_cases_are_what_the_interpreter_says():
    assert all(":" in name or os.path.isreserved(name) for name in MISREAD)
    assert not any(":" in name or os.path.isreserved(name) for name in PLAIN)


# -- profile names -------------------------------------------------------------

@pytest.mark.parametrize("name", MISREAD)
def test_a_profile_name_windows_reads_as_something_else_is_refused(root, name):
    manager = lv.LoginVaultManager(str(root))
    calls = {"LoginVault": lambda: lv.LoginVault(name, root), "get_profile": lambda: manager.get_profile(name),
             "create_profile": lambda: manager.create_profile(name, login_url="https://x.test/"),
             "delete_profile": lambda: manager.delete_profile(name)}
    for call in calls.values():
        with pytest.raises(ValueError) as refusal:
            call()
        assert str(refusal.value) == f"Invalid profile name: {name}"
    assert list(root.iterdir()) == []


@pytest.mark.parametrize("name", PLAIN)
def test_plain_profile_names_get_a_directory_strictly_inside_the_root(root, name):
    profile = lv.LoginVaultManager(str(root)).create_profile(name, login_url="https://x.test/")
    assert profile.profile_dir.parent == root.resolve()
    assert profile.profile_dir.name == name
    assert [p.name for p in root.iterdir()] == [name]


def test_the_catalogue_reports_no_profile_for_a_refused_name(tmp_path):
    assert pc.PortalCatalog(str(tmp_path / "sites"))._check_profile_exists("con") is False


# -- site names ------------------------------------------------------------------

@pytest.mark.parametrize("name", ["con", "NUL", "Com1", "lpt\u00b2", "aux"])
def test_add_site_refuses_a_device_name(tmp_path, logs, name):
    catalog = pc.PortalCatalog(str(tmp_path / "sites"))
    normalised = name.strip().lower().replace(" ", "_")
    config = {"name": name}
    with pytest.raises(ValueError) as refusal:
        catalog.add_site(config)
    assert str(refusal.value) == f"Invalid site name: {normalised}"
    assert config == {"name": name}
    assert list(catalog.base_dir.iterdir()) == []
    assert logs.messages("info") == []


@pytest.mark.parametrize("name", ["con", "nul", "a:b", "con ", "com1.log", "C:evil"])
def test_update_and_remove_of_a_site_windows_reads_as_something_else(tmp_path, logs, name):
    sites = tmp_path / "sites"
    sites.mkdir()
    # A custom file may carry any name, so the name is in the merged view.
    (sites / "carrier.json").write_text(json.dumps({"name": name, "display_name": "D"}), encoding="utf-8")
    catalog = pc.PortalCatalog(str(sites))
    assert catalog.get_site(name) is not None
    updates = {"tips": ["t"]}
    with pytest.raises(ValueError) as refusal:
        catalog.update_site(name, updates)
    assert str(refusal.value) == f"Invalid site name: {name}"
    assert updates == {"tips": ["t"]}
    assert catalog.remove_site(name) is False
    assert [p.name for p in sites.iterdir()] == ["carrier.json"]
    assert logs.messages("info") == [] and logs.messages("warning") == []


def test_a_custom_site_is_removed_whatever_the_case_of_its_name(tmp_path):
    catalog = pc.PortalCatalog(str(tmp_path / "sites"))
    catalog.add_site({"name": "wiki"})
    assert catalog.remove_site("WIKI") is True
    assert list(catalog.base_dir.iterdir()) == []


# -- line breaks, case in listings, the home -----------------------------------------

def test_every_written_file_has_crlf_line_breaks(tmp_path):
    catalog = pc.PortalCatalog(str(tmp_path / "sites"))
    catalog.add_site({"name": "wiki", "tips": ["a\nb"]})
    catalog.update_site("gmail", {"tips": []})
    profile = lv.LoginVaultManager(str(tmp_path / "login_vaults")).create_profile("wiki", login_url="u")
    profile.save_cookies([{"name": "sid", "value": "1"}])
    for path in (catalog.base_dir / "wiki.json", catalog.base_dir / "gmail.json", profile.config_file,
                 profile.cookies_file):
        data = path.read_bytes()
        assert data.count(b"\r\n") == data.count(b"\n") > 0, path
        assert not data.endswith(b"\n")
        # What the interpreter's write_text writes for the same text.
        oracle = tmp_path / "oracle"
        oracle.write_text(data.decode("utf-8").replace("\r\n", "\n"), encoding="utf-8")
        assert data == oracle.read_bytes()


def test_site_files_match_and_sort_without_regard_to_case(tmp_path):
    sites = tmp_path / "sites"
    sites.mkdir()
    # In code-point order B.JSON comes first; without regard to case a.json does.
    (sites / "B.JSON").write_text('{"name": "same", "v": "B"}', encoding="utf-8")
    (sites / "a.json").write_text('{"name": "same", "v": "a"}', encoding="utf-8")
    (sites / "c.Json").write_text('{"v": "c"}', encoding="utf-8")
    found = pc.PortalCatalog(str(sites))._load_custom_sites()
    assert found == {"same": {"name": "same", "v": "B"}, "c": {"v": "c"}}
    # The interpreter's own glob and sort agree.
    assert [p.name for p in sorted(sites.glob("*.json"))] == ["a.json", "B.JSON", "c.Json"]


def test_profiles_are_listed_in_the_order_of_their_lower_cased_names(root):
    manager = lv.LoginVaultManager(str(root))
    for name in ["b", "A", "c", "B_2", "_x"]:
        manager.create_profile(name, login_url="u")
    assert [p["name"] for p in manager.list_profiles()] == sorted(["b", "A", "c", "B_2", "_x"], key=str.lower)


def test_the_data_root_follows_path_home(tmp_path, monkeypatch):
    home, other = tmp_path / "profile_folder", tmp_path / "unix_home"
    home.mkdir()
    monkeypatch.setenv("USERPROFILE", str(home))
    monkeypatch.setenv("HOME", str(other))
    assert pathlib.Path.home() == home
    assert pc.PortalCatalog().base_dir == home / ".nolvexa" / "sites"
    assert lv.LoginVaultManager().base_dir == home / ".nolvexa" / "login_vaults"
    assert not other.exists()


# -- a replace another process holds up ------------------------------------------------

def hold(path):
    """Opens `path` as a reader that does not let it be deleted or replaced."""
    import _winapi
    share_read_and_write = 3
    return _winapi.CreateFile(str(path), _winapi.GENERIC_READ, share_read_and_write, 0, _winapi.OPEN_EXISTING, 0, 0)


def test_a_replace_waits_out_a_brief_hold_of_the_target(tmp_path):
    import _winapi
    profile = lv.LoginVaultManager(str(tmp_path / "login_vaults")).get_profile("wiki")
    profile.save_cookies([{"name": "old"}])
    handle = hold(profile.cookies_file)
    threading.Timer(0.2, _winapi.CloseHandle, [handle]).start()
    profile.save_cookies([{"name": "new"}])
    assert [c["name"] for c in json.loads(profile.cookies_file.read_text(encoding="utf-8"))["cookies"]] == ["new"]


def test_a_hold_longer_than_a_second_fails_as_os_replace_does(tmp_path):
    import _winapi
    catalog = pc.PortalCatalog(str(tmp_path / "sites"))
    catalog.add_site({"name": "wiki", "display_name": "Old"})
    target = catalog.base_dir / "wiki.json"
    before = target.read_bytes()
    handle = hold(target)
    try:
        with pytest.raises(OSError) as ours:
            catalog.add_site({"name": "wiki", "display_name": "New"})
        source = tmp_path / "source"
        source.write_text("x")
        with pytest.raises(OSError) as interpreters:
            os.replace(source, target)
    finally:
        _winapi.CloseHandle(handle)
    assert (type(ours.value), ours.value.winerror) == (type(interpreters.value), interpreters.value.winerror)
    assert ours.value.strerror == interpreters.value.strerror
    assert target.read_bytes() == before
    assert sorted(p.name for p in catalog.base_dir.iterdir()) == ["wiki.json"]
