"""The browser's lock on a profile's user_data_dir, without a browser: locks
planted as the browser makes them (POSIX: the link SingletonLock naming
"<host>-<pid>", with SingletonSocket and SingletonCookie beside it; Windows:
the file lockfile, held open by the running browser). lock_owner() names the
owner, is_in_use() is true unless there is no lock or its owner is provably
gone, and clear_stale_lock() removes the lock files only when the owner is
gone (with other_hosts=True also another host's lock and one that names no
owner), never following a link. The real browser is in tests/browser/."""

import os
import pathlib
import socket
import subprocess
import sys
import time

import pytest

import core.login_vault as lv

pytestmark = pytest.mark.usefixtures("empty_presets")

POSIX = pytest.mark.posix("the lock is a symbolic link on POSIX systems; Windows' lock is a file held open")


HOST = socket.gethostname()
LOCK, SOCKET, COOKIE = "SingletonLock", "SingletonSocket", "SingletonCookie"


@pytest.fixture
def profile(tmp_path):
    return lv.LoginVault("site", tmp_path / "login_vaults")


@pytest.fixture
def user_data(profile):
    profile.user_data_dir.mkdir(parents=True)
    return profile.user_data_dir


@pytest.fixture
def outside(tmp_path):
    """A directory beside the profiles root, holding what the socket link points to."""
    folder = tmp_path / "elsewhere"
    folder.mkdir()
    (folder / SOCKET).write_text("the browser's socket")
    return folder


def plant_links(user_data, target, outside):
    """The three links as the browser leaves them, the lock naming `target`."""
    os.symlink(target, user_data / LOCK)
    os.symlink(outside / SOCKET, user_data / SOCKET)
    os.symlink("4242424242", user_data / COOKIE)


def state(folder):
    """Every entry below `folder`: what it is, and a link's target or a file's bytes."""
    found = {}
    for path in sorted(folder.rglob("*")):
        rel = str(path.relative_to(folder))
        if path.is_symlink():
            found[rel] = ("link", os.readlink(path))
        elif path.is_dir():
            found[rel] = ("dir",)
        else:
            found[rel] = ("file", path.read_bytes())
    return found


@pytest.fixture
def dead_pid():
    """The id of a process of this machine that has ended."""
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


# -- no lock -----------------------------------------------------------------------

def no_profile_dir(profile):
    pass


def empty_user_data(profile):
    profile.user_data_dir.mkdir(parents=True)


def user_data_is_a_file(profile):
    profile.profile_dir.mkdir(parents=True)
    profile.user_data_dir.write_text("not a directory")


def only_the_links_beside_the_lock(profile):
    profile.user_data_dir.mkdir(parents=True)
    os.symlink("/nowhere/SingletonSocket", profile.user_data_dir / SOCKET)
    os.symlink("1", profile.user_data_dir / COOKIE)


def lock_of_the_other_platform(profile):
    profile.user_data_dir.mkdir(parents=True)
    if sys.platform == "win32":
        (profile.user_data_dir / LOCK).write_text("otherhost-1")
    else:
        (profile.user_data_dir / "lockfile").write_text("")


def path_with_a_nul(profile):
    profile.user_data_dir = pathlib.Path(str(profile.user_data_dir) + "\0x")


def path_the_system_cannot_encode(profile):
    profile.user_data_dir = profile.profile_dir / "\ud800"


NO_LOCK = [no_profile_dir, empty_user_data, user_data_is_a_file, only_the_links_beside_the_lock,
           lock_of_the_other_platform, path_with_a_nul, path_the_system_cannot_encode]


@pytest.mark.parametrize("arrange", NO_LOCK, ids=lambda f: f.__name__)
def test_without_a_lock_there_is_no_owner_no_use_and_nothing_to_clear(profile, arrange, logs, tmp_path):
    if sys.platform == "win32" and arrange in (only_the_links_beside_the_lock, path_the_system_cannot_encode):
        pytest.skip("POSIX links and file-system encodings")
    arrange(profile)
    before = state(tmp_path)
    assert profile.lock_owner() is None
    assert profile.is_in_use() is False
    assert profile.clear_stale_lock(other_hosts=True) is False
    assert state(tmp_path) == before
    assert logs.messages() == []


# -- the owner a lock names, and what follows from it --------------------------------

# The lock's target ({host}: this machine's name, {dead}: a process that has
# ended, {me}: this test process, alive but no browser on the profile), and
# the owner lock_owner() gives for it.
UNREADABLE = {"host": "", "pid": 0, "this_host": False, "alive": None}
OWNERS = [
    ("another host", "otherhost-12345", {"host": "otherhost", "pid": 12345, "this_host": False, "alive": None}),
    ("split at the last dash", "my-laptop.local-77",
     {"host": "my-laptop.local", "pid": 77, "this_host": False, "alive": None}),
    ("a host ending in a dash", "otherhost--5", {"host": "otherhost-", "pid": 5, "this_host": False, "alive": None}),
    ("leading zeros", "otherhost-007", {"host": "otherhost", "pid": 7, "this_host": False, "alive": None}),
    ("this host, process ended", "{host}-{dead}", {"host": "{host}", "pid": "{dead}", "this_host": True,
                                                   "alive": False}),
    ("this host, a live process that is no browser on it", "{host}-{me}",
     {"host": "{host}", "pid": "{me}", "this_host": True, "alive": False}),
    ("a host name differing in case", "{HOST}-{dead}", {"host": "{HOST}", "pid": "{dead}", "this_host": False,
                                                        "alive": None}),
    ("garbage", "garbage", UNREADABLE),
    ("no host", "-123", UNREADABLE),
    ("no process id", "otherhost-", UNREADABLE),
    ("process id 0", "{host}-0", UNREADABLE),
    ("not a number", "otherhost-12a", UNREADABLE),
    ("a sign", "otherhost-+5", UNREADABLE),
    ("a space", "otherhost- 5", UNREADABLE),
    ("beyond any process id", "{host}-99999999999999999999", UNREADABLE),
    ("beyond the system's process ids", "{host}-2147483648", UNREADABLE),
    ("a path, never followed", "/etc/hostname", UNREADABLE),
    ("text the file system encoding escapes", "h\udcff-12", {"host": "h\udcff", "pid": 12, "this_host": False,
                                                               "alive": None}),
]


def fill(value, names):
    return value.format(**names) if isinstance(value, str) else value


@POSIX
@pytest.mark.parametrize("target, owner", [case[1:] for case in OWNERS], ids=[case[0] for case in OWNERS])
def test_a_planted_lock_gives_its_owner_its_use_and_its_removal(profile, user_data, outside, dead_pid, logs,
                                                                reads_processes, target, owner):
    names = {"host": HOST, "HOST": HOST.swapcase() if HOST.swapcase() != HOST else HOST + "X", "dead": dead_pid,
             "me": os.getpid()}
    owner = {key: fill(value, names) for key, value in owner.items()}
    owner["pid"] = int(owner["pid"])
    if owner["pid"] == os.getpid() and not reads_processes:
        owner["alive"] = True  # a live process whose arguments cannot be read counts as the owner
    plant_links(user_data, fill(target, names), outside)
    (user_data / "Local State").write_text("{}")
    before = state(user_data)

    assert profile.lock_owner() == owner
    assert list(profile.lock_owner()) == ["host", "pid", "this_host", "alive"]
    if owner["alive"] is True:
        # A live owner's lock stays, whatever the argument.
        assert profile.is_in_use() is True
        assert [profile.clear_stale_lock(other_hosts=flag) for flag in (False, True)] == [False, False]
        assert state(user_data) == before and logs.messages() == []
        return
    gone = owner["alive"] is False
    assert profile.is_in_use() is not gone

    # A provably gone owner's lock goes as it is; another host's, or one
    # that names no owner, only with other_hosts.
    if gone:
        assert profile.clear_stale_lock() is True
    else:
        assert profile.clear_stale_lock() is False
        assert state(user_data) == before and logs.messages() == []
        assert profile.clear_stale_lock(other_hosts=True) is True
    assert state(user_data) == {"Local State": ("file", b"{}")}
    assert (outside / SOCKET).read_text() == "the browser's socket"
    assert logs.records == [("nolvexa.core.login_vault", "info",
                             f"Removed stale browser lock (site): {owner['host']}-{owner['pid']}")]
    assert profile.lock_owner() is None and profile.clear_stale_lock(other_hosts=True) is False


def make_fifo(path):
    os.mkfifo(path)


def make_empty_dir(path):
    path.mkdir()


def make_file(path):
    path.write_text("otherhost-12345")


@POSIX
@pytest.mark.parametrize("make", [make_file, make_empty_dir, make_fifo], ids=lambda f: f.__name__)
def test_a_lock_that_is_no_link_names_no_owner(profile, user_data, make, logs):
    make(user_data / LOCK)
    assert profile.lock_owner() == UNREADABLE
    assert profile.is_in_use() is True
    assert profile.clear_stale_lock() is False and (user_data / LOCK).exists()
    assert profile.clear_stale_lock(other_hosts=True) is True
    assert not os.path.lexists(user_data / LOCK)
    assert logs.messages() == ["Removed stale browser lock (site): -0"]


@POSIX
def test_a_lock_directory_that_holds_something_stays_with_everything_beside_it(profile, user_data, outside):
    (user_data / LOCK).mkdir()
    (user_data / LOCK / "kept").write_text("x")
    os.symlink(outside / SOCKET, user_data / SOCKET)
    before = state(user_data)
    assert profile.clear_stale_lock(other_hosts=True) is False
    assert state(user_data) == before


@POSIX
def test_only_links_beside_the_lock_are_removed_and_never_what_they_point_to(profile, user_data, outside):
    plant_links(user_data, "otherhost-1", outside)
    os.unlink(user_data / COOKIE)
    (user_data / COOKIE).mkdir()  # the browser makes links only: anything else there is not its own
    os.unlink(user_data / LOCK)
    os.symlink(outside, user_data / LOCK)  # a lock that points at a directory outside is text, not a path
    assert profile.clear_stale_lock(other_hosts=True) is True
    assert state(user_data) == {COOKIE: ("dir",)}
    assert state(outside) == {SOCKET: ("file", b"the browser's socket")}


@POSIX
def test_a_user_data_dir_reached_through_a_link_is_read_as_the_browser_reads_it(profile, outside, tmp_path):
    real = tmp_path / "big_disk" / "user_data"
    real.mkdir(parents=True)
    profile.profile_dir.mkdir(parents=True)
    os.symlink(real, profile.user_data_dir)
    os.symlink("otherhost-9", real / LOCK)
    assert profile.lock_owner()["host"] == "otherhost"
    assert profile.clear_stale_lock(other_hosts=True) is True
    assert list(real.iterdir()) == [] and profile.user_data_dir.is_symlink()


@POSIX
@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0, reason="root searches any directory")
def test_a_directory_that_cannot_be_searched_raises_what_lstat_raises(profile, user_data):
    os.symlink("otherhost-1", user_data / LOCK)
    user_data.chmod(0o600)
    try:
        with pytest.raises(OSError) as expected:
            os.lstat(user_data / LOCK)
        for call in (profile.lock_owner, profile.is_in_use, profile.clear_stale_lock):
            with pytest.raises(OSError) as ours:
                call()
            assert (type(ours.value), ours.value.errno) == (type(expected.value), expected.value.errno)
    finally:
        user_data.chmod(0o700)


# -- a live process on this host: the command line names the directory ---------------------

@pytest.fixture
def running(profile, user_data):
    """Starts a process with the given arguments and working directory, and
    makes the lock name it; ended at teardown."""
    started = []

    def start(args, cwd=None):
        # The line shows once the program runs, with its arguments in place.
        child = subprocess.Popen([sys.executable, "-c", "import time; print('running', flush=True); time.sleep(120)",
                                  *args], cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        started.append(child)
        if os.path.lexists(user_data / LOCK):
            os.unlink(user_data / LOCK)
        os.symlink(f"{HOST}-{child.pid}", user_data / LOCK)
        assert child.stdout.readline() == b"running\n", "the child did not start"
        return child

    yield start
    for child in started:
        child.kill()
        child.wait()
        child.stdout.close()


# The arguments after the program, with {dir} the profile's user_data_dir,
# {link} a link to it and {other} another directory; whether the process
# counts as the browser on this profile, by the browser's own reading of its
# command line.
COMMAND_LINES = [
    ("the directory", ["--user-data-dir={dir}"], True),
    ("one dash", ["-user-data-dir={dir}"], True),
    ("a trailing separator", ["--user-data-dir={dir}/"], True),
    ("through a link", ["--user-data-dir={link}"], True),
    ("among other arguments", ["--headless", "about:blank", "--user-data-dir={dir}", "--no-first-run"], True),
    ("the last one wins", ["--user-data-dir={other}", "--user-data-dir={dir}"], True),
    ("a later one wins", ["--user-data-dir={dir}", "--user-data-dir={other}"], False),
    ("another directory", ["--user-data-dir={other}"], False),
    ("an empty value", ["--user-data-dir="], False),
    ("no value without =", ["--user-data-dir", "{dir}"], False),
    ("after the end of the switches", ["--", "--user-data-dir={dir}"], False),
    ("another letter case", ["--USER-DATA-DIR={dir}"], False),
    ("three dashes", ["---user-data-dir={dir}"], False),
    ("none at all", [], False),
]


@POSIX
@pytest.mark.parametrize("args, alive", [c[1:] for c in COMMAND_LINES], ids=[c[0] for c in COMMAND_LINES])
def test_a_live_process_is_the_owner_when_its_command_line_names_the_directory(profile, user_data, running, tmp_path,
                                                                              reads_processes, args, alive):
    other = tmp_path / "other_user_data"
    other.mkdir()
    os.symlink(user_data, tmp_path / "link")
    names = {"dir": user_data, "link": tmp_path / "link", "other": other}
    child = running([a.format(**names) for a in args])
    alive = alive or not reads_processes
    assert profile.lock_owner() == {"host": HOST, "pid": child.pid, "this_host": True, "alive": alive}
    assert profile.is_in_use() is alive
    assert profile.clear_stale_lock(other_hosts=True) is (not alive)
    assert os.path.lexists(user_data / LOCK) is alive


@POSIX
@pytest.mark.parametrize("cwd, alive", [("profile_dir", True), ("elsewhere", False)])
def test_a_relative_directory_is_taken_from_the_process_working_directory(profile, user_data, running, tmp_path,
                                                                         reads_processes, cwd, alive):
    (tmp_path / "elsewhere").mkdir()
    running(["--user-data-dir=user_data"], cwd=profile.profile_dir if cwd == "profile_dir" else tmp_path / "elsewhere")
    assert profile.lock_owner()["alive"] is (alive or not reads_processes)


@POSIX
def test_a_process_that_ended_but_was_not_reaped_is_gone(profile, user_data, running, reads_processes):
    child = running([f"--user-data-dir={user_data}"])
    child.kill()
    # Waits for its end and leaves it a zombie until child.wait() reaps it.
    os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
    gone = reads_processes
    assert profile.lock_owner()["alive"] is not gone
    assert profile.clear_stale_lock() is gone


# -- arguments and the instance ----------------------------------------------------------

@POSIX
@pytest.mark.parametrize("value", [0, "", None, [], 1, "no", [0], object()],
                         ids=lambda v: "object()" if type(v) is object else repr(v))
def test_other_hosts_is_taken_by_its_truth_value(profile, user_data, outside, value):
    plant_links(user_data, "otherhost-1", outside)
    assert profile.clear_stale_lock(value) is bool(value)
    assert os.path.lexists(user_data / LOCK) is not bool(value)


@POSIX
def test_an_other_hosts_whose_truth_cannot_be_told_raises_before_anything_changes(profile, user_data, outside):
    class Undecided:
        def __bool__(self):
            raise RuntimeError("undecided")

    plant_links(user_data, "otherhost-1", outside)
    before = state(user_data)
    with pytest.raises(RuntimeError, match="undecided"):
        profile.clear_stale_lock(other_hosts=Undecided())
    assert state(user_data) == before


@POSIX
@pytest.mark.parametrize("kind", [str, bytes, type("OwnPath", (type(pathlib.Path()),), {})])
def test_user_data_dir_may_be_any_path_like_object_reassigned_at_will(profile, tmp_path, kind):
    elsewhere = tmp_path / "elsewhere_user_data"
    elsewhere.mkdir()
    os.symlink("otherhost-3", elsewhere / LOCK)
    profile.user_data_dir = kind(os.fsencode(elsewhere)) if kind is bytes else kind(str(elsewhere))
    assert profile.lock_owner()["pid"] == 3
    assert profile.clear_stale_lock(other_hosts=True) is True


@pytest.mark.parametrize("value", [None, 42])
def test_a_user_data_dir_that_is_no_path_raises_what_os_fspath_raises(profile, value):
    with pytest.raises(TypeError) as expected:
        os.fspath(value)
    profile.user_data_dir = value
    for call in (profile.lock_owner, profile.is_in_use, profile.clear_stale_lock):
        with pytest.raises(TypeError) as ours:
            call()
        assert str(ours.value) == str(expected.value)


@pytest.mark.parametrize("owner, in_use", [(None, False), ({"alive": False}, False), ({"alive": True}, True),
                                           ({"alive": None}, True), ({"alive": 0}, True)])
def test_is_in_use_asks_lock_owner_through_the_instance(tmp_path, owner, in_use):
    class Stubbed(lv.LoginVault):
        def lock_owner(self):
            return owner

    assert Stubbed("site", tmp_path).is_in_use() is in_use


# -- Windows: the lock is a file that the running browser holds open ----------------------------

WINDOWS = pytest.mark.windows("Windows' lock is the file lockfile, held open by the running browser")

# What the browser does with its lock: opened for writing, shared with
# readers only, removed when closed.
HOLDER = """if True:
    import _winapi, sys
    GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE = 0x40000000, 1, 4, 0x04000000
    handle = _winapi.CreateFile(sys.argv[1], GENERIC_WRITE, FILE_SHARE_READ, 0, OPEN_ALWAYS,
                                FILE_FLAG_DELETE_ON_CLOSE, 0)
    print("held", flush=True)
    sys.stdin.read()
"""


@pytest.fixture
def holder(user_data):
    """A process that holds lockfile open as the running browser does, until told to end."""
    child = subprocess.Popen([sys.executable, "-c", HOLDER, str(user_data / "lockfile")], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "held\n"
    yield child
    if child.poll() is None:
        child.stdin.close()
        child.wait(60)


@WINDOWS
@pytest.mark.parametrize("end", ["exits", "is killed"])
def test_a_held_lockfile_is_a_live_owner_on_this_host_and_stays(profile, user_data, holder, logs, end):
    assert profile.lock_owner() == {"host": HOST, "pid": 0, "this_host": True, "alive": True}
    assert profile.is_in_use() is True
    assert profile.clear_stale_lock(other_hosts=True) is False
    assert (user_data / "lockfile").exists() and logs.messages() == []
    if end == "exits":
        holder.stdin.close()
    else:
        holder.kill()
    holder.wait(60)
    # The browser's lock goes with the browser, however it ends.
    assert profile.lock_owner() is None


@WINDOWS
def test_a_lockfile_nobody_holds_is_stale_and_goes(profile, user_data, logs):
    (user_data / "lockfile").write_bytes(b"")
    assert profile.lock_owner() == {"host": HOST, "pid": 0, "this_host": True, "alive": False}
    assert profile.is_in_use() is False
    assert profile.clear_stale_lock() is True
    assert not (user_data / "lockfile").exists()
    assert logs.messages() == [f"Removed stale browser lock (site): {HOST}-0"]


@WINDOWS
def test_a_lockfile_that_is_a_directory_names_no_owner(profile, user_data):
    (user_data / "lockfile").mkdir()
    assert profile.lock_owner() == UNREADABLE
    assert profile.is_in_use() is True
    assert profile.clear_stale_lock() is False
    assert profile.clear_stale_lock(other_hosts=True) is True
    assert not (user_data / "lockfile").exists()


# -- the macOS argument parser, on made-up buffers ---------------------------------

def procargs(argv, path=b"/Applications/Browser.app/Contents/MacOS/Browser", env=(b"HOME=/Users/me",), pointer=8):
    """A KERN_PROCARGS2 buffer: the count, the path padded with NULs to a
    multiple of the pointer size, the arguments, the environment."""
    import struct
    padded = path + b"\0" * (pointer - len(path) % pointer)
    return struct.pack("i", len(argv)) + padded + b"".join(a + b"\0" for a in (*argv, *env))


@pytest.fixture(scope="module")
def parse_procargs(tmp_path_factory):
    import shutil
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None or os.name != "posix":
        pytest.skip("builds the parser with the C++ compiler, which the Windows run has not")
    root = pathlib.Path(__file__).resolve().parents[1]
    program = tmp_path_factory.mktemp("procargs") / "procargs_check"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([compiler, "-std=c++20", "-Wall", "-Wextra", "-Werror", f"-I{root / 'src' / 'core'}", "-o",
                    str(program), str(root / "tests" / "children" / "procargs_check.cpp")],
                   check=True, capture_output=True, env=env)

    def parse(buffer):
        out = subprocess.run([str(program), buffer.hex()], capture_output=True, text=True, check=True,
                             env=env).stdout.strip()
        return None if out == "refused" else bytes.fromhex(out).split(b"\0")[:-1]

    return parse


PROCARGS = {
    "plain": [b"Browser", b"--user-data-dir=/p"],
    "an empty program name": [b"", b"--user-data-dir=/p"],
    "empty arguments": [b"", b"", b"--user-data-dir=/p"],
    "no arguments but the program": [b"Browser"],
}


@pytest.mark.parametrize("case", PROCARGS)
@pytest.mark.parametrize("path_length", [1, 7, 8, 15])
def test_procargs_gives_each_argument_in_place(parse_procargs, case, path_length):
    argv = PROCARGS[case]
    assert parse_procargs(procargs(argv, path=b"/" * path_length)) == argv


def test_procargs_refuses_a_buffer_shorter_than_its_count(parse_procargs):
    whole = procargs([b"Browser", b"--user-data-dir=/p"], env=())
    assert parse_procargs(whole[:-1]) is None
    assert parse_procargs(whole[:3]) is None
    assert parse_procargs(b"\xff\xff\xff\xff/x\0") is None  # a negative count
