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
# Random access: share of reads and writes at a lower offset than the one
# before them on the same file and process.
RANDOM_SHARE = 0.5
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


def random_access(module, frame, nprocs):
    """Accesses at lower offsets than the one before, from the SEQ counters.

    The first access of each process to a file has no predecessor and is not
    counted either way."""
    c = S.ModuleColumns(frame)
    if c.seq_reads is None or c.seq_writes is None:
        return None
    per_record = np.where(frame["rank"].to_numpy() == -1, max(int(nprocs), 1), 1)
    evaluated = 0.0
    for ops in (c.read_ops, c.write_ops):
        n = S.column_sum(frame, ops)
        evaluated += float(np.maximum(n - np.minimum(n, per_record), 0).sum())
    sequential = float((S.nonneg(frame, c.seq_reads) + S.nonneg(frame, c.seq_writes)).sum())
    nonseq = max(evaluated - sequential, 0.0)
    return _random_result(module, nonseq, evaluated, "the counters")


def random_access_traces(traces):
    """The same question answered from traced segments, for every traced layer.

    Segments are taken in time order per process, file, layer and direction;
    one at an offset not above the previous one's is not sequential. Segments
    without a recorded offset are left out."""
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
        order = np.lexsort((traces["start"].to_numpy(dtype=np.float64)[mask], op, ident, rank))
        rank, ident, op, off = rank[order], ident[order], op[order], offsets[mask][order]
        same = (rank[1:] == rank[:-1]) & (ident[1:] == ident[:-1]) & (op[1:] == op[:-1])
        backwards = same & (off[1:] <= off[:-1])
        results.append(_random_result(LAYER_MODULES.get(layer, layer), float(backwards.sum()),
                                      float(same.sum()), "the traced segments"))
    return results


def _random_result(module, nonseq, evaluated, source):
    share = nonseq / evaluated if evaluated else 0.0
    fired = share >= RANDOM_SHARE and nonseq >= MIN_FLAGGED
    message = ("%s of %s %s reads and writes (%s) went to a lower offset than the access before "
               "them on the same file and process (from %s)." % (
                   _count(nonseq), _count(evaluated), module, _pct(share), source))
    if fired:
        message += (" Random access defeats read-ahead and write-behind; sorting requests by "
                    "offset or reading whole regions once usually helps.")
    return Diagnosis("random-access", TITLES["random-access"], fired, message,
                     "at least %s of accesses non-sequential and at least %s of them"
                     % (_pct(RANDOM_SHARE), _count(MIN_FLAGGED)),
                     module, {"nonsequential": nonseq, "evaluated": evaluated, "share": share})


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
    for module, frame in frames.items():
        results.append(small_accesses(module, frame))
    for module, frame in frames.items():
        results.append(unaligned_accesses(module, frame))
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
