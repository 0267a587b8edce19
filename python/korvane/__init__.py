"""Reading Korvane logs in Python.

    import korvane
    with korvane.open("job.korvane") as log:
        log.job                  # uid, jobid, start_time, end_time, run_time, nprocs, exe, metadata
        log.hosts                # host names, e.g. ["h1", "h2"] (None: the log has no host table)
        log.modules              # module names present, e.g. ["MPI-IO", "STDIO"]
        df = log.records("MPI-IO")   # one row per record: id, rank, name, then every counter
        log.traces               # trace segments: rank, id, name, layer, op, offset, length, start, end

The log is read by the util library (the C++ extension korvane._korvane), so
Python sees exactly what korvane-parser and korvane-zev-parser print: every
log version and byte order, upgraded to the current counters. A log the library
cannot read raises korvane.LogError with the library's "Error: ..." message.
"""

import os as _os

import numpy as _np
import pandas as _pd

from . import _korvane
from ._korvane import LogError

# What "from korvane import *" binds. korvane.open stays out: bound by a star
# import it would replace the builtin open() of the importing module.
__all__ = ["Log", "LogError", "MODULE_NAMES", "TRACE_COLUMNS"]

#: Module names by module id, as the tools print them ("POSIX", "MPI-IO", ...).
MODULE_NAMES = dict(_korvane.MODULE_NAMES)
_MODULE_IDS = {name: mod_id for mod_id, name in MODULE_NAMES.items()}
_RECORD_MODULES = set(_korvane.RECORD_MODULES)
_TRACE_MODULES = set(_korvane.TRACE_MODULES)

#: Columns of Log.traces, in order.
TRACE_COLUMNS = ["rank", "id", "name", "layer", "op", "offset", "length", "start", "end"]
_LAYERS = _np.array(["POSIX", "MPIIO"], dtype=object)
_OPS = _np.array(["write", "read"], dtype=object)


def open(path):
    """Opens the log at path (str, bytes or os.PathLike); raises LogError when
    it cannot be read, ValueError when the path holds a NUL."""
    return Log(path)


def _module_id(module):
    if isinstance(module, (int, _np.integer)):
        return int(module)
    mod_id = _MODULE_IDS.get(module)
    if mod_id is None:
        for name, i in _MODULE_IDS.items():
            if name.upper() == str(module).upper():
                return i
        raise KeyError("unknown module %r" % (module,))
    return mod_id


def _text(values, index):
    """A column of text (str or None) over an object array, not copied. The
    dtype is given so that the column is object whatever type a pandas
    version would infer from the values."""
    return _pd.Series(values, index=index, dtype=object, copy=False)


def _block(names, values, index):
    """A frame over a 2-D array (one row per column, as the extension gives
    them), which becomes one block of the frame without a copy."""
    return _pd.DataFrame(values.T, index=index, columns=_pd.Index(list(names), dtype=object),
                         copy=False)


def _columns_frame(columns, index):
    """A frame over 1-D arrays [(name, array or Series)], each one block,
    none copied (a dict given with copy=False is not merged into blocks)."""
    return _pd.DataFrame(dict(columns), index=index, copy=False)


def records_frame(raw):
    """The records DataFrame made of a module's counter arrays (as
    Log.counter_arrays gives them, or several of them joined)."""
    n = len(raw["id"])
    index = _pd.RangeIndex(n)
    # One block per dtype, each over the extension's own arrays: concat with
    # copy=False copies only to merge blocks of one dtype, and there is one
    # block per dtype here (rank is the first row of the integer block).
    # insert puts the names between rank and the counters and copies that
    # column alone.
    parts = [_columns_frame([("id", raw["id"])], index),
             _block(raw["int_names"], raw["ints"], index)]
    if len(raw["float_names"]):
        parts.append(_block(raw["float_names"], raw["floats"], index))
    frame = _pd.concat(parts, axis=1, copy=False)
    frame.insert(2, "name", _text(raw["name"], index))
    if raw["unsigned"]:
        column = raw["unsigned"]
        frame[column] = frame[column].to_numpy().view(_np.uint64)
    if "tail" in raw:
        # One int64 array per record, views of the flat array of entries:
        # memory in proportion to the entries the log holds.
        lengths = _np.asarray(raw["tail_lengths"], dtype=_np.int64)
        parts = _np.split(raw["tail"], _np.cumsum(lengths)[:-1]) if n else []
        column = _np.empty(n, dtype=object)
        for i, part in enumerate(parts):
            column[i] = part
        frame[raw["tail_name"]] = column
    return frame


def _whole(text):
    return text.isascii() and text.isdigit() and len(text) <= 18


def _host_name(text):
    """A host name of the table, its "\\xHH" escapes decoded."""
    out, i = bytearray(), 0
    while i < len(text):
        if text.startswith("\\x", i) and len(text) >= i + 4 and all(
                c in "0123456789abcdef" for c in text[i + 2:i + 4]):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            out += text[i].encode("utf-8", "surrogateescape")
            i += 1
    return out.decode("utf-8", "backslashreplace")


class Log:
    """One open log. Attributes are read when the log is opened; records and
    traces are read on first use and kept."""

    def __init__(self, path):
        path = _os.fspath(path)
        # The library takes the path as a C string: a NUL inside would end it
        # early and open another file than the one named, so such a path is
        # refused as the interpreter's own open() refuses it.
        if ("\0" if isinstance(path, str) else b"\0") in path:
            raise ValueError("embedded null byte in the log's path")
        self.path = _os.fsdecode(path)
        # The library takes the path's bytes: any file name the system has.
        self._handle = _korvane.LogHandle(_os.fsencode(path))
        header = self._handle.header()
        #: Log format version ("3.21", ...) and compression ("ZLIB", "BZIP2", "NONE").
        self.version = header["version"]
        self.compression = header["compression"]
        self.job = self._handle.job()
        self.mounts = [tuple(m) for m in self._handle.mounts()]
        self.partial_flags = int(header["partial_flag"])
        self._regions = dict(header["modules"])  # module id -> (compressed bytes, version)
        self.names = self._handle.names()
        self._records = {}
        self._raw = {}
        self._traces = None

    # ---- the job and the regions ----

    @property
    def modules(self):
        """Names of the record modules present, in module id order (trace
        modules excluded: they are Log.traces; so are the slots 12 to 15,
        which belong to no module and which the tools skip too)."""
        return [
            MODULE_NAMES[i]
            for i in sorted(self._regions)
            if i in _RECORD_MODULES
        ]

    @property
    def module_versions(self):
        """Record version of each module present (trace modules included), by name."""
        return {MODULE_NAMES.get(i, "UNKNOWN(%d)" % i): v for i, (_, v) in sorted(self._regions.items())}

    @property
    def partial_modules(self):
        """Names of the modules whose data is partial (a module ran out of
        memory for records, or a trace out of its budget)."""
        return [
            MODULE_NAMES.get(i, "UNKNOWN(%d)" % i)
            for i in range(16)
            if self.partial_flags & (1 << i)
        ]

    @property
    def snapshot_summary(self):
        """For a log joined from process logs of which some are snapshots
        (KORVANE_SNAPSHOT_SECONDS; metadata snapshot_ranks, snapshot_times):
        "partial: ranks 0–3 from snapshots at 2026-12-18 10:30:02 UTC" (a
        span "a – b" when they were taken at different times); None
        otherwise."""
        meta = self.job.get("metadata") or {}
        ranks, times = meta.get("snapshot_ranks"), meta.get("snapshot_times")
        if not ranks or not times:
            return None
        import datetime as _dt

        def when(text):
            try:
                stamp = _dt.datetime.fromtimestamp(int(text), _dt.timezone.utc)
            except (ValueError, OverflowError, OSError):
                return text
            return stamp.strftime("%Y-%m-%d %H:%M:%S UTC")

        span = " – ".join(when(t) for t in times.split("-", 1))
        label = "rank" if ranks.isdigit() else "ranks"
        return "partial: %s %s from snapshots at %s" % (label, ranks.replace("-", "–"), span)

    # ---- the hosts ----

    def _host_table(self):
        """(names, runs) of the metadata's host table, runs a list of (host
        index, first rank, last rank); None when the log has none or one that
        does not hold together (the rules korvane-parser's "# hosts:" line
        follows)."""
        meta = self.job.get("metadata") or {}
        hosts, runs = meta.get("hosts"), meta.get("rank_hosts")
        if not hosts or runs is None:
            return None
        names = [_host_name(n) for n in hosts.split(",")]
        nprocs, first, table = int(self.job.get("nprocs") or 0), 0, []
        for field in runs.split(",") if runs else []:
            index, _, count = field.partition("*")
            count = count if _ else "1"
            if not (_whole(index) and _whole(count)) or int(index) >= len(names):
                return None
            count = int(count)
            if count < 1 or count > nprocs - first:
                return None
            table.append((int(index), first, first + count - 1))
            first += count
        return (names, table) if table and first == nprocs else None

    @property
    def hosts(self):
        """The names of the hosts the job ran on, in the order of the first
        rank on each (the log's host table, metadata "hosts" and
        "rank_hosts"); None for a log without the table (written before it
        existed, a process log, or a job of more hosts than the log has room
        for: then Log.host_count still says how many)."""
        table = self._host_table()
        return table[0] if table else None

    @property
    def host_count(self):
        """The number of hosts the job ran on; None when the log does not say."""
        table = self._host_table()
        if table:
            return len(table[0])
        count = (self.job.get("metadata") or {}).get("host_count", "")
        return int(count) if _whole(count) and int(count) > 0 else None

    @property
    def host_ranks(self):
        """Where each rank ran, one row per run of consecutive ranks on one
        host: host (name), first_rank, last_rank (inclusive); None for a log
        without the host table. Log.host_of maps ranks to host names."""
        table = self._host_table()
        if not table:
            return None
        names, runs = table
        return _pd.DataFrame({
            "host": _pd.Series([names[i] for i, _, _ in runs], dtype=object),
            "first_rank": _np.array([f for _, f, _ in runs], dtype=_np.int64),
            "last_rank": _np.array([l for _, _, l in runs], dtype=_np.int64),
        })

    def host_of(self, ranks):
        """The host name of each rank of ranks (an array-like of ints, e.g. a
        records frame's rank column) as an object array; None where the rank
        is no single process's (-1, a record of all processes) or is outside
        the job, and everywhere for a log without the host table."""
        ranks = _np.asarray(ranks, dtype=_np.int64)
        out = _np.full(ranks.shape, None, dtype=object)
        table = self._host_table()
        if not table:
            return out
        names, runs = table
        starts = _np.array([f for _, f, _ in runs], dtype=_np.int64)
        hosts = _np.array([names[i] for i, _, _ in runs] + [None], dtype=object)
        inside = (ranks >= 0) & (ranks <= runs[-1][2])
        at = _np.searchsorted(starts, ranks, side="right") - 1
        out[inside] = hosts[at[inside]]
        return out

    @property
    def has_traces(self):
        return any(i in self._regions for i in _TRACE_MODULES)

    # ---- records ----

    def records(self, module):
        """The records of a module (its name, e.g. "MPI-IO", or id) as a
        DataFrame: id (uint64), rank (int64, -1 for a record of all
        processes), name (str; None when the log has no name for the id), then
        every counter (int64) and floating counter (float64) under the names
        korvane-parser prints. Lustre and MDHIM records add one column of
        their per-stripe and per-server entries, LUSTRE_OST_ID and
        MDHIM_SERVER: an int64 array per record, as long as the record's
        LUSTRE_STRIPE_WIDTH or MDHIM_SERVERS (frame.explode(column) gives one
        row per entry). A module absent from the log gives an empty frame with the
        same columns."""
        mod_id = self._record_module(module)
        frame = self._records.get(mod_id)
        if frame is None:
            frame = self._read_records(mod_id)
            self._records[mod_id] = frame
        return frame

    def _record_module(self, module):
        """The id of a module with counter records; KeyError for any other."""
        self._check_open()
        mod_id = _module_id(module)
        if mod_id not in _RECORD_MODULES:
            raise KeyError("module %r has no counter records" % (module,))
        return mod_id

    def counter_arrays(self, module):
        """The records of a module as the arrays the DataFrame is made of, for
        callers that sum whole counters: a dict with "int_names" and "ints" (one
        row per integer counter, rank first, one column per record), and
        "float_names" and "floats" (the same for floating counters). Read once
        and shared with records()."""
        mod_id = self._record_module(module)
        raw = self._raw.get(mod_id)
        if raw is None:
            raw = self._raw[mod_id] = self._handle.records(mod_id)
        return raw

    def _read_records(self, mod_id):
        return records_frame(self.counter_arrays(mod_id))

    @property
    def traces(self):
        """Every traced read and write segment: rank, id, name, layer
        ("POSIX" or "MPIIO"), op ("write" or "read"), offset (-1 when not
        recorded), length, start and end (seconds); empty with the same
        columns when the log holds no trace."""
        self._check_open()
        if self._traces is None:
            raw = self._handle.traces()
            index = _pd.RangeIndex(len(raw["rank"]))
            self._traces = _columns_frame([
                ("rank", raw["rank"]),
                ("id", raw["id"]),
                ("name", _text(raw["name"], index)),
                ("layer", _text(_LAYERS[raw["layer"]], index)),
                ("op", _text(_OPS[raw["op"]], index)),
                ("offset", raw["offset"]),
                ("length", raw["length"]),
                ("start", raw["start"]),
                ("end", raw["end"]),
            ], index)
        return self._traces

    def read_all(self):
        """Reads every module present; returns {module name: DataFrame}."""
        return {name: self.records(name) for name in self.modules}

    # ---- life cycle ----

    def _check_open(self):
        if self._handle is None:
            raise ValueError("the log %s is closed" % self.path)

    def close(self):
        """Releases the log; frames already read stay usable."""
        if self._handle is not None:
            self._handle.close()
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        state = "closed" if self._handle is None else "open"
        return "<korvane.Log %s (%s, %s)>" % (self.path, ", ".join(self.modules) or "no modules", state)
