"""A site's whole log archive as Dask DataFrames.

    arch = korvane.archive.load(["/logs/2026/12", "/logs/extra/*.korvane"])
    arch.jobs                 # one row per readable log
    arch.records("POSIX")     # one row per file record, with the job's key columns
    arch.errors               # one row per log that could not be read: path, message

Logs are read in parallel, one task per group of logs, on whatever Dask
scheduler is active (a distributed Client, or Dask's default). Reading happens
once: the groups are persisted and every table is cut from them. A log that
cannot be read becomes a row of the errors table, never a failed computation.
"""

from __future__ import annotations

import glob
import os

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

import korvane

# The modules whose totals the job table carries, by their log name, and the
# prefix of their counters.
TOTAL_MODULES = {"POSIX": "POSIX", "MPI-IO": "MPIIO", "STDIO": "STDIO"}
TOTALS = ("bytes_read", "bytes_written", "reads", "writes", "opens", "read_time",
          "write_time", "meta_time")

JOB_COLUMNS = {
    "log": "object", "uid": "int64", "jobid": "int64", "exe": "object",
    "nprocs": "int64", "start": "datetime64[ns]", "end": "datetime64[ns]",
    "run_time": "float64", "partial_flags": "int64", "partial": "bool",
    "records": "int64", "diagnoses": "object",
}
for _prefix in TOTAL_MODULES.values():
    for _total in TOTALS:
        JOB_COLUMNS[f"{_prefix.lower()}_{_total}"] = (
            "float64" if _total.endswith("time") else "int64")

# Columns every per-file table starts with: the job's keys, then the record's.
RECORD_KEYS = {"log": "object", "jobid": "int64", "uid": "int64", "exe": "object",
               "start": "datetime64[ns]", "id": "uint64", "rank": "int64",
               "name": "object", "mount": "object", "fs_type": "object"}
ERROR_COLUMNS = {"log": "object", "message": "object"}

LOG_SUFFIXES = (".korvane",)


def find_logs(sources):
    """The log files named by directories (searched recursively for *.korvane),
    glob patterns and plain paths, sorted and without repeats."""
    if isinstance(sources, (str, os.PathLike)):
        sources = [sources]
    found = set()
    for source in map(str, sources):
        if os.path.isdir(source):
            for root, _dirs, files in os.walk(source):
                found.update(os.path.join(root, f) for f in files
                             if f.endswith(LOG_SUFFIXES))
        elif glob.has_magic(source):
            found.update(p for p in glob.glob(source, recursive=True) if os.path.isfile(p))
        else:
            found.add(source)
    return sorted(found)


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


def _mount_of(names, mounts):
    """For each file name (an array), the mount point and file-system
    type that hold it (the longest matching mount point), or empty strings."""
    ordered = [(p.rstrip("/") + "/", p, t) for p, t in
               sorted(mounts, key=lambda m: len(m[0]), reverse=True)]
    known = {}

    def lookup(name):
        if name not in known:
            known[name] = next(((p, t) for prefix, p, t in ordered
                                if name and (name == p or name.startswith(prefix))), ("", ""))
        return known[name]

    found = [lookup(name) for name in names]
    points = np.array([f[0] for f in found], dtype=object)
    types = np.array([f[1] for f in found], dtype=object)
    return points, types


def _diagnoses(log, frames):
    """Titles of the job-report diagnoses that this log trips, joined by ";"."""
    try:
        from korvane import diagnoses
    except ImportError:
        return ""
    found = diagnoses.diagnose(frames, log.traces, log.job)
    return ";".join(sorted({d.title for d in found if d.fired}))


def read_log(path, with_diagnoses=False):
    """One log as a job row (dict) and, per module, the reader's counter
    arrays of its records and the mount of each record's file."""
    with korvane.open(path) as log:
        job = log.job
        row = {
            "log": path, "uid": int(job["uid"]), "jobid": int(job["jobid"]),
            "exe": job["exe"], "nprocs": int(job["nprocs"]),
            "start": pd.Timestamp(int(job["start_time"]), unit="s"),
            "end": pd.Timestamp(int(job["end_time"]), unit="s"),
            "run_time": float(job["run_time"]),
            "partial_flags": int(log.partial_flags),
            "partial": bool(log.partial_flags),
        }
        modules = {}
        for module in log.modules:
            arrays = log.counter_arrays(module)
            if module in TOTAL_MODULES:
                prefix = TOTAL_MODULES[module]
                for key, value in _module_totals(prefix, arrays).items():
                    row[f"{prefix.lower()}_{key}"] = value
            modules[module] = (arrays, _mount_of(arrays["name"], log.mounts))
        row["records"] = sum(len(a["id"]) for a, _ in modules.values())
        row["diagnoses"] = ""
        if with_diagnoses:
            row["diagnoses"] = _diagnoses(log, {m: log.records(m) for m in log.modules})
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


def read_group(paths, with_diagnoses=False):
    """A group of logs: the job table, the record tables and the errors."""
    rows, errors, modules = [], [], {}
    for path in paths:
        try:
            row, log_modules = read_log(path, with_diagnoses)
        except Exception as error:  # noqa: BLE001 - any failure is the log's
            errors.append({"log": path, "message": str(error) or type(error).__name__})
            continue
        for module, (arrays, mounts) in log_modules.items():
            modules.setdefault(module, []).append((len(rows), arrays, mounts))
        rows.append(row)
    jobs = _typed(pd.DataFrame(rows, columns=list(JOB_COLUMNS)), JOB_COLUMNS)
    errs = _typed(pd.DataFrame(errors, columns=list(ERROR_COLUMNS)), ERROR_COLUMNS)
    return {"jobs": jobs, "errors": errs,
            "records": {m: _keyed(parts, rows) for m, parts in modules.items()}}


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


def load(sources, group_size=None, client=None, diagnoses=False):
    """Reads the logs named by `sources` in parallel and returns an Archive.

    With `diagnoses` the job table's `diagnoses` column names the job-report
    diagnoses each job trips (which costs more than reading the log).

    `group_size` logs make one task (default: enough groups for four tasks
    per worker, at most 200 logs each); `client` is a distributed Client to
    run on (default: the active scheduler)."""
    paths = find_logs(sources)
    if group_size is None:
        workers = len(client.scheduler_info()["workers"]) if client is not None else os.cpu_count()
        group_size = max(1, min(200, -(-len(paths) // (4 * max(1, workers or 1)))))
    groups = [dask.delayed(read_group, pure=True)(paths[i:i + group_size], diagnoses)
              for i in range(0, len(paths), group_size)]
    if groups:
        groups = list(client.persist(groups) if client is not None else dask.persist(*groups))
    return Archive(paths, groups, client)


def totals_by(jobs, key):
    """Jobs, bytes and I/O time summed by a column of the job table (pandas)."""
    frame = jobs.assign(
        bytes=sum(jobs[f"{p.lower()}_bytes_read"] + jobs[f"{p.lower()}_bytes_written"]
                  for p in TOTAL_MODULES.values()),
        io_time=sum(jobs[f"{p.lower()}_{t}"] for p in TOTAL_MODULES.values()
                    for t in ("read_time", "write_time", "meta_time")))
    grouped = frame.groupby(key).agg(jobs=("log", "count"), bytes=("bytes", "sum"),
                                     io_time=("io_time", "sum"))
    return grouped.sort_index()


def main(argv=None):
    from korvane import archive_cli
    return archive_cli.main(argv)


if __name__ == "__main__":
    raise SystemExit(main())
