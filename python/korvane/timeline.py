"""A log's timeline as a Chrome trace-event JSON file (Perfetto, chrome://tracing).

    python3 -m korvane.timeline LOG -o trace.json [--max-events N]

or from Python:

    korvane.timeline.write_timeline(log_or_path, "trace.json", max_events=200000)

Layout of the file (the JSON object form of the trace-event format):
  - one process per rank ("rank N"), and one more for records of all
    processes (shared files reduced at shutdown, "all processes");
  - one thread (track) per file in each process, named after the file;
  - a complete event ("ph": "X", ts and dur in microseconds on the job's
    clock) per traced segment, named "<layer> <op>" (e.g. "POSIX write") with
    the segment's offset and length in args;
  - a complete event per record spanning its file's first open to last close
    ("<module> open"), from the record's open-start and close-end timestamps;
  - for a file the trace does not cover at that layer (tracing off, or a
    module that is not traced, STDIO), a complete event per record and
    operation spanning its first to last read or write ("<module> reading",
    "<module> writing", category "<module> counters"), from the record's
    read and write start and end timestamps: the periods the report's file
    timeline draws, without the individual operations;
  - every read and write event says where it comes from in args.source:
    "traced" (a segment) or "from counters" (a period);
  - "otherData": {"korvane": {...}}: the log, the counts, and whether the
    segments were merged.

When a log holds more segments than max_events, the segments of each track,
layer and operation are merged per time slice: one event per slice that
covers its segments (args: segments, bytes, first and last offset), and
"otherData.korvane.merged" is true with the slice width. The slices are as
narrow as the bound allows, and never fewer than one per track, layer and
operation (so a bound below that number gives that number of events). Every
segment with valid times is counted in exactly one event either way.

The MPI library's own files (korvane.internal_files) are left out unless
all_files is given.

A damaged log may hold times that no run has (not a number, infinite,
negative, or beyond report_summary.MAX_SECONDS): such segments and records
get no event, and "otherData.korvane" counts them ("invalid_segments",
"invalid_intervals").
"""

import argparse
import json
import sys
from . import _version, files, internal_files

import numpy as np
import pandas as pd

import korvane
from .report_summary import shown, valid_segments, valid_times

#: Default bound on the segment events of one file (about 150 bytes each).
DEFAULT_MAX_EVENTS = 200000

# The trace layer of the modules that are traced.
_TRACE_LAYERS = {"POSIX": "POSIX", "MPI-IO": "MPIIO"}

#: args.source of read and write events: a traced segment, or a period from
#: the record's counters.
TRACED, FROM_COUNTERS = "traced", "from counters"

# Modules whose records carry open and close timestamps, and their prefix.
_INTERVAL_MODULES = {
    "POSIX": "POSIX",
    "MPI-IO": "MPIIO",
    "STDIO": "STDIO",
    "H5F": "H5F",
    "H5D": "H5D",
    "PNETCDF": "PNETCDF",
}


def _us(seconds):
    """Seconds to microseconds; a time that is not a finite number (a damaged
    record) becomes 0 rather than invalid JSON."""
    us = np.asarray(seconds, dtype=np.float64) * 1e6
    return np.nan_to_num(us, nan=0.0, posinf=0.0, neginf=0.0)


class _Tracks:
    """Process and thread ids: a process per rank (and one for records of all
    processes), a thread per file, the same thread id for a file in every
    process."""

    def __init__(self, nprocs):
        self.all_pid = max(int(nprocs), 0)
        self.tids = {}  # record id -> thread id
        self.names = {}  # thread id -> track name
        self.used = set()  # (pid, tid)
        self.invalid_intervals = 0  # records whose open or close time is invalid

    def ids(self, ranks, record_ids, names):
        """Process and thread ids of rows (arrays), registering new files."""
        ranks = np.asarray(ranks, dtype=np.int64)
        pids = np.where(ranks < 0, self.all_pid, ranks)
        record_ids = np.asarray(record_ids, dtype=np.uint64)
        unique, first, inverse = np.unique(record_ids, return_index=True, return_inverse=True)
        names = np.asarray(names, dtype=object)
        tids_of_unique = np.empty(len(unique), dtype=np.int64)
        for k, (rid, at) in enumerate(zip(unique.tolist(), first.tolist())):
            tid = self.tids.get(rid)
            if tid is None:
                tid = len(self.tids) + 1
                self.tids[rid] = tid
                name = names[at]
                # Bytes of a name that are not UTF-8 as \xNN, as the page shows them.
                self.names[tid] = shown(name) if name is not None else "record %d" % rid
            tids_of_unique[k] = tid
        tids = tids_of_unique[inverse]
        self.used.update(zip(pids.tolist(), tids.tolist()))
        return pids, tids

    def metadata_events(self):
        lines = []
        for pid in sorted({p for p, _ in self.used}):
            label = "all processes" if pid == self.all_pid else "rank %d" % pid
            lines.append('{"name":"process_name","ph":"M","pid":%d,"args":{"name":%s}}'
                         % (pid, json.dumps(label)))
            lines.append('{"name":"process_sort_index","ph":"M","pid":%d,"args":{"sort_index":%d}}'
                         % (pid, pid))
        for pid, tid in sorted(self.used):
            lines.append('{"name":"thread_name","ph":"M","pid":%d,"tid":%d,"args":{"name":%s}}'
                         % (pid, tid, json.dumps(self.names[tid])))
        return lines


def _complete_events(name, cat, start, end, pids, tids, args_format, args):
    """The JSON text of complete events, one per row: name and cat are arrays
    of JSON strings (quoted), args_format formats the tuple of args columns."""
    ts = _us(start)
    dur = np.maximum(_us(end) - ts, 0.0)
    head = '{"name":%s,"cat":%s,"ph":"X","ts":%.3f,"dur":%.3f,"pid":%d,"tid":%d,"args":{'
    tail = "}}"
    rows = zip(name, cat, ts.tolist(), dur.tolist(), pids.tolist(), tids.tolist(), *args)
    fmt = head + args_format + tail
    return [fmt % row for row in rows]


def _quoted(values):
    """JSON strings of an array of str, each distinct value quoted once."""
    codes, uniques = pd.factorize(pd.Series(values, dtype=object), sort=False)
    quoted = np.array([json.dumps(str(u)) for u in uniques], dtype=object)
    return quoted[codes] if len(codes) else np.array([], dtype=object)


def _interval_events(log, tracks):
    lines = []
    for module in log.modules:
        prefix = _INTERVAL_MODULES.get(module)
        if prefix is None:
            continue
        frame = log.records(module)
        start_col = prefix + "_F_OPEN_START_TIMESTAMP"
        end_col = prefix + "_F_CLOSE_END_TIMESTAMP"
        if start_col not in frame.columns or len(frame) == 0:
            continue
        raw_start = frame[start_col].to_numpy(dtype=np.float64)
        raw_end = frame[end_col].to_numpy(dtype=np.float64)
        start, end = valid_times(raw_start), valid_times(raw_end)
        # A file never opened or never closed (0 or negative: unknown; or an
        # older log without the timestamps) has no interval; a time that is
        # present but invalid is counted.
        tracks.invalid_intervals += int(np.count_nonzero(
            (np.isnan(start) & ~(raw_start <= 0)) | (np.isnan(end) & ~(raw_end <= 0))))
        with np.errstate(invalid="ignore"):
            keep = (start > 0) & (end >= start)
        if not keep.any():
            continue
        pids, tids = tracks.ids(frame["rank"].to_numpy()[keep], frame["id"].to_numpy()[keep],
                                frame["name"].to_numpy()[keep])
        n = int(keep.sum())
        label = np.full(n, json.dumps("%s open" % module), dtype=object)
        cat = np.full(n, json.dumps(module), dtype=object)
        lines += _complete_events(label, cat, start[keep], end[keep], pids, tids,
                                  '"first open (s)":%.17g,"last close (s)":%.17g',
                                  (start[keep].tolist(), end[keep].tolist()))
    return lines


def _period_events(log, traces, tracks):
    """Per record and operation of a file the trace does not cover at the
    record's layer, an event from its first read (write) start to its last
    read (write) end."""
    traced = {}
    for layer, ids in (traces.groupby("layer")["id"] if len(traces) else ()):
        traced[layer] = set(ids.tolist())
    lines = []
    for module in log.modules:
        prefix = _INTERVAL_MODULES.get(module)
        if prefix is None:
            continue
        frame = log.records(module)
        if len(frame) == 0 or prefix + "_F_READ_START_TIMESTAMP" not in frame.columns:
            continue
        covered = traced.get(_TRACE_LAYERS.get(module), set())
        untraced = ~frame["id"].isin(list(covered)).to_numpy() if covered else \
            np.ones(len(frame), dtype=bool)
        for op, counter, activity in (("READ", "BYTES_READ", "reading"),
                                      ("WRITE", "BYTES_WRITTEN", "writing")):
            raw_start = frame["%s_F_%s_START_TIMESTAMP" % (prefix, op)].to_numpy(dtype=np.float64)
            raw_end = frame["%s_F_%s_END_TIMESTAMP" % (prefix, op)].to_numpy(dtype=np.float64)
            start, end = valid_times(raw_start), valid_times(raw_end)
            tracks.invalid_intervals += int(np.count_nonzero(untraced & (
                (np.isnan(start) & ~(raw_start <= 0)) | (np.isnan(end) & ~(raw_end <= 0)))))
            with np.errstate(invalid="ignore"):
                keep = untraced & (start > 0) & (end >= start)
            if not keep.any():
                continue
            pids, tids = tracks.ids(frame["rank"].to_numpy()[keep], frame["id"].to_numpy()[keep],
                                    frame["name"].to_numpy()[keep])
            n = int(keep.sum())
            column = "%s_%s" % (prefix, counter)
            moved = (frame[column].to_numpy()[keep] if column in frame.columns
                     else np.full(n, -1, dtype=np.int64))
            label = np.full(n, json.dumps("%s %s" % (module, activity)), dtype=object)
            cat = np.full(n, json.dumps("%s counters" % module), dtype=object)
            lines += _complete_events(label, cat, start[keep], end[keep], pids, tids,
                                      '"source":"%s","bytes":%%d' % FROM_COUNTERS,
                                      (moved.tolist(),))
    return lines


def _segment_events(traces, tracks):
    """One event per segment."""
    if len(traces) == 0:
        return []
    pids, tids = tracks.ids(traces["rank"].to_numpy(), traces["id"].to_numpy(),
                            traces["name"].to_numpy())
    label = _quoted(traces["layer"].to_numpy() + " " + traces["op"].to_numpy())
    cat = _quoted(traces["layer"].to_numpy())
    return _complete_events(label, cat, traces["start"].to_numpy(), traces["end"].to_numpy(),
                            pids, tids, '"source":"%s","offset":%%d,"length":%%d' % TRACED,
                            (traces["offset"].tolist(), traces["length"].tolist()))


def _merged_groups(traces, max_events):
    """Groups the segments per (rank, id, layer, op) and time slice, with the
    slice wide enough that at most max_events groups remain. Returns the
    aggregated frame and the slice width in seconds."""
    start = traces["start"].to_numpy()
    finite = start[np.isfinite(start)]
    t0 = float(finite.min()) if len(finite) else 0.0
    end = traces["end"].to_numpy()
    finite_end = end[np.isfinite(end)]
    span = max((float(finite_end.max()) if len(finite_end) else t0) - t0, 1e-9)
    keys = ["rank", "id", "layer", "op"]
    n_tracks = traces.groupby(keys, sort=False).ngroups
    slices = max(1, max_events // max(n_tracks, 1))
    position = np.nan_to_num((start - t0) / span, nan=0.0, posinf=0.0, neginf=0.0)
    while True:
        width = span / slices
        slice_of = np.clip(np.floor(position * slices), 0, slices - 1).astype(np.int64)
        groups = traces.assign(slice=slice_of).groupby(keys + ["slice"], sort=False)
        if groups.ngroups <= max_events or slices == 1:
            break
        slices = max(1, slices // 2)
    merged = groups.agg(
        name=("name", "first"),
        start=("start", "min"),
        end=("end", "max"),
        segments=("length", "size"),
        bytes=("length", "sum"),
        first_offset=("offset", "min"),
        last_offset=("offset", "max"),
    ).reset_index()
    return merged, width


def _merged_events(traces, tracks, max_events):
    merged, width = _merged_groups(traces, max_events)
    pids, tids = tracks.ids(merged["rank"].to_numpy(), merged["id"].to_numpy(),
                            merged["name"].to_numpy())
    label = _quoted(merged["layer"].to_numpy() + " " + merged["op"].to_numpy())
    cat = _quoted(merged["layer"].to_numpy())
    lines = _complete_events(
        label, cat, merged["start"].to_numpy(), merged["end"].to_numpy(), pids, tids,
        '"source":"%s","segments":%%d,"bytes":%%d,"first offset":%%d,"last offset":%%d'
        % TRACED,
        (merged["segments"].tolist(), merged["bytes"].tolist(), merged["first_offset"].tolist(),
         merged["last_offset"].tolist()))
    return lines, width


def _document(log, max_events, all_files=False):
    """The event lines (JSON text, one event each) and the summary."""
    if max_events < 1:
        raise ValueError("max_events must be at least 1")
    log = internal_files.view(log, all_files)
    tracks = _Tracks(log.job["nprocs"])
    intervals = _interval_events(log, tracks)
    traces = log.traces
    periods = _period_events(log, traces, tracks)
    valid = valid_segments(traces) if len(traces) else np.ones(0, dtype=bool)
    invalid_segments = int(len(traces) - np.count_nonzero(valid))
    if invalid_segments:
        traces = traces[valid]
    merged = len(traces) > max_events
    if merged:
        segments, width = _merged_events(traces, tracks, max_events)
    else:
        segments, width = _segment_events(traces, tracks), None
    info = {
        "log": log.path,
        "exe": log.job["exe"],
        "nprocs": log.job["nprocs"],
        "jobid": log.job["jobid"],
        "segments": int(len(traces)) + invalid_segments,
        "segment_events": len(segments),
        "interval_events": len(intervals),
        "counter_events": len(periods),
        "hidden_files": log.hidden_files,
        "max_events": int(max_events),
        "merged": merged,
        "invalid_segments": invalid_segments,
        "invalid_intervals": tracks.invalid_intervals,
    }
    if merged:
        info["time_slice_us"] = round(width * 1e6, 3)
        info["note"] = (
            "%d segments are more than %d: the segments of each file, layer and operation "
            "are merged per time slice of %.3f us" % (len(traces), max_events, width * 1e6)
        )
        if len(segments) > max_events:
            info["note"] += " (one slice each: there are %d of them)" % len(segments)
    return tracks.metadata_events() + intervals + periods + segments, info


def _write_document(out, lines, info):
    out.write('{"traceEvents":[\n')
    for i in range(0, len(lines), 65536):
        if i:
            out.write(",\n")
        out.write(",\n".join(lines[i : i + 65536]))
    out.write('\n],"displayTimeUnit":"ms","otherData":{"korvane":')
    out.write(json.dumps(info, allow_nan=False))
    out.write("}}\n")


def timeline(log, max_events=DEFAULT_MAX_EVENTS, all_files=False):
    """The trace-event document of an open korvane.Log, as a dict."""
    lines, info = _document(log, max_events, all_files)
    return {
        "traceEvents": [json.loads(l) for l in lines],
        "displayTimeUnit": "ms",
        "otherData": {"korvane": info},
    }


def write_timeline(log, path, max_events=DEFAULT_MAX_EVENTS, inputs=None, all_files=False):
    """Writes the timeline of log (a korvane.Log, a view of one from
    korvane.internal_files.view, which keeps its choice of files, or the path
    of a log) to path as trace-event JSON; the file appears only once it is
    complete. The MPI library's own files are left out unless all_files.
    Returns the file's "otherData.korvane" summary. Raises
    korvane.files.OutputError, writing nothing, when path is the log itself
    (or a link to it) or one of inputs."""
    if not isinstance(log, (korvane.Log, internal_files.FilesShown)):
        with korvane.open(log) as opened:
            return write_timeline(opened, path, max_events, [log] + list(inputs or ()),
                                  all_files)
    if inputs is None:
        inputs = [log.path]
    files.check_not_input(path, inputs)
    lines, info = _document(log, max_events, all_files)
    with files.atomic_output(path, inputs=inputs, errors="surrogateescape") as out:
        _write_document(out, lines, info)
    return info


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # usage errors exit with 1, as the tools do
        self.print_usage(sys.stderr)
        print("%s: error: %s" % (self.prog, message), file=sys.stderr)
        print("Try '%s --help'." % self.prog, file=sys.stderr)
        sys.exit(1)


_EPILOG = """\
exit status:
  0    the timeline was written
  1    usage error (also an output that is the log itself)
  255  the log cannot be read or the file cannot be written

example:
  python3 -m korvane.timeline job1234.korvane -o job1234.json
"""


def main(argv=None):
    """The command: python3 -m korvane.timeline LOG -o FILE [--max-events N].
    Returns the exit status: 0, 1 (usage), 255 (the log cannot be read or the
    file cannot be written)."""
    parser = _Parser(
        prog="python3 -m korvane.timeline",
        description="Writes a Korvane log's trace segments, per-file open/close intervals "
        "and, for files not traced, the read and write periods of the counters as Chrome "
        "trace-event JSON (Perfetto, chrome://tracing).",
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version",
                        version="%(prog)s " + _version.RELEASE)
    parser.add_argument("log", help="the Korvane log")
    parser.add_argument("-o", "--output", required=True, help="the JSON file to write")
    parser.add_argument("--max-events", type=int, default=DEFAULT_MAX_EVENTS,
                        help="segment events above which segments are merged per time slice "
                        "(default %(default)d)")
    internal_files.add_argument(parser)
    args = parser.parse_args(argv)
    if args.max_events < 1:
        parser.error("--max-events must be at least 1")
    try:
        files.check_not_input(args.output, [args.log])
    except files.OutputError as e:
        parser.error(str(e))
    try:
        info = write_timeline(args.log, args.output, args.max_events, all_files=args.all_files)
    except korvane.LogError as e:
        print(str(e), file=sys.stderr)
        return 255
    except OSError as e:
        print("Error: cannot write %s: %s." % (args.output, e.strerror), file=sys.stderr)
        return 255
    merged = " (merged per time slice)" if info["merged"] else ""
    print("%s: %d segments in %d events%s, %d open/close intervals, %d read/write periods "
          "from counters" % (args.output, info["segments"], info["segment_events"], merged,
                             info["interval_events"], info["counter_events"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
