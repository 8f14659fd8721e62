"""The file layer under the public API: atomic writes (content, modes,
owners, links, failures, crashes) and the native forms of the pathlib calls,
which must answer exactly as the Python methods do."""

import json
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import time

import pytest

import core.login_vault as lv
import core.portal_catalog as pc

CHILD = pathlib.Path(__file__).resolve().parent / "children" / "fs_child.py"

# Drops the two capabilities that let root read and search every
# directory, then runs the child: permission bits then apply to root too.
WITHOUT_PERMISSION_OVERRIDES = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
    if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
        sys.exit("cannot drop capabilities: " + os.strerror(ctypes.get_errno()))
os.execv(sys.executable, [sys.executable, "-P", *sys.argv[1:]])
"""


LINKS = "symbolic links: Windows needs a privilege to make them, and Wine does not follow them"
MODES = "permission bits do not apply on Windows"


class PythonFormPath(type(pathlib.Path())):
    """A trivial subclass: not exactly the platform's pathlib class, so every
    call goes through its Python methods."""


def run_child(*args, unprivileged=False):
    argv = [sys.executable, "-P"]
    if unprivileged and os.geteuid() == 0:
        argv += ["-c", WITHOUT_PERMISSION_OVERRIDES]
    return subprocess.run([*argv, str(CHILD), *map(str, args)], capture_output=True, encoding="utf-8", timeout=120)


def child_report(result):
    if result.returncode != 0 and "cannot drop capabilities" in result.stderr:
        pytest.skip("running as root without the right to drop capabilities: " + result.stderr.strip())
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def without(text, path):
    """`text` with `path` written as TOP, also where a message shows the path's repr."""
    return text.replace(repr(str(path))[1:-1], "TOP").replace(str(path), "TOP")


def outcome(call):
    try:
        call()
    except OSError as exc:
        return type(exc), exc.errno, str(exc), exc.filename
    return None


def listing(top):
    """Every entry below `top`, with its kind and content, links not followed."""
    found = {}
    for directory, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = pathlib.Path(directory, name)
            st = path.lstat()
            found[str(path.relative_to(top))] = (
                os.readlink(path) if stat.S_ISLNK(st.st_mode) else
                path.read_bytes() if stat.S_ISREG(st.st_mode) else stat.S_IFMT(st.st_mode))
    return found


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.fixture(autouse=True)
def no_presets(monkeypatch):
    monkeypatch.setattr(lv, "_PRESET_PROFILES_CACHE", {})


@pytest.fixture
def umask():
    previous = os.umask(0o022)
    yield os.umask
    os.umask(previous)


@pytest.fixture
def catalog(tmp_path):
    return pc.PortalCatalog(str(tmp_path / "sites"))


@pytest.fixture
def profile(tmp_path):
    return lv.LoginVaultManager(str(tmp_path / "login_vaults")).get_profile("victim")


# The three writers and the file each one replaces.
WRITERS = {
    "add_site": lambda catalog, profile: catalog.add_site({"name": "victim"}),
    "update_config": lambda catalog, profile: profile.update_config(login_url="https://victim.test/"),
    "save_cookies": lambda catalog, profile: profile.save_cookies([{"name": "sid", "value": "1"}]),
}


def written_file(writer, catalog, profile):
    if writer == "add_site":
        return catalog.base_dir / "victim.json"
    return profile.config_file if writer == "update_config" else profile.cookies_file


# -- atomic writes ---------------------------------------------------------

@pytest.mark.posix(MODES)
@pytest.mark.parametrize("mask", [0o000, 0o077])
@pytest.mark.parametrize("writer", WRITERS)
def test_modes_of_new_and_replaced_files(catalog, profile, umask, mask, writer):
    umask(mask)
    target = written_file(writer, catalog, profile)
    private = writer == "save_cookies"
    WRITERS[writer](catalog, profile)
    assert mode(target) == (0o600 if private else 0o666 & ~mask)
    target.chmod(0o640)
    WRITERS[writer](catalog, profile)
    assert mode(target) == (0o600 if private else 0o640)


@pytest.mark.posix("file owners are POSIX user ids")
@pytest.mark.skipif(os.name == "posix" and os.geteuid() != 0, reason="only root can give a file to another user")
@pytest.mark.parametrize("writer", WRITERS)
def test_a_replaced_file_keeps_its_owner(catalog, profile, writer):
    target = written_file(writer, catalog, profile)
    WRITERS[writer](catalog, profile)
    os.chown(target, 4242, 4343)
    WRITERS[writer](catalog, profile)
    assert (target.stat().st_uid, target.stat().st_gid) == (4242, 4343)


@pytest.mark.posix(LINKS)
@pytest.mark.parametrize("link", ["to a file elsewhere", "dangling", "through a chain", "to a device"])
def test_a_link_under_the_name_is_replaced_never_followed(catalog, tmp_path, link):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    real = elsewhere / "real.json"
    real.write_text("old", encoding="utf-8")
    site_file = catalog.base_dir / "victim.json"
    if link == "through a chain":
        (catalog.base_dir / "hop.json").symlink_to(real)
        site_file.symlink_to("hop.json")
    else:
        site_file.symlink_to({"to a file elsewhere": str(real), "dangling": str(elsewhere / "new.json"),
                              "to a device": os.devnull}[link])
    device = os.stat(os.devnull)[:3] + (os.stat(os.devnull).st_rdev,)
    config = {"name": "victim"}
    catalog.add_site(config)
    assert not site_file.is_symlink()
    assert site_file.read_bytes() == json.dumps(config, ensure_ascii=False, indent=2).replace("\n", os.linesep).encode()
    assert mode(site_file) == 0o666 & ~current_umask()
    assert listing(elsewhere) == {"real.json": b"old"}
    assert os.stat(os.devnull)[:3] + (os.stat(os.devnull).st_rdev,) == device
    if link == "through a chain":
        assert (catalog.base_dir / "hop.json").is_symlink()


@pytest.mark.parametrize("obstacle", ["a directory named like the file", "no directory", "a file for the directory"])
def test_a_refused_write_reports_what_write_text_would(catalog, obstacle):
    catalog._ensure_loaded()
    sites = catalog.base_dir
    target = sites / "victim.json"
    if obstacle == "a directory named like the file":
        (target / "inside").mkdir(parents=True)
    else:
        shutil.rmtree(sites)
        if obstacle == "a file for the directory":
            sites.write_text("in the way", encoding="utf-8")
    before = listing(sites.parent)
    expected = outcome(lambda: pathlib.Path(target).write_text("{}", encoding="utf-8"))
    assert expected is not None
    assert outcome(lambda: catalog.add_site({"name": "victim"})) == expected
    assert listing(sites.parent) == before
    assert catalog._dirty is False


def unnamed_temporaries_work(directory):
    """Whether the file system of `directory` makes unnamed temporary files."""
    try:
        os.close(os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o600))
    except (AttributeError, OSError):
        return False
    return True


@pytest.mark.posix("a write cut short by RLIMIT_FSIZE and SIGXFSZ: Windows has neither")
@pytest.mark.parametrize("operation, directory, file_name", [
    ("add_site", "sites", "victim.json"),
    ("save_cookies", "login_vaults/victim", "cookies.json"),
])
def test_a_write_killed_midway_leaves_the_old_file_and_no_visible_temporary(tmp_path, logs, operation, directory,
                                                                            file_name):
    catalog = pc.PortalCatalog(str(tmp_path / "sites"))
    catalog.add_site({"name": "victim", "display_name": "Before"})
    manager = lv.LoginVaultManager(str(tmp_path / "login_vaults"))
    manager.get_profile("victim").save_cookies([{"name": "before"}])
    target = tmp_path / directory / file_name
    before = target.read_bytes()

    result = run_child("killed", operation, tmp_path)
    assert result.returncode == -signal.SIGXFSZ, result.stdout + result.stderr

    assert target.read_bytes() == before
    leftovers = [p for p in target.parent.iterdir() if p != target]
    if unnamed_temporaries_work(target.parent):
        # The content was being written into a file without a name.
        assert leftovers == []
    else:
        assert len(leftovers) == 1
        temporary = leftovers[0]
        assert temporary.name.startswith(f".{file_name}.") and temporary.name.endswith(".tmp")
        if operation == "save_cookies":
            assert mode(temporary) == 0o600  # a leftover of credentials is private from its creation
    # The readers see only the complete file.
    logs.clear()
    fresh = pc.PortalCatalog(str(tmp_path / "sites"))
    assert list(fresh._load_custom_sites()) == ["victim"]
    assert fresh.get_site("victim")["display_name"] == "Before"
    assert manager.get_profile("victim").load_cookies() == [{"name": "before"}]
    assert [p["name"] for p in manager.list_profiles()] == ["victim"]
    assert logs.messages("warning") == logs.messages("error") == []


@pytest.mark.parametrize("with_link", [False, pytest.param(True, marks=pytest.mark.posix(LINKS))])
@pytest.mark.parametrize("writer", WRITERS)
def test_the_next_write_removes_the_files_own_old_temporaries(catalog, profile, writer, with_link):
    target = written_file(writer, catalog, profile)
    WRITERS[writer](catalog, profile)
    directory = target.parent
    old, young = f".{target.name}.abcdefgh2345.tmp", f".{target.name}.zyxwvuts7654.tmp"
    kept = {
        young: "written a moment ago, perhaps by a live writer",
        ".other.json.abcdefgh2345.tmp": "another file's",
        f".{target.name}.abcdefgh2345.tmp.keep": "not a temporary's name",
        f".{target.name}.ABCDEFGH2345.tmp": "not a tag this writer makes",
        f".{target.name}.abcdefgh234.tmp": "a tag too short",
    }
    # Where names ignore case, a name that differs only in case is the old temporary itself.
    kept = {name: why for name, why in kept.items() if os.path.normcase(name) != os.path.normcase(old)}
    for name in (old, *kept):
        (directory / name).write_text("leftover")
    an_hour_ago = time.time() - 3600
    for name in (old, *kept):
        if name != young:
            os.utime(directory / name, (an_hour_ago, an_hour_ago))
    if with_link:
        link = directory / f".{target.name}.linkabcdefgh.tmp"
        link.symlink_to(directory / old)
        os.utime(link, (an_hour_ago, an_hour_ago), follow_symlinks=False)
        kept[link.name] = "a link, not a file this writer made"

    WRITERS[writer](catalog, profile)
    assert not (directory / old).exists()
    assert sorted(p.name for p in directory.iterdir() if p.name.endswith((".tmp", ".keep"))) == sorted(kept)


@pytest.mark.posix(MODES)
def test_a_directory_that_refuses_new_entries_refuses_the_write(tmp_path):
    catalog = pc.PortalCatalog(str(tmp_path / "sites"))
    catalog.add_site({"name": "victim", "display_name": "Before"})
    profile = lv.LoginVaultManager(str(tmp_path / "login_vaults")).get_profile("victim")
    profile.save_cookies([{"name": "before"}])
    directories = (catalog.base_dir, profile.profile_dir)
    before = {d: listing(d) for d in directories}
    for directory in directories:
        directory.chmod(0o555)
    try:
        report = child_report(run_child("read-only", tmp_path, unprivileged=True))
    finally:
        for directory in directories:
            directory.chmod(0o755)
    # Never written in place: the files keep every byte, and nothing new
    # is left beside them.
    assert {d: listing(d) for d in directories} == before
    logs = report["logs"]
    assert not [m for level, m in logs if level == "info" and m.startswith(("Added custom site", "Saved "))]
    site_file = catalog.base_dir / "victim.json"
    assert report["add_site"] == ["raised", "PermissionError", f"[Errno 13] Permission denied: '{site_file}'",
                                  13, str(site_file)]
    assert report["save_cookies"] == ["ok", None]
    assert ["error", f"Failed to save cookies (victim): [Errno 13] Permission denied: '{profile.cookies_file}'"
            ] in logs
    assert report["logged_in"] is None


# -- native and Python-method forms answer alike --------------------------

def _tree(top, outside):
    """Every kind of entry a walk can meet."""
    (top / "sub" / "deeper").mkdir(parents=True)
    (top / "a.bin").write_bytes(b"a" * 1000)
    (top / ".hidden").write_bytes(b"h" * 10)
    (top / ".hdir").mkdir()
    (top / ".hdir" / "x").write_bytes(b"x" * 20)
    (top / "sub" / "deeper" / "f").write_bytes(b"f" * 300)
    level = top / "sub"
    for i in range(40):
        level = level / f"d{i}"
        level.mkdir()
        (level / "f").write_bytes(b"." * i)
    (top / "link_to_file").symlink_to("a.bin")
    (top / "link_to_dir").symlink_to("sub")
    (top / "link_outside").symlink_to(outside)
    (top / "dangling").symlink_to("nowhere")
    (top / "loop").symlink_to("loop")
    (top / "ping").symlink_to("pong")
    (top / "pong").symlink_to("ping")
    os.mkfifo(top / "fifo")
    (top / "empty").mkdir()
    os.mkdir(os.path.join(os.fsencode(top), b"caf\xe9"))
    with open(os.path.join(os.fsencode(top), b"caf\xe9", b"\xff\xfe.bin"), "wb") as f:
        f.write(b"u" * 7)
    (top / "locked").mkdir()
    (top / "locked" / "secret").write_bytes(b"s" * 999)


def _sites(sites, outside):
    sites.mkdir()
    (sites / "good.json").write_text('{"name": "good", "display_name": "G"}', encoding="utf-8")
    (sites / "stem.json").write_text('{"display_name": "named by its file"}', encoding="utf-8")
    (sites / "crlf.json").write_bytes(b'{\r\n  "name": "crlf",\r  "tips": ["a\\r\\nb"]\r\n}')
    (sites / "bad_utf8.json").write_bytes(b'{"name": "\xff"}')
    (sites / "bom.json").write_bytes(b"\xef\xbb\xbf{}")
    (sites / "not_object.json").write_text("[1]", encoding="utf-8")
    (sites / ".hidden.json").write_text('{"name": "hidden"}', encoding="utf-8")
    (sites / ".json").write_text('{}', encoding="utf-8")
    (sites / "dir.json").mkdir()
    (sites / "dangling.json").symlink_to("nowhere.json")
    (sites / "loop.json").symlink_to("loop.json")
    (sites / "link.json").symlink_to(outside)
    (sites / "UPPER.JSON").write_text('{"name": "upper"}', encoding="utf-8")
    (sites / "x.json.tmp").write_text('{"name": "temporary"}', encoding="utf-8")
    (sites / "locked.json").write_text('{"name": "locked"}', encoding="utf-8")
    with open(os.path.join(os.fsencode(sites), b"\xff\xfe.json"), "w", encoding="utf-8") as f:
        f.write('{"display_name": "undecodable name"}')


def _profiles(root):
    (root / "alpha").mkdir(parents=True)
    (root / "alpha" / "config.json").write_text('{"display_name": "A\\u00e9"}', encoding="utf-8")
    (root / "alpha" / "cookies.json").write_bytes(b"c" * 4321)
    (root / "beta").mkdir()
    (root / ".hidden").mkdir()
    (root / ".hidden" / "x").write_bytes(b"x")
    (root / "file.txt").write_bytes(b"loose" * 11)
    (root / "link_to_alpha").symlink_to("alpha")
    (root / "unlistable").mkdir()
    (root / "unlistable" / "x").write_bytes(b"x" * 5)
    os.mkdir(os.path.join(os.fsencode(root), b"\xe9t\xe9"))
    with open(os.path.join(os.fsencode(root), b"\xe9t\xe9", b"cookies.json"), "wb") as f:
        f.write(b"[]")


@pytest.fixture
def forms_report(tmp_path):
    outside = tmp_path / "outside.json"
    outside.write_text('{"name": "outside"}', encoding="utf-8")
    tree, sites, profiles, searchless = (tmp_path / n for n in ("tree", "sites", "login_vaults", "searchless"))
    tree.mkdir()
    _tree(tree, outside)
    _sites(sites, outside)
    _profiles(profiles)
    (searchless / "listable_only").mkdir(parents=True)
    (searchless / "listable_only" / "f").write_bytes(b"f")
    # What cannot be listed, read, or searched; a profile directory that
    # could not even be searched would make the profile's constructor raise.
    closed = {tree / "locked": 0o000, sites / "locked.json": 0o000, profiles / "unlistable": 0o311,
              searchless / "listable_only": 0o644}
    for path, bits in closed.items():
        path.chmod(bits)
    try:
        return child_report(run_child("forms", tree, sites, profiles, searchless, unprivileged=True))
    finally:
        for path in closed:
            path.chmod(0o755)


@pytest.mark.posix("the hostile tree holds FIFOs, symbolic links, undecodable names and permission bits")
def test_native_and_python_forms_agree_on_a_hostile_tree(forms_report):
    native, python, oracle = forms_report["native"], forms_report["python"], forms_report["oracle"]
    assert (native.pop("profile_dir_class"), python.pop("profile_dir_class")) == (type(pathlib.Path()).__name__,
                                                                                 "PythonFormPath")
    assert forms_report["locked_is_unreadable"], "the fixture's locked directory could be read"
    for key in native:
        assert native[key] == python[key], key
    # The sums are the os.walk oracle's, and the trees held every kind of entry.
    assert native["tree_bytes"] == ["ok", oracle["tree_bytes"]]
    assert native["total_bytes"] == ["ok", oracle["total_bytes"]]
    assert native["searchless_bytes"][:2] == ["raised", "PermissionError"]
    sites = native["sites"][1]
    assert sorted(sites) == [".json", "crlf", "good", "hidden", "outside", "stem", "\udcff\udcfe"]
    assert sites["crlf"]["tips"] == ["a\r\nb"]
    warned = sorted(m.split(")")[0] for level, m in native["logs"] if level == "warning")
    assert warned == sorted(f"Failed to load site config ({n}" for n in (
        "bad_utf8.json", "bom.json", "dangling.json", "dir.json", "locked.json", "loop.json", "not_object.json"))
    assert [p["name"] for p in native["profiles"][1]] == ["alpha", "link_to_alpha", "\udce9t\udce9"]
    assert native["initialized"] == {"alpha": ["ok", True], "beta": ["ok", False], "file.txt": ["ok", False],
                                     "link_to_alpha": ["ok", True], "unlistable": ["ok", False],
                                     "\udce9t\udce9": ["ok", True]}


@pytest.mark.parametrize("obstacle", [
    "nothing", "existing directory", "a file in its place", "a file on the way",
    pytest.param("a dangling link in its place", marks=pytest.mark.posix(LINKS)),
    pytest.param("a link to a directory in its place", marks=pytest.mark.posix(LINKS))])
def test_directory_creation_agrees_with_path_mkdir(tmp_path, monkeypatch, obstacle):
    outcomes, trees = [], []
    for form, path_class in (("native", pathlib.Path), ("python", PythonFormPath)):
        top = tmp_path / form
        target = top / "a" / "b" / "sites"
        if obstacle == "existing directory":
            target.mkdir(parents=True)
        elif obstacle == "a file in its place":
            target.parent.mkdir(parents=True)
            target.write_text("file")
        elif obstacle == "a file on the way":
            top.mkdir()
            (top / "a").write_text("file")
        elif obstacle == "a dangling link in its place":
            target.parent.mkdir(parents=True)
            target.symlink_to("nowhere")
        elif obstacle == "a link to a directory in its place":
            (top / "real").mkdir(parents=True)
            target.parent.mkdir(parents=True)
            target.symlink_to("../../real")
        monkeypatch.setattr(pc, "Path", path_class)
        failure = outcome(lambda: pc.PortalCatalog(str(target)))
        outcomes.append(failure and (failure[0], failure[1], without(failure[2], top)))
        trees.append(listing(top))
    assert outcomes[0] == outcomes[1]
    assert trees[0] == trees[1]


@pytest.mark.parametrize("entry", ["file", "directory", pytest.param("dangling link", marks=pytest.mark.posix(LINKS)),
                                   "missing"])
def test_removal_agrees_with_path_unlink(tmp_path, monkeypatch, entry):
    results = []
    for form, path_class in (("native", pathlib.Path), ("python", PythonFormPath)):
        monkeypatch.setattr(pc, "Path", path_class)
        catalog = pc.PortalCatalog(str(tmp_path / form))
        target = catalog.base_dir / "victim.json"
        if entry == "file":
            target.write_text("{}")
        elif entry == "directory":
            target.mkdir()
        elif entry == "dangling link":
            target.symlink_to("nowhere")
        try:
            result = catalog.remove_site("victim")
        except OSError as exc:
            result = (type(exc), exc.errno, without(str(exc), tmp_path / form))
        results.append((result, listing(catalog.base_dir)))
    assert results[0] == results[1]
