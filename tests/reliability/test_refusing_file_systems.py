"""File systems that differ from a local Linux disk: a FUSE mount (bindfs)
that refuses every change of mode, and an exFAT volume (exfat-fuse on a
loop device), whose names ignore case. Such mounts need FUSE (and the
exFAT one root); where either is missing the tests skip, and CI has both."""

import contextlib
import os
import shutil
import stat
import subprocess

import pytest

import core.login_vault as lv
import core.portal_catalog as pc

pytestmark = [pytest.mark.posix("FUSE mounts"), pytest.mark.once]


@contextlib.contextmanager
def fuse_mount(command, mountpoint):
    """Mounts with `command` (a list ending in the mount point), unmounts after."""
    if shutil.which(command[0]) is None:
        pytest.skip(f"{command[0]} is not installed")
    if not os.path.exists("/dev/fuse"):
        pytest.skip("no /dev/fuse")
    mountpoint.mkdir(exist_ok=True)
    result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        pytest.skip(f"cannot mount with {command[0]}: {result.stderr.strip()}")
    try:
        yield mountpoint
    finally:
        for unmount in (["fusermount3", "-u"], ["fusermount", "-u"], ["umount"]):
            if shutil.which(unmount[0]) and subprocess.run([*unmount, str(mountpoint)],
                                                           capture_output=True).returncode == 0:
                break


@pytest.fixture
def chmod_refused(tmp_path):
    """(the mount, the directory below it): a bindfs view of the directory
    where every chmod fails with EPERM; modes are set through the directory."""
    below = tmp_path / "below"
    below.mkdir()
    with fuse_mount(["bindfs", "--chmod-deny", str(below), str(tmp_path / "mount")], tmp_path / "mount") as mount:
        probe = mount / "probe"
        probe.write_text("")
        with pytest.raises(PermissionError):
            os.chmod(probe, 0o600)
        probe.unlink()
        yield mount, below


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


# case: (the mode of the file before, or None for none; the mode it has after)
COOKIES = {"new": (None, 0o600), "replacing a 0644 file": (0o644, 0o600), "replacing a 0600 file": (0o600, 0o600)}
# The replaced file's mode cannot be handed on: a narrower one is kept.
SITE_FILE = {"new": (None, 0o644), "replacing a 0640 file": (0o640, 0o600), "replacing a 0644 file": (0o644, 0o600)}


@pytest.mark.parametrize("case", COOKIES)
def test_cookies_save_where_chmod_is_refused(chmod_refused, umask, logs, case):
    mount, below = chmod_refused
    before, after = COOKIES[case]
    umask(0o022)
    vault = lv.LoginVault("victim", mount / "login_vaults")
    vault.ensure_dirs()
    if before is not None:
        (vault.cookies_file).write_text("[]")
        os.chmod(below / "login_vaults" / "victim" / "cookies.json", before)
    vault.save_cookies([{"name": "sid", "value": "secret"}])
    assert logs.messages("error") == []
    assert vault.load_cookies() == [{"name": "sid", "value": "secret"}]
    assert mode(vault.cookies_file) == after
    assert sorted(p.name for p in vault.profile_dir.iterdir()) == ["cookies.json"]


@pytest.mark.parametrize("case", SITE_FILE)
def test_site_files_save_where_chmod_is_refused(chmod_refused, umask, case):
    mount, below = chmod_refused
    before, after = SITE_FILE[case]
    umask(0o022)
    catalog = pc.PortalCatalog(str(mount / "sites"))
    if before is not None:
        catalog.add_site({"name": "victim"})
        os.chmod(below / "sites" / "victim.json", before)
    catalog.add_site({"name": "victim", "display_name": "After"})
    assert catalog.get_site("victim")["display_name"] == "After"
    assert mode(mount / "sites" / "victim.json") == after
    assert [p.name for p in (mount / "sites").iterdir()] == ["victim.json"]


@pytest.mark.skipif(os.name == "posix" and os.geteuid() != 0, reason="writes a read-only file: root only")
def test_a_mode_wider_than_asked_fails_the_write_and_keeps_the_file(chmod_refused):
    # The replaced file is 0400: the temporary (0600) would grant its owner
    # writing, which the file did not.
    mount, below = chmod_refused
    catalog = pc.PortalCatalog(str(mount / "sites"))
    catalog.add_site({"name": "victim", "display_name": "Before"})
    os.chmod(below / "sites" / "victim.json", 0o400)
    before = (below / "sites" / "victim.json").read_bytes()
    with pytest.raises(PermissionError):
        catalog.add_site({"name": "victim", "display_name": "After"})
    assert (below / "sites" / "victim.json").read_bytes() == before
    assert [p.name for p in (mount / "sites").iterdir()] == ["victim.json"]


@pytest.fixture
def exfat(tmp_path):
    """The mount point of a fresh exFAT volume."""
    for tool in ("mkfs.exfat", "losetup", "mount.exfat-fuse"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    if os.geteuid() != 0:
        pytest.skip("a loop device needs root")
    image = tmp_path / "volume.img"
    with open(image, "wb") as f:
        f.truncate(8 << 20)
    subprocess.run(["mkfs.exfat", str(image)], check=True, capture_output=True)
    attached = subprocess.run(["losetup", "--find", "--show", str(image)], capture_output=True, text=True)
    if attached.returncode != 0:
        pytest.skip("no loop device: " + attached.stderr.strip())
    device = attached.stdout.strip()
    try:
        with fuse_mount(["mount.exfat-fuse", device, str(tmp_path / "mount")], tmp_path / "mount") as mount:
            yield mount
    finally:
        subprocess.run(["losetup", "--detach", device], capture_output=True)


@pytest.mark.parametrize("name", ["GMAIL", "Gmail"])
def test_a_builtin_name_but_for_case_is_builtin_on_a_volume_that_ignores_case(exfat, logs, name):
    sites = exfat / "sites"
    catalog = pc.PortalCatalog(str(sites))
    catalog.update_site("gmail", {"tips": []})
    assert (sites / "GMAIL.JSON").exists()  # the volume ignores case
    logs.clear()
    assert catalog.remove_site(name) is False
    assert (sites / "gmail.json").exists()
    assert logs.messages() == [f"Cannot delete builtin site: {name} (use update_site to disable)"]
    # A custom site of its own name is removed as before.
    catalog.add_site({"name": "Custom"})
    assert catalog.remove_site("Custom") is True
