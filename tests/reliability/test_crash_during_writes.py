"""A writer killed with SIGKILL at random moments, a thousand times: every
file it writes is afterwards either its previous or its new content, and
whatever temporary file a kill leaves behind is invisible to the readers."""

import pytest

pytestmark = pytest.mark.posix("the writer is forked and killed with SIGKILL: Windows has neither fork nor signals")

CHECK = "crash during writes"
KILLS = 1000
SERVERS = 2  # one per core; each restarts its writer KILLS / SERVERS times


@pytest.fixture(scope="module")
def crash_reports(tmp_path_factory, children, seed):
    jobs = {}
    for i in range(SERVERS):
        home = tmp_path_factory.mktemp(f"crash{i}")
        jobs[i] = {"args": ("crash_writer.py", home / "root", KILLS // SERVERS, seed * 100 + i, 25),
                   "home": home, "timeout": 600}
    return children.run_many(jobs, workers=SERVERS)


def test_every_file_is_old_or_new_after_each_kill(crash_reports, figures):
    reports = []
    for result in crash_reports.values():
        assert result.returncode == 0, result.describe()
        reports.append(result.report)
    kills = sum(r["kills"] for r in reports)
    failures = [f for r in reports for f in r["failures"]]
    failed_kills = len({(i, f["kill"]) for i, r in enumerate(reports) for f in r["failures"]})
    mid = {}
    for r in reports:
        for kind, n in r["mid_write_by_kind"].items():
            mid[kind] = mid.get(kind, 0) + n
    leftovers = sum(r["leftovers"] for r in reports)
    visible = [v for r in reports for v in r["visible_leftovers"]]
    figures.record(CHECK, kills, failed_kills,
                   f"{sum(mid.values())} kills mid-write ({', '.join(f'{k} {n}' for k, n in sorted(mid.items()))}); "
                   f"{sum(r['writes_confirmed'] for r in reports)} completed writes; "
                   f"{leftovers} leftover temporaries, {len(visible)} visible as *.json or as a profile")
    assert kills == KILLS
    assert not failures, failures[:10]
    assert not visible
    assert not [p for r in reports for p in r["private_leak"]]
    for r in reports:
        assert r["reader_messages"] == []
        assert set(r["site_keys"]) <= {"crash_a", "crash_b", "github"}
        assert set(r["listed_profiles"]) <= {"vault_a", "vault_b"}
    # The kills must have hit writes, or the check proved nothing.
    assert sum(mid.values()) >= KILLS // 4
