"""Aggregates of a log's record DataFrames that the report shows.

Every function takes the DataFrames as korvane.open gives them (one row per
record: id, rank, name, then the counters under the names korvane-parser
prints) and returns small results: sums, top-N tables, binned histograms.
Nothing here is proportional to the number of records in its output, so a log
of a million records makes a report of the same size as one of a hundred.

Counters are found by name, not by module: a module's counters share a prefix
(POSIX_, MPIIO_, STDIO_, ...) and the same suffixes, so a module the report
was not written for still gets whatever of its counters follow the pattern.
Negative counters (the runtime's "unknown") count as zero in every sum. Times
that no run can have (not a number, infinite, or beyond MAX_SECONDS: a damaged
log) are invalid: they count as zero in sums, are left out of timelines, and
module_summary counts them so that the page can say so.
"""

import re

import numpy as np
import pandas as pd

# Buckets of the access-size histograms, in counter order.
SIZE_BINS = ("0_100", "100_1K", "1K_10K", "10K_100K", "100K_1M", "1M_4M", "4M_10M", "10M_100M",
             "100M_1G", "1G_PLUS")
SIZE_BIN_LABELS = ("0-100", "100-1K", "1K-10K", "10K-100K", "100K-1M", "1M-4M", "4M-10M",
                   "10M-100M", "100M-1G", "1G+")
# Accesses in the first SMALL_BINS buckets are under 10 KiB.
SMALL_BINS = 3

# Operation counters: names ending in one of these, except the ones that count
# a kind of access rather than calls.
_OP_SUFFIXES = ("OPENS", "FDOPENS", "FILENOS", "DUPS", "READS", "WRITES", "SEEKS", "STATS",
                "MMAPS", "FSYNCS", "FDSYNCS", "SYNCS", "FLUSHES", "HINTS", "VIEWS")
_NOT_OPS = re.compile(r"_(CONSEC|SEQ|RENAME)_|_RW_SWITCHES$")


_UNDECODED = re.compile("[\udc80-\udcff]")


def shown(text):
    """Text from a log as the page, the plots, the timeline and the terminal
    show it: bytes of a file name that were not UTF-8 (kept by the reader as
    the interpreter keeps such names, as surrogates) appear as \\xNN."""
    return _UNDECODED.sub(lambda m: "\\x%02x" % (ord(m.group()) - 0xDC00), str(text))


#: Seconds beyond which a time or timestamp cannot come from a run (about
#: 31,700 years): such a value, NaN and the infinities are invalid.
MAX_SECONDS = 1e12


def valid_times(values):
    """Times as float64 with the invalid ones (see MAX_SECONDS) as NaN."""
    values = np.asarray(values, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        return np.where(np.isfinite(values) & (np.abs(values) <= MAX_SECONDS), values, np.nan)


def invalid_times(frame, columns):
    """How many values of the floating columns among columns are invalid."""
    count = 0
    for column in columns:
        if column is not None and frame[column].dtype == np.float64:
            values = frame[column].to_numpy()
            count += int(len(values) - np.count_nonzero(np.isfinite(values)
                                                        & (np.abs(values) <= MAX_SECONDS)))
    return count


def counter_prefix(frame):
    """The counter prefix of a module's frame ("POSIX", "MPIIO", ...), or None."""
    for column in frame.columns:
        if column not in ("id", "rank", "name") and "_" in column:
            return column.split("_", 1)[0]
    return None


class ModuleColumns:
    """Which columns of one module's frame hold which quantity (None: absent)."""

    def __init__(self, frame):
        cols = set(frame.columns)
        p = counter_prefix(frame) or ""
        self.prefix = p

        def have(name):
            return name if name in cols else None

        self.op_columns = [c for c in frame.columns
                           if c.startswith(p + "_") and not c.startswith(p + "_F_")
                           and c.endswith(_OP_SUFFIXES) and not _NOT_OPS.search(c)]
        self.read_ops = [c for c in self.op_columns if c.endswith("READS")]
        self.write_ops = [c for c in self.op_columns if c.endswith("WRITES")]
        # POSIX_OPENS already includes the fileno and dup calls.
        opens = [c for c in self.op_columns if c.endswith("OPENS")]
        self.open_ops = opens
        self.meta_ops = [c for c in self.op_columns
                         if c not in self.read_ops and c not in self.write_ops and c not in opens
                         and not c.endswith(("FILENOS", "DUPS"))]
        self.bytes_read = have(p + "_BYTES_READ")
        self.bytes_written = have(p + "_BYTES_WRITTEN")
        self.read_time = have(p + "_F_READ_TIME")
        self.write_time = have(p + "_F_WRITE_TIME")
        self.meta_time = have(p + "_F_META_TIME")
        self.open_start = have(p + "_F_OPEN_START_TIMESTAMP")
        self.close_end = have(p + "_F_CLOSE_END_TIMESTAMP")
        self.read_start = have(p + "_F_READ_START_TIMESTAMP")
        self.read_end = have(p + "_F_READ_END_TIMESTAMP")
        self.write_start = have(p + "_F_WRITE_START_TIMESTAMP")
        self.write_end = have(p + "_F_WRITE_END_TIMESTAMP")
        self.time_columns = [x for x in (
            self.read_time, self.write_time, self.meta_time, self.open_start, self.close_end,
            self.read_start, self.read_end, self.write_start, self.write_end) if x is not None]
        self.max_byte_read = have(p + "_MAX_BYTE_READ")
        self.max_byte_written = have(p + "_MAX_BYTE_WRITTEN")
        self.read_hist = self._histogram(cols, p, "READ")
        self.write_hist = self._histogram(cols, p, "WRITE")
        self.access = [(p + "_ACCESS%d_ACCESS" % i, p + "_ACCESS%d_COUNT" % i) for i in range(1, 5)
                       if p + "_ACCESS%d_ACCESS" % i in cols and p + "_ACCESS%d_COUNT" % i in cols]
        self.fastest_rank = have(p + "_FASTEST_RANK")
        self.fastest_bytes = have(p + "_FASTEST_RANK_BYTES")
        self.slowest_rank = have(p + "_SLOWEST_RANK")
        self.slowest_bytes = have(p + "_SLOWEST_RANK_BYTES")
        self.fastest_time = have(p + "_F_FASTEST_RANK_TIME")
        self.slowest_time = have(p + "_F_SLOWEST_RANK_TIME")
        self.variance_time = have(p + "_F_VARIANCE_RANK_TIME")
        self.variance_bytes = have(p + "_F_VARIANCE_RANK_BYTES")
        # POSIX's access-pattern counters.
        self.seq_reads = have(p + "_SEQ_READS")
        self.seq_writes = have(p + "_SEQ_WRITES")
        self.consec_reads = have(p + "_CONSEC_READS")
        self.consec_writes = have(p + "_CONSEC_WRITES")
        self.file_not_aligned = have(p + "_FILE_NOT_ALIGNED")
        self.file_alignment = have(p + "_FILE_ALIGNMENT")

    @staticmethod
    def _histogram(cols, p, kind):
        for infix in ("", "AGG_"):
            names = ["%s_SIZE_%s_%s%s" % (p, kind, infix, b) for b in SIZE_BINS]
            if all(n in cols for n in names):
                return names
        return None

    @property
    def has_histogram(self):
        return self.read_hist is not None or self.write_hist is not None


def nonneg(frame, column):
    """The column as float64 with negative (unknown) values as 0; zeros if absent."""
    if column is None:
        return np.zeros(len(frame))
    # na_value: nullable columns.
    values = frame[column].to_numpy(dtype=np.float64, na_value=0.0)
    if frame[column].dtype == np.float64:
        values = valid_times(values)
    with np.errstate(invalid="ignore"):
        return np.where(values > 0, values, 0.0)


def column_sum(frame, columns):
    """Sum over the rows of several columns, negatives as 0 (one array)."""
    total = np.zeros(len(frame))
    for c in columns:
        total += nonneg(frame, c)
    return total


def op_label(prefix, column):
    """A counter's name as words: MPIIO_COLL_WRITES -> "coll writes"."""
    return column[len(prefix) + 1:].lower().replace("_", " ")


def module_summary(frame, columns=None):
    """Totals of one module: records, files, bytes, operations, times."""
    c = columns or ModuleColumns(frame)
    summary = {
        "records": int(len(frame)),
        "files": int(frame["id"].nunique()) if len(frame) else 0,
        "shared_records": int((frame["rank"] == -1).sum()) if len(frame) else 0,
        "bytes_read": float(nonneg(frame, c.bytes_read).sum()),
        "bytes_written": float(nonneg(frame, c.bytes_written).sum()),
        "reads": float(column_sum(frame, c.read_ops).sum()),
        "writes": float(column_sum(frame, c.write_ops).sum()),
        "opens": float(column_sum(frame, c.open_ops).sum()),
        "read_time": float(nonneg(frame, c.read_time).sum()),
        "write_time": float(nonneg(frame, c.write_time).sum()),
        "meta_time": float(nonneg(frame, c.meta_time).sum()),
        "has_bytes": c.bytes_read is not None or c.bytes_written is not None,
        "has_times": any(x is not None for x in (c.read_time, c.write_time, c.meta_time)),
        "invalid_times": invalid_times(frame, c.time_columns),
    }
    summary["operations"] = [(op_label(c.prefix, col), float(nonneg(frame, col).sum()))
                             for col in c.op_columns]
    return summary


def size_histogram(frame, columns=None):
    """Access counts per size bucket: dict with "read" and "write" arrays (or None)."""
    c = columns or ModuleColumns(frame)
    out = {}
    for kind, names in (("read", c.read_hist), ("write", c.write_hist)):
        out[kind] = None if names is None else np.array([nonneg(frame, n).sum() for n in names])
    return out


def common_access_sizes(frame, columns=None, top=4):
    """The most common access sizes over all records: DataFrame size, count.

    Each record keeps its own four most common sizes; summing their counts per
    size over records gives the job's most common sizes (a size common only
    in records where it was not among the four is undercounted, as in any
    merge of per-record top lists)."""
    c = columns or ModuleColumns(frame)
    if not c.access or not len(frame):
        return pd.DataFrame({"size": pd.Series([], dtype=np.int64),
                             "count": pd.Series([], dtype=np.int64)})
    sizes = np.concatenate([frame[a].to_numpy(dtype=np.int64) for a, _ in c.access])
    counts = np.concatenate([frame[n].to_numpy(dtype=np.int64) for _, n in c.access])
    keep = counts > 0
    table = pd.DataFrame({"size": sizes[keep], "count": counts[keep]})
    table = table.groupby("size", as_index=False)["count"].sum()
    table = table.sort_values(["count", "size"], ascending=[False, True]).head(top)
    return table.reset_index(drop=True)


def per_file(frame, nprocs, columns=None):
    """One row per file (record id) of a module, over all its records.

    Columns: id, name, processes (how many used it: all for a shared record),
    shared (a rank -1 record, or records of several processes), bytes_read,
    bytes_written, bytes, read_time, write_time, meta_time, time, opens,
    first_open, last_close (NaN when never recorded), extent (largest offset
    touched plus one, NaN when the module does not record it)."""
    c = columns or ModuleColumns(frame)
    if not len(frame):
        return pd.DataFrame(columns=["id", "name", "processes", "shared", "bytes_read",
                                     "bytes_written", "bytes", "read_time", "write_time",
                                     "meta_time", "time", "opens", "first_open", "last_close",
                                     "extent"])
    work = pd.DataFrame({
        "id": frame["id"].to_numpy(),
        "rank": frame["rank"].to_numpy(),
        "bytes_read": nonneg(frame, c.bytes_read),
        "bytes_written": nonneg(frame, c.bytes_written),
        "read_time": nonneg(frame, c.read_time),
        "write_time": nonneg(frame, c.write_time),
        "meta_time": nonneg(frame, c.meta_time),
        "opens": column_sum(frame, c.open_ops),
        "first_open": _timestamps(frame, c.open_start),
        "last_close": _timestamps(frame, c.close_end),
        "extent": _extent(frame, c),
        "all": (frame["rank"].to_numpy() == -1),
    })
    grouped = work.groupby("id", sort=False)
    files = grouped.agg(bytes_read=("bytes_read", "sum"), bytes_written=("bytes_written", "sum"),
                        read_time=("read_time", "sum"), write_time=("write_time", "sum"),
                        meta_time=("meta_time", "sum"), opens=("opens", "sum"),
                        first_open=("first_open", "min"), last_close=("last_close", "max"),
                        extent=("extent", "max"), ranks=("rank", "nunique"), all=("all", "any"))
    files = files.reset_index()
    files["processes"] = np.where(files["all"], max(int(nprocs), 1), files["ranks"])
    files["shared"] = files["all"] | (files["ranks"] > 1)
    files["bytes"] = files["bytes_read"] + files["bytes_written"]
    files["time"] = files["read_time"] + files["write_time"] + files["meta_time"]
    files["name"] = file_names(frame, files["id"])
    return files.drop(columns=["ranks", "all"])


def file_names(frame, ids):
    """The names of record ids (a Series aligned with ids); a record the log
    has no name for is shown by its id."""
    # Only the two columns: dropping duplicates on the frame would copy it all.
    pairs = frame[["id", "name"]]
    names = pairs[~pairs["id"].duplicated()].set_index("id")["name"]
    ids = pd.Series(np.asarray(ids), index=getattr(ids, "index", None))
    mapped = ids.map(names)
    missing = mapped.isna() | (mapped == "")
    if missing.any():
        mapped = mapped.astype(object)
        mapped[missing] = ["(no name) record %d" % int(i) for i in ids[missing]]
    return mapped


def _timestamps(frame, column):
    if column is None:
        return np.full(len(frame), np.nan)
    values = valid_times(frame[column].to_numpy(dtype=np.float64))
    with np.errstate(invalid="ignore"):
        return np.where(values > 0, values, np.nan)


def _extent(frame, c):
    if c.max_byte_read is None and c.max_byte_written is None:
        return np.full(len(frame), np.nan)
    top = np.maximum(
        frame[c.max_byte_read].to_numpy(dtype=np.float64) if c.max_byte_read else -1.0,
        frame[c.max_byte_written].to_numpy(dtype=np.float64) if c.max_byte_written else -1.0)
    return np.maximum(top + 1, 0.0)


def top_files(files, by, top=10):
    """The top rows of a per_file table by a column, biggest first, zero rows dropped."""
    chosen = files[files[by] > 0]
    return chosen.nlargest(top, by) if len(chosen) > top else chosen.sort_values(by, ascending=False)


def shared_balance(frame, nprocs, columns=None):
    """Per-process balance of the files that several processes used.

    From a shared (rank -1) record: the fastest and slowest process and their
    times and bytes, the variance of time and bytes across processes as the
    runtime reduced them. From several per-process records of one file: the
    same, worked out here over those records. Time is read + write + metadata
    time. Columns: id, name, processes, fastest_rank, fastest_time,
    fastest_bytes, slowest_rank, slowest_time, slowest_bytes, mean_time,
    variance_time, variance_bytes."""
    c = columns or ModuleColumns(frame)
    cols = ["id", "name", "processes", "fastest_rank", "fastest_time", "fastest_bytes",
            "slowest_rank", "slowest_time", "slowest_bytes", "mean_time", "variance_time",
            "variance_bytes"]
    if not len(frame):
        return pd.DataFrame(columns=cols)
    time = nonneg(frame, c.read_time) + nonneg(frame, c.write_time) + nonneg(frame, c.meta_time)
    moved = nonneg(frame, c.bytes_read) + nonneg(frame, c.bytes_written)
    parts = []

    shared = frame["rank"].to_numpy() == -1
    if shared.any() and c.slowest_time is not None:
        sub = frame[shared]
        n = max(int(nprocs), 1)

        def col(name, default=np.nan):
            if not name:
                return np.full(len(sub), default)
            values = sub[name].to_numpy(dtype=np.float64)
            return valid_times(values) if sub[name].dtype == np.float64 else values

        parts.append(pd.DataFrame({
            "id": sub["id"].to_numpy(), "name": file_names(frame, sub["id"]).to_numpy(),
            "processes": np.full(len(sub), n),
            "fastest_rank": col(c.fastest_rank), "fastest_time": col(c.fastest_time),
            "fastest_bytes": col(c.fastest_bytes),
            "slowest_rank": col(c.slowest_rank), "slowest_time": col(c.slowest_time),
            "slowest_bytes": col(c.slowest_bytes),
            "mean_time": time[shared] / n,
            "variance_time": col(c.variance_time), "variance_bytes": col(c.variance_bytes)}))

    # Files that several processes used without a reduced record.
    per_rank = ~shared
    ids = frame["id"].to_numpy()
    dup = pd.Series(ids[per_rank]).duplicated(keep=False).to_numpy()
    if dup.any():
        sub = pd.DataFrame({"id": ids[per_rank][dup],
                            "rank": frame["rank"].to_numpy()[per_rank][dup],
                            "time": time[per_rank][dup], "bytes": moved[per_rank][dup]})
        # Several records of one process for one file (not written by the
        # runtime, but possible in a merged log) count as that process's sum.
        sub = sub.groupby(["id", "rank"], as_index=False)[["time", "bytes"]].sum()
        g = sub.groupby("id")
        stats = g.agg(processes=("rank", "size"), mean_time=("time", "mean"))
        stats["variance_time"] = g["time"].var(ddof=0)
        stats["variance_bytes"] = g["bytes"].var(ddof=0)
        fast = sub.loc[g["time"].idxmin()].set_index("id")
        slow = sub.loc[g["time"].idxmax()].set_index("id")
        stats["fastest_rank"] = fast["rank"]
        stats["fastest_time"] = fast["time"]
        stats["fastest_bytes"] = fast["bytes"]
        stats["slowest_rank"] = slow["rank"]
        stats["slowest_time"] = slow["time"]
        stats["slowest_bytes"] = slow["bytes"]
        stats = stats.reset_index()
        stats["name"] = file_names(frame, stats["id"])
        parts.append(stats[cols])
    if not parts:
        return pd.DataFrame(columns=cols)
    return pd.concat(parts, ignore_index=True)[cols]


def valid_segments(traces):
    """Boolean mask of the trace segments whose start and end are valid times
    and not negative."""
    start = valid_times(traces["start"].to_numpy(dtype=np.float64))
    end = valid_times(traces["end"].to_numpy(dtype=np.float64))
    with np.errstate(invalid="ignore"):
        return (start >= 0) & (end >= 0)


def trace_activity(traces, bins=400, max_ranks=None):
    """Busy time slices of each process's traced reads and writes.

    Segments whose times are invalid (see valid_segments) are left out;
    None when no segment is left. Returns (t0, t1, ranks, busy): ranks are all traced processes in order;
    busy maps (rank, op) to a boolean array of `bins` slices of [t0, t1] that
    some segment overlaps, for the first max_ranks processes (all when None)
    and only where that process did that operation. One pass over the
    segments whatever their number."""
    if traces is None or not len(traces):
        return None
    traces = traces[valid_segments(traces)]
    if not len(traces):
        return None
    start = traces["start"].to_numpy(dtype=np.float64)
    end = np.maximum(traces["end"].to_numpy(dtype=np.float64), start)
    t0, t1 = float(start.min()), float(end.max())
    if t1 <= t0:
        t1 = t0 + 1e-6
    ranks, rank_index = np.unique(traces["rank"].to_numpy(dtype=np.int64), return_inverse=True)
    shown = len(ranks) if max_ranks is None else min(len(ranks), max_ranks)
    keep = rank_index < shown
    width = (t1 - t0) / bins
    first = np.clip(((start[keep] - t0) / width).astype(np.int64), 0, bins - 1)
    last = np.clip(((end[keep] - t0) / width).astype(np.int64), 0, bins - 1)
    writes = (traces["op"].to_numpy()[keep] == "write").astype(np.int64)
    # Per process and operation: +1 where a segment starts, -1 after it ends;
    # a slice is busy where the running sum is positive.
    edges = np.zeros((shown, 2, bins + 1), dtype=np.int64)
    np.add.at(edges, (rank_index[keep], writes, first), 1)
    np.add.at(edges, (rank_index[keep], writes, last + 1), -1)
    covered = np.cumsum(edges, axis=2)[:, :, :-1] > 0
    busy = {}
    for i in range(shown):
        for k, op in enumerate(("read", "write")):
            if covered[i, k].any():
                busy[(int(ranks[i]), op)] = covered[i, k]
    return t0, t1, [int(r) for r in ranks], busy


def last_timestamp(frames, traces=None):
    """The latest valid timestamp of any record or traced segment (seconds
    since the job's clock origin), 0.0 when there is none."""
    latest = 0.0
    for frame in frames.values():
        for column in frame.columns:
            if column.endswith("_TIMESTAMP") and frame[column].dtype == np.float64 and len(frame):
                values = valid_times(frame[column].to_numpy())
                if np.isfinite(values).any():
                    latest = max(latest, float(np.nanmax(values)))
    if traces is not None and len(traces):
        ends = valid_times(traces["end"].to_numpy(dtype=np.float64))
        if np.isfinite(ends).any():
            latest = max(latest, float(np.nanmax(ends)))
    return latest


def run_time(job, frames, traces=None):
    """The job's run time to the precision the log holds: (seconds, source).

    The header's start and end are whole seconds of the wall clock, so their
    difference d only says that the run took between d - 1 and d + 1
    seconds. The records' timestamps count from the runtime's start with the
    clock's precision: the latest of them is when the last recorded I/O
    ended. When that falls in the header's bounds it is the run time
    (source "records"); otherwise (a job that went on computing after its
    last I/O) the header's whole seconds are (source "header")."""
    start, end = job.get("start_time"), job.get("end_time")
    header = None
    try:
        if start is not None and end is not None and 0 <= int(end) - int(start) <= MAX_SECONDS:
            header = float(int(end) - int(start))
    except (TypeError, ValueError, OverflowError):
        header = None
    last = last_timestamp(frames, traces)
    if header is None:
        return (last, "records") if last > 0 else (float(job.get("run_time") or 0.0), "header")
    if last > 0 and header - 1 <= last <= header + 1:
        return last, "records"
    return max(header, 0.0), "header"


def process_io_times(frames, counted, nprocs):
    """I/O time (read + write + metadata) of each process over the records
    the totals hold (counted: layer -> row mask, see korvane.layers), as an
    array of nprocs values. A shared record (rank -1) gives each process the
    average and its slowest process the slowest time it recorded."""
    n = max(int(nprocs), 1)
    per = np.zeros(n)
    for module, mask in counted.items():
        frame = frames[module][mask]
        if not len(frame):
            continue
        c = ModuleColumns(frame)
        time = nonneg(frame, c.read_time) + nonneg(frame, c.write_time) + nonneg(frame, c.meta_time)
        ranks = frame["rank"].to_numpy(dtype=np.int64)
        own = (ranks >= 0) & (ranks < n)
        np.add.at(per, ranks[own], time[own])
        shared = ranks == -1
        if shared.any():
            average = time[shared] / n
            per += average.sum()
            if c.slowest_rank is not None and c.slowest_time is not None:
                slow_rank = frame[c.slowest_rank].to_numpy(dtype=np.int64)[shared]
                slow_time = nonneg(frame, c.slowest_time)[shared]
                ok = (slow_rank >= 0) & (slow_rank < n)
                np.add.at(per, slow_rank[ok], np.maximum(slow_time[ok] - average[ok], 0.0))
    return per


def host_io(log, frames, columns):
    """Where the job ran and what each host's ranks moved, from the log's host
    table: ([(host, ranks, {module: bytes read and written})], {module: bytes
    of records that are no one host's: rank -1, all processes}); None for a
    log without the table. Each module counts apart: a layer's bytes are
    also beneath it, so the modules are not added."""
    runs = getattr(log, "host_ranks", None)
    if runs is None or not len(runs):
        return None
    ranks = (runs["last_rank"] - runs["first_rank"] + 1).groupby(runs["host"], sort=False).sum()
    moved = {h: {} for h in ranks.index}
    shared = {}
    for module, frame in frames.items():
        cols = [c for c in (columns[module].bytes_read, columns[module].bytes_written) if c]
        if not cols or not len(frame):
            continue
        moved_by = frame[cols].clip(lower=0).sum(axis=1).to_numpy()
        where = log.host_of(frame["rank"].to_numpy())
        mine = where != None  # noqa: E711 (element-wise)
        shared[module] = int(moved_by[~mine].sum())
        for host, total in pd.Series(moved_by[mine]).groupby(where[mine]).sum().items():
            moved[host][module] = int(total)
    return [(h, int(n), moved[h]) for h, n in ranks.items()], shared
