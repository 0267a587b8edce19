"""A site's whole log archive as Dask DataFrames.

    arch = korvane.archive.load(["/logs/2026/12", "/logs/extra/*.korvane"])
    arch.jobs                 # one row per job (its log, or its process logs together)
    arch.records("POSIX")     # one row per file record, with the job's key columns
    arch.errors               # one row per log that could not be read: path, message

Logs are read in parallel, one task per group of logs, on whatever Dask
scheduler is active (a distributed Client, or Dask's default). Reading happens
once: the groups are persisted and every table is cut from them. A log that
cannot be read becomes a row of the errors table, never a failed computation.

Files found by searching a directory or matching a pattern are read only when
they are regular files reached without a symbolic link; a path named as such
may be a link, to a regular file. A job cut short leaves process logs
(`<job log stem>_rank<r>.korvane`, metadata `rank=` and `partial=`): they
count as one job, and not at all when the job's own log or their joined log
is in the archive too.
"""

from __future__ import annotations

import errno
import glob
import os
import re
import stat

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

import korvane
from korvane import diagnoses, internal_files, layers

# The modules whose totals the job table carries, by their log name, and the
# prefix of their counters.
TOTAL_MODULES = {"POSIX": "POSIX", "MPI-IO": "MPIIO", "STDIO": "STDIO"}
TOTALS = ("bytes_read", "bytes_written", "reads", "writes", "opens", "read_time",
          "write_time", "meta_time")

JOB_COLUMNS = {
    "log": "object", "uid": "int64", "jobid": "int64", "exe": "object",
    "nprocs": "int64", "start": "datetime64[ns]", "end": "datetime64[ns]",
    "run_time": "float64", "partial_flags": "int64", "partial": "bool",
    "records": "int64", "diagnoses": "object", "process_logs": "int64",
}
for _prefix in TOTAL_MODULES.values():
    for _total in TOTALS:
        JOB_COLUMNS[f"{_prefix.lower()}_{_total}"] = (
            "float64" if _total.endswith("time") else "int64")
# Each byte and second once (korvane.layers): a file's at its top layer
# (MPI-IO > STDIO > POSIX). The module totals above are what each layer
# recorded; <prefix>_counted_bytes and _counted_io_time the part of them on
# files where that layer is the top one, which bytes and io_time add up.
ONCE = ("bytes", "io_time")
for _total in ONCE:
    JOB_COLUMNS[_total] = "float64" if _total == "io_time" else "int64"
for _prefix in TOTAL_MODULES.values():
    for _total in ONCE:
        JOB_COLUMNS[f"{_prefix.lower()}_counted_{_total}"] = (
            "float64" if _total == "io_time" else "int64")

# Columns every per-file table starts with: the job's keys, then the record's.
RECORD_KEYS = {"log": "object", "jobid": "int64", "uid": "int64", "exe": "object",
               "start": "datetime64[ns]", "id": "uint64", "rank": "int64",
               "name": "object", "mount": "object", "fs_type": "object"}
ERROR_COLUMNS = {"log": "object", "message": "object"}

LOG_SUFFIXES = (".korvane",)


def _sources(sources):
    if isinstance(sources, (str, os.PathLike)):
        sources = [sources]
    return list(map(os.fspath, sources))


def _search_one(source, found):
    """Adds the logs one source names to found (path -> whether it may be
    read through a symbolic link: only a path named as such may; a file found
    by searching a directory or matching a pattern is taken as it is in the
    directory, a link there is listed, to be refused when read)."""
    if os.path.isdir(source):
        for root, _dirs, files in os.walk(source):
            for f in files:
                if f.endswith(LOG_SUFFIXES):
                    found.setdefault(os.path.join(root, f), False)
    elif glob.has_magic(source):
        for path in glob.glob(source, recursive=True):
            if os.path.islink(path) or os.path.isfile(path):
                found.setdefault(path, False)
    else:
        found[source] = True


def _search(sources):
    """The logs named by sources: {path: whether it may be read through a link}."""
    found = {}
    for source in _sources(sources):
        _search_one(source, found)
    return found


def find_logs(sources):
    """The log files named by directories (searched recursively for *.korvane),
    glob patterns and plain paths, sorted and without repeats."""
    return sorted(_search(sources))


class SourceError(ValueError):
    """A source that names no log. `missing` is true when it names nothing
    at all (a path that does not exist, or a link to nothing): a usage error
    for the command, where a directory or pattern without logs is a failed
    run."""

    def __init__(self, message, missing):
        super().__init__(message)
        self.missing = missing


def missing_sources(sources):
    """The sources that name nothing: a plain path that is neither a directory
    nor a file (it does not exist, or is a link to nothing)."""
    return [s for s in _sources(sources)
            if not glob.has_magic(s) and not os.path.isdir(s) and not os.path.isfile(s)]


def check_sources(sources):
    """Raises SourceError for the first source that names no log: a path that
    does not exist, a directory holding no *.korvane file, a pattern matching
    none, or no source at all. Every archive command and load() check this
    before any work, so that an archive that is not there is never reported
    as an archive of no jobs."""
    sources = _sources(sources)
    if not sources:
        raise SourceError("no logs named", missing=True)
    for source in sources:
        if source in missing_sources([source]):
            raise SourceError("no such log or directory: %s" % text(source), missing=True)
        found = {}
        _search_one(source, found)
        if not found:
            raise SourceError("no logs found in %s" % text(source), missing=False)


def text(value):
    """A string as it can be shown and written: bytes of a name that are not
    UTF-8 (kept by the reader as lone surrogates) become U+FFFD."""
    if not isinstance(value, str):
        return value
    try:
        value.encode("utf-8")
        return value
    except UnicodeEncodeError:
        pass
    try:
        return value.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    except UnicodeEncodeError:
        return value.encode("utf-8", "replace").decode("utf-8")


# A process log: <stem>_rank<r>.korvane, or <stem>_rank<r>-<20 digits>.korvane
# when the first name was taken.
_PROCESS_LOG = re.compile(r"^(?P<stem>.*)_rank(?P<rank>[0-9]+)(-[0-9]{20})?\.korvane$", re.S)
# A job's own log: <stem>_<n>.korvane as the runtime names it, or
# <stem>.korvane (a name given with KORVANE_LOGFILE).
_JOB_LOG = re.compile(r"^(?P<stem>.*?)(_[0-9]+)?\.korvane$", re.S)


def _process_stem(path):
    """For a name of the process-log form, the path of the job's log it
    belongs to without its suffix (<stem>); None for any other name."""
    found = _PROCESS_LOG.match(path)
    return found.group("stem") if found else None


def _job_stems(path):
    """The stems a job's own log of this name can have."""
    stems = {path[:-len(".korvane")]} if path.endswith(".korvane") else set()
    found = _JOB_LOG.match(path)
    if found:
        stems.add(found.group("stem"))
    return stems


_KINDS = ("", "INDEP_", "COLL_", "SPLIT_", "NB_")


def _total_columns(prefix):
    """For each total, the counters of a module that add up to it."""
    return {
        "bytes_read": [f"{prefix}_BYTES_READ"],
        "bytes_written": [f"{prefix}_BYTES_WRITTEN"],
        "reads": [f"{prefix}_{k}READS" for k in _KINDS],
        "writes": [f"{prefix}_{k}WRITES" for k in _KINDS],
        "opens": [f"{prefix}_OPENS", f"{prefix}_INDEP_OPENS", f"{prefix}_COLL_OPENS",
                  f"{prefix}_FDOPENS"],
        "read_time": [f"{prefix}_F_READ_TIME"],
        "write_time": [f"{prefix}_F_WRITE_TIME"],
        "meta_time": [f"{prefix}_F_META_TIME"],
    }


_TOTAL_COLUMNS = {prefix: _total_columns(prefix) for prefix in TOTAL_MODULES.values()}


def _module_totals(prefix, arrays):
    """Sums of one module's records (the reader's counter arrays): bytes,
    operation counts and times; a negative value (a counter an older log
    lacks reads -1) counts as 0."""
    wanted = _TOTAL_COLUMNS[prefix]
    totals = {}
    for floating, names_key, values_key in ((False, "int_names", "ints"),
                                            (True, "float_names", "floats")):
        index = {name: i for i, name in enumerate(arrays[names_key])}
        values = arrays[values_key]
        for key in (k for k in wanted if k.endswith("time") == floating):
            rows = [index[n] for n in wanted[key] if n in index]
            block = values[rows] if rows else values[:0]
            value = block[block > 0].sum() if block.size else 0
            totals[key] = float(value) if floating else int(value)
    return totals


def _holds(point, name):
    """Whether mount point `point` holds file `name`: the same path, or the
    mount point followed by a path separator (so /scratch holds /scratch/x,
    never /scratch2/x)."""
    if not point or not name or not name.startswith(point):
        return False
    return len(name) == len(point) or point.endswith("/") or name[len(point)] == "/"


def _mount_of(names, mounts):
    """For each file name (an array), the mount point and file-system
    type that hold it (the longest mount point holding it), or empty strings."""
    ordered = sorted(mounts, key=lambda m: len(m[0]), reverse=True)
    known = {}

    def lookup(name):
        if name not in known:
            known[name] = next(((p, t) for p, t in ordered
                                if isinstance(name, str) and _holds(p, name)), ("", ""))
        return known[name]

    found = [lookup(name) for name in names]
    points = np.array([text(f[0]) for f in found], dtype=object)
    types = np.array([text(f[1]) for f in found], dtype=object)
    return points, types


def job_diagnoses(frames, traces, job):
    """Titles of the job-report diagnoses that a job trips, joined by ";":
    the one computation behind the job table's diagnoses column, which the
    site report lists and the export writes. frames: {module: records frame}."""
    found = diagnoses.diagnose(frames, traces, job)
    return ";".join(sorted({d.title for d in found if d.fired}))


def _counted_once(frames):
    """The job's bytes and I/O time with each file counted at its top layer,
    and each layer's counted part (korvane.layers)."""
    accounting = layers.count_once(frames)
    totals = accounting.totals
    row = {"bytes": int(totals["bytes"]), "io_time": float(totals["io_time"])}
    for module, counted in accounting.layers.iterrows():
        low = TOTAL_MODULES[module].lower()
        row[f"{low}_counted_bytes"] = int(counted["counted_bytes_read"]
                                          + counted["counted_bytes_written"])
        row[f"{low}_counted_io_time"] = float(counted["counted_read_time"]
                                              + counted["counted_write_time"]
                                              + counted["counted_meta_time"])
    return row


class Refused(Exception):
    """A file the archive does not read (a link, not a regular file)."""


def _open(path, follow):
    """Opens a log without following a symbolic link at its name (unless
    follow), and only a regular file: the reader is given the descriptor's
    /proc/self/fd name, so the file checked is the file read."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow else os.O_NOFOLLOW)
    try:
        fd = os.open(path, flags)
    except OSError as error:
        if error.errno == errno.ELOOP and not follow:
            raise Refused("a symbolic link: not followed") from None
        raise Refused("cannot open: %s" % os.strerror(error.errno)) from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Refused("not a regular file")
        return korvane.open("/proc/self/fd/%d" % fd)
    finally:
        os.close(fd)


def _int64(value):
    value = int(value)
    if not -2**63 <= value < 2**63:
        raise ValueError("value out of range: %d" % value)
    return value


def read_log(path, follow=True, all_files=False):
    """One log as a job row (dict, its diagnoses among them) and, per module,
    the reader's counter arrays of its records and the mount of each record's
    file; without the MPI library's own files unless all_files
    (internal_files)."""
    with internal_files.view(_open(path, follow), all_files) as log:
        job = log.job
        metadata = job.get("metadata") or {}
        rank = metadata.get("rank")
        row = {
            "log": path, "uid": _int64(job["uid"]), "jobid": _int64(job["jobid"]),
            "exe": text(job["exe"]), "nprocs": _int64(job["nprocs"]),
            "start": pd.Timestamp(int(job["start_time"]), unit="s"),
            "end": pd.Timestamp(int(job["end_time"]), unit="s"),
            "run_time": float(job["run_time"]),
            "partial_flags": int(log.partial_flags),
            "partial": bool(log.partial_flags),
            # Kept apart from the table: what tells a process log from a
            # job's log and a joined one.
            "_rank": int(rank) if rank is not None and str(rank).isdigit() else -1,
            "_joined": rank is None and "partial" in metadata,
        }
        modules = {}
        for module in log.modules:
            arrays = dict(log.counter_arrays(module))
            arrays["name"] = np.array([text(n) for n in arrays["name"]], dtype=object)
            if module in TOTAL_MODULES:
                prefix = TOTAL_MODULES[module]
                for key, value in _module_totals(prefix, arrays).items():
                    row[f"{prefix.lower()}_{key}"] = value
            modules[module] = (arrays, _mount_of(arrays["name"], log.mounts))
        row["records"] = sum(len(a["id"]) for a, _ in modules.values())
        frames = {m: log.records(m) for m in log.modules}
        row["diagnoses"] = job_diagnoses(frames, log.traces, job)
        row.update(_counted_once(frames))
    for column, dtype in JOB_COLUMNS.items():
        row.setdefault(column, 0.0 if dtype == "float64" else 0)
    return row, modules


def _joined_arrays(parts):
    """The counter arrays of several logs' records of one module as one set,
    or None when they cannot be joined column by column (counters that differ,
    or per-record tails of varying width)."""
    first = parts[0]
    if any("tail" in a or a["int_names"] != first["int_names"]
           or a["float_names"] != first["float_names"] or a["unsigned"] != first["unsigned"]
           for a in parts):
        return None
    joined = dict(first)
    for key, axis in (("id", 0), ("name", 0), ("ints", 1), ("floats", 1)):
        joined[key] = np.concatenate([a[key] for a in parts], axis=axis)
    return joined


def _keyed(module_parts, rows):
    """One module's records of a group as one frame, the job's key columns and
    the mounts in front. module_parts: (job index, counter arrays, (mounts, types))."""
    arrays = [a for _, a, _ in module_parts]
    joined = _joined_arrays(arrays)
    if joined is not None:
        frame = korvane.records_frame(joined)
    else:
        frame = pd.concat([korvane.records_frame(a) for a in arrays], ignore_index=True)
    counts = [len(a["id"]) for a in arrays]
    keys = {}
    for column in ("log", "jobid", "uid", "exe", "start"):
        values = np.array([rows[i][column] for i, _, _ in module_parts],
                          dtype=RECORD_KEYS[column] if column != "start" else "datetime64[ns]")
        keys[column] = np.repeat(values, counts)
    keys["mount"] = np.concatenate([m[0] for _, _, m in module_parts])
    keys["fs_type"] = np.concatenate([m[1] for _, _, m in module_parts])
    front = pd.DataFrame(keys)
    keyed = pd.concat([front, frame.drop(columns=[c for c in front if c in frame])], axis=1)
    return keyed[list(RECORD_KEYS) + [c for c in keyed.columns if c not in RECORD_KEYS]]


def _message(error, path):
    """What the errors table says of a log that failed: the message alone (its
    lines, no other control character, at most 1000 characters), with the
    file's name where the reader saw a descriptor."""
    message = re.sub(r"/proc/self/fd/[0-9]+", lambda _: text(os.fspath(path)), str(error))
    message = "".join(c if c.isprintable() or c == "\n" else "\ufffd" for c in text(message))
    return message.strip()[:1000] or type(error).__name__


def read_group(paths, follow=None, all_files=False):
    """A group of logs: the job table, the record tables and the errors.
    follow: for each path, whether it may be read through a link (default:
    every path may); all_files: as read_log."""
    rows, errors, modules, ident = [], [], {}, []
    for k, path in enumerate(paths):
        try:
            row, log_modules = read_log(path, True if follow is None else follow[k], all_files)
        except Exception as error:  # noqa: BLE001 - any failure is the log's
            errors.append({"log": path, "message": _message(error, path)})
            continue
        for module, (arrays, mounts) in log_modules.items():
            modules.setdefault(module, []).append((len(rows), arrays, mounts))
        ident.append({"log": path, "uid": row["uid"], "jobid": row["jobid"],
                      "nprocs": row["nprocs"], "start": row["start"], "end": row["end"],
                      "rank": row["_rank"], "joined": row["_joined"]})
        rows.append(row)
    jobs = _typed(pd.DataFrame(rows, columns=list(JOB_COLUMNS)), JOB_COLUMNS)
    errs = _typed(pd.DataFrame(errors, columns=list(ERROR_COLUMNS)), ERROR_COLUMNS)
    return {"jobs": jobs, "errors": errs, "ident": ident,
            "records": {m: _keyed(parts, rows) for m, parts in modules.items()}}


def _identity(group):
    return group["ident"]


def plan_process_logs(ident):
    """Which logs stand for which jobs, from the identity of every readable
    log (a list of dicts: log, uid, jobid, nprocs, start, end, rank, joined).

    The process logs of one job (rank >= 0, in one directory under one stem,
    of one user, job id and process count) count as one job: not at all when
    the job's own log (<stem>_<n>.korvane or <stem>.korvane) or a log joined from them (metadata
    partial= without rank=, same user, job id and process count, overlapping
    in time) is there too; otherwise together, as the lowest rank's log.
    Returns (dropped paths, {path: the path of the job row it adds to})."""
    by_stem = {}
    for item in ident:
        if item["rank"] < 0 and not item["joined"]:
            for stem in _job_stems(item["log"]):
                by_stem.setdefault(stem, item)
    jobs = {}
    for item in ident:
        if item["rank"] < 0:
            continue
        stem = _process_stem(item["log"]) or item["log"]
        key = (stem, item["uid"], item["jobid"], item["nprocs"])
        jobs.setdefault(key, []).append(item)
    joined = {}
    for item in ident:
        if item["rank"] < 0 and item["joined"]:
            joined.setdefault((item["uid"], item["jobid"], item["nprocs"]), []).append(item)
    dropped, into = set(), {}
    for (stem, uid, jobid, nprocs), items in jobs.items():
        own = by_stem.get(stem)
        start = min(i["start"] for i in items)
        end = max(i["end"] for i in items)
        final = own is not None and own["rank"] < 0 and (own["uid"], own["jobid"]) == (uid, jobid)
        final = final or any(j["start"] <= end and j["end"] >= start
                             for j in joined.get((uid, jobid, nprocs), ()))
        items = sorted(items, key=lambda i: (i["rank"], i["log"]))
        if final:
            dropped.update(i["log"] for i in items)
        else:
            for item in items:
                into[item["log"]] = items[0]["log"]
    return dropped, into


_SUMMED = [c for c in JOB_COLUMNS if c.startswith(tuple(p.lower() + "_"
                                                          for p in TOTAL_MODULES.values()))
           or c in ONCE]


def _combined_jobs(jobs, into):
    """The job table with the rows of one job's process logs made one."""
    jobs = jobs.assign(process_logs=jobs["log"].map(lambda p: 1 if p in into else 0))
    if not into or not jobs["log"].isin(list(into)).any():
        return jobs
    key = jobs["log"].map(lambda p: into.get(p, p))
    alone = jobs[~jobs["log"].isin(list(into))]
    parts = jobs[jobs["log"].isin(list(into))].assign(_key=key)
    rows = []
    for lead, frame in parts.groupby("_key", sort=False):
        frame = frame.sort_values("log", key=lambda c: c.map(lambda p: p != lead))
        row = frame.iloc[0].to_dict()
        row.update({c: frame[c].sum() for c in _SUMMED + ["records", "process_logs"]})
        row["start"], row["end"] = frame["start"].min(), frame["end"].max()
        row["run_time"] = float(frame["run_time"].max())
        flags = 0
        for value in frame["partial_flags"]:
            flags |= int(value)
        row["partial_flags"], row["partial"] = flags, True
        row["diagnoses"] = ";".join(sorted({t for d in frame["diagnoses"] for t in d.split(";")
                                            if t}))
        row.pop("_key", None)
        rows.append(row)
    combined = pd.concat([alone, _typed(pd.DataFrame(rows, columns=list(JOB_COLUMNS)),
                                        JOB_COLUMNS)], ignore_index=True)
    return combined[list(JOB_COLUMNS)]


def _resolved(group, dropped, into):
    """A group with the plan applied: dropped logs gone, process logs of one
    job one row, their records keyed by that row's log."""
    jobs = group["jobs"]
    jobs = jobs[~jobs["log"].isin(list(dropped))] if dropped else jobs
    records = {}
    for module, frame in group["records"].items():
        if dropped:
            frame = frame[~frame["log"].isin(list(dropped))]
        if into:
            frame = frame.assign(log=frame["log"].map(lambda p: into.get(p, p)))
        records[module] = frame.reset_index(drop=True)
    return {"jobs": _typed(_combined_jobs(jobs, into).reset_index(drop=True), JOB_COLUMNS),
            "errors": group["errors"], "records": records}


def _typed(frame, dtypes):
    return frame.astype({c: t for c, t in dtypes.items() if c in frame}) if len(frame) \
        else pd.DataFrame({c: pd.Series(dtype=t) for c, t in dtypes.items()})


def _part(group, kind):
    return group[kind]


def _records_part(group, module, meta):
    frame = group["records"].get(module)
    if frame is None:
        return meta.copy()
    return frame.reindex(columns=meta.columns).astype(meta.dtypes.to_dict())


def _schema(group):
    return {m: {c: str(t) for c, t in f.dtypes.items()} for m, f in group["records"].items()}


class Archive:
    """The tables of one archive; `groups` are persisted Dask delayed values."""

    def __init__(self, paths, groups, client=None):
        self.paths = paths
        self.client = client
        self._groups = groups
        self.jobs = self._table("jobs", JOB_COLUMNS)
        self.errors = self._table("errors", ERROR_COLUMNS)
        schemas = self.compute(*[dask.delayed(_schema)(g) for g in groups]) if groups else []
        self._schemas = {}
        for schema in schemas:
            for module, columns in schema.items():
                known = self._schemas.setdefault(module, dict(columns))
                for column, dtype in columns.items():
                    known.setdefault(column, dtype)
        self.modules = sorted(self._schemas)

    def compute(self, *collections):
        """Computes Dask collections of this archive on its scheduler."""
        if self.client is not None:
            return tuple(self.client.gather(self.client.compute(list(collections))))
        return dask.compute(*collections)

    def _table(self, kind, dtypes):
        meta = pd.DataFrame({c: pd.Series(dtype=t) for c, t in dtypes.items()})
        if not self._groups:
            return dd.from_pandas(meta, npartitions=1)
        parts = [dask.delayed(_part)(g, kind) for g in self._groups]
        return dd.from_delayed(parts, meta=meta, verify_meta=False)

    def records(self, module):
        """Per-file records of one module across the archive (empty when no
        log holds the module)."""
        columns = self._schemas.get(module, RECORD_KEYS)
        meta = pd.DataFrame({c: pd.Series(dtype=t) for c, t in columns.items()})
        if not self._groups or module not in self._schemas:
            return dd.from_pandas(meta, npartitions=1)
        parts = [dask.delayed(_records_part)(g, module, meta) for g in self._groups]
        return dd.from_delayed(parts, meta=meta, verify_meta=False)


def load(sources, group_size=None, client=None, all_files=False):
    """Reads the logs named by `sources` in parallel and returns an Archive.
    The job table's `diagnoses` column names the job-report diagnoses each
    job trips (job_diagnoses).

    `group_size` logs (a positive integer) make one task (default: enough groups for four tasks
    per worker, at most 200 logs each); `client` is a distributed Client to
    run on (default: the active scheduler). The MPI library's own files
    (internal_files) are left out of every table unless `all_files`.
    Raises SourceError when a
    source names no log (check_sources)."""
    check_sources(sources)
    found = _search(sources)
    paths = sorted(found)
    if group_size is None:
        workers = len(client.scheduler_info()["workers"]) if client is not None else os.cpu_count()
        group_size = max(1, min(200, -(-len(paths) // (4 * max(1, workers or 1)))))
    if isinstance(group_size, bool) or int(group_size) != group_size or group_size < 1:
        raise ValueError("group_size must be a positive integer")
    parts = _groups(paths, int(group_size))
    groups = [dask.delayed(read_group, pure=True)(part, [found[p] for p in part], all_files)
              for part in parts]
    if groups:
        groups = _persist(groups, client)
        idents = _compute([dask.delayed(_identity)(g) for g in groups], client)
        dropped, into = plan_process_logs([i for ident in idents for i in ident])
        groups = _persist([dask.delayed(_resolved)(g, {p for p in dropped if p in part},
                                                   {p: q for p, q in into.items() if p in part})
                           for g, part in zip(groups, map(set, parts))], client)
    return Archive(paths, groups, client)


def _groups(paths, size):
    """The paths in groups of about size, the process logs of one job (and its
    own log) never split between groups, so that they can be made one row."""
    units, at = [], {}
    for path in paths:
        stem = _process_stem(path)
        if stem is None:
            continue
        if stem not in at:
            at[stem] = len(units)
            units.append([])
        units[at[stem]].append(path)
    for path in paths:
        if _process_stem(path) is not None:
            continue
        unit = next((at[s] for s in sorted(_job_stems(path)) if s in at), None)
        if unit is None:
            units.append([path])
        else:
            units[unit].append(path)
    groups, current = [], []
    for unit in units:
        if current and len(current) + len(unit) > size:
            groups.append(current)
            current = []
        current = current + unit
    if current:
        groups.append(current)
    return groups


def _persist(values, client):
    return list(client.persist(values) if client is not None else dask.persist(*values))


def _compute(values, client):
    if client is not None:
        return client.gather(client.compute(values))
    return list(dask.compute(*values))


def totals_by(jobs, key):
    """Jobs, bytes and I/O time summed by a column of the job table (pandas),
    each file's bytes and time once, at its top layer (the bytes and io_time
    columns)."""
    grouped = jobs.groupby(key).agg(jobs=("log", "count"), bytes=("bytes", "sum"),
                                     io_time=("io_time", "sum"))
    return grouped.sort_index()
