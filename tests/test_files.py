"""The file layer under the public API: atomic writes (content, modes,
owners, links, failures, crashes) and the native forms of the pathlib calls,
which must answer exactly as the Python methods do."""

import errno
import json
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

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


def unnamed_temporaries_work(directory, system_calls):
    """Whether the build writes through unnamed temporary files (only its
    Linux calls do) and the file system of `directory` makes them."""
    if system_calls != "linux":
        return False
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
def test_a_write_killed_midway_leaves_the_old_file_and_no_visible_temporary(tmp_path, logs, system_calls, operation,
                                                                            directory, file_name):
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
    if unnamed_temporaries_work(target.parent, system_calls):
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


# Holds the temporary named by argv[1] the way its writer does (flock on
# POSIX systems, an open handle that shares no right to delete on Windows),
# says so, and keeps it until its input closes: a writer paused for longer
# than the age after which an unowned temporary is swept.
PAUSED_WRITER = """
import os, sys
f = open(sys.argv[1], "r+b")
if os.name == "posix":
    import fcntl
    fcntl.flock(f, fcntl.LOCK_EX)
print("holding", flush=True)
sys.stdin.read()
"""


@pytest.mark.parametrize("writer", WRITERS)
def test_a_temporary_is_swept_only_once_its_writer_is_gone(catalog, profile, writer):
    target = written_file(writer, catalog, profile)
    WRITERS[writer](catalog, profile)
    temporary = target.parent / f".{target.name}.abcdefgh2345.tmp"
    temporary.write_text("a write under way")
    an_hour_ago = time.time() - 3600
    os.utime(temporary, (an_hour_ago, an_hour_ago))
    paused = subprocess.Popen([sys.executable, "-c", PAUSED_WRITER, str(temporary)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert paused.stdout.readline() == "holding\n"
        WRITERS[writer](catalog, profile)
        assert temporary.read_text() == "a write under way"  # old, but its writer lives
    finally:
        paused.stdin.close()
        paused.wait(timeout=60)
    os.utime(temporary, (an_hour_ago, an_hour_ago))
    WRITERS[writer](catalog, profile)
    assert not temporary.exists()  # its writer is gone


@pytest.fixture(scope="module", params=["linux", "portable"])
def claim_check(request, tmp_path_factory):
    """The platform layer's claims on temporaries, in a program linked with
    the platform file (tests/children/claim_check.cpp), built with and
    without the Linux-only calls."""
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None or not sys.platform.startswith("linux"):
        pytest.skip("builds the platform file with the C++ compiler: Linux only")
    root = pathlib.Path(__file__).resolve().parents[1]
    program = tmp_path_factory.mktemp("claim_check") / "claim_check"
    defines = ["-DNOLVEXA_POSIX_FALLBACK"] if request.param == "portable" else []
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([compiler, "-std=c++20", "-Wall", "-Wextra", "-Werror", *defines, f"-I{root / 'src' / 'core'}",
                    "-o", str(program), str(root / "tests" / "children" / "claim_check.cpp"),
                    str(root / "src" / "core" / "native" / "os" / "posix.cpp")],
                   check=True, capture_output=True, env=env)
    return program, env


@pytest.mark.parametrize("kind", ["file", "directory"])
def test_a_claimed_temporary_is_swept_only_once_its_writer_is_gone(claim_check, tmp_path, kind):
    program, env = claim_check
    temporary, link = tmp_path / "temporary", tmp_path / "link"
    if kind == "file":
        temporary.write_text("a write under way")
    else:
        temporary.mkdir()
        (temporary / "part").write_text("a copy under way")
    os.symlink(temporary, link)

    def sweep(path):
        return subprocess.run([str(program), "sweep", str(path)], capture_output=True, text=True, env=env).stdout

    assert sweep(temporary) == "kept\n"  # young: perhaps between its creation and its lock
    writer = subprocess.Popen([str(program), "hold", str(temporary)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, env=env)
    try:
        assert writer.stdout.readline() == "held\n"
        an_hour_ago = time.time() - 3600
        os.utime(temporary, (an_hour_ago, an_hour_ago))
        assert sweep(temporary) == "kept\n"  # old, but its writer lives
    finally:
        writer.stdin.close()
        writer.wait(timeout=60)
    assert sweep(link) == "kept\n"  # a link is no temporary
    assert sweep(temporary) == "swept\n" and not temporary.exists()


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


# -- every kind of path goes through the one writer ---------------------------

class OwnWritePath(type(pathlib.Path())):
    """A pathlib subclass: its own methods run for everything but the write,
    which must never reach its write_text (an in-place write)."""

    def write_text(self, *args, **kwargs):
        raise AssertionError("written in place through the path's own write_text")


class ForeignPath:
    """An os.PathLike that is no pathlib class, answering what the modules
    ask of a path through os and pathlib calls on its text."""

    def __init__(self, *parts):
        self._text = os.path.join(*map(os.fsdecode, parts))

    def __fspath__(self):
        return self._text

    def __str__(self):
        return self._text

    def __repr__(self):
        return f"{type(self).__name__}({self._text!r})"

    def __eq__(self, other):
        return type(other) is type(self) and other._text == self._text

    def __hash__(self):
        return hash(self._text)

    def __lt__(self, other):
        return self._text < other._text

    def __truediv__(self, other):
        return type(self)(self._text, other)

    @classmethod
    def home(cls):
        return cls(pathlib.Path.home())

    @property
    def parts(self):
        return pathlib.PurePath(self._text).parts

    @property
    def name(self):
        return os.path.basename(self._text)

    @property
    def stem(self):
        return pathlib.PurePath(self._text).stem

    def resolve(self):
        return type(self)(os.path.realpath(self._text))

    def exists(self):
        return os.path.exists(self._text)

    def is_dir(self):
        return os.path.isdir(self._text)

    def is_file(self):
        return os.path.isfile(self._text)

    def mkdir(self, mode=0o777, parents=False, exist_ok=False):
        pathlib.Path(self._text).mkdir(mode, parents, exist_ok)

    def read_text(self, encoding=None):
        return pathlib.Path(self._text).read_text(encoding=encoding)

    def write_text(self, *args, **kwargs):
        raise AssertionError("written in place through the path's own write_text")

    def unlink(self):
        os.unlink(self._text)

    def glob(self, pattern):
        return (type(self)(p) for p in pathlib.Path(self._text).glob(pattern))

    def iterdir(self):
        return (type(self)(p) for p in pathlib.Path(self._text).iterdir())

    def rglob(self, pattern):
        return (type(self)(p) for p in pathlib.Path(self._text).rglob(pattern))

    def stat(self):
        return os.stat(self._text)


class BytesForeignPath(ForeignPath):
    """The same, with a path of bytes."""

    def __fspath__(self):
        return os.fsencode(self._text)


PATH_KINDS = {"pathlib subclass": OwnWritePath, "foreign os.PathLike": ForeignPath,
              "foreign os.PathLike of bytes": BytesForeignPath}
KIND_WRITERS = {**WRITERS, "update_site": lambda catalog, profile: catalog.update_site("victim", {"tips": ["x"]})}


@pytest.fixture(params=PATH_KINDS)
def kind_paths(request, tmp_path, monkeypatch):
    """A catalogue and a profile whose paths are all of one kind."""
    kind = PATH_KINDS[request.param]
    monkeypatch.setattr(pc, "Path", kind)
    monkeypatch.setattr(lv, "Path", kind)
    catalog = pc.PortalCatalog(str(tmp_path / "sites"))
    catalog.add_site({"name": "victim"})
    profile = lv.LoginVault("victim", kind(tmp_path / "login_vaults"))
    profile.ensure_dirs()
    assert type(catalog.base_dir) is kind and type(profile.cookies_file) is kind
    return catalog, profile


def kind_target(writer, catalog, profile):
    return pathlib.Path(os.fsdecode(os.fspath(written_file("add_site" if writer == "update_site" else writer,
                                                          catalog, profile))))


@pytest.mark.posix(LINKS)
@pytest.mark.parametrize("writer", KIND_WRITERS)
def test_every_kind_of_path_replaces_a_link_instead_of_writing_through_it(kind_paths, tmp_path, writer):
    catalog, profile = kind_paths
    target = kind_target(writer, catalog, profile)
    elsewhere = tmp_path / "elsewhere.json"
    elsewhere.write_text("old")
    if target.exists():
        target.unlink()
    target.symlink_to(elsewhere)
    KIND_WRITERS[writer](catalog, profile)
    assert not target.is_symlink() and target.is_file()
    assert elsewhere.read_text() == "old"


@pytest.mark.posix(MODES)
@pytest.mark.parametrize("writer", KIND_WRITERS)
def test_every_kind_of_path_gets_the_writers_modes(kind_paths, umask, writer):
    catalog, profile = kind_paths
    umask(0)
    target = kind_target(writer, catalog, profile)
    if target.exists():
        target.unlink()
    private = writer == "save_cookies"
    KIND_WRITERS[writer](catalog, profile)
    assert mode(target) == (0o600 if private else 0o666)
    target.chmod(0o640)
    KIND_WRITERS[writer](catalog, profile)
    assert mode(target) == (0o600 if private else 0o640)


# -- what opening the file for writing would refuse -----------------------------

@pytest.mark.posix("FIFOs are POSIX")
def test_a_fifo_at_the_name_is_refused_and_left_alone(catalog, profile, logs):
    profile.ensure_dirs()
    targets = {"add_site": catalog.base_dir / "victim.json", "save_cookies": profile.cookies_file,
               "update_config": profile.config_file}
    for target in targets.values():
        os.mkfifo(target)
    # Nobody reads the FIFO: opening it for writing without blocking fails.
    expected = {writer: OSError(errno.ENXIO, os.strerror(errno.ENXIO), str(target))
                for writer, target in targets.items()}
    with pytest.raises(OSError) as raised:
        WRITERS["add_site"](catalog, profile)
    assert (type(raised.value), raised.value.errno, str(raised.value)) == (OSError, errno.ENXIO,
                                                                            str(expected["add_site"]))
    WRITERS["save_cookies"](catalog, profile)
    WRITERS["update_config"](catalog, profile)
    assert logs.messages("error") == [f"Failed to save cookies (victim): {expected['save_cookies']}",
                                      f"Failed to update profile config (victim): {expected['update_config']}"]
    assert all(stat.S_ISFIFO(os.lstat(t).st_mode) for t in targets.values())


REFUSALS = {
    # case: (mode of the file at the name, or "directory"; mode of its directory)
    "a read-only file": (0o444, 0o755),
    "a file that may only be read and run": (0o555, 0o755),
    "a file without permissions": (0o000, 0o755),
    "a directory at the name in a writable directory": ("directory", 0o755),
    "a directory at the name in a read-only directory": ("directory", 0o555),
}


@pytest.fixture
def refusals_report(tmp_path):
    closed = []
    for case, (target_mode, directory_mode) in REFUSALS.items():
        top = tmp_path / case
        sites, vault = top / "sites", top / "login_vaults" / "victim"
        sites.mkdir(parents=True)
        vault.mkdir(parents=True)
        for target in (sites / "victim.json", vault / "cookies.json", vault / "config.json"):
            if target_mode == "directory":
                target.mkdir()
            else:
                target.write_text("{}")
                target.chmod(target_mode)
        for directory in (sites, vault):
            directory.chmod(directory_mode)
            closed.append(directory)
    before = listing(tmp_path)
    try:
        report = child_report(run_child("refusals", tmp_path, *REFUSALS, unprivileged=True))
    finally:
        for directory in closed:
            directory.chmod(0o755)
    assert listing(tmp_path) == before
    return report


@pytest.mark.posix(MODES + ", and the child drops Linux capabilities")
@pytest.mark.parametrize("case", REFUSALS)
def test_a_rewrite_refuses_what_opening_for_writing_refuses(refusals_report, case):
    # The oracle: the same file opened for writing by the interpreter, in
    # the same unprivileged child.
    report = refusals_report[case]
    assert report["add_site"] == report["open site file"]
    assert report["add_site"][1] in ("PermissionError", "IsADirectoryError")
    errors = [m for level, m in report["logs"] if level == "error"]
    assert errors == [f"Failed to save cookies (victim): {report['open cookies.json'][2]}",
                      f"Failed to update profile config (victim): {report['open config.json'][2]}"]
    assert not [m for level, m in report["logs"] if level == "info" and m.startswith(("Saved ", "Added "))]


@pytest.mark.posix(MODES + ", and the child drops Linux capabilities")
def test_a_directory_that_may_be_written_but_not_read_takes_writes(tmp_path):
    # Outside Linux no descriptor of such a directory can be had: the writer
    # names the temporary by the directory's path (make test-fallback).
    # The browser's lock in such a directory is read and removed alike.
    sites, vault = tmp_path / "sites", tmp_path / "login_vaults" / "victim"
    user_data = vault / "user_data"
    sites.mkdir()
    user_data.mkdir(parents=True)
    (sites / "github.json").write_text('{"name": "github", "display_name": "Before"}')
    (vault / "cookies.json").write_text("[]")
    os.symlink("otherhost-9", user_data / "SingletonLock")
    closed = (sites, vault, user_data)
    for directory in closed:
        directory.chmod(0o300)
    try:
        report = child_report(run_child("unlistable", tmp_path, unprivileged=True))
    finally:
        for directory in closed:
            directory.chmod(0o755)
    assert {call: result[0] for call, result in report.items() if call != "logs"} == {
        "oracle": "ok", "add_site": "ok", "update_site": "ok", "save_cookies": "ok", "update_config": "ok",
        "lock_owner": "ok", "clear_stale_lock": "ok"}
    assert report["lock_owner"][1] == "otherhost" and report["clear_stale_lock"][1] is True
    assert not os.path.lexists(user_data / "SingletonLock")
    assert report["logs"] == []
    assert json.loads((sites / "github.json").read_text())["display_name"] == "After"
    assert lv.LoginVault("victim", tmp_path / "login_vaults").load_cookies() == [{"name": "after"}]
    assert json.loads((vault / "config.json").read_text())["display_name"] == "After"
    assert (sites / "fresh.json").exists()
    assert not [p.name for d in (sites, vault) for p in d.iterdir() if p.name.endswith(".tmp")]


# -- reading what cannot be read -------------------------------------------------

def open_descriptors():
    return len(os.listdir("/proc/self/fd" if os.path.isdir("/proc/self/fd") else "/dev/fd"))  # macOS: /dev/fd


TOO_LARGE = 1 << 40  # a sparse file of 1 TiB: no buffer for it can be had

# place: (the file made too large, relative to tmp_path; a call that reads it; what the call answers)
UNREADABLE = {
    "site file": ("sites/big.json", lambda tmp_path: pc.PortalCatalog(str(tmp_path / "sites"))._load_custom_sites(),
                  {}),
    "profile config.json": ("login_vaults/victim/config.json",
                            lambda tmp_path: lv.LoginVault("victim", tmp_path / "login_vaults").display_name,
                            "victim"),
    "cookies.json": ("login_vaults/victim/cookies.json",
                     lambda tmp_path: lv.LoginVault("victim", tmp_path / "login_vaults").load_cookies(), []),
    "data root config.json": ("home/.nolvexa/config.json",
                              lambda tmp_path: str(pc.PortalCatalog().base_dir),
                              "{home}/.nolvexa/sites"),
}
FAILURE_LOGS = {
    "site file": ("warning", "Failed to load site config (big.json): {error}"),
    "profile config.json": ("warning", "Failed to load profile config (victim): {error}"),
    "cookies.json": ("error", "Failed to load cookies (victim): {error}"),
    "data root config.json": None,  # silently the default
}


@pytest.mark.posix("counts descriptors in /proc/self/fd or /dev/fd; and Wine grants any allocation (Linux overcommits), "
                   "so a buffer for the 1 TiB file is had and filled")
@pytest.mark.parametrize("place", UNREADABLE)
def test_a_file_too_large_to_read_takes_the_unreadable_path_and_leaks_nothing(tmp_path, home, logs, place):
    relative, call, answer = UNREADABLE[place]
    big = tmp_path / relative
    big.parent.mkdir(parents=True, exist_ok=True)
    with open(big, "wb") as f:
        f.truncate(TOO_LARGE)
    # What the interpreter's read_text raises for it, an Exception.
    try:
        pathlib.Path(big).read_text(encoding="utf-8")
    except Exception as error:  # noqa: BLE001 - the oracle
        expected = error
    assert type(expected) is MemoryError
    call(tmp_path)
    logs.clear()
    before = open_descriptors()
    for _ in range(50):
        assert call(tmp_path) == (answer.format(home=home) if isinstance(answer, str) else answer)
    assert open_descriptors() == before
    failure = FAILURE_LOGS[place]
    messages = logs.messages(failure[0]) if failure else logs.messages("warning") + logs.messages("error")
    assert messages == ([failure[1].format(error=expected)] * 50 if failure else [])


# -- a path the system cannot take fails as the interpreter's call does ---------

def raised(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - compared with the interpreter's
        return type(error), str(error), getattr(error, "start", None)
    return None


# case: (the call, the interpreter's own operation on the same path)
UNTAKEABLE = {
    "catalogue directory, unencodable": (lambda: pc.PortalCatalog("dir\ud800"),
                                         lambda: pathlib.Path("dir\ud800").mkdir(parents=True, exist_ok=True)),
    "catalogue directory, NUL": (lambda: pc.PortalCatalog("dir\x00x"),
                                 lambda: pathlib.Path("dir\x00x").mkdir(parents=True, exist_ok=True)),
    "profiles root, unencodable": (lambda: lv.LoginVaultManager("deep/er/\ud800"),
                                   lambda: pathlib.Path("deep/er/\ud800").mkdir(parents=True, exist_ok=True)),
    "profiles root, NUL": (lambda: lv.LoginVaultManager("a\x00"),
                           lambda: pathlib.Path("a\x00").mkdir(parents=True, exist_ok=True)),
    "profile base, unencodable": (lambda: lv.LoginVault("x", pathlib.Path("base\udfff")),
                                  lambda: (pathlib.Path("base\udfff") / "x").resolve()),
}


# Windows paths are UTF-16, which carries an unpaired surrogate as it stands.
SURROGATES = "an unpaired surrogate cannot be encoded on POSIX only"


@pytest.mark.parametrize("case", [pytest.param(case, marks=pytest.mark.posix(SURROGATES)) if "unencodable" in case
                                  else case for case in UNTAKEABLE])
def test_a_path_the_system_cannot_take_fails_as_the_interpreters_call(tmp_path, monkeypatch, case):
    monkeypatch.chdir(tmp_path)
    ours, interpreters = UNTAKEABLE[case]
    expected = raised(interpreters)
    assert expected is not None and issubclass(expected[0], ValueError)
    assert raised(ours) == expected


@pytest.mark.posix(LINKS)
@pytest.mark.parametrize("name", ["\ud800x", "x\ud800", "a\x00b", "\udcff"])
@pytest.mark.parametrize("via", ["LoginVault", "get_profile", "delete_profile"])
def test_names_the_file_system_cannot_take_fail_as_resolve_does(tmp_path, name, via):
    root = tmp_path / "login_vaults"
    root.mkdir()
    os.symlink("login_vaults", tmp_path / "alias")
    base = tmp_path / "alias"
    manager = lv.LoginVaultManager(str(base))
    call = {"LoginVault": lambda: lv.LoginVault(name, base), "get_profile": lambda: manager.get_profile(name),
            "delete_profile": lambda: manager.delete_profile(name)}[via]
    if name == "\udcff":  # an undecodable byte: a name like any other
        assert raised(call) is None
        return
    assert raised(call) == raised(lambda: (base / name).resolve())


@pytest.mark.posix(SURROGATES)
def test_a_data_dir_the_system_cannot_take_fails_as_mkdir_does(home):
    (home / ".nolvexa").mkdir()
    (home / ".nolvexa" / "config.json").write_text(json.dumps({"data_dir": "data\ud800"}))
    expected = raised(lambda: (home / "data\ud800" / "sites").mkdir(parents=True, exist_ok=True))
    assert expected[0] is UnicodeEncodeError
    assert raised(lambda: pc.PortalCatalog()) == expected
    assert raised(lambda: lv.LoginVaultManager()) == raised(
        lambda: (home / "data\ud800" / "login_vaults").mkdir(parents=True, exist_ok=True))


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
    # A directory that can be listed but not searched: 3.13's rglob() lets
    # is_file() raise PermissionError, 3.14's walk passes over it; the
    # python form above is the running pathlib's answer.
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


class Recorder:
    """Stands in for the modules' logger."""

    def __init__(self):
        self.lines = []

    def _log(level):
        def log(self, message):
            self.lines.append((level, message))
        return log

    debug, info, warning, error = _log("debug"), _log("info"), _log("warning"), _log("error")


def answer(call):
    try:
        return "ok", call()
    except Exception as error:  # noqa: BLE001 - both forms must fail alike
        return "raised", type(error), getattr(error, "errno", None), str(error)


ENTRY_NAMES = ["a", "b", ".hidden", "x.json", ".json", "X.JSON", "y.json.tmp", "caf\udce9.json", "n" * 255, "sub"]
ENTRY_KINDS = ["file", "empty file", "site file", "broken site file", "list site file", "crlf site file",
               "directory", "link to a file", "link to a directory", "dangling link", "self loop", "link up",
               "link outside", "fifo"]
if os.name == "nt":
    # Windows has no FIFOs, makes symbolic links only with a privilege (and
    # Wine does not follow them), and takes no undecodable names.
    ENTRY_NAMES = [n for n in ENTRY_NAMES if n.isprintable()]
    ENTRY_KINDS = [k for k in ENTRY_KINDS if "link" not in k and k not in ("self loop", "fifo")]
SITE_CONTENT = {"site file": '{"name": "s", "tips": ["t"]}', "broken site file": '{"name": ',
                "list site file": "[1, 2]", "crlf site file": '{\r\n"name": "c"\r}'}


@st.composite
def entry_trees(draw):
    """Up to 14 entries, each put into the top or into a directory made
    before it: every kind a walk, a listing or the catalogue's scan meets."""
    entries = []
    for _ in range(draw(st.integers(0, 14))):
        directories = [e[0] for e in entries if e[1] == "directory"]
        parent = draw(st.sampled_from(["", *directories]))
        name = draw(st.sampled_from(ENTRY_NAMES))
        path = os.path.join(parent, name) if parent else name
        kind = draw(st.sampled_from(ENTRY_KINDS))
        if kind == "fifo" and name.endswith(".json"):
            continue  # the catalogue's read would wait for a writer
        # Names that the system takes for one (as Windows takes x.json and X.JSON) are made once.
        if all(os.path.normcase(e[0]) != os.path.normcase(path) for e in entries):
            entries.append((path, kind, draw(st.integers(0, 3000))))
    return entries


def make_entries(top, outside, entries):
    for path, kind, size in entries:
        full = os.path.join(os.fsencode(top), os.fsencode(path))
        if kind in ("file", "empty file"):
            with open(full, "wb") as f:
                f.write(b"x" * (size if kind == "file" else 0))
        elif kind in SITE_CONTENT:
            with open(full, "wb") as f:
                f.write(SITE_CONTENT[kind].encode())
        elif kind == "directory":
            os.mkdir(full)
        elif kind == "fifo":
            os.mkfifo(full)
        else:
            target = {"link to a file": outside / "file", "link to a directory": outside, "dangling link": "nowhere",
                      "self loop": os.path.basename(path), "link up": "..", "link outside": outside}[kind]
            os.symlink(target, full)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(entry_trees())
def test_native_and_python_forms_agree_on_random_trees(entries):
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        outside = scratch / "outside"
        outside.mkdir()
        (outside / "file").write_bytes(b"o" * 77)
        root = scratch / "login_vaults"
        (root / "p").mkdir(parents=True)
        make_entries(root / "p", outside, entries)
        seen = []
        saved = pc.Path, lv.Path, pc.logger, lv.logger
        try:
            for path_class in (pathlib.Path, PythonFormPath):
                pc.Path = lv.Path = path_class
                pc.logger = lv.logger = recorder = Recorder()
                vault = answer(lambda: lv.LoginVault("p", path_class(root)))
                manager = lv.LoginVaultManager(str(root))
                seen.append({
                    "vault": vault[0],
                    "size": vault[0] == "ok" and answer(vault[1].get_size_mb),
                    "initialized": vault[0] == "ok" and answer(vault[1].is_initialized),
                    "to_dict": vault[0] == "ok" and answer(vault[1].to_dict),
                    "profiles": answer(manager.list_profiles),
                    "total": answer(manager.get_total_size_mb),
                    "sites": answer(lambda: pc.PortalCatalog(str(root / "p"))._load_custom_sites()),
                    "logs": recorder.lines,
                })
        finally:
            pc.Path, lv.Path, pc.logger, lv.logger = saved
        assert seen[0] == seen[1]


@pytest.mark.posix("the 100,000-level tree is made through directory descriptors (dir_fd), which Windows lacks")
@pytest.mark.parametrize("extra", [0, 1], ids=["top as made", "top one character longer"])
def test_a_walk_deeper_than_any_path_fails_as_pathlibs_walk(deep_tree, tmp_path, monkeypatch, extra):
    # Where the paths become too long depends on the length of the top's text,
    # odd or even: a link beside the tree, one character longer, shifts it.
    top = deep_tree
    if extra:
        top = deep_tree.with_name(deep_tree.name + "x" * extra)
        top.symlink_to(deep_tree)
    try:
        outcomes = []
        for path_class in (pathlib.Path, PythonFormPath):
            monkeypatch.setattr(lv, "Path", path_class)
            vault = lv.LoginVault.__new__(lv.LoginVault)
            vault.profile_dir = path_class(top)
            outcomes.append((answer(vault.get_size_mb), answer(lv.LoginVaultManager(str(top)).get_total_size_mb)))
    finally:
        if extra:
            top.unlink()
    # Where the paths grow too long for the system, the running pathlib
    # decides: 3.13's rglob() lets is_file() raise ENAMETOOLONG, 3.14's walk
    # skips what it cannot list. Both forms must give that answer.
    assert outcomes[0] == outcomes[1]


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


def test_a_pathlib_whose_fspath_gives_bytes_is_never_read_as_text(python_child, tmp_path):
    # The native listing of the custom sites reads a genuine path's text;
    # where the class's __fspath__ was replaced by one giving bytes, the
    # path's own glob and read_text answer, as in Python, instead of bytes
    # being read as text (every site file failed with "embedded null byte").
    run = python_child(f"""
        import os, pathlib
        import core.portal_catalog as pc
        sites = pathlib.Path({str(tmp_path / "sites")!r})
        sites.mkdir()
        (sites / "mine.json").write_text('{{"display_name": "Mine"}}')
        catalog = pc.PortalCatalog(str(sites))
        records.clear()
        report([catalog._load_custom_sites(), records[:]])
        own = pathlib.PurePath.__fspath__
        pathlib.PurePath.__fspath__ = lambda self: os.fsencode(own(self))
        records.clear()
        report([catalog._load_custom_sites(), records[:]])
    """)
    assert run.reports == [[{"mine": {"display_name": "Mine"}}, []]] * 2
