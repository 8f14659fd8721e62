"""Two processes write the same site file and the same cookies file a
thousand times each while a third reads them: the last write wins, and no
read ever sees a torn, empty or mixed file."""

from concurrent.futures import ThreadPoolExecutor

CHECK = "two writers"
ROUNDS = 1000


def test_readers_only_ever_see_whole_files(tmp_path, children, figures):
    root, stop = tmp_path / "root", tmp_path / "stop"
    with ThreadPoolExecutor(max_workers=3) as pool:
        reader = pool.submit(children.run, "two_writers.py", "read", root, stop, home=tmp_path, timeout=600)
        writers = [pool.submit(children.run, "two_writers.py", "write", root, tag, ROUNDS, home=tmp_path, timeout=600)
                   for tag in ("A", "B")]
        written = [w.result() for w in writers]
        stop.touch()
        read = reader.result()
    for result in (*written, read):
        assert result.returncode == 0, result.describe()
    writer_reports = [w.report for w in written]
    report = read.report
    reads = sum(report["reads"].values())
    writer_problems = [p for r in writer_reports for p in r["raised"] + r["logged"]]
    figures.record(CHECK, reads, len(report["failures"]),
                   f"2 x {ROUNDS} writes of each file; reads: "
                   + ", ".join(f"{kind} {n}" for kind, n in report["reads"].items())
                   + f"; writer errors {len(writer_problems)}")
    assert report["failures"] == []
    assert writer_problems == []
    # The reader must have overlapped the writers, or it proved nothing.
    assert report["reads"]["site"] > 100 and report["reads"]["cookies"] > 100
