"""Hand-made record frames and logs for the report's tests.

record_frame() builds a DataFrame shaped as korvane.open gives it (id, rank,
name, then every counter of the module in header order), with the counters
the test names set and all others zero. The counter names come from the
format headers at the root of the source tree, the same lists the util
library's name tables are generated from.
"""

import os
import re

import numpy as np
import pandas as pd

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
_HEADERS = {"POSIX": "posix", "MPI-IO": "mpiio", "STDIO": "stdio", "PNETCDF": "pnetcdf"}
_COUNTER = re.compile(r"X\(([A-Z0-9_]+)\)")


def counter_names(module):
    """(integer counter names, floating counter names) of a module, in order."""
    path = os.path.join(SOURCE_DIR, "format", "korvane-%s-log-format.h" % _HEADERS[module])
    with open(path) as f:
        names = [n for n in _COUNTER.findall(f.read()) if not n.endswith("NUM_INDICES")]
    ints = [n for n in names if "_F_" not in n]
    floats = [n for n in names if "_F_" in n]
    return ints, floats


def record_frame(module, rows):
    """rows: list of dicts with id, rank, name and any counters; the rest are 0."""
    ints, floats = counter_names(module)
    data = {"id": np.array([r["id"] for r in rows], dtype=np.uint64),
            "rank": np.array([r["rank"] for r in rows], dtype=np.int64),
            "name": [r.get("name", "/data/file-%d" % r["id"]) for r in rows]}
    for n in ints:
        data[n] = np.array([r.get(n, 0) for r in rows], dtype=np.int64)
    for n in floats:
        data[n] = np.array([r.get(n, 0.0) for r in rows], dtype=np.float64)
    unknown = {k for r in rows for k in r} - set(data)
    assert not unknown, "not counters of %s: %s" % (module, sorted(unknown))
    return pd.DataFrame(data)


TRACE_COLUMNS = ["rank", "id", "name", "layer", "op", "offset", "length", "start", "end"]


def trace_frame(segments):
    """segments: list of tuples in TRACE_COLUMNS order."""
    frame = pd.DataFrame(segments, columns=TRACE_COLUMNS)
    return frame.astype({"rank": np.int64, "id": np.uint64, "offset": np.int64,
                         "length": np.int64, "start": np.float64, "end": np.float64})


class FakeLog:
    """An object with the reader's interface over hand-made frames."""

    def __init__(self, frames, traces=None, nprocs=4, run_time=10.0, partial=(), exe=None):
        self.path = "/logs/fake.korvane"
        self._frames = frames
        self.modules = list(frames)
        self.traces = traces if traces is not None else trace_frame([])
        self.partial_modules = list(partial)
        self.partial_flags = 0
        self.mounts = [("/", "ext4")]
        self.names = {}
        self.job = {"uid": 1000, "jobid": 4242, "start_time": 1700000000,
                    "end_time": 1700000000 + int(run_time), "run_time": float(run_time),
                    "nprocs": nprocs, "exe": exe or "/apps/sim --steps 10",
                    "metadata": {"lib_ver": "3.2.1"}}

    def records(self, module):
        return self._frames[module]

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False
