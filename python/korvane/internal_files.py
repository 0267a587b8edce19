"""The MPI library's own files, and a view of a log without them.

A preloaded MPI program records the calls its MPI library makes as well as
the program's own: the library's shared-memory segments, the files of its
session directory and the files it creates to test whether a file system
locks. They are the library's working state, not the application's I/O, and
in a small job they can outnumber the application's files. The job report,
the timeline and the archive leave them out by default:

    log = korvane.internal_files.view(korvane.open(path))   # without them
    log = korvane.internal_files.view(korvane.open(path), all_files=True)  # as it is

korvane-report, python3 -m korvane.timeline and korvane-archive show them
with --all-files.

PATTERNS is the one list of what counts as internal: a file whose full name
(as the log records it) matches one of its regular expressions.
"""

import re

import numpy as np

#: (what it is, regular expression over the recorded file name).
PATTERNS = (
    # Open MPI's session directory, ompi.<host>.<uid> under the temporary
    # directory (prte.<host>.<uid> in later releases): per-job files, among
    # them the shared-memory files of MPI-IO's shared file pointer
    # (<file>_cid-<n>-<m>.sm).
    ("Open MPI session directory",
     r"^(.*/)?(ompi|prte)\.[^/]+\.[0-9]+/.+$"),
    # Open MPI's shared-memory transport: one segment per process in
    # /dev/shm (vader_segment.<host>.<job>.<rank>; sm_segment in later
    # releases).
    ("Open MPI shared-memory segment", r"^/dev/shm/(vader|sm)_segment\.[^/]+$"),
    # The file MPI-IO creates beside a file it opens, one per process, to
    # find out whether the file system supports locks: <file>.locktest.<rank>.
    ("MPI-IO lock-test file", r"^.+\.locktest\.[0-9]+$"),
)

_COMPILED = [(what, re.compile(pattern, re.S)) for what, pattern in PATTERNS]


def kind(name):
    """What internal file name is (PATTERNS' description), or None for a file
    that is not the MPI library's own (or a record without a name)."""
    if not isinstance(name, str):
        return None
    for what, pattern in _COMPILED:
        if pattern.match(name):
            return what
    return None


def is_internal(name):
    """Whether a recorded file name is one of the MPI library's own files."""
    return kind(name) is not None


def mask(names):
    """For an array of file names, a boolean array: true for the MPI
    library's own files. Each distinct name is matched once."""
    names = np.asarray(names, dtype=object)
    known = {}
    out = np.empty(len(names), dtype=bool)
    for i, name in enumerate(names):
        if name not in known:
            known[name] = is_internal(name)
        out[i] = known[name]
    return out


def _kept_arrays(raw, keep):
    """A module's counter arrays (Log.counter_arrays) with only the records
    where keep is true; the per-record tails cut to match."""
    kept = dict(raw)
    kept["id"] = raw["id"][keep]
    kept["name"] = np.asarray(raw["name"], dtype=object)[keep]
    kept["ints"] = raw["ints"][:, keep]
    kept["floats"] = raw["floats"][:, keep]
    if "tail" in raw:
        lengths = np.asarray(raw["tail_lengths"], dtype=np.int64)
        ends = np.cumsum(lengths)
        parts = [raw["tail"][end - length:end]
                 for end, length, k in zip(ends, lengths, keep) if k]
        kept["tail_lengths"] = lengths[keep]
        kept["tail"] = (np.concatenate(parts) if parts
                        else raw["tail"][:0])
    return kept


class FilesShown:
    """A korvane.Log as the report, timeline and archive read it: its
    records, counter arrays, traces and names without the MPI library's own
    files (or with every file when made with all_files); everything else is
    the log's. hidden_files is the number of distinct files left out (by
    record id, over the modules and traces read so far). Closing it closes
    the log."""

    def __init__(self, log, all_files=False):
        self._log = log
        self.all_files = bool(all_files)
        self._records = {}
        self._arrays = {}
        self._traces = None
        self._hidden = set()

    def __getattr__(self, attribute):
        return getattr(self._log, attribute)

    @property
    def log(self):
        """The log with every file."""
        return self._log

    @property
    def hidden_files(self):
        return len(self._hidden)

    def _internal(self, names, ids):
        """The mask of the internal files among rows (none with all_files),
        noting their ids as hidden."""
        if self.all_files:
            return np.zeros(len(names), dtype=bool)
        internal = mask(names)
        self._hidden.update(np.asarray(ids)[internal].tolist())
        return internal

    @property
    def names(self):
        names = self._log.names
        return names if self.all_files else {i: n for i, n in names.items()
                                             if not is_internal(n)}

    def counter_arrays(self, module):
        key = module if isinstance(module, str) else int(module)
        if key not in self._arrays:
            raw = self._log.counter_arrays(module)
            internal = self._internal(raw["name"], raw["id"])
            self._arrays[key] = raw if not internal.any() else _kept_arrays(raw, ~internal)
        return self._arrays[key]

    def records(self, module):
        key = module if isinstance(module, str) else int(module)
        if key not in self._records:
            frame = self._log.records(module)
            internal = self._internal(frame["name"].to_numpy(), frame["id"].to_numpy())
            self._records[key] = (frame if not internal.any()
                                  else frame[~internal].reset_index(drop=True))
        return self._records[key]

    def read_all(self):
        return {name: self.records(name) for name in self.modules}

    @property
    def traces(self):
        if self._traces is None:
            traces = self._log.traces
            internal = self._internal(traces["name"].to_numpy(), traces["id"].to_numpy())
            self._traces = (traces if not internal.any()
                            else traces[~internal].reset_index(drop=True))
        return self._traces

    def close(self):
        self._log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._log.close()
        return False

    def __repr__(self):
        return "<%r, %s>" % (self._log, "every file" if self.all_files
                             else "without the MPI library's own files")


def view(log, all_files=False):
    """The log (a korvane.Log) as the report, timeline and archive read it:
    without the MPI library's own files, or with every file when all_files.
    A log that is already a view keeps the choice it was made with, so a view
    handed on (from the report to the timeline) is read the same way."""
    if isinstance(log, FilesShown):
        return log
    return FilesShown(log, all_files)


def add_argument(parser):
    """The --all-files option of the commands that read logs."""
    parser.add_argument("--all-files", action="store_true",
                        help="also show the MPI library's own files (shared-memory segments, "
                             "session-directory and lock-test files), left out by default")
