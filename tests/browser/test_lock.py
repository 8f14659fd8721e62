"""The browser's own lock on a real profile, with Chromium driven as the
Playwright example drives it: a running browser's profile is in use and its
lock is never cleared; a browser killed on this host leaves a lock whose
owner is gone; a lock naming another host keeps every launch off the profile
until clear_stale_lock(other_hosts=True) removes it, and the profile is then
still logged in; a garbage lock and one naming a live process that is no
browser give the answers of the README's table, with what the browser
itself does with them beside."""

import os
import signal
import socket
import time

import local_site  # the examples' shared module, loaded by conftest
import pytest

pytestmark = [pytest.mark.posix("drives the Linux system's Chromium, which the Windows run under Wine cannot start"),
              pytest.mark.parametrize("client", ["playwright"], indirect=True)]

HOST = socket.gethostname()
LOCK = "SingletonLock"


def launch(client, profile):
    """A browser on the profile's user_data_dir, as the example starts it."""
    return client.playwright.chromium.launch_persistent_context(
        profile.user_data_dir, executable_path=client.chromium, headless=True, args=local_site.browser_flags(),
        timeout=60_000)


def refused(client, profile):
    """Whether a launch on the profile fails (the browser refuses the locked profile and exits)."""
    try:
        launch(client, profile).close()
    except Exception:  # noqa: BLE001 - Playwright reports the exit as a closed target or a launch error
        return True
    return False


def killed(client, profile):
    """Starts a browser on the profile and kills it, as a crash would: its lock stays behind."""
    context = launch(client, profile)
    pid = profile.lock_owner()["pid"]
    os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 30
    while profile.lock_owner()["alive"] and time.monotonic() < deadline:
        time.sleep(0.05)
    try:
        context.close()
    except Exception:  # noqa: BLE001 - the browser is gone already
        pass
    return pid


def rewrite(profile, target):
    lock = profile.user_data_dir / LOCK
    os.unlink(lock)
    os.symlink(target, lock)


def test_a_running_browsers_profile_is_in_use_and_its_lock_stays(client, profile, logs):
    context = launch(client, profile)
    try:
        owner = profile.lock_owner()
        assert owner == {"host": HOST, "pid": owner["pid"], "this_host": True, "alive": True}
        with open(f"/proc/{owner['pid']}/cmdline", "rb") as f:
            assert b"chromium" in f.read().split(b"\0")[0]  # the browser itself holds it
        assert profile.is_in_use() is True
        assert profile.clear_stale_lock(other_hosts=True) is False
        assert profile.lock_owner() == owner
        assert refused(client, profile)  # the lock is what keeps a second browser off
        context.pages[0].goto("about:blank")  # and the first one still runs
    finally:
        context.close()
    assert profile.lock_owner() is None and logs.messages("info") == []


def test_a_killed_browser_leaves_a_lock_whose_owner_is_gone(client, profile, logs):
    pid = killed(client, profile)
    assert profile.lock_owner() == {"host": HOST, "pid": pid, "this_host": True, "alive": False}
    assert profile.is_in_use() is False
    assert profile.clear_stale_lock() is True
    assert not os.path.lexists(profile.user_data_dir / LOCK)
    assert logs.messages("info")[-1] == f"Removed stale browser lock (local_wiki): {HOST}-{pid}"
    assert not refused(client, profile)


def test_another_hosts_lock_keeps_the_browser_off_until_cleared_and_the_login_stays(client, profile, site, logs):
    client.log_in(profile)  # the lasting cookie is in user_data_dir from here on
    killed(client, profile)
    rewrite(profile, "otherhost-12345")
    assert profile.lock_owner() == {"host": "otherhost", "pid": 12345, "this_host": False, "alive": None}
    assert profile.is_in_use() is True
    assert refused(client, profile) and refused(client, profile)  # for good, not once

    assert profile.clear_stale_lock() is False
    assert os.readlink(profile.user_data_dir / LOCK) == "otherhost-12345"
    assert profile.clear_stale_lock(other_hosts=True) is True
    assert logs.messages("info")[-1] == "Removed stale browser lock (local_wiki): otherhost-12345"
    assert [p.name for p in profile.user_data_dir.iterdir() if p.name.startswith("Singleton")] == []

    client.open_page(profile, profile.detect_url)
    assert site.cookies_sent_to("/account") == [{local_site.LASTING: "token-1"}]


@pytest.mark.parametrize("target, owner, browser_takes_it_over", [
    # A link the browser cannot read as "<host>-<pid>" it takes over; this
    # system cannot tell whose it is, so only other_hosts clears it.
    ("garbage", {"host": "", "pid": 0, "this_host": False, "alive": None}, True),
    # This host, an id of a live process that is no browser on the profile:
    # gone, as for the browser itself.
    ("{host}-{me}", {"host": "{host}", "pid": "{me}", "this_host": True, "alive": False}, True),
])
def test_a_garbage_lock_and_a_live_process_that_is_no_browser(client, profile, reads_processes, target, owner,
                                                              browser_takes_it_over):
    killed(client, profile)
    names = {"host": HOST, "me": os.getpid()}
    rewrite(profile, target.format(**names))
    expected = {k: v.format(**names) if isinstance(v, str) else v for k, v in owner.items()}
    expected["pid"] = int(expected["pid"])
    if expected["pid"] == os.getpid() and not reads_processes:
        expected["alive"] = True  # a live process whose arguments cannot be read counts as the owner
    assert profile.lock_owner() == expected
    assert profile.is_in_use() is (expected["alive"] is not False)
    assert profile.clear_stale_lock() is (expected["alive"] is False)
    assert refused(client, profile) is not browser_takes_it_over
    assert profile.lock_owner() is None  # the browser that ran removed its own lock on closing
