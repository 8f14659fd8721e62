"""A change made with only a few file descriptors left is reported as what
it was: every step that cannot be undone (a rename, an unlink, a mkdir)
comes after everything it needs was had, so a change that happened reports
success, and one refused for want of a descriptor changed nothing and says
so (the catalogue and the cookie removal raise, the profile logs)."""

import errno

import pytest

pytestmark = pytest.mark.posix("the descriptor limit is RLIMIT_NOFILE: Windows has none")

CHECK = "full disk and write errors"
SPARE = range(8)

# operation: (what the success logs start with, whether a refusal raises, the result of success)
OPERATIONS = {
    "remove_site": ("Deleted custom site", True, True),
    "clear_cookies": ("Cleared cookies", True, None),
    "add_site": ("Added custom site", True, "dict"),
    "update_site": ("upperdated site config", True, "dict"),
    "save_cookies": ("Saved ", False, None),
    "update_config": (None, False, None),
    "delete_profile": ("Deleted profile", False, True),
    "ensure_dirs": (None, True, None),
    "new_manager": ("Profile manager initialized", True, "LoginVaultManager"),
    "clear_stale_lock": ("Removed stale browser lock", True, True),
    "rmtree": (None, True, None),  # the interpreter's own removal of the same profile, for comparison
}


@pytest.fixture(scope="module")
def runs(tmp_path_factory, children):
    jobs = {}
    for operation in OPERATIONS:
        for spare in SPARE:
            home = tmp_path_factory.mktemp(f"{operation}-{spare}")
            jobs[operation, spare] = {"args": ("spare_descriptors.py", home / "root", operation, spare),
                                      "home": home, "timeout": 120}
    return children.run_many(jobs)


@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_change_is_reported_as_what_it_was(runs, figures, operation):
    success_log, refusal_raises, success_result = OPERATIONS[operation]
    reports = {}
    for spare in SPARE:
        with figures.case(CHECK):
            result = runs[operation, spare]
            assert result.returncode == 0, result.describe()
            report = reports[spare] = result.report
            errors = [m for level, m in report["logs"] if level == "error"]
            succeeded = report["raised"] is None and not errors
            assert succeeded == report["done"], (spare, report)
            if succeeded:
                assert report["result"] == success_result, (spare, report)
                if success_log:
                    assert any(m.startswith(success_log) for _, m in report["logs"]), (spare, report)
                continue
            # Refused: for want of a descriptor, and said so in the documented way.
            if refusal_raises:
                assert report["raised"][1] == errno.EMFILE, (spare, report)
            else:
                assert report["raised"] is None and len(errors) == 1, (spare, report)
                assert "Too many open files" in errors[0], (spare, report)
            if success_log:
                assert not any(m.startswith(success_log) for _, m in report["logs"]), (spare, report)
            # A single step changed nothing; a tree removal may have gone part way.
            if operation not in ("delete_profile", "rmtree"):
                assert not report["changed"], (spare, report)
    # With no descriptor to spare nothing can be done, and with enough the change is made.
    assert not reports[SPARE[0]]["done"] and reports[SPARE[-1]]["done"], reports
    if operation in ("remove_site", "clear_cookies", "ensure_dirs", "new_manager", "clear_stale_lock"):
        assert reports[1]["done"], reports  # one descriptor is all the directory's flush takes
    figures.record(CHECK, 0, 0, f"RLIMIT_NOFILE with {SPARE[0]}-{SPARE[-1]} descriptors to spare, "
                                f"{len(OPERATIONS)} operations")


def test_a_profile_deletion_needs_no_more_descriptors_than_rmtree(runs):
    # One descriptor per level of the tree, as rmtree holds: the directory
    # that held the profile is opened for its flush only once the tree is gone.
    def fewest(operation):
        return min(spare for spare in SPARE if runs[operation, spare].report["done"])
    assert fewest("delete_profile") <= fewest("rmtree")
