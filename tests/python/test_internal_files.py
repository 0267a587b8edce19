"""The MPI library's own files (shared-memory segments, session-directory and
lock-test files, named as a preloaded Open MPI run records them) are left out
of the timeline and the archive by default and shown with --all-files."""

import json
import os
import subprocess

import pandas as pd
import pytest

import korvane
from korvane import archive, archive_cli, internal_files, timeline
from conftest import tool

APPLICATION = ["/scratch/run/example.dat", "/scratch/run/checkpoint.0", "/dev/shm/mine",
               "/scratch/run/notes.locktest", "/scratch/ompi.txt"]
INTERNAL = ["/scratch/run/example.dat.locktest.0", "/scratch/run/example.dat.locktest.3",
            "/tmp/ompi.node1.0/pid.4519/1/example.dat_cid--1-0.sm",
            "/tmp/ompi.node1.0/pid.4519/1/example.dat_cid-0-4549.sm",
            "/dev/shm/vader_segment.node1.6b610001.2"]


@pytest.mark.parametrize("name, kind", [
    *[(n, None) for n in APPLICATION + [None]],
    (INTERNAL[0], "MPI-IO lock-test file"),
    (INTERNAL[2], "Open MPI session directory"),
    (INTERNAL[4], "Open MPI shared-memory segment"),
])
def test_names_of_the_mpi_library(name, kind):
    assert internal_files.kind(name) == kind


@pytest.fixture(scope="module")
def preloaded_log(tmp_path_factory):
    """A log holding the application's files and the MPI library's own."""
    root = tmp_path_factory.mktemp("internal")
    path = root / "job.korvane"
    args = [tool("KORVANE_ARCHIVE_FIXTURE"), str(path), "--mpiio", APPLICATION[0], "4096"]
    for k, name in enumerate(APPLICATION + INTERNAL):
        args += ["--posix", name, str(1000 + k)]
    subprocess.run(args, check=True)
    return path


def files_of(document):
    return {e["args"]["name"] for e in document["traceEvents"] if e["name"] == "thread_name"}


@pytest.mark.parametrize("all_files", [False, True])
def test_timeline_leaves_them_out_unless_asked(preloaded_log, tmp_path, all_files):
    out = tmp_path / "t.json"
    argv = [str(preloaded_log), "-o", str(out)] + (["--all-files"] if all_files else [])
    assert timeline.main(argv) == 0
    document = json.loads(out.read_text())
    expected = set(APPLICATION) | (set(INTERNAL) if all_files else set())
    assert files_of(document) == expected
    assert document["otherData"]["korvane"]["hidden_files"] == (0 if all_files else len(INTERNAL))
    # The same from Python, on an open log.
    with korvane.open(preloaded_log) as log:
        assert files_of(timeline.timeline(log, all_files=all_files)) == expected


@pytest.mark.parametrize("all_files", [False, True])
def test_archive_leaves_them_out_unless_asked(preloaded_log, tmp_path, all_files):
    arch = archive.load([str(preloaded_log)], all_files=all_files)
    jobs, posix = arch.compute(arch.jobs, arch.records("POSIX"))
    names = APPLICATION + (INTERNAL if all_files else [])
    assert sorted(posix["name"]) == sorted(names)
    sizes = {n: 1000 + k for k, n in enumerate(APPLICATION + INTERNAL)}
    assert jobs["posix_bytes_written"].tolist() == [sum(sizes[n] for n in names)]
    assert jobs["records"].tolist() == [len(names) + 1]
    # The command: its export's POSIX table.
    out = tmp_path / "out"
    argv = ["export", str(preloaded_log), "-o", str(out), "--workers", "1"]
    assert archive_cli.main(argv + (["--all-files"] if all_files else [])) == 0
    exported = pd.concat(pd.read_csv(p) for p in (out / "posix").glob("part-*.csv"))
    assert sorted(exported["name"]) == sorted(names)


def test_a_view_keeps_its_choice_and_cuts_every_table(preloaded_log):
    with korvane.open(preloaded_log) as opened:
        log = internal_files.view(opened)
        # Handed on (the report hands its log to the timeline), a view is
        # read as it was made.
        assert internal_files.view(log, all_files=True) is log
        arrays = log.counter_arrays("POSIX")
        assert list(arrays["name"]) == APPLICATION
        assert arrays["ints"].shape[1] == arrays["floats"].shape[1] == len(APPLICATION)
        assert korvane.records_frame(arrays)["name"].tolist() == APPLICATION
        assert log.records("POSIX")["name"].tolist() == APPLICATION
        assert set(log.names.values()) == set(APPLICATION)
        assert log.hidden_files == len(INTERNAL)
        everything = internal_files.view(opened, all_files=True)
        assert len(everything.records("POSIX")) == len(APPLICATION + INTERNAL)
        assert everything.hidden_files == 0


@pytest.mark.parametrize("all_files", [False, True])
def test_report_leaves_them_out_unless_asked(preloaded_log, tmp_path, all_files):
    from korvane import report
    page, trace = tmp_path / "r.html", tmp_path / "t.json"
    argv = [str(preloaded_log), "-o", str(page), "--timeline", str(trace)]
    assert report.main(argv + (["--all-files"] if all_files else [])) == 0
    html = page.read_text()
    for name in INTERNAL:
        assert (name in html) == all_files, name
    for name in APPLICATION[:2]:
        assert name in html
    # The timeline written beside the page makes the same choice.
    expected = set(APPLICATION) | (set(INTERNAL) if all_files else set())
    assert files_of(json.loads(trace.read_text())) == expected
