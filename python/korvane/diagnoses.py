"""Diagnoses: common I/O problems recognised in a log's counters and traces.

Each check is a pure function of DataFrames shaped as korvane.open gives them
and returns a Diagnosis: whether it found the problem, a sentence in plain
words with the numbers behind it, and the threshold it applied. A check that
cannot be made on the data (no module with the counters it needs) returns
None, so the report never claims a check it did not make.

The thresholds are module constants; each is repeated in the threshold text
of the diagnosis, so that a reader sees what a finding rests on.
"""

from dataclasses import dataclass, field

import numpy as np
import pandas as pd

from . import report_summary as S

# Small accesses: at least this share of reads and writes under 10 KiB, and at
# least MIN_FLAGGED of them (a job that writes a few small files is fine).
SMALL_SHARE = 0.5
MIN_FLAGGED = 1000
# Unaligned accesses: share of reads and writes not on the file alignment.
UNALIGNED_SHARE = 0.5
# Random access: share of the reads, and apart of the writes (after each
# process's first on a file), that follow neither the end of the access before
# them nor one of the common strides, and the share of them moving forward:
# random access goes both ways (uniformly random about half and half), an
# ordered scan with irregular gaps one way.
RANDOM_SHARE = 0.5
RANDOM_FORWARD = (0.1, 0.9)
# Metadata-dominated time: metadata share of a module's I/O time, and the
# average process's metadata time as a share of the job's run time.
META_SHARE = 0.5
META_RUN_SHARE = 0.1
# ... and the job made at least this many metadata calls (opens, syncs, seeks,
# stats): a job that opened a handful of files has nothing to change.
MIN_META_CALLS = 100
# Imbalance: the slowest process on a shared file took this many times the
# average process's time, and at least IMBALANCE_MIN_EXCESS seconds more.
IMBALANCE_RATIO = 2.0
IMBALANCE_MIN_EXCESS = 0.1
# Many small files: at least this many files under SMALL_FILE_BYTES each,
# opened by at least MIN_PROCESSES processes.
SMALL_FILE_BYTES = 1 << 20
MIN_SMALL_FILES = 1000
MIN_PROCESSES = 2


# Trace layers by the module name of the same layer's records.
LAYER_MODULES = {"MPIIO": "MPI-IO"}


@dataclass
class Diagnosis:
    key: str  # stable identifier, e.g. "small-accesses"
    title: str
    fired: bool
    message: str  # plain words, with the numbers
    threshold: str
    module: str = None  # the module it looked at, None for the whole job
    numbers: dict = field(default_factory=dict)


TITLES = {
    "small-accesses": "Small accesses",
    "tiny-accesses": "Small accesses, which also leave the accesses unaligned",
    "unaligned-accesses": "Unaligned accesses",
    "random-access": "Random rather than sequential access",
    "metadata-time": "Metadata-dominated time",
    "shared-imbalance": "Imbalance across processes on shared files",
    "many-small-files": "Many processes opening many small files",
}


def _count(n):
    return "{:,}".format(int(round(n)))


def _counted(n, singular, plural=None):
    """A count with its noun: "1 process", "3 files"."""
    return "%s %s" % (_count(n), singular if n == 1 else (plural or singular + "s"))


def _pct(x):
    return "{:.0f}%".format(100.0 * x) if x >= 0.01 or x == 0 else "{:.1f}%".format(100.0 * x)


def _seconds(t):
    return "{:.3g} s".format(t)


def small_accesses(module, frame):
    """Reads and writes under 10 KiB, from the access-size histograms."""
    c = S.ModuleColumns(frame)
    if not c.has_histogram:
        return None
    hist = S.size_histogram(frame, c)
    counts = sum(h for h in hist.values() if h is not None)
    total = float(counts.sum())
    small = float(counts[:S.SMALL_BINS].sum())
    share = small / total if total else 0.0
    fired = share >= SMALL_SHARE and small >= MIN_FLAGGED
    message = "%s of %s %s reads and writes (%s) moved less than 10 KiB each." % (
        _count(small), _count(total), module, _pct(share))
    if fired:
        message += (" Many small requests cost a round trip each; gathering them into larger "
                    "requests (buffering, collective I/O) usually helps.")
    return Diagnosis("small-accesses", TITLES["small-accesses"], fired, message,
                     "at least %s of accesses under 10 KiB and at least %s of them"
                     % (_pct(SMALL_SHARE), _count(MIN_FLAGGED)),
                     module, {"small": small, "total": total, "share": share})


def unaligned_accesses(module, frame):
    """Reads and writes that did not start on the file system's alignment."""
    c = S.ModuleColumns(frame)
    if c.file_not_aligned is None or not (c.read_ops or c.write_ops):
        return None
    total = float(S.column_sum(frame, c.read_ops + c.write_ops).sum())
    unaligned = float(S.nonneg(frame, c.file_not_aligned).sum())
    share = unaligned / total if total else 0.0
    alignment = None
    if c.file_alignment is not None and len(frame):
        values = frame[c.file_alignment]
        values = values[values > 0]
        alignment = int(values.mode().iloc[0]) if len(values) else None
    fired = share >= UNALIGNED_SHARE and unaligned >= MIN_FLAGGED
    where = " of %s bytes" % _count(alignment) if alignment else ""
    message = "%s of %s %s reads and writes (%s) did not start on the file alignment%s." % (
        _count(unaligned), _count(total), module, _pct(share), where)
    if fired:
        message += (" An access that straddles alignment boundaries makes the file system "
                    "lock or read-modify-write more blocks than it needs.")
    return Diagnosis("unaligned-accesses", TITLES["unaligned-accesses"], fired, message,
                     "at least %s of accesses unaligned and at least %s of them"
                     % (_pct(UNALIGNED_SHARE), _count(MIN_FLAGGED)),
                     module, {"unaligned": unaligned, "total": total, "share": share,
                              "alignment": alignment})


def _stride_columns(frame, prefix):
    pairs = [(prefix + "_STRIDE%d_STRIDE" % i, prefix + "_STRIDE%d_COUNT" % i) for i in range(1, 5)]
    return [p for p in pairs if p[0] in frame.columns and p[1] in frame.columns]


def tiny_accesses(small, unaligned):
    """One finding for small accesses that are also unaligned: accesses
    smaller than the file alignment cannot keep the next one on it, so both
    checks fire for the one cause, and one change (larger requests) answers
    both."""
    n, a = small.numbers, unaligned.numbers
    where = " of %s bytes" % _count(a["alignment"]) if a.get("alignment") else ""
    message = ("%s of %s %s reads and writes (%s) moved less than 10 KiB each, and so %s of "
               "%s (%s) did not start on the file alignment%s: a run of accesses smaller than "
               "the alignment leaves most of them off it. One cause, small requests: gathering "
               "them into larger ones (buffering, collective I/O) removes both the round trips "
               "and the partial blocks." % (
                   _count(n["small"]), _count(n["total"]), small.module, _pct(n["share"]),
                   _count(a["unaligned"]), _count(a["total"]), _pct(a["share"]), where))
    return Diagnosis("small-accesses", TITLES["tiny-accesses"], True, message,
                     "%s; and %s" % (small.threshold, unaligned.threshold), small.module,
                     {**n, "unaligned": a["unaligned"], "unaligned_total": a["total"],
                      "unaligned_share": a["share"], "alignment": a.get("alignment")})


def random_access(module, frame, nprocs):
    """Random access from the access-pattern counters.

    Reads and writes are judged apart, as the runtime counts them: per
    record and direction, the accesses after each process's first one are
    evaluated; an access is patterned when it starts where the previous one
    of its direction ended (consecutive) or at one of the record's four most
    common strides from the previous one's start (a strided or segmented
    layout, forwards or backwards). Random access is what is left, and it
    moves forwards (sequential counter) about as often as backwards; a
    pattern that only moves one way is ordered, whatever its gaps.

    The four strides are one table for both directions, and a consecutive
    access adds its stride to it too; so only the strides beyond the
    consecutive accesses of both directions can stand for a strided layout,
    and each direction is given all of them (its share is unknown). A file
    written in order and then read at random (a benchmark that lays out its
    file first) thus shows random reads, not half-random accesses."""
    c = S.ModuleColumns(frame)
    strides = _stride_columns(frame, c.prefix)
    if c.seq_reads is None or c.seq_writes is None or c.consec_reads is None or not strides:
        return None
    per_record = np.where(frame["rank"].to_numpy() == -1, max(int(nprocs), 1), 1)
    consec = {"reads": S.nonneg(frame, c.consec_reads), "writes": S.nonneg(frame, c.consec_writes)}
    strided = S.column_sum(frame, [n for _, n in strides])
    beyond_consecutive = np.maximum(strided - consec["reads"] - consec["writes"], 0)
    directions = {}
    for name, ops, seq in (("reads", c.read_ops, c.seq_reads),
                           ("writes", c.write_ops, c.seq_writes)):
        n = S.column_sum(frame, ops)
        evaluated = np.maximum(n - np.minimum(n, per_record), 0)
        patterned = np.minimum(consec[name] + beyond_consecutive, evaluated)
        forward = np.minimum(S.nonneg(frame, seq), evaluated)
        directions[name] = (float((evaluated - patterned).sum()), float(evaluated.sum()),
                            float(forward.sum()))
    sizes = S.common_access_sizes(frame, c, top=4)
    return _random_result(module, directions, sizes, "the counters")


def random_access_traces(traces):
    """The same question answered from traced segments, for every traced layer.

    Segments are taken in time order per process, file, layer and direction
    (a stream); each after the first is consecutive when it starts where the
    previous one ended, forward when it starts there or beyond, and strided
    when its distance from the previous one's start is one of the stream's
    four most common. Reads and writes are judged apart, as from the
    counters. Segments without a recorded offset are left out."""
    if traces is None or not len(traces):
        return []
    offsets = traces["offset"].to_numpy(dtype=np.int64)
    recorded = offsets >= 0
    layers = traces["layer"].to_numpy()[recorded]
    results = []
    for layer in sorted(pd.unique(layers).tolist()):
        mask = np.flatnonzero(recorded)[layers == layer]
        rank = traces["rank"].to_numpy(dtype=np.int64)[mask]
        ident = traces["id"].to_numpy(dtype=np.uint64)[mask]
        op = traces["op"].to_numpy()[mask] == "write"
        length = traces["length"].to_numpy(dtype=np.int64)[mask]
        order = np.lexsort((traces["start"].to_numpy(dtype=np.float64)[mask], op, ident, rank))
        rank, ident, op = rank[order], ident[order], op[order]
        off, length = offsets[mask][order], length[order]
        same = (rank[1:] == rank[:-1]) & (ident[1:] == ident[:-1]) & (op[1:] == op[:-1])
        stream = np.concatenate(([0], np.cumsum(~same)))[1:][same]
        end = (off + np.maximum(length, 0))[:-1][same]
        now, stride = off[1:][same], (off[1:] - off[:-1])[same]
        consec = now == end
        forward = now >= end
        steps = pd.DataFrame({"stream": stream, "stride": stride})
        counts = steps.groupby(["stream", "stride"]).size().rename("n").reset_index()
        counts = counts[counts["stride"] != 0]
        counts = counts.sort_values(["stream", "n"], ascending=[True, False])
        common = counts.groupby("stream").head(4)[["stream", "stride"]].assign(common=True)
        steps = steps.merge(common, on=["stream", "stride"], how="left")
        strided = steps["common"].fillna(False).to_numpy(dtype=bool)
        patterned = consec | strided
        writes = op[1:][same]
        directions = {name: (float((~patterned & which).sum()), float(which.sum()),
                             float((forward & which).sum()))
                      for name, which in (("reads", ~writes), ("writes", writes))}
        sizes = pd.Series(length).value_counts().head(4)
        sizes = pd.DataFrame({"size": sizes.index.to_numpy(), "count": sizes.to_numpy()})
        results.append(_random_result(LAYER_MODULES.get(layer, layer), directions, sizes,
                                      "the traced segments"))
    return results


def _random_result(module, directions, sizes, source):
    """directions: {"reads": (unpatterned, evaluated, forward), "writes": ...}.
    A direction is random when most of its accesses are off every pattern and
    they go both ways; the finding counts the random directions (all of them
    when none is) and fires when they hold MIN_FLAGGED such accesses."""
    low, high = RANDOM_FORWARD

    def is_random(unpatterned, evaluated, forward):
        return (evaluated > 0 and unpatterned / evaluated >= RANDOM_SHARE
                and low <= forward / evaluated <= high)

    random_ones = [d for d, numbers in directions.items() if is_random(*numbers)]
    judged = random_ones or [d for d, numbers in directions.items() if numbers[1] > 0] or list(
        directions)
    unpatterned, evaluated, forward = (sum(directions[d][i] for d in judged) for i in range(3))
    share = unpatterned / evaluated if evaluated else 0.0
    forward_share = forward / evaluated if evaluated else 0.0
    fired = bool(random_ones) and unpatterned >= MIN_FLAGGED
    sized = ""
    if len(sizes):
        covered = float(sizes["count"].sum())
        top = sizes.iloc[0]
        sized = " The most common access size was %s bytes (%s of the accesses counted by size)." % (
            _count(top["size"]), _pct(float(top["count"]) / covered if covered else 0.0))
    message = ("%s of %s %s %s (%s) followed neither the end of the access before them nor one "
               "of the common strides, on the same file and process; %s moved forward (from "
               "%s)." % (_count(unpatterned), _count(evaluated), module, " and ".join(judged),
                         _pct(share), _pct(forward_share), source))
    for other in directions:
        o_unpatterned, o_evaluated, _ = directions[other]
        if other not in judged and o_evaluated > 0:
            message += (" The %s, judged apart, were not random: %s of %s (%s) off every "
                        "pattern." % (other, _count(o_unpatterned), _count(o_evaluated),
                                      _pct(o_unpatterned / o_evaluated)))
    message += sized
    if fired:
        message += (" Random access defeats read-ahead and write-behind; sorting requests by "
                    "offset or reading whole regions once usually helps.")
    return Diagnosis("random-access", TITLES["random-access"], fired, message,
                     "reads and writes judged apart: at least %s of a direction's accesses off "
                     "every pattern, between %s and %s of them moving forward, and at least %s "
                     "of them" % (_pct(RANDOM_SHARE), _pct(low), _pct(high),
                                  _count(MIN_FLAGGED)),
                     module, {"unpatterned": unpatterned, "evaluated": evaluated, "share": share,
                              "forward_share": forward_share,
                              "directions": {d: dict(zip(("unpatterned", "evaluated", "forward"),
                                                         n)) for d, n in directions.items()}})


def metadata_time(module, frame, run_time, nprocs):
    """Time in opens, closes, seeks, syncs and stats against reads and writes."""
    c = S.ModuleColumns(frame)
    if c.meta_time is None or (c.read_time is None and c.write_time is None):
        return None
    meta = float(S.nonneg(frame, c.meta_time).sum())
    calls = float(S.column_sum(frame, c.open_ops + c.meta_ops).sum())
    io = float((S.nonneg(frame, c.read_time) + S.nonneg(frame, c.write_time)).sum())
    total = meta + io
    share = meta / total if total else 0.0
    n = max(int(nprocs), 1)
    run = run_time if run_time and run_time > 0 else 1.0
    per_process = meta / n
    run_share = per_process / run
    fired = share >= META_SHARE and run_share >= META_RUN_SHARE and calls >= MIN_META_CALLS
    message = ("%s spent %s in %s metadata calls against %s reading and writing (%s of its I/O "
               "time); the average process spent %s there, %s of the %s run." % (
                   module, _seconds(meta), _count(calls), _seconds(io), _pct(share),
                   _seconds(per_process), _pct(run_share), _seconds(run)))
    if fired:
        message += (" Opening, closing, syncing and stat-ing files took more time than moving "
                    "data; fewer opens, fewer syncs or fewer files usually help.")
    return Diagnosis("metadata-time", TITLES["metadata-time"], fired, message,
                     "metadata at least %s of I/O time and at least %s of the run time per "
                     "process, in at least %s calls"
                     % (_pct(META_SHARE), _pct(META_RUN_SHARE), _count(MIN_META_CALLS)),
                     module, {"meta_time": meta, "io_time": io, "share": share,
                              "run_share": run_share, "calls": calls})


def shared_imbalance(module, frame, nprocs):
    """Shared files on which one process took far longer than the average."""
    c = S.ModuleColumns(frame)
    if c.read_time is None and c.write_time is None and c.meta_time is None:
        return None
    balance = S.shared_balance(frame, nprocs, c)
    if c.slowest_time is None and not len(balance):
        return None
    if not len(balance):
        return Diagnosis("shared-imbalance", TITLES["shared-imbalance"], False,
                         "No file of %s was used by several processes." % module,
                         _imbalance_threshold(), module, {"files": 0, "imbalanced": 0})
    slow = balance["slowest_time"].to_numpy(dtype=np.float64)
    mean = balance["mean_time"].to_numpy(dtype=np.float64)
    ratio = np.where(mean > 0, slow / np.where(mean > 0, mean, 1), 0.0)
    bad = (ratio >= IMBALANCE_RATIO) & (slow - mean >= IMBALANCE_MIN_EXCESS)
    worst = int(np.argmax(np.where(bad, slow - mean, ratio)))
    w = balance.iloc[worst]
    numbers = {"files": int(len(balance)), "imbalanced": int(bad.sum()),
               "worst_file": w["name"], "worst_ratio": float(ratio[worst]),
               "slowest_time": float(slow[worst]), "mean_time": float(mean[worst])}
    if bad.any():
        message = ("%d of %d shared %s file%s imbalanced. Worst: %s, where process %s took "
                   "%s against %s on average (%.1f times), and process %s took %s." % (
                       bad.sum(), len(balance), module,
                       " was" if len(balance) == 1 else "s were", w["name"], _rank(w["slowest_rank"]),
                       _seconds(slow[worst]), _seconds(mean[worst]), ratio[worst],
                       _rank(w["fastest_rank"]), _seconds(w["fastest_time"])))
        message += (" The other processes wait for the slowest one; spreading the data evenly "
                    "or using collective I/O usually helps.")
    else:
        message = ("None of %d shared %s files was imbalanced; the largest spread was %s, where "
                   "the slowest process took %s against %s on average." % (
                       len(balance), module, w["name"], _seconds(slow[worst]),
                       _seconds(mean[worst])))
    return Diagnosis("shared-imbalance", TITLES["shared-imbalance"], bool(bad.any()), message,
                     _imbalance_threshold(), module, numbers)


def _rank(value):
    return "?" if pd.isna(value) else str(int(value))


def _imbalance_threshold():
    return ("slowest process at least %.0f times the average process's time on the file and at "
            "least %s more" % (IMBALANCE_RATIO, _seconds(IMBALANCE_MIN_EXCESS)))


def many_small_files(frames, nprocs):
    """Many files, each small, opened by several processes.

    frames maps module names to record frames; a file seen through several
    layers (MPI-IO over POSIX, say) counts once, with its largest size. A
    file's size is the largest offset touched when the module records it,
    else the bytes moved through it."""
    per_id = []
    for module, frame in frames.items():
        c = S.ModuleColumns(frame)
        if not c.open_ops or (c.bytes_read is None and c.bytes_written is None) or not len(frame):
            continue
        opens = S.column_sum(frame, c.open_ops)
        size = S.nonneg(frame, c.bytes_read) + S.nonneg(frame, c.bytes_written)
        extent = S._extent(frame, c)
        size = np.where(np.isnan(extent), size, np.maximum(extent, size))
        per_id.append(pd.DataFrame({"id": frame["id"].to_numpy(),
                                    "rank": frame["rank"].to_numpy(), "opens": opens,
                                    "size": size}))
    if not per_id:
        return None
    records = pd.concat(per_id, ignore_index=True)
    records = records[records["opens"] > 0]
    # The size of a file is the largest any process or layer saw; a process
    # counts once per file even when several layers recorded it.
    sizes = records.groupby("id")["size"].max()
    small_ids = sizes.index[sizes < SMALL_FILE_BYTES]
    small = records[records["id"].isin(small_ids)]
    n_small = int(len(small_ids))
    ranks = small["rank"].unique()
    processes = max(int(nprocs), 1) if (ranks == -1).any() else int(len(ranks))
    fired = n_small >= MIN_SMALL_FILES and processes >= MIN_PROCESSES
    message = ("%s opened %s smaller than 1 MiB (of %s opened in all)." % (
        _counted(processes, "process", "processes"), _counted(n_small, "file"),
        _counted(len(sizes), "file")))
    if fired:
        message += (" Each file costs metadata operations on the file system's servers; "
                    "packing small files into fewer larger ones usually helps.")
    return Diagnosis("many-small-files", TITLES["many-small-files"], fired, message,
                     "at least %s files under 1 MiB opened by at least %d processes"
                     % (_count(MIN_SMALL_FILES), MIN_PROCESSES),
                     None, {"small_files": n_small, "files": int(len(sizes)),
                            "processes": processes})


def diagnose(frames, traces, job):
    """Every check that the data allows, in a fixed order.

    frames: dict module name -> record DataFrame; traces: the segments frame
    (may be empty or None); job: dict with nprocs and run_time."""
    nprocs = int(job.get("nprocs") or 1)
    run_time = float(job.get("run_time") or 0.0)
    results = []
    small = {m: small_accesses(m, f) for m, f in frames.items()}
    unaligned = {m: unaligned_accesses(m, f) for m, f in frames.items()}
    for module in frames:
        s, u = small[module], unaligned[module]
        if s is not None and u is not None and s.fired and u.fired:
            small[module], unaligned[module] = tiny_accesses(s, u), None
    results += list(small.values()) + list(unaligned.values())
    counted = set()
    for module, frame in frames.items():
        d = random_access(module, frame, nprocs)
        if d is not None:
            counted.add(module)
        results.append(d)
    # Traces answer the question for layers whose counters cannot.
    for d in random_access_traces(traces):
        if d.module not in counted:
            results.append(d)
    for module, frame in frames.items():
        results.append(metadata_time(module, frame, run_time, nprocs))
    for module, frame in frames.items():
        results.append(shared_imbalance(module, frame, nprocs))
    results.append(many_small_files(frames, nprocs))
    return [d for d in results if d is not None]
