"""A write that the file system refuses leaves the previous file byte for
byte, leaves no temporary file, and is reported the documented way: the
catalogue lets the OSError through, the profile logs it and carries on."""

import errno
import os
import shutil
import subprocess

import pytest

pytestmark = pytest.mark.posix("refused writes are made with RLIMIT_FSIZE, RLIMIT_NOFILE and a private tmpfs: "
                               "Windows has none of them")

CHECK = "full disk and write errors"

MECHANISMS = {
    # mechanism: the errors the refused write may end in
    "fsize": {errno.EFBIG},
    "nofile": {errno.EMFILE},
    "dir": {errno.EISDIR, errno.ENOTEMPTY, errno.EEXIST},
    "full": {errno.ENOSPC},
}
OPERATIONS = {
    # operation: (raises, error log prefix)
    "add_site": (True, None),
    "update_site": (True, None),
    "save_cookies": (False, "Failed to save cookies (victim_vault): "),
    "update_config": (False, "Failed to update profile config (victim_vault): "),
}
SUCCESS_LOGS = ("Added custom site", "upperdated site config", "Saved ")


def _private_tmpfs_works(tmp_path):
    """Whether this machine lets a child mount a tmpfs in its own mount
    namespace (it needs the right to create one)."""
    if not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=64k probe "$0"', str(tmp_path)],
                           capture_output=True)
    return probe.returncode == 0


def _tmpfs_prefix(mount_point):
    return ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=1m nolvexa "$0" && exec "$@"', str(mount_point)]


@pytest.fixture(scope="module")
def refused_writes(tmp_path_factory, children):
    tmpfs = _private_tmpfs_works(tmp_path_factory.mktemp("probe"))
    jobs = {}
    for mechanism in MECHANISMS:
        if mechanism == "full" and not tmpfs:
            continue
        for operation in OPERATIONS:
            home = tmp_path_factory.mktemp(f"{mechanism}-{operation}")
            root = home / "root"
            prefix = ()
            if mechanism == "full":
                root.mkdir()
                prefix = _tmpfs_prefix(root)
            jobs[mechanism, operation] = {"args": ("failing_write.py", root, mechanism, operation),
                                          "home": home, "timeout": 120, "prefix": prefix}
    return children.run_many(jobs)


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("mechanism", MECHANISMS)
def test_refused_write_keeps_the_previous_file(refused_writes, figures, mechanism, operation):
    if (mechanism, operation) not in refused_writes:
        figures.record(CHECK, 0, 0, "tmpfs (ENOSPC) skipped: no mount namespace here")
        pytest.skip("this machine does not allow a private tmpfs mount")
    with figures.case(CHECK):
        result = refused_writes[mechanism, operation]
        assert result.returncode == 0, result.describe()
        report = result.report
        raises, log_prefix = OPERATIONS[operation]
        allowed = MECHANISMS[mechanism]

        # Byte for byte what was there before, and no temporary file left.
        assert report["after"] == report["before"]

        success = [m for level, m in report["logs"] if level == "info" and m.startswith(SUCCESS_LOGS)]
        assert success == []
        if raises:
            assert report["raised"] is not None, "the refused write was reported as success"
            name, code, text, is_os_error = report["raised"]
            assert is_os_error, report["raised"]
            assert code in allowed, report["raised"]
            assert report["dirty"] is False
        else:
            assert report["raised"] is None
            assert report["result_is_none"]
            errors = [m for level, m in report["logs"] if level == "error"]
            assert len(errors) == 1, report["logs"]
            assert errors[0].startswith(log_prefix)
            assert any(os.strerror(code) in errors[0] for code in allowed), errors[0]
            if operation == "save_cookies":
                assert report["logged_in"] == "untouched"
            else:
                assert report["display_name"] == ("victim_vault" if mechanism == "dir" else "Before")
    figures.record(CHECK, 0, 0, "EFBIG (RLIMIT_FSIZE), EMFILE (RLIMIT_NOFILE), a directory in the way"
                   + (", ENOSPC (1 MiB tmpfs)" if ("full", operation) in refused_writes else ""))
