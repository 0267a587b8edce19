"""korvane.open against the tools: for every log of the table, every module's
DataFrame prints exactly as korvane-parser prints the module, the traces as
korvane-zev-parser prints them, and the job as both print it; corrupt logs
raise korvane.LogError with the library's message."""

import os
import re

import numpy as np
import pandas as pd
import pytest

import korvane
from conftest import run_tool

GOOD_LOGS = [
    "current-zlib.korvane",  # the library's writer
    "current-bzip2.korvane",
    "swapped-zlib.korvane",  # the other byte order
    "swapped-bzip2.korvane",
    "uncompressed.korvane",
    "v3.20.korvane",
    "v3.10-old-records.korvane",  # old module numbering, older record versions
    "v3.10-old-records-swapped.korvane",
    "v3.00-oldest-records.korvane",  # old name records too
    "empty.korvane",  # no module at all
]
# The table's logs and the log the runtime writes for an instrumented job.
READABLE_LOGS = GOOD_LOGS + ["runtime-job"]

# Corrupt logs and the message the library gives for each (all its lines).
CORRUPT_LOGS = {
    "corrupt-magic.korvane": "Error: bad magic number in korvane log file.\n"
    "Error: failed to read korvane log file header.",
    "corrupt-version.korvane": "Error: incompatible korvane file.\n"
    "Error: expected version 3.21, but got 2.06\n"
    "Error: failed to read korvane log file header.",
    "corrupt-compression.korvane": "Error: invalid compression type.\n"
    "Error: failed to initialize decompression data structures.",
    "corrupt-empty-file.korvane": "Error: invalid log file (failed to read version).\n"
    "Error: failed to read korvane log file header.",
    "corrupt-header-only.korvane": "Error: failed to read korvane log file header.\n"
    "Error: failed to read korvane log file header.",
    "corrupt-names-stream.korvane": "Error: unable to inflate korvane log data.\n"
    "Error: failed to read name hash from korvane log file.",
    "corrupt-mpiio-stream.korvane": "Error: unable to inflate korvane log data.\n"
    "Error: failed to read module MPI-IO data from korvane log file.\n"
    "Error: failed to parse MPI-IO module record.",
    "corrupt-module-version.korvane": "Error: Invalid MPIIO module version number (got 9)\n"
    "Error: failed to parse MPI-IO module record.",
    "corrupt-truncated.korvane": "Error: unable to read compressed data from file.\n"
    "Error: failed to read module POSIX data from korvane log file.\n"
    "Error: failed to parse POSIX module record.",
    "corrupt-trace-stream.korvane": "Error: unable to inflate korvane log data.\n"
    "Error: failed to read module ZEV_POSIX data from korvane log file.\n"
    "Error: failed to parse ZEV_POSIX module record.",
    "corrupt-trace-counts.korvane": "Error: ZEV MPIIO record ends beyond its module region.\n"
    "Error: failed to parse ZEV_MPIIO module record.",
}


def test_the_table_is_what_make_test_logs_wrote(log_dir):
    assert sorted(GOOD_LOGS) == sorted(n for n, (_, k) in log_dir.items() if k == "good")
    assert sorted(CORRUPT_LOGS) == sorted(n for n, (_, k) in log_dir.items() if k == "corrupt")


# ---- the parsers' output --------------------------------------------------------

BANNER = re.compile(r"^# (\S+) module data$")


def parser_sections(text):
    """The parser's output split into the head and {module: [lines]}."""
    head, sections, current = [], {}, None
    for line in text.split("\n"):
        m = BANNER.match(line)
        if m:
            current = sections.setdefault(m.group(1), [])
        elif current is None:
            head.append(line)
        else:
            current.append(line)
    return head, sections


def mount_of(log, name):
    if name is None:
        return "UNKNOWN", "UNKNOWN"
    for point, fs_type in log.mounts:  # longest mount point first
        if name.encode("utf-8", "surrogateescape").startswith(
            point.encode("utf-8", "surrogateescape")
        ):
            return point, fs_type
    return "UNKNOWN", "UNKNOWN"


def c_float(value):
    """A double as C's printf("%f") prints it (NaN keeps its sign there)."""
    if np.isnan(value):
        return "-nan" if np.signbit(value) else "nan"
    return "%f" % value


def printed_lines(log, module, frame, print_name):
    """The counter lines korvane-parser prints for the frame's records."""
    counters = [c for c in frame.columns if c not in ("id", "rank", "name")]
    floats = {c for c in counters if frame[c].dtype == np.float64}
    lines = []
    for row in frame.itertuples(index=False, name=None):
        record = dict(zip(frame.columns, row))
        name = record["name"]
        point, fs_type = mount_of(log, name)
        printed = []
        for c in counters:
            value = record[c]
            if isinstance(value, np.ndarray):  # a record's tail entries, <column>_<i>
                printed += [("%s_%d" % (c, k), "%d" % v) for k, v in enumerate(value)]
            else:
                printed.append((c, c_float(value) if c in floats else "%d" % value))
        for c, text in printed:
            lines.append(
                "\t".join(
                    [
                        print_name,
                        "%d" % record["rank"],
                        "%d" % record["id"],
                        c,
                        text,
                        "(null)" if name is None else name,
                        point,
                        fs_type,
                    ]
                )
            )
    return lines


def data_lines(section):
    return [l for l in section if l and not l.startswith("#")]


@pytest.mark.parametrize("log_name", READABLE_LOGS)
def test_every_module_frame_equals_the_parser_output(all_logs, log_name):
    path = all_logs[log_name]
    status, out, err = run_tool("KORVANE_TEST_PARSER", path)
    assert status == 0, err
    head, sections = parser_sections(out)
    with korvane.open(path) as log:
        trace_sections = {"ZEV_POSIX", "ZEV_MPIIO"}
        # The parser has no printer for the null module and says so.
        parsed_modules = [m for m in log.modules if m != "NULL"]
        assert sorted(parsed_modules) == sorted(set(sections) - trace_sections)
        compared = 0
        for module in parsed_modules:
            expected = data_lines(sections[module])
            frame = log.records(module)
            assert len(frame) > 0
            print_name = expected[0].split("\t")[0]
            assert printed_lines(log, module, frame, print_name) == expected, module
            compared += len(expected)
            partial = "# *WARNING*: The %s module contains incomplete data!" % module
            assert (partial in sections[module]) == (module in log.partial_modules)
        if log_name != "empty.korvane":
            assert compared > 100
        if log_name == "runtime-job":
            assert {"MPI-IO", "STDIO"} <= set(log.modules)


@pytest.mark.parametrize("log_name", READABLE_LOGS)
def test_the_job_equals_the_parser_head(all_logs, log_name):
    path = all_logs[log_name]
    _, out, _ = run_tool("KORVANE_TEST_PARSER", path)
    head, _ = parser_sections(out)
    fields = dict(l[2:].split(": ", 1) for l in head if l.startswith("# ") and ": " in l
                  and not l.startswith("# metadata") and not l.startswith("# mount"))
    with korvane.open(path) as log:
        job = log.job
        assert fields["korvane log version"] == log.version
        assert fields["compression method"] == log.compression
        assert fields["exe"] == job["exe"]
        for key in ("uid", "jobid", "start_time", "end_time", "nprocs"):
            assert int(fields[key]) == job[key], key
        assert float(fields["run time"]) == job["run_time"]
        metadata = [l for l in head if l.startswith("# metadata: ")]
        assert metadata == ["# metadata: %s = %s" % kv for kv in job["metadata"].items()]
        mounts = [l for l in head if l.startswith("# mount entry:")]
        assert mounts == ["# mount entry:\t%s\t%s" % m for m in log.mounts]
        assert len(log.mounts) > 0
        # The hosts line and Log.host_ranks: the same hosts and ranks.
        hosts = [l for l in head if l.startswith("# hosts: ")]
        assert hosts == ([_hosts_line(log.host_ranks)] if log.hosts else [])


def _hosts_line(runs):
    """korvane-parser's "# hosts:" line made from Log.host_ranks."""
    parts = []
    for host, group in runs.groupby("host", sort=False):
        spans = ["%d-%d" % (f, l) if l > f else "%d" % f
                 for f, l in zip(group["first_rank"], group["last_rank"])]
        many = len(spans) > 1 or "-" in spans[0]
        parts.append("%s (rank%s %s)" % (host, "s" if many else "", ", ".join(spans)))
    return "# hosts: " + ", ".join(parts)


def test_the_runtime_writes_where_each_rank_ran(runtime_log):
    """The 2-process job ran on this host: its log's table says so."""
    import socket

    with korvane.open(runtime_log) as log:
        here = socket.gethostname()
        assert log.hosts == [here] and log.host_count == 1
        assert log.host_ranks.values.tolist() == [[here, 0, 1]]
        assert log.host_of([1, 0, -1, 2]).tolist() == [here, here, None, None]


# Host tables as the metadata holds them: (nprocs, metadata, hosts, runs as
# (host, first, last), host_count). Damaged tables read as none, as
# korvane-parser prints none (tests/tools/test_parser.cpp has the same).
HOST_TABLES = {
    "blocks": (4, {"hosts": "h1,h2", "rank_hosts": "0*2,1*2"}, ["h1", "h2"],
               [("h1", 0, 1), ("h2", 2, 3)], 2),
    "ranks apart": (4, {"hosts": "b,a", "rank_hosts": "0,1*2,0"}, ["b", "a"],
                    [("b", 0, 0), ("a", 1, 2), ("b", 3, 3)], 2),
    "escaped names": (2, {"hosts": "n\\x2c1,t\\x09\\x5c\\xc3\\xa9", "rank_hosts": "0,1"},
                      ["n,1", "t\t\\\u00e9"], [("n,1", 0, 0), ("t\t\\\u00e9", 1, 1)], 2),
    "only the count": (4, {"host_count": "1000"}, None, None, 1000),
    "no table": (4, {"lib_ver": "3.2.1"}, None, None, None),
    "index past the names": (4, {"hosts": "h1", "rank_hosts": "0*2,1*2"}, None, None, None),
    "too few ranks": (4, {"hosts": "h1,h2", "rank_hosts": "0*2,1"}, None, None, None),
    "too many ranks": (4, {"hosts": "h1", "rank_hosts": "0*99999999999999999"}, None, None, None),
    "malformed run": (4, {"hosts": "h1,h2", "rank_hosts": "0*2,1*-2,1*4"}, None, None, None),
    "names without runs": (4, {"hosts": "h1"}, None, None, None),
}


@pytest.mark.parametrize("case", list(HOST_TABLES))
def test_the_host_table(log_dir, case):
    nprocs, metadata, hosts, runs, count = HOST_TABLES[case]
    with korvane.open(log_dir["current-zlib.korvane"][0]) as log:
        log.job = dict(log.job, nprocs=nprocs, metadata=metadata)
        assert log.hosts == hosts and log.host_count == count
        if runs is None:
            assert log.host_ranks is None
            assert log.host_of([0, 1]).tolist() == [None, None]
            return
        assert [tuple(r) for r in log.host_ranks.values.tolist()] == runs
        by_rank = [h for h, f, l in runs for _ in range(f, l + 1)]
        assert log.host_of(list(range(nprocs)) + [-1, nprocs]).tolist() == by_rank + [None, None]


def test_job_fields_and_names_of_a_known_log(log_dir):
    with korvane.open(log_dir["swapped-zlib.korvane"][0]) as log:
        assert log.job["metadata"] == {"lib_ver": "3.2.1", "h": "romio_no_indep_rw=true;cb_nodes=4"}
        assert log.job["exe"] == "/usr/bin/app --steps 3 input.nml"
        assert log.job["run_time"] == 124.0
        assert log.mounts[0] == ("/scratch", "lustre") and log.mounts[-1] == ("/", "ext4")
        assert log.names[0x9E3779B97F4A7C15] == "/home/user/b.h5"
        assert log.names[0x42] == "/tmp/with space and \u00e9t\u00e9.txt"
        assert log.partial_modules == ["POSIX"] and log.partial_flags == 2
        assert "ZEV_POSIX" not in log.modules and log.has_traces
        posix = log.records("POSIX")
        assert list(posix.columns[:5]) == ["id", "rank", "name", "POSIX_OPENS", "POSIX_FILENOS"]
        assert posix["id"].dtype == np.uint64 and posix["rank"].dtype == np.int64
        assert posix["POSIX_RENAMED_FROM"].dtype == np.uint64
        assert posix["POSIX_F_READ_TIME"].dtype == np.float64
        # A record of all processes, and one whose id has no name record.
        assert posix["rank"].tolist() == [0, 1, 0, 1, -1]
        assert posix["name"].iloc[4] is None
        assert log.records("posix") is posix  # read once, any case of the name
        lustre = log.records("LUSTRE")
        assert [a.tolist() for a in lustre["LUSTRE_OST_ID"]] == [[3, 4, 5], [], [3]]
        assert lustre["LUSTRE_STRIPE_WIDTH"].tolist() == [3, 0, 1]
        mdhim = log.records("MDHIM")
        assert [a.tolist() for a in mdhim["MDHIM_SERVER"]] == [[100, 200], [101, 201, 301, 401]]


@pytest.mark.parametrize(
    "log_name",
    ["current-bzip2.korvane", "swapped-zlib.korvane", "swapped-bzip2.korvane",
     "uncompressed.korvane", "v3.20.korvane"],
)
def test_same_records_in_every_byte_order_and_compression(log_dir, log_name):
    """These logs hold the records of current-zlib.korvane (written by the
    library) built by hand in another form: every frame, the null module's
    included, must come out the same."""
    with korvane.open(log_dir["current-zlib.korvane"][0]) as ref, korvane.open(
        log_dir[log_name][0]
    ) as log:
        assert log.modules == ref.modules
        for module in ref.modules:
            pd.testing.assert_frame_equal(log.records(module), ref.records(module))
        pd.testing.assert_frame_equal(log.traces, ref.traces)
        assert log.names == ref.names and log.job == ref.job


def test_absent_module_gives_an_empty_frame_with_the_columns(log_dir):
    with korvane.open(log_dir["empty.korvane"][0]) as log:
        assert log.modules == [] and not log.has_traces
        frame = log.records("MPI-IO")
        assert len(frame) == 0 and "MPIIO_BYTES_WRITTEN" in frame.columns
        assert list(log.traces.columns) == korvane.TRACE_COLUMNS and len(log.traces) == 0
    with pytest.raises(KeyError):
        korvane.open(log_dir["empty.korvane"][0]).records("NOSUCH")


@pytest.mark.parametrize("log_name", ["current-zlib.korvane", "uncompressed.korvane",
                                      "swapped-zlib.korvane", "swapped-bzip2.korvane"])
def test_null_records_equal_the_example_reader(log_dir, log_name):
    """The util library has no printer for the null module; the example's
    reader prints its records, in host byte order whatever order the log
    was written in."""
    path, _ = log_dir[log_name]
    status, out, err = run_tool("KORVANE_TEST_SHOW_LOG", path)
    assert status == 0, err
    expected = [l for l in out.split("\n") if l.startswith("NULL\t")]
    with korvane.open(path) as log:
        frame = log.records("NULL")
        got = []
        for r in frame.itertuples(index=False):
            name = r.name if r.name is not None else "<unknown>"
            for c in ("NULL_FOOS", "NULL_FOO_MAX_DAT"):
                got.append("NULL\t%d\t%d\t%s\t%d\t%s" % (r.rank, r.id, c, getattr(r, c), name))
            for c in ("NULL_F_FOO_TIMESTAMP", "NULL_F_FOO_MAX_DURATION"):
                got.append("NULL\t%d\t%d\t%s\t%s\t%s" % (r.rank, r.id, c, c_float(getattr(r, c)), name))
    assert len(frame) == 3 and got == expected


# ---- traces --------------------------------------------------------------------

SEGMENT = re.compile(r"^\s*(X_POSIX|X_MPIIO)\s+(-?\d+)\s+(write|read)\s+\d+\s+(-?\d+)\s+(-?\d+)"
                     r"\s+(\S+)\s+(\S+)")
TRACE_HEAD = re.compile(r"^# ZEV, file_id: (\d+), file_name: (.*)$")


def zev_segments(text):
    """(layer, rank, op, offset, length, start, end, id, name) of every segment
    line, with the record head before it."""
    rows, record = [], None
    for line in text.split("\n"):
        m = TRACE_HEAD.match(line)
        if m:
            record = (int(m.group(1)), m.group(2))
            continue
        m = SEGMENT.match(line)
        if m:
            layer = m.group(1)[2:]
            rows.append((layer, int(m.group(2)), m.group(3), int(m.group(4)), int(m.group(5)),
                         m.group(6), m.group(7)) + record)
    return rows


@pytest.mark.parametrize("log_name", READABLE_LOGS)
def test_traces_equal_the_trace_parser_output(all_logs, log_name):
    path = all_logs[log_name]
    status, out, err = run_tool("KORVANE_TEST_ZEV_PARSER", path)
    assert status == 0, err
    expected = zev_segments(out)
    with korvane.open(path) as log:
        t = log.traces
        assert list(t.columns) == korvane.TRACE_COLUMNS
        got = [
            (r.layer, r.rank, r.op, r.offset, r.length, "%.4f" % r.start, "%.4f" % r.end, r.id,
             "(null)" if r.name is None else r.name)
            for r in t.itertuples(index=False)
        ]
        assert got == expected
        if log_name == "runtime-job":
            # Three collective writes and one read per process, at least at
            # the MPI-IO layer.
            mpiio = t[t["layer"] == "MPIIO"]
            assert sorted(mpiio.groupby("op").size().items()) == [("read", 2), ("write", 6)]
        elif log_name != "empty.korvane":
            assert len(got) == 12
            # Version 1 MPI-IO traces (the 3.10 and 3.00 logs) have no offsets.
            mpiio_offsets = set(t.loc[t["layer"] == "MPIIO", "offset"])
            assert (mpiio_offsets == {-1}) == log_name.startswith(("v3.10", "v3.00"))


# ---- errors --------------------------------------------------------------------


@pytest.mark.parametrize("log_name", sorted(CORRUPT_LOGS))
def test_corrupt_log_raises_the_library_message(log_dir, log_name, capfd):
    path, _ = log_dir[log_name]
    _, _, parser_err = run_tool("KORVANE_TEST_PARSER", path)
    capfd.readouterr()
    with pytest.raises(korvane.LogError) as caught:
        with korvane.open(path) as log:
            for module in log.modules:
                log.records(module)
            log.traces
    message = str(caught.value)
    assert message == CORRUPT_LOGS[log_name]
    # The message comes from the library's status: nothing reaches file
    # descriptor 2 (nor stdout) while the log is read.
    assert capfd.readouterr() == ("", "")
    # The same lines the parser prints (it adds its warnings about the null module).
    assert all(l in parser_err for l in message.split("\n"))


@pytest.mark.parametrize("log_name", ["current-zlib.korvane", "swapped-bzip2.korvane",
                                      "uncompressed.korvane"])
def test_damaged_bytes_raise_or_read_never_crash(log_dir, tmp_path, log_name):
    """Bytes flipped anywhere in a log: the reader gives frames or LogError,
    never another exception and never a crash (which would end this test)."""
    with open(log_dir[log_name][0], "rb") as f:
        original = f.read()
    rng = np.random.default_rng(19)
    path = tmp_path / "damaged.korvane"
    outcomes = {"read": 0, "error": 0}
    for _ in range(150):
        data = bytearray(original)
        for at in rng.integers(0, len(data), size=rng.integers(1, 5)):
            data[at] ^= int(rng.integers(1, 256))
        path.write_bytes(bytes(data))
        try:
            with korvane.open(str(path)) as log:
                for module in log.modules:
                    log.records(module)
                log.traces
            outcomes["read"] += 1
        except korvane.LogError as e:
            assert str(e).startswith("Error: ")
            outcomes["error"] += 1
    assert outcomes["error"] > 0 and outcomes["read"] + outcomes["error"] == 150


def test_a_failed_read_leaves_c_stderr_alone(log_dir, capfd):
    """The reader neither writes to C's stderr stream nor flushes or swaps it:
    text another part of the process left in that stream's buffer is still
    there after a failed read, and reaches file descriptor 2 only when the
    stream is flushed."""
    import ctypes

    libc = ctypes.CDLL(None)
    libc.setvbuf.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t]
    libc.fputs.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    libc.fflush.argtypes = [ctypes.c_void_p]
    stream = ctypes.c_void_p.in_dll(libc, "stderr").value
    full_buffering, no_buffering = 0, 2
    # A buffer of our own: stderr's one-byte buffer would be kept otherwise.
    buffer = ctypes.create_string_buffer(4096)
    capfd.readouterr()
    libc.setvbuf(stream, ctypes.addressof(buffer), full_buffering, len(buffer))
    try:
        libc.fputs(b"pending\n", stream)
        with pytest.raises(korvane.LogError) as caught:
            with korvane.open(log_dir["corrupt-mpiio-stream.korvane"][0]) as log:
                log.records("MPI-IO")
        assert str(caught.value).startswith("Error: unable to inflate korvane log data.\n")
        with pytest.raises(korvane.LogError):
            korvane.open(log_dir["corrupt-magic.korvane"][0])
        assert capfd.readouterr().err == ""
    finally:
        libc.fflush(stream)
        libc.setvbuf(stream, None, no_buffering, 0)
    assert capfd.readouterr().err == "pending\n"


def test_a_failed_read_leaves_the_log_usable(log_dir):
    with korvane.open(log_dir["corrupt-mpiio-stream.korvane"][0]) as log:
        with pytest.raises(korvane.LogError):
            log.records("MPI-IO")
        assert len(log.records("POSIX")) == 5  # another region reads as before
        with pytest.raises(korvane.LogError):
            log.records("MPI-IO")


@pytest.mark.parametrize(
    "make_path, message",
    [
        (lambda d: str(d / "missing.korvane"), "Error: failed to open korvane log file %s: No such file or directory."),
        (lambda d: str(d), "Error: korvane log file %s is not a regular file."),
    ],
)
def test_paths_that_are_not_logs(tmp_path, make_path, message, capfd):
    path = make_path(tmp_path)
    with pytest.raises(korvane.LogError, match="^%s$" % re.escape(message % path)):
        korvane.open(path)
    assert capfd.readouterr() == ("", "")


def test_path_objects_and_undecodable_names(log_dir, tmp_path):
    import os
    import pathlib
    import shutil

    odd = os.path.join(os.fsencode(str(tmp_path)), b"log-\xff.korvane")
    shutil.copyfile(log_dir["current-zlib.korvane"][0], odd)
    for path in (odd, os.fsdecode(odd), pathlib.Path(os.fsdecode(odd))):
        with korvane.open(path) as log:
            assert log.path == os.fsdecode(odd) and len(log.records("MPI-IO")) == 5
    os.unlink(odd)
    with pytest.raises(korvane.LogError) as caught:
        korvane.open(odd)
    assert os.fsdecode(odd) in str(caught.value)


_MEMORY_CHILD = """
import resource, sys
import korvane
path, margin = sys.argv[1], int(sys.argv[2])
with open("/proc/self/status") as status:
    size = [int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:")][0]
resource.setrlimit(resource.RLIMIT_AS, (size + margin, size + margin))
with korvane.open(path) as log:
    for module, column in (("LUSTRE", "LUSTRE_OST_ID"), ("MDHIM", "MDHIM_SERVER")):
        frame = log.records(module)
        lengths = [len(a) for a in frame[column]]
        print(module, len(frame), sum(lengths), max(lengths), frame[column].iloc[-1][-1],
              frame[column].iloc[0].tolist())
"""


def test_one_wide_tail_among_many_narrow_ones_stays_small(log_dir):
    """10,000 records with one tail entry and one with 10,000: read within
    400 MB above the interpreter's own size (a table of the widest record's
    width for every record would take about 1 GB per module)."""
    import subprocess
    import sys

    path = os.path.join(os.path.dirname(log_dir["current-zlib.korvane"][0]), "ragged-tails.korvane")
    done = subprocess.run([sys.executable, "-c", _MEMORY_CHILD, path, str(400 << 20)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    # records, entries, widest, the wide record's last entry, the first record's entries
    assert done.stdout.decode().splitlines() == [
        "LUSTRE 10001 20000 10000 %d [3]" % ((3 + 9999) % 64),
        "MDHIM 10001 20000 10000 %d [100]" % (100 * 10000 - 1),
    ]


@pytest.mark.parametrize("log_name, module, message", [
    ("absurd-lustre-width.korvane", "LUSTRE",
     "Error: Lustre record claims more bytes than its module region can hold."),
    ("absurd-mdhim-servers.korvane", "MDHIM", "Error: "),
])
def test_an_absurd_tail_width_is_a_log_error(log_dir, log_name, module, message):
    path = os.path.join(os.path.dirname(log_dir["current-zlib.korvane"][0]), log_name)
    with korvane.open(path) as log:
        with pytest.raises(korvane.LogError) as caught:
            log.records(module)
    assert str(caught.value).startswith(message), str(caught.value)


class _PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("kind", ["str", "bytes", "PathLike str", "PathLike bytes", "extension"])
def test_a_path_with_a_nul_is_refused_not_cut(log_dir, kind):
    """The library would open the file named by the part before the NUL."""
    real = log_dir["current-zlib.korvane"][0]
    text = real + "\0anything"
    path = {"str": text, "bytes": os.fsencode(text), "PathLike str": _PathLike(text),
            "PathLike bytes": _PathLike(os.fsencode(text)), "extension": os.fsencode(text)}[kind]
    with pytest.raises(ValueError, match="null byte"):
        if kind == "extension":
            korvane._korvane.LogHandle(path)
        else:
            korvane.open(path)
    if kind == "extension":
        with pytest.raises(ValueError, match="null byte"):
            korvane._korvane.c_record_loop(path, 1)


def test_closed_log_refuses_reads(log_dir):
    log = korvane.open(log_dir["current-zlib.korvane"][0])
    frame = log.records("MPI-IO")
    before = frame.copy()
    log.close()
    log.close()
    del log
    import gc

    gc.collect()
    pd.testing.assert_frame_equal(frame, before)  # frames outlive the log and its reader
    log = korvane.open(log_dir["current-zlib.korvane"][0])
    log.close()
    with pytest.raises(ValueError):
        log.records("POSIX")
