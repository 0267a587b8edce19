"""The report's aggregates and page assembly over hand-made record frames."""

import numpy as np
import pytest

from korvane import report_summary as S
from korvane.report_page import build_page, fmt_size
from report_support import FakeLog, record_frame, trace_frame


def test_common_access_sizes_merge_the_records_top_lists():
    frame = record_frame("MPI-IO", [
        dict(id=1, rank=0, MPIIO_ACCESS1_ACCESS=4096, MPIIO_ACCESS1_COUNT=10,
             MPIIO_ACCESS2_ACCESS=100, MPIIO_ACCESS2_COUNT=3),
        dict(id=2, rank=1, MPIIO_ACCESS1_ACCESS=100, MPIIO_ACCESS1_COUNT=9,
             MPIIO_ACCESS2_ACCESS=8, MPIIO_ACCESS2_COUNT=2, MPIIO_ACCESS3_ACCESS=1 << 20,
             MPIIO_ACCESS3_COUNT=2, MPIIO_ACCESS4_ACCESS=7, MPIIO_ACCESS4_COUNT=1),
    ])
    table = S.common_access_sizes(frame)
    # 100 is second in each record but first overall; ties by size.
    assert table.values.tolist() == [[100, 12], [4096, 10], [8, 2], [1 << 20, 2]]


def test_per_file_counts_processes_and_sums_over_records():
    frame = record_frame("STDIO", [
        dict(id=1, rank=-1, name="/all", STDIO_OPENS=8, STDIO_BYTES_WRITTEN=800,
             STDIO_F_WRITE_TIME=2.0, STDIO_F_OPEN_START_TIMESTAMP=0.5,
             STDIO_F_CLOSE_END_TIMESTAMP=3.0),
        dict(id=2, rank=0, name="/two", STDIO_OPENS=1, STDIO_BYTES_READ=10,
             STDIO_F_OPEN_START_TIMESTAMP=1.0, STDIO_F_CLOSE_END_TIMESTAMP=2.0),
        dict(id=2, rank=3, name="/two", STDIO_OPENS=1, STDIO_BYTES_READ=-1,
             STDIO_F_OPEN_START_TIMESTAMP=0.7, STDIO_F_CLOSE_END_TIMESTAMP=4.0),
        dict(id=3, rank=2, name="/one", STDIO_OPENS=1),
    ])
    files = S.per_file(frame, nprocs=8).set_index("name")
    assert files.loc["/all", "processes"] == 8 and files.loc["/all", "shared"]
    assert files.loc["/two", "processes"] == 2 and files.loc["/two", "shared"]
    assert files.loc["/one", "processes"] == 1 and not files.loc["/one", "shared"]
    assert files.loc["/two", "bytes"] == 10  # the unknown (-1) counts as nothing
    assert (files.loc["/two", "first_open"], files.loc["/two", "last_close"]) == (0.7, 4.0)
    assert np.isnan(files.loc["/one", "first_open"])  # never recorded, not time 0
    assert S.top_files(files.reset_index(), "bytes", 5)["name"].tolist() == ["/all", "/two"]


def test_shared_balance_over_per_process_records():
    frame = record_frame("STDIO", [
        dict(id=5, rank=r, name="/log", STDIO_BYTES_WRITTEN=b, STDIO_F_WRITE_TIME=t)
        for r, b, t in ((0, 100, 1.0), (1, 300, 3.0), (2, 200, 2.0))])
    row = S.shared_balance(frame, nprocs=3).iloc[0]
    assert (row.fastest_rank, row.slowest_rank) == (0, 1)
    assert (row.fastest_time, row.slowest_time, row.mean_time) == (1.0, 3.0, 2.0)
    assert row.variance_time == pytest.approx(2.0 / 3)
    assert row.variance_bytes == pytest.approx(20000.0 / 3)


def test_trace_activity_marks_the_slices_each_process_was_busy():
    traces = trace_frame([(0, 1, "/f", "MPIIO", "write", 0, 10, 0.0, 1.0),
                          (1, 1, "/f", "MPIIO", "read", 0, 10, 9.0, 10.0)])
    t0, t1, ranks, busy = S.trace_activity(traces, bins=10)
    assert (t0, t1, ranks) == (0.0, 10.0, [0, 1])
    assert busy[(0, "write")].tolist() == [True, True] + [False] * 8
    assert busy[(1, "read")].tolist() == [False] * 9 + [True]
    assert (0, "read") not in busy


def test_trace_activity_of_the_first_processes_only():
    traces = trace_frame([(r, 1, "/f", "POSIX", "read", 0, 10, float(r), r + 0.5)
                          for r in (7, 3, 5)])
    _, _, ranks, busy = S.trace_activity(traces, bins=4, max_ranks=2)
    assert ranks == [3, 5, 7]
    assert set(busy) == {(3, "read"), (5, "read")}
    # Slices of 1.125 s from 3 s: 5.0-5.5 s overlaps the second and the third.
    assert busy[(5, "read")].tolist() == [False, True, True, False]


@pytest.mark.parametrize("n,text", [(100, "100 B"), (4096, "4,096 B (4 KiB)"),
                                     (1 << 20, "1,048,576 B (1 MiB)"),
                                     (33000, "33,000 B (\u224832.2 KiB)")])
def test_access_sizes_are_exact_bytes_with_a_unit(n, text):
    assert fmt_size(n) == text


def test_page_escapes_names_and_command_lines():
    hostile = "/tmp/<script>alert(1)</script>&\"x\""
    frame = record_frame("STDIO", [dict(id=1, rank=0, name=hostile, STDIO_OPENS=1,
                                        STDIO_BYTES_WRITTEN=10, STDIO_F_WRITE_TIME=0.1,
                                        STDIO_F_OPEN_START_TIMESTAMP=0.1,
                                        STDIO_F_CLOSE_END_TIMESTAMP=0.2)])
    page = build_page(FakeLog({"STDIO": frame}, exe="/bin/app <b>bold</b>"))
    assert "<script" not in page and "<b>" not in page
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in page
    assert "/bin/app &lt;b&gt;bold&lt;/b&gt;" in page


def test_page_of_a_log_without_records_says_so():
    page = build_page(FakeLog({}, partial=["STDIO", "ZEV_MPIIO"]))
    assert "This log holds no I/O records" in page
    assert "The STDIO data is incomplete" in page
    assert "The MPIIO traces are incomplete" in page
    assert 'id="diagnoses"' in page and 'id="timeline-files"' in page


def test_page_of_a_run_cut_short_names_the_cause_not_memory():
    log = FakeLog({}, partial=["POSIX", "ZEV_POSIX"])
    log.job["metadata"] = {"lib_ver": "3.2.1", "rank": "2", "partial": "SIGTERM"}
    page = build_page(log)
    assert "The POSIX data are incomplete: the run was cut short (SIGTERM)" in page
    assert "The POSIX traces are incomplete: the run was cut short (SIGTERM)" in page
    assert "ran out of memory" not in page


def test_records_without_a_name_are_shown_by_their_id():
    frame = record_frame("STDIO", [dict(id=77, rank=r, name=None, STDIO_OPENS=1,
                                        STDIO_F_WRITE_TIME=1.0 + r) for r in range(2)])
    assert S.per_file(frame, nprocs=2)["name"].tolist() == ["(no name) record 77"]
    assert S.shared_balance(frame, nprocs=2)["name"].tolist() == ["(no name) record 77"]


def test_names_that_are_not_utf8_show_their_bytes(tmp_path):
    from korvane.report import write_report

    frame = record_frame("STDIO", [dict(id=1, rank=0, name="/data/caf\udce9.txt", STDIO_OPENS=1,
                                        STDIO_BYTES_WRITTEN=10, STDIO_F_WRITE_TIME=0.1)])
    out = tmp_path / "page.html"
    write_report(FakeLog({"STDIO": frame}), str(out))
    assert "/data/caf\\xe9.txt" in out.read_text(encoding="utf-8")
