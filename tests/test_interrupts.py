"""Ctrl-C stops what would otherwise block or run on: a FIFO planted where a
JSON file is read blocks its reader until a writer comes (as the
interpreter's own open() does), and a walk or a resolve on a slow file
system runs long; SIGINT from another process must end each call with
KeyboardInterrupt. The tests only check that the call ends so; how soon is
measured by bench/interrupts.py."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

pytestmark = pytest.mark.posix("SIGINT sent from another process, FIFOs and a slow FUSE-like file system made with "
                               "LD_PRELOAD: POSIX only (Windows delivers Ctrl-C as a console event)")

PRELUDE = textwrap.dedent('''
    import os, pathlib, sys
    import core.login_vault as lv
    import core.portal_catalog as pc

    lv._PRESET_PROFILES_CACHE = {}
    root = pathlib.Path(sys.argv[1])
    sites, vaults = root / "sites", root / "login_vaults"
''')

# case: (the FIFO the parent makes under root, the call the child makes)
FIFO_CASES = {
    "a FIFO as a site file": ("sites/x.json", "pc.PortalCatalog(str(sites)).list_sites()"),
    "a FIFO as a profile's config.json": ("login_vaults/victim/config.json", "lv.LoginVault('victim', vaults)"),
    "a FIFO as cookies.json": ("login_vaults/victim/cookies.json",
                               "lv.LoginVault('victim', vaults).load_cookies()"),
    "a FIFO as the data root's config.json": ("home/.nolvexa/config.json", "pc.PortalCatalog()"),
}
# case: the call the child makes on a slow file system
SLOW_CASES = {
    "a profile's size": "lv.LoginVault('victim', vaults).get_size_mb()",
    "the profiles' total size": "lv.LoginVaultManager(str(vaults)).get_total_size_mb()",
    "the profile listing": "lv.LoginVaultManager(str(vaults)).list_profiles()",
    "a resolve through a long link chain": "lv.LoginVault('chained', vaults)",
}
FILES = 20_000
LINKS = 5_000
STAT_DELAY_US = 4000  # a slow file system: the walks take minutes


def prepare(root, fifo=None):
    (root / "sites").mkdir()
    (root / "login_vaults" / "victim").mkdir(parents=True)
    (root / "home" / ".nolvexa").mkdir(parents=True)
    if fifo is not None:
        os.mkfifo(root / fifo)
        return
    fd = os.open(root / "login_vaults" / "victim", os.O_RDONLY)
    try:
        for i in range(FILES):
            os.close(os.open(f"f{i}", os.O_CREAT | os.O_WRONLY, 0o600, dir_fd=fd))
        for i in range(LINKS):
            os.symlink(f"chain{i + 1}" if i + 1 < LINKS else ".", f"chain{i}", dir_fd=fd)
    finally:
        os.close(fd)
    os.symlink("victim/chain0", root / "login_vaults" / "chained")


def interrupted(root, call, env):
    """Runs `call` in a child, sends SIGINT once it is under way (again and
    again, so that one lands inside the call), and returns how it ended."""
    code = PRELUDE + textwrap.dedent(f'''
        print("ready", flush=True)
        try:
            {call}
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
        else:
            print("returned", flush=True)
    ''')
    child = subprocess.Popen([sys.executable, "-P", "-c", code, str(root)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        deadline = time.monotonic() + 10
        while child.poll() is None and time.monotonic() < deadline:
            child.send_signal(signal.SIGINT)
            time.sleep(0.2)
        if child.poll() is None:
            return "still running 10 s after the first SIGINT"
        out, err = child.communicate()
        return out.strip() or err.strip()[-2000:]
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()


@pytest.mark.parametrize("case", FIFO_CASES)
def test_ctrl_c_ends_a_read_blocked_on_a_fifo(tmp_path, case):
    fifo, call = FIFO_CASES[case]
    root = tmp_path / "root"
    root.mkdir()
    prepare(root, fifo)
    assert interrupted(root, call, dict(os.environ, HOME=str(root / "home"))) == "KeyboardInterrupt"


@pytest.mark.parametrize("case", SLOW_CASES)
def test_ctrl_c_ends_a_long_walk(tmp_path, syscall_log, case):
    root = tmp_path / "root"
    root.mkdir()
    prepare(root)
    env = syscall_log(SYSCALL_STAT_DELAY_US=STAT_DELAY_US, HOME=root / "home")
    assert interrupted(root, SLOW_CASES[case], env) == "KeyboardInterrupt"


# case: the call whose system call is interrupted by SIGINT (strace injects
# both: the call fails with EINTR as the signal arrives)
INJECTED_CASES = {
    # Asking the volume whether it ignores case, before the name is compared.
    "remove_site asks the volume (statfs)": ("statfs", "pc.PortalCatalog(str(sites)).remove_site('GMAIL')"),
}


@pytest.mark.parametrize("case", INJECTED_CASES)
def test_ctrl_c_during_a_query_of_the_volume_raises_keyboard_interrupt(tmp_path, case):
    import shutil
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("strace is not installed")
    syscall, call = INJECTED_CASES[case]
    (tmp_path / "sites").mkdir()
    body = PRELUDE + textwrap.dedent(f'''
        try:
            {call}
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        except BaseException as exc:
            print(type(exc).__name__, exc)
    ''')
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    preload = ["-E", f"LD_PRELOAD={os.environ['LD_PRELOAD']}"] if os.environ.get("LD_PRELOAD") else []
    result = subprocess.run([strace, "-qq", "-o", os.devnull, "-e", f"trace={syscall}",
                             "-e", f"inject={syscall}:error=EINTR:signal=SIGINT", *preload,
                             sys.executable, "-P", "-c", body, str(tmp_path)],
                            env=env, capture_output=True, text=True, timeout=120)
    if result.returncode != 0 and "ptrace" in result.stderr:
        pytest.skip("strace cannot trace here: " + result.stderr.strip())
    assert result.stdout.strip() == "KeyboardInterrupt", result.stdout + result.stderr
