"""The report's diagnoses over hand-made record frames: each fires on data
made to show its problem, stays silent just short of its threshold, and
states the threshold and the numbers it used."""

import pytest

from korvane import diagnoses as D
from report_support import FakeLog, record_frame, trace_frame

ALL_KEYS = {"small-accesses", "unaligned-accesses", "random-access", "metadata-time",
            "shared-imbalance", "many-small-files"}


def _find(results, key, module=None):
    found = [d for d in results if d.key == key and (module is None or d.module == module)]
    assert len(found) == 1, [(d.key, d.module) for d in results]
    return found[0]


def _mpiio(**counters):
    return record_frame("MPI-IO", [dict(id=11, rank=0, name="/scratch/out.dat", **counters)])


def _posix(**counters):
    return record_frame("POSIX", [dict(id=12, rank=0, name="/scratch/in.dat", **counters)])


def _shared_mpiio(slowest, fastest, total_time):
    return record_frame("MPI-IO", [dict(
        id=13, rank=-1, name="/scratch/shared.dat", MPIIO_COLL_WRITES=4,
        MPIIO_BYTES_WRITTEN=4 << 20, MPIIO_FASTEST_RANK=2, MPIIO_SLOWEST_RANK=0,
        MPIIO_F_FASTEST_RANK_TIME=fastest, MPIIO_F_SLOWEST_RANK_TIME=slowest,
        MPIIO_F_WRITE_TIME=total_time)])


def _per_rank_stdio(times):
    return record_frame("STDIO", [dict(id=14, rank=r, name="/scratch/log.txt", STDIO_OPENS=1,
                                       STDIO_WRITES=10, STDIO_BYTES_WRITTEN=1000,
                                       STDIO_F_WRITE_TIME=t) for r, t in enumerate(times)])


def _small_files(processes, per_process, size):
    rows = []
    for r in range(processes):
        for i in range(per_process):
            rows.append(dict(id=1000 * r + i + 1, rank=r, name="/scratch/f.%d.%d" % (r, i),
                             STDIO_OPENS=1, STDIO_WRITES=1, STDIO_BYTES_WRITTEN=size))
    return record_frame("STDIO", rows)


def _segments(offsets, layer="MPIIO", rank=0):
    return trace_frame([(rank, 21, "/scratch/t.dat", layer, "read", off, 4096, i * 1e-3,
                         i * 1e-3 + 5e-4) for i, off in enumerate(offsets)])


# (case, frames, traces, job nprocs, key, module, fires, numbers expected)
CASES = [
    ("small writes", {"MPI-IO": _mpiio(MPIIO_SIZE_WRITE_AGG_0_100=3000,
                                       MPIIO_SIZE_WRITE_AGG_1M_4M=10)}, None, 4,
     "small-accesses", "MPI-IO", True, {"small": 3000, "total": 3010}),
    ("small reads over three buckets",
     {"POSIX": _posix(POSIX_SIZE_READ_0_100=400, POSIX_SIZE_READ_100_1K=400,
                      POSIX_SIZE_READ_1K_10K=400, POSIX_SIZE_READ_10K_100K=1000)}, None, 4,
     "small-accesses", "POSIX", True, {"small": 1200, "total": 2200}),
    ("small but too few", {"MPI-IO": _mpiio(MPIIO_SIZE_WRITE_AGG_0_100=999)}, None, 4,
     "small-accesses", "MPI-IO", False, {"small": 999}),
    ("small but not most", {"MPI-IO": _mpiio(MPIIO_SIZE_WRITE_AGG_1K_10K=1000,
                                             MPIIO_SIZE_WRITE_AGG_10K_100K=1001)}, None, 4,
     "small-accesses", "MPI-IO", False, {"small": 1000, "total": 2001}),
    ("random on a shared record (first access of each process not counted)",
     {"POSIX": record_frame("POSIX", [dict(id=3, rank=-1, POSIX_WRITES=4004, POSIX_SEQ_WRITES=2000,
                                           POSIX_STRIDE1_STRIDE=4096, POSIX_STRIDE1_COUNT=30)])},
     None, 4, "random-access", "POSIX", True, {"unpatterned": 3970, "evaluated": 4000}),
    ("unaligned", {"POSIX": _posix(POSIX_READS=2000, POSIX_SEQ_READS=1999, POSIX_FILE_NOT_ALIGNED=1500,
                                   POSIX_FILE_ALIGNMENT=4096)}, None, 4,
     "unaligned-accesses", "POSIX", True, {"unaligned": 1500, "total": 2000, "alignment": 4096}),
    ("aligned", {"POSIX": _posix(POSIX_READS=2000, POSIX_SEQ_READS=1999, POSIX_FILE_NOT_ALIGNED=999,
                                 POSIX_FILE_ALIGNMENT=4096)}, None, 4,
     "unaligned-accesses", "POSIX", False, {"unaligned": 999}),
    ("metadata dominated", {"MPI-IO": _mpiio(MPIIO_F_META_TIME=12.0, MPIIO_F_READ_TIME=1.0,
                                             MPIIO_INDEP_OPENS=60, MPIIO_SYNCS=40)},
     None, 4, "metadata-time", "MPI-IO", True, {"meta_time": 12.0, "io_time": 1.0,
                                                "calls": 100}),
    ("metadata dominated but in a handful of calls",
     {"MPI-IO": _mpiio(MPIIO_F_META_TIME=12.0, MPIIO_F_READ_TIME=1.0, MPIIO_COLL_OPENS=4,
                       MPIIO_SYNCS=95)},
     None, 4, "metadata-time", "MPI-IO", False, {"meta_time": 12.0, "calls": 99}),
    ("metadata most of I/O but a sliver of the run",
     {"MPI-IO": _mpiio(MPIIO_F_META_TIME=0.4, MPIIO_F_READ_TIME=0.1)}, None, 4,
     "metadata-time", "MPI-IO", False, {"meta_time": 0.4}),
    ("imbalance on a shared record", {"MPI-IO": _shared_mpiio(2.0, 0.1, 2.6)}, None, 4,
     "shared-imbalance", "MPI-IO", True, {"imbalanced": 1, "slowest_time": 2.0,
                                          "mean_time": 0.65}),
    ("imbalance across per-process records", {"STDIO": _per_rank_stdio([2.0, 0.1, 0.1, 0.1])},
     None, 4, "shared-imbalance", "STDIO", True, {"imbalanced": 1, "slowest_time": 2.0,
                                                  "mean_time": 0.575}),
    ("imbalance too short to matter", {"STDIO": _per_rank_stdio([0.05, 0.001, 0.001, 0.001])},
     None, 4, "shared-imbalance", "STDIO", False, {"imbalanced": 0, "files": 1}),
    ("balanced shared record", {"MPI-IO": _shared_mpiio(0.7, 0.6, 2.6)}, None, 4,
     "shared-imbalance", "MPI-IO", False, {"imbalanced": 0}),
    ("many small files", {"STDIO": _small_files(4, 300, 1024)}, None, 4,
     "many-small-files", None, True, {"small_files": 1200, "processes": 4}),
    ("many small files of one process", {"STDIO": _small_files(1, 1200, 1024)}, None, 4,
     "many-small-files", None, False, {"small_files": 1200, "processes": 1}),
    ("many files, none small", {"STDIO": _small_files(4, 300, 2 << 20)}, None, 4,
     "many-small-files", None, False, {"small_files": 0, "files": 1200}),
]


@pytest.mark.parametrize("case,frames,traces,nprocs,key,module,fires,numbers", CASES,
                         ids=[c[0] for c in CASES])
def test_diagnosis(case, frames, traces, nprocs, key, module, fires, numbers):
    results = D.diagnose(frames, traces, {"nprocs": nprocs, "run_time": 10.0})
    d = _find(results, key, module)
    assert d.fired is fires, d.message
    for name, value in numbers.items():
        assert d.numbers[name] == pytest.approx(value), name
    # The threshold is stated, and the numbers appear in the words.
    assert d.threshold and any(ch.isdigit() for ch in d.threshold)
    assert any(ch.isdigit() for ch in d.message)
    # Only the problem made on purpose fires.
    assert [x.key for x in results if x.fired] == ([key] if fires else [])


def test_small_files_message_counts_in_words():
    """One process and one file are said in the singular."""
    many = _find(D.diagnose({"STDIO": _small_files(4, 300, 1024)}, None,
                            {"nprocs": 4, "run_time": 10.0}), "many-small-files", None)
    assert many.message.startswith("4 processes opened 1,200 files smaller than 1 MiB "
                                   "(of 1,200 files opened in all).")
    one = _find(D.diagnose({"STDIO": _small_files(1, 1, 1024)}, None,
                           {"nprocs": 1, "run_time": 10.0}), "many-small-files", None)
    assert one.message == "1 process opened 1 file smaller than 1 MiB (of 1 file opened in all)."


def _clean_frames():
    """A job that does everything right: large aligned sequential accesses,
    balanced shared files, a handful of files, little metadata time."""
    mpiio = record_frame("MPI-IO", [dict(
        id=1, rank=-1, name="/scratch/checkpoint.dat", MPIIO_COLL_OPENS=4, MPIIO_COLL_WRITES=4096,
        MPIIO_BYTES_WRITTEN=4096 << 20, MPIIO_SIZE_WRITE_AGG_1M_4M=4096,
        MPIIO_ACCESS1_ACCESS=1 << 20, MPIIO_ACCESS1_COUNT=4096, MPIIO_FASTEST_RANK=1,
        MPIIO_SLOWEST_RANK=3, MPIIO_F_FASTEST_RANK_TIME=2.4, MPIIO_F_SLOWEST_RANK_TIME=2.6,
        MPIIO_F_WRITE_TIME=9.8, MPIIO_F_META_TIME=0.2, MPIIO_F_OPEN_START_TIMESTAMP=0.5,
        MPIIO_F_CLOSE_END_TIMESTAMP=9.5)])
    posix = record_frame("POSIX", [dict(
        id=2, rank=r, name="/scratch/input.%d" % r, POSIX_OPENS=1, POSIX_READS=2049,
        POSIX_SEQ_READS=2048, POSIX_CONSEC_READS=2048, POSIX_BYTES_READ=2049 << 20,
        POSIX_SIZE_READ_1M_4M=2049, POSIX_FILE_ALIGNMENT=4096, POSIX_F_READ_TIME=3.0,
        POSIX_F_META_TIME=0.01) for r in range(4)])
    stdio = _per_rank_stdio([0.01, 0.012, 0.011, 0.01])
    return {"POSIX": posix, "MPI-IO": mpiio, "STDIO": stdio}


def test_clean_job_makes_every_check_and_none_fires():
    results = D.diagnose(_clean_frames(), _segments([i * 4096 for i in range(2000)]),
                         {"nprocs": 4, "run_time": 10.0})
    assert {d.key for d in results} == ALL_KEYS
    assert [d for d in results if d.fired] == []


def test_checks_without_their_counters_are_not_claimed():
    # STDIO has no size histogram, no alignment and no sequence counters.
    results = D.diagnose({"STDIO": _per_rank_stdio([0.1, 0.1])}, None,
                         {"nprocs": 2, "run_time": 1.0})
    assert {d.key for d in results} == {"metadata-time", "shared-imbalance", "many-small-files"}


def test_trace_check_defers_to_the_counters_of_the_same_layer():
    frames = {"POSIX": _posix(POSIX_READS=2001, POSIX_SEQ_READS=2000)}
    traces = _segments([(2000 - i) * 4096 for i in range(2001)], layer="POSIX")
    results = D.diagnose(frames, traces, {"nprocs": 1, "run_time": 1.0})
    d = _find(results, "random-access")
    assert not d.fired and "counters" in d.message


def test_negative_counters_count_as_unknown_not_as_negative():
    frames = {"MPI-IO": _mpiio(MPIIO_SIZE_WRITE_AGG_0_100=-1, MPIIO_SIZE_WRITE_AGG_1M_4M=-1,
                               MPIIO_F_META_TIME=-1.0, MPIIO_F_WRITE_TIME=-1.0)}
    results = D.diagnose(frames, None, {"nprocs": 1, "run_time": 1.0})
    small = _find(results, "small-accesses")
    assert small.numbers["total"] == 0 and not small.fired
    assert _find(results, "metadata-time").numbers["meta_time"] == 0


def test_empty_frames_do_not_break_any_check():
    frames = {m: record_frame(m, []) for m in ("POSIX", "MPI-IO", "STDIO")}
    results = D.diagnose(frames, _segments([]), {"nprocs": 4, "run_time": 0})
    assert results and not any(d.fired for d in results)


def test_fake_log_has_the_reader_shape():
    # The fixtures of the page tests stand in for korvane.open; keep them honest.
    log = FakeLog(_clean_frames())
    assert set(log.records("MPI-IO").columns[:3]) == {"id", "rank", "name"}


# ---- random access, on access streams as programs make them ----------------

KIB = 4096


def _uniform(n, blocks, seed):
    """n offsets of 4 KiB blocks drawn uniformly from a file of `blocks`
    blocks (a random-read benchmark's pattern), with an xorshift generator."""
    state, out = seed, []
    for _ in range(n):
        state ^= (state << 13) & 0xFFFFFFFFFFFFFFFF
        state ^= state >> 7
        state ^= (state << 17) & 0xFFFFFFFFFFFFFFFF
        out.append((state % blocks) * KIB)
    return out


def _counters(offsets, size, op="READ"):
    """The POSIX counters the runtime keeps for one process's accesses of
    `size` bytes at these offsets: consecutive, sequential, the four most
    common strides, the access size."""
    return _record({op: offsets}, size)


def _record(accesses, size):
    """The same for reads and writes of one record, {"READ": offsets,
    "WRITE": offsets}: each direction has its own consecutive and sequential
    counts and its own previous access, and the strides of both go into one
    table of the four most common."""
    row, strides = {}, {}
    for op, offsets in accesses.items():
        consec = seq = 0
        for prev, now in zip(offsets, offsets[1:]):
            consec += now == prev + size
            seq += now >= prev + size
            if now != prev:
                strides[now - prev] = strides.get(now - prev, 0) + 1
        row.update({"POSIX_%sS" % op: len(offsets), "POSIX_CONSEC_%sS" % op: consec,
                    "POSIX_SEQ_%sS" % op: seq})
    n = sum(len(o) for o in accesses.values())
    row.update(POSIX_ACCESS1_ACCESS=size, POSIX_ACCESS1_COUNT=n)
    top = sorted(strides.items(), key=lambda kv: (-kv[1], kv[0]))[:4]
    for i, (stride, count) in enumerate(top, 1):
        row["POSIX_STRIDE%d_STRIDE" % i], row["POSIX_STRIDE%d_COUNT" % i] = stride, count
    return row


def _segmented(processes, per_process, size):
    """Each process writes its own contiguous segment of a shared file."""
    return {r: [(r * per_process + i) * size for i in range(per_process)]
            for r in range(processes)}


# (pattern, {rank: offsets}, access size, direction, fires)
PATTERNS = [
    ("uniform random 4 KiB reads", {0: _uniform(4000, 16384, 88172645463325252)}, KIB, "READ",
     True),
    ("uniform random 4 KiB writes", {0: _uniform(4000, 16384, 2463534242)}, KIB, "WRITE", True),
    ("uniform random over a small file", {0: _uniform(4000, 256, 7)}, KIB, "READ", True),
    ("sequential", {0: [i * KIB for i in range(4000)]}, KIB, "READ", False),
    ("strided every fourth block", {0: [4 * i * KIB for i in range(4000)]}, KIB, "READ", False),
    ("backwards", {0: [(3999 - i) * KIB for i in range(4000)]}, KIB, "READ", False),
    ("sorted with irregular gaps", {0: sorted(_uniform(4000, 1 << 24, 99))}, KIB, "READ", False),
    ("segmented, one segment per process", _segmented(4, 1000, 1 << 16), 1 << 16, "WRITE",
     False),
]


@pytest.mark.parametrize("pattern,streams,size,op,fires", PATTERNS, ids=[p[0] for p in PATTERNS])
def test_random_access_fires_on_random_access_only(pattern, streams, size, op, fires):
    """From the counters of each process's record, and from the same
    accesses traced: both answer alike."""
    counters = record_frame("POSIX", [dict(id=7, rank=r, name="/scratch/data", **_counters(o, size, op))
                                      for r, o in streams.items()])
    d = _find(D.diagnose({"POSIX": counters}, None, {"nprocs": len(streams), "run_time": 1.0}),
              "random-access")
    assert d.fired is fires, d.message
    assert "%s bytes" % "{:,}".format(size) in d.message
    traces = trace_frame([(r, 7, "/scratch/data", "MPIIO", op.lower(), off, size, i * 1e-3,
                           i * 1e-3 + 1e-4) for r, o in streams.items() for i, off in enumerate(o)])
    t = _find(D.random_access_traces(traces), "random-access")
    assert t.fired is fires, t.message
    if fires:
        # Uniformly random access goes forward about half the time.
        assert 0.4 < d.numbers["forward_share"] < 0.6 and d.numbers["share"] > 0.9



def _laid_out_then(op, blocks, seed):
    """A file written sequentially in 4 KiB blocks, then read ("READ") or
    rewritten ("WRITE") at uniformly random blocks, by one process: a
    benchmark that lays out its file before a random-read run."""
    layout = [i * KIB for i in range(blocks)]
    random = _uniform(blocks, blocks, seed)
    return {"WRITE": layout + random} if op == "WRITE" else {"WRITE": layout, "READ": random}


# (case, {direction: offsets}, fires)
MIXED = [
    ("random reads of a file laid out sequentially", _laid_out_then("READ", 2048, 5), True),
    ("sequential reads of a file laid out sequentially",
     {"WRITE": [i * KIB for i in range(2048)], "READ": [i * KIB for i in range(2048)]}, False),
    ("strided reads of a file laid out sequentially",
     {"WRITE": [i * KIB for i in range(2048)], "READ": [4 * i * KIB for i in range(2048)]},
     False),
]


@pytest.mark.parametrize("case,accesses,fires", MIXED, ids=[m[0] for m in MIXED])
def test_random_access_judges_reads_and_writes_apart(case, accesses, fires):
    """Sequential writes do not hide random reads of the same file, in the
    counters (one record) or the traces (one stream per direction); the
    finding counts the random direction alone."""
    frame = record_frame("POSIX", [dict(id=7, rank=0, name="/scratch/data",
                                        **_record(accesses, KIB))])
    d = _find(D.diagnose({"POSIX": frame}, None, {"nprocs": 1, "run_time": 1.0}),
              "random-access")
    traces = trace_frame([(0, 7, "/scratch/data", "POSIX", op.lower(), off, KIB, t, t + 1e-4)
                          for t, (op, off) in enumerate(
                              (op, off) for op in ("WRITE", "READ") for off in accesses.get(op, ()))])
    t = _find(D.random_access_traces(traces), "random-access")
    for result in (d, t):
        assert result.fired is fires, result.message
        if fires:
            assert result.numbers["evaluated"] == len(accesses["READ"]) - 1
            assert "reads" in result.message and "writes" not in result.message.split(".")[0]
            assert 0.4 < result.numbers["forward_share"] < 0.6

def test_small_and_unaligned_from_one_cause_are_one_finding():
    frames = {"POSIX": _posix(POSIX_WRITES=3000, POSIX_CONSEC_WRITES=2999, POSIX_SEQ_WRITES=2999,
                              POSIX_SIZE_WRITE_0_100=3000, POSIX_FILE_NOT_ALIGNED=2990,
                              POSIX_FILE_ALIGNMENT=4096)}
    results = D.diagnose(frames, None, {"nprocs": 1, "run_time": 1.0})
    fired = [d for d in results if d.fired]
    assert [d.key for d in fired] == ["small-accesses"]
    assert "unaligned-accesses" not in {d.key for d in results}
    text = fired[0].message
    assert "3,000 of 3,000" in text and "2,990 of 3,000" in text and "4,096 bytes" in text
    assert "One cause" in text
    # Unaligned large accesses stay their own finding.
    frames = {"POSIX": _posix(POSIX_WRITES=3000, POSIX_SIZE_WRITE_100K_1M=3000,
                              POSIX_FILE_NOT_ALIGNED=2990, POSIX_FILE_ALIGNMENT=4096)}
    results = D.diagnose(frames, None, {"nprocs": 1, "run_time": 1.0})
    assert [d.key for d in results if d.fired] == ["unaligned-accesses"]
