"""Durable on return: every entry that an operation makes, renames or removes
is flushed to the disk with its directory before the operation returns, and
every written file is flushed before it is renamed into place. A child runs
the operations with a preloaded recorder of the system calls
(tests/children/syscall_log.c), with genuine pathlib paths and with a
subclass whose own methods run; the log is checked operation by operation."""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.posix("the system calls are recorded by a library preloaded with LD_PRELOAD: Linux only "
                               "(on Windows renames are written through with MOVEFILE_WRITE_THROUGH)")

OPERATIONS = textwrap.dedent('''
    import os, pathlib, sys
    import core.login_vault as lv
    import core.portal_catalog as pc

    lv._PRESET_PROFILES_CACHE = {}
    root = pathlib.Path(sys.argv[1])
    if sys.argv[2] == "subclass":
        class OwnPath(pathlib.PosixPath):
            """Its own methods run, not the system calls of the genuine class."""
        pc.Path = lv.Path = OwnPath
    log = os.open(os.environ["SYSCALL_LOG"], os.O_WRONLY | os.O_APPEND)

    def run(name, call):
        os.write(log, f"BEGIN {name}\\n".encode())
        call()
        os.write(log, f"END {name}\\n".encode())

    run("catalogue creates its directory", lambda: pc.PortalCatalog(str(root / "new" / "deeper" / "sites")))
    run("catalogue in the default data root", lambda: pc.PortalCatalog())
    catalog = pc.PortalCatalog(str(root / "sites"))
    run("add_site", lambda: catalog.add_site({"name": "durable"}))
    run("update_site", lambda: catalog.update_site("durable", {"tips": []}))
    run("remove_site", lambda: catalog.remove_site("durable"))
    run("manager creates its root", lambda: lv.LoginVaultManager(str(root / "p" / "q" / "login_vaults")))
    manager = lv.LoginVaultManager(str(root / "login_vaults"))
    run("create_profile", lambda: manager.create_profile("made"))
    run("first save_cookies", lambda: manager.get_profile("fresh").save_cookies([{"name": "a"}]))
    run("update_config", lambda: manager.get_profile("fresh").update_config(display_name="F"))
    run("clear_cookies", lambda: manager.get_profile("fresh").clear_cookies())
    (root / "login_vaults" / "fresh" / "user_data" / "Default").mkdir(parents=True)
    (root / "login_vaults" / "fresh" / "user_data" / "Default" / "Cookies").write_bytes(b"x")
    run("delete_profile", lambda: manager.delete_profile("fresh"))
    run("init_profiles", lambda: catalog.init_profiles(["github"]))
    stale = manager.get_profile("stale")
    stale.user_data_dir.mkdir(parents=True)
    for name, target in [("SingletonLock", "otherhost-1"), ("SingletonSocket", str(root / "gone" / "SingletonSocket")),
                         ("SingletonCookie", "7")]:
        os.symlink(target, stale.user_data_dir / name)
    run("clear_stale_lock", lambda: stale.clear_stale_lock(other_hosts=True))
''')

CHANGES = ("mkdir", "rename", "link", "unlink", "rmdir")


@pytest.fixture(scope="module", params=["pathlib.Path", "subclass"])
def recorded(request, tmp_path_factory, syscall_log):
    root = tmp_path_factory.mktemp("durable")
    home = root / "home"
    home.mkdir()
    log = root / "syscalls.log"
    result = subprocess.run([sys.executable, "-P", "-c", OPERATIONS, str(root), request.param], capture_output=True, text=True,
                            timeout=120, env=syscall_log(SYSCALL_LOG=log, HOME=home))
    assert result.returncode == 0, result.stderr
    operations, current = {}, None
    for line in log.read_text().splitlines():
        what, _, rest = line.partition(" ")
        if what == "BEGIN":
            current = operations.setdefault(rest, [])
        elif what == "END":
            current = None
        elif current is not None:
            current.append((what, rest))
    return operations


def unflushed(events):
    """The directories whose entries changed without a later fsync of the
    directory, leaving out directories that were removed altogether."""
    removed = {path for what, path in events if what == "rmdir"}
    missing = []
    for i, (what, path) in enumerate(events):
        if what not in CHANGES:
            continue
        directory = os.path.dirname(path)
        if any(directory == r or directory.startswith(r + "/") for r in removed):
            continue
        if ("fsync-dir", directory) not in events[i + 1:]:
            missing.append(f"{what} {path}")
    return missing


EXPECTED = {
    # operation: the kinds of change it must make (so that the check is not vacuous)
    "catalogue creates its directory": {"mkdir"},
    "catalogue in the default data root": {"mkdir"},
    "add_site": {"rename"},
    "update_site": {"rename"},
    "remove_site": {"unlink"},
    "manager creates its root": {"mkdir"},
    "create_profile": {"mkdir"},
    "first save_cookies": {"mkdir", "rename"},
    "update_config": {"rename"},
    "clear_cookies": {"unlink"},
    "delete_profile": {"rmdir"},
    "init_profiles": {"mkdir", "rename"},
    "clear_stale_lock": {"unlink"},
}


@pytest.mark.parametrize("operation", EXPECTED)
def test_every_change_is_flushed_with_its_directory_before_return(recorded, operation):
    events = recorded[operation]
    assert EXPECTED[operation] <= {what for what, _ in events}, events
    assert unflushed(events) == []


@pytest.mark.parametrize("operation", [op for op, kinds in EXPECTED.items() if "rename" in kinds])
def test_written_files_reach_the_disk_before_their_rename(recorded, operation):
    events = recorded[operation]
    for i, (what, path) in enumerate(events):
        if what == "rename":
            assert any(kind == "fsync-file" for kind, _ in events[:i]), events


def test_a_stale_lock_is_read_again_before_each_removal_and_goes_last(recorded):
    """A browser that takes the lock meanwhile keeps it: every removal follows
    a fresh read of the lock, and the links beside it go while it still
    keeps other browsers away."""
    events = [(what, path) for what, path in recorded["clear_stale_lock"] if what in CHANGES or what == "readlink"]
    removed = [path for what, path in events if what == "unlink"]
    assert [os.path.basename(p) for p in removed] == ["SingletonSocket", "SingletonCookie", "SingletonLock"]
    lock = os.path.join(os.path.dirname(removed[0]), "SingletonLock")
    for i, (what, _) in enumerate(events):
        if what == "unlink":
            assert events[i - 1] == ("readlink", lock), events


def test_creating_directories_flushes_each_level_into_its_parent(recorded, tmp_path_factory):
    events = recorded["catalogue creates its directory"]
    made = [path for what, path in events if what == "mkdir"]
    assert [os.path.basename(p) for p in made] == ["new", "deeper", "sites"]
    for path in made:
        assert ("fsync-dir", os.path.dirname(path)) in events
