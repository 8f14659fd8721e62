"""Malformed files where the modules read them: a site file is skipped with
its warning, a profile's config.json leaves the defaults with its warning,
cookies.json gives an empty list with its error; valid but unusual content
(huge, NaN, escaped lone surrogates, duplicate keys) is read as it stands.
Each case runs in its own process, so a crash or a hang is seen as such."""

import pathlib
import runpy

import pytest

CHECK = "malformed files"
TIMEOUT = 120
LOCATIONS = ("site", "config", "cookies")
CASES = runpy.run_path(str(pathlib.Path(__file__).parent / "children" / "malformed.py"),
                       run_name="cases")["CASES"]


@pytest.fixture(scope="module")
def readings(tmp_path_factory, children):
    jobs = {}
    for location in LOCATIONS:
        for case in CASES:
            home = tmp_path_factory.mktemp(f"{location}-{case}")
            jobs[location, case] = {"args": ("malformed.py", home / "root", location, case),
                                    "home": home, "timeout": TIMEOUT}
    return children.run_many(jobs)


def _expect_site(report, accepted):
    assert "good" in report["keys"]
    warnings = [m for level, m in report["logs"] if level == "warning"]
    if accepted:
        assert "bad_key" in report["keys"]
        assert warnings == []
    else:
        assert "bad_key" not in report["keys"] and "bad" not in report["keys"]
        assert warnings, "skipped without a warning"
        assert all(m.startswith("Failed to load site config (bad.json): ") for m in warnings), warnings
    assert [m for level, m in report["logs"] if level == "error"] == []


def _expect_config(report, accepted):
    warnings = [m for level, m in report["logs"] if level == "warning"]
    if accepted:
        assert report["display_name"] == "From file"
        assert warnings == []
    else:
        assert len(warnings) == 1 and warnings[0].startswith("Failed to load profile config (p): "), warnings
        assert (report["display_name"], report["login_url"]) == ("p", "")
        # Content that did not parse leaves no settings; parsed content that is
        # not an object may stay (left open), but nothing else.
        assert report["custom_config"] == {} or report["custom_config"].startswith("a "), report["custom_config"]


def _expect_cookies(report, accepted):
    errors = [m for level, m in report["logs"] if level == "error"]
    if accepted:
        assert report["cookies"] == 1
        assert errors == []
    else:
        assert report["cookies"] == 0
        assert len(errors) == 1 and errors[0].startswith("Failed to load cookies (p): "), errors


EXPECT = {"site": _expect_site, "config": _expect_config, "cookies": _expect_cookies}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("location", LOCATIONS)
def test_malformed_file_is_handled(readings, figures, location, case):
    with figures.case(CHECK):
        result = readings[location, case]
        assert not result.timed_out, result.describe()
        assert result.returncode == 0, result.describe()
        EXPECT[location](result.report, CASES[case][1])
    slowest = max(readings.values(), key=lambda r: r.seconds)
    figures.record(CHECK, 0, 0, f"{len(CASES)} contents x {len(LOCATIONS)} places, one process each; "
                   f"slowest {slowest.seconds:.1f} s ({' '.join(slowest.argv[-2:])}), limit {TIMEOUT} s")
