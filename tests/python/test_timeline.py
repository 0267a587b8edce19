"""korvane.timeline: valid trace-event JSON, one process per rank and one track
per file, an event per segment (or merged per time slice above the bound,
every segment still counted), and the command's statuses."""

import collections
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import korvane
import korvane.timeline as timeline
from conftest import tool

LOGS = ["current-zlib.korvane", "swapped-bzip2.korvane", "v3.10-old-records.korvane",
        "empty.korvane", "runtime-job"]


def load(path):
    with open(path) as f:
        document = json.load(f)
    events = document["traceEvents"]
    for e in events:
        assert e["ph"] in ("M", "X"), e
        assert isinstance(e["pid"], int) and e["pid"] >= 0
        if e["ph"] == "X":
            assert isinstance(e["tid"], int)
            assert e["dur"] >= 0 and np.isfinite(e["ts"])
    return document, events


def segment_events(events):
    return [e for e in events if e["ph"] == "X" and e["cat"] in ("POSIX", "MPIIO")
            and e["name"] in ("POSIX write", "POSIX read", "MPIIO write", "MPIIO read")]


def track_names(events):
    return {(e["pid"], e["tid"]): e["args"]["name"] for e in events if e["name"] == "thread_name"}


@pytest.mark.parametrize("log_name", LOGS)
def test_one_event_per_segment_on_its_rank_and_file(all_logs, tmp_path, log_name):
    path = all_logs[log_name]
    out = tmp_path / "trace.json"
    with korvane.open(path) as log:
        info = timeline.write_timeline(log, out)
        traces = log.traces
        nprocs = log.job["nprocs"]
    document, events = load(out)
    assert document["otherData"]["korvane"] == info
    assert info["merged"] is False and info["segments"] == len(traces)

    segments = segment_events(events)
    assert len(segments) == len(traces) == info["segment_events"]
    names = track_names(events)
    processes = {e["pid"]: e["args"]["name"] for e in events if e["name"] == "process_name"}
    got = collections.Counter(
        (processes[e["pid"]], names[(e["pid"], e["tid"])], e["name"], e["args"]["offset"],
         e["args"]["length"], round(e["ts"], 3), round(e["dur"], 3))
        for e in segments
    )
    expected = collections.Counter(
        ("rank %d" % r.rank if r.rank >= 0 else "all processes",
         r.name if r.name is not None else "record %d" % r.id, "%s %s" % (r.layer, r.op),
         r.offset, r.length, round(r.start * 1e6, 3), round((r.end - r.start) * 1e6, 3))
        for r in traces.itertuples(index=False)
    )
    assert got == expected
    # Every track used has its name, every process its name; a file keeps
    # one thread id in every process.
    used = {(e["pid"], e["tid"]) for e in events if e["ph"] == "X"}
    assert used == set(names)
    assert {p for p, _ in used} == set(processes)
    by_tid = collections.defaultdict(set)
    for (pid, tid), name in names.items():
        by_tid[tid].add(name)
    assert all(len(n) == 1 for n in by_tid.values())
    if log_name == "runtime-job":
        assert set(processes.values()) >= {"rank 0", "rank 1"}
        assert any(n.endswith("/shared.dat") for n in names.values())
        assert info["interval_events"] > 0
    if log_name != "empty.korvane":
        assert len(segments) > 0
    assert nprocs not in {p for p, n in processes.items() if n.startswith("rank ")}


@pytest.mark.parametrize("log_name", ["current-zlib.korvane", "runtime-job"])
def test_open_close_intervals_of_the_records(all_logs, tmp_path, log_name):
    path = all_logs[log_name]
    with korvane.open(path) as log:
        info = timeline.write_timeline(log, tmp_path / "t.json")
        expected = 0
        for module, prefix in [("POSIX", "POSIX"), ("MPI-IO", "MPIIO"), ("STDIO", "STDIO"),
                               ("H5F", "H5F"), ("H5D", "H5D"), ("PNETCDF", "PNETCDF")]:
            if module not in log.modules:
                continue
            f = log.records(module)
            start, end = f[prefix + "_F_OPEN_START_TIMESTAMP"], f[prefix + "_F_CLOSE_END_TIMESTAMP"]
            expected += int(((start > 0) & (end >= start) & np.isfinite(start) & np.isfinite(end)).sum())
    _, events = load(tmp_path / "t.json")
    intervals = [e for e in events if e["ph"] == "X" and e["name"].endswith(" open")]
    assert len(intervals) == expected == info["interval_events"] > 0
    for e in intervals:
        assert e["ts"] == pytest.approx(e["args"]["first open (s)"] * 1e6, abs=1e-3)
        assert e["ts"] + e["dur"] == pytest.approx(e["args"]["last close (s)"] * 1e6, abs=2e-3)


@pytest.fixture(scope="module")
def large_trace(tmp_path_factory):
    path = tmp_path_factory.mktemp("large") / "large.korvane"
    subprocess.run([tool("KORVANE_TEST_MAKE_LOGS"), "--trace", "300000", str(path)], check=True)
    return str(path)


@pytest.mark.parametrize("max_events", [20000, 1000, 128])
def test_large_trace_is_merged_under_the_bound(large_trace, tmp_path, max_events):
    out = tmp_path / "trace.json"
    with korvane.open(large_trace) as log:
        traces = log.traces
        info = timeline.write_timeline(log, out, max_events=max_events)
    assert len(traces) == 300000
    document, events = load(out)
    meta = document["otherData"]["korvane"]
    assert meta["merged"] is True and "merged per time slice" in meta["note"]
    assert meta["time_slice_us"] > 0
    segments = segment_events(events)
    assert 0 < len(segments) <= max_events
    # Every segment in exactly one event, with its bytes.
    assert sum(e["args"]["segments"] for e in segments) == len(traces)
    assert sum(e["args"]["bytes"] for e in segments) == int(traces["length"].sum())
    per_op = collections.Counter()
    for e in segments:
        per_op[e["name"]] += e["args"]["segments"]
    assert per_op == collections.Counter(
        "%s %s" % k for k in traces[["layer", "op"]].itertuples(index=False, name=None))
    # 64 tracks (4 ranks x 16 files) and two operations: the file's size
    # follows the bound, not the trace.
    assert os.path.getsize(out) < 250 * max_events + 20000
    assert info == meta


def test_bound_below_one_event_per_track_and_operation(large_trace, tmp_path):
    info = timeline.write_timeline(large_trace, tmp_path / "t.json", max_events=10)
    # 4 ranks x 16 files x (read, write): one slice each, and the file says so.
    assert info["merged"] and info["segment_events"] == 128
    assert "one slice each" in info["note"]


def test_bound_is_inclusive(all_logs, tmp_path):
    path = all_logs["current-zlib.korvane"]
    exact = timeline.write_timeline(path, tmp_path / "a.json", max_events=12)
    below = timeline.write_timeline(path, tmp_path / "b.json", max_events=11)
    assert exact["merged"] is False and exact["segment_events"] == 12
    assert below["merged"] is True and below["segment_events"] <= 11
    _, events = load(tmp_path / "b.json")
    assert sum(e["args"]["segments"] for e in segment_events(events)) == 12


def run_command(*args):
    done = subprocess.run([sys.executable, "-m", "korvane.timeline", *args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return done.returncode, done.stdout, done.stderr


def test_command_writes_the_file(all_logs, tmp_path):
    out = tmp_path / "trace.json"
    status, stdout, stderr = run_command(all_logs["runtime-job"], "-o", str(out))
    assert status == 0, stderr
    assert str(out) in stdout and "segments" in stdout
    _, events = load(out)
    assert len(segment_events(events)) > 0
    assert timeline.main([all_logs["empty.korvane"], "-o", str(tmp_path / "e.json")]) == 0


@pytest.mark.parametrize(
    "args, status, message",
    [
        ([], 1, "usage:"),
        (["LOG"], 1, "-o"),
        (["LOG", "-o", "OUT", "--max-events", "0"], 1, "--max-events must be at least 1"),
        (["CORRUPT", "-o", "OUT"], 255, "Error: bad magic number in korvane log file."),
        (["LOG", "-o", "/nonexistent-dir/x.json"], 255, "Error: cannot write"),
    ],
)
def test_command_errors(log_dir, tmp_path, args, status, message):
    paths = {"LOG": log_dir["current-zlib.korvane"][0], "CORRUPT": log_dir["corrupt-magic.korvane"][0],
             "OUT": str(tmp_path / "out.json")}
    got, _, stderr = run_command(*[paths.get(a, a) for a in args])
    assert got == status
    assert message in stderr
    assert not os.path.exists(tmp_path / "out.json")
    assert os.listdir(tmp_path) == []  # no temporary file left behind


@pytest.fixture(scope="module")
def untraced_log(tmp_path_factory):
    """The runtime job's log with tracing off: counters only."""
    base = tmp_path_factory.mktemp("untraced")
    (base / "logs").mkdir()
    (base / "data").mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KORVANE_", "ZEV_"))}
    env["KORVANE_LOG_DIR"] = str(base / "logs")
    subprocess.run([tool("KORVANE_TEST_MPIEXEC"), "--oversubscribe", "-n", "2",
                    tool("KORVANE_TEST_RUNTIME_JOB"), str(base / "data")], env=env, check=True,
                   timeout=300)
    logs = sorted((base / "logs").glob("*.korvane"))
    assert len(logs) == 1, logs
    return str(logs[0])


def counter_periods(log, traced_layers):
    """(rank, file, event name, start us, end us) of every record's read and
    write period, for the records of files the trace does not hold at their
    layer."""
    traced = set(zip(log.traces["layer"], log.traces["id"]))
    expected = set()
    for module, prefix, layer in [("POSIX", "POSIX", "POSIX"), ("MPI-IO", "MPIIO", "MPIIO"),
                                  ("STDIO", "STDIO", None)]:
        if module not in log.modules:
            continue
        for r in log.records(module).itertuples(index=False):
            if (layer, r.id) in traced:
                continue
            for op, activity in (("READ", "reading"), ("WRITE", "writing")):
                start = getattr(r, "%s_F_%s_START_TIMESTAMP" % (prefix, op))
                end = getattr(r, "%s_F_%s_END_TIMESTAMP" % (prefix, op))
                if start > 0 and end >= start:
                    expected.add((r.rank if r.rank >= 0 else log.job["nprocs"], r.name,
                                  "%s %s" % (module, activity), round(start * 1e6, 3),
                                  round(end * 1e6, 3)))
    return expected


@pytest.mark.parametrize("traced", [False, True])
def test_read_and_write_periods_from_counters_without_a_trace(untraced_log, runtime_log,
                                                               tmp_path, traced):
    """Without tracing, each file's read and write periods per process come
    from the records' timestamps, marked as such; with tracing the traced
    files have their segments instead."""
    path = runtime_log if traced else untraced_log
    info = timeline.write_timeline(path, tmp_path / "t.json")
    _, events = load(tmp_path / "t.json")
    names = track_names(events)
    with korvane.open(path) as log:
        expected = counter_periods(log, traced)
        assert (len(log.traces) > 0) == traced
    periods = [e for e in events if e["ph"] == "X" and e["cat"].endswith(" counters")]
    got = {(e["pid"], names[(e["pid"], e["tid"])], e["name"], round(e["ts"], 3),
            round(e["ts"] + e["dur"], 3)) for e in periods}
    assert {g[:3] for g in got} == {x[:3] for x in expected}
    for g, x in zip(sorted(got), sorted(expected)):
        assert g[3] == pytest.approx(x[3], abs=1e-3) and g[4] == pytest.approx(x[4], abs=2e-3)
    assert all(e["args"]["source"] == "from counters" for e in periods)
    assert len(periods) == info["counter_events"]
    segments = segment_events(events)
    assert all(e["args"]["source"] == "traced" for e in segments)
    if traced:
        assert len(segments) > 0
        # The shared file is traced at both layers: segments, no periods.
        assert not any(n.endswith("/shared.dat") for _, n, _, _, _ in got)
    else:
        assert segments == []
        # The shared file's MPI-IO reads and writes, and every file the job
        # wrote has its period.
        shared = {e for _, n, e, _, _ in got if n.endswith("/shared.dat")}
        assert {"MPI-IO writing", "MPI-IO reading"} <= shared
        assert len(got) == len(expected) > 2
