"""The tour behind `make demo`, run as a user runs it."""

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

from core.portal_catalog import BUILTIN_SITES, SITE_CATEGORIES

TOUR = pathlib.Path(__file__).resolve().parents[1] / "demo" / "tour.py"


def tree(base):
    return sorted(p.relative_to(base).as_posix() for p in base.rglob("*"))


@pytest.fixture
def run_tour(home, tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()

    def run(*args):
        result = subprocess.run([sys.executable, "-P", str(TOUR), *args], cwd=tmp_path, capture_output=True,
                                encoding="utf-8", timeout=120, env=dict(os.environ, HOME=str(home), TMPDIR=str(scratch)))
        assert result.returncode == 0, result.stderr
        assert result.stderr == ""
        return result.stdout.splitlines()

    run.scratch = scratch
    return run


def rows_of(lines, heading):
    """The data rows of the table under `heading` (a line's text, or its index),
    after the table's header and rule."""
    at = heading if isinstance(heading, int) else lines.index(heading)
    rows = []
    for line in lines[at + 3:]:
        if not line or not line[0].isalnum() or line.startswith("Total size"):
            break
        rows.append(line)
    return rows


def site_rows(lines):
    """Catalogue rows by site key."""
    rows = {}
    for i, line in enumerate(lines):
        if line.startswith("site  "):
            rows.update((row.split()[0], row) for row in rows_of(lines, i - 1))
    return rows


def test_tour_on_a_fresh_home(run_tour, home):
    lines = run_tour()
    root = home / ".nolvexa"
    assert lines[0] == f"Custom-site directory: {root / 'sites'}"

    headings = [lines[i - 1] for i, line in enumerate(lines) if line.startswith("site  ")]
    assert headings == [f"{c['icon']} {c['name']} ({key})" for key, c in SITE_CATEGORIES.items() if key != "custom"]
    rows = site_rows(lines)
    assert sorted(rows) == sorted(BUILTIN_SITES)
    for name, site in BUILTIN_SITES.items():
        assert rows[name].split()[-2:] == ["built-in", "no"]
        assert site["display_name"] in rows[name] and site["login_url"] in rows[name]

    # The icons take two columns each, so the counts line up under "sites".
    counts = {}
    for site in BUILTIN_SITES.values():
        counts[site["category"]] = counts.get(site["category"], 0) + 1
    assert rows_of(lines, "Categories") == [f"{c['name']:<15}  {c['icon']}    {counts.get(key, 0)}"
                                            for key, c in SITE_CATEGORIES.items()]
    assert lines[-2:] == [f"Profiles in {root / 'login_vaults'}", "(no initialised profiles)"]
    assert tree(home) == [".nolvexa", ".nolvexa/login_vaults", ".nolvexa/sites"]


def test_tour_shows_the_users_own_sites_and_profiles(run_tour, home, tmp_path):
    root = tmp_path / "data"
    (home / ".nolvexa").mkdir()
    (home / ".nolvexa" / "config.json").write_text(json.dumps({"data_dir": str(root)}), "utf-8")
    (root / "sites").mkdir(parents=True)
    (root / "sites" / "team_wiki.json").write_text(json.dumps(
        {"name": "team_wiki", "display_name": "Team Wiki", "category": "custom",
         "login_url": "https://wiki.test/login"}), "utf-8")
    (root / "sites" / "gmail.json").write_text(json.dumps({"display_name": "Work mail"}), "utf-8")
    (root / "sites" / "broken.json").write_text("{", "utf-8")
    profile = root / "login_vaults" / "team_wiki"
    profile.mkdir(parents=True)
    (profile / "cookies.json").write_text('{"cookies": []}', "utf-8")
    before = tree(root)

    lines = run_tour()
    assert lines[0] == f"Custom-site directory: {root / 'sites'}"
    assert "⚙️ Custom (custom)" in lines
    rows = site_rows(lines)
    assert rows["team_wiki"].split()[-2:] == ["custom", "yes"]
    assert "Work mail" in rows["gmail"] and rows["gmail"].split()[-2:] == ["override", "no"]
    assert ("[WARNING] Failed to load site config (broken.json): "
            "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)") in lines
    profiles = rows_of(lines, f"Profiles in {root / 'login_vaults'}")
    assert [row.split()[0] for row in profiles] == ["team_wiki"]
    assert profiles[0].split()[-3:] == ["0.00", "MB", "yes"]
    assert lines[-1] == "Total size of all profiles: 0.00 MB"
    assert tree(root) == before
    assert tree(home) == [".nolvexa", ".nolvexa/config.json"]


def test_write_path_runs_in_a_temporary_root_and_leaves_home_alone(run_tour, home):
    lines = run_tour("--write-path")
    assert tree(home) == []
    temporary_root = re.fullmatch(r"Running the write path in a temporary data root: (.+)", lines[0]).group(1)
    assert pathlib.Path(temporary_root).parent.parent == run_tour.scratch
    assert tree(run_tour.scratch) == []  # removed at the end
    for expected in ["added 'team_wiki' (display name 'Team Wiki')", "initialised: team_wiki, github, gmail",
                     "loaded 2 cookies: session, lang", "remove_site('team_wiki'): True",
                     "[WARNING] Cannot delete builtin site: github (use update_site to disable)",
                     "remove_site('github') (built-in, refused): False", "delete_profile('team_wiki'): True"]:
        assert expected in lines
    assert rows_of(lines, "== summary") == ["21     19        1"]
    first, last = [i for i, line in enumerate(lines) if line.startswith("Profiles in ")]
    assert [row.split()[0] for row in rows_of(lines, first)] == ["github", "gmail", "team_wiki"]
    assert [row.split()[0] for row in rows_of(lines, last)] == ["github", "gmail"]
