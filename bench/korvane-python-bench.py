"""Reading a log into DataFrames against the util library's own loop.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/korvane-python-bench.py LOG [REPEATS]

LOG holds MPI-IO records (make-test-logs --mpiio 100000 LOG writes the
benchmark's log). Each repetition times, on the wall clock and on the
process's CPU clock, in turn:
  - c:      korvane_log_open, korvane_log_get_record over every MPI-IO record,
            korvane_log_close, in C (korvane._korvane.c_record_loop);
  - python: korvane.open(LOG).records("MPI-IO"), the DataFrame, and close.
Prints "python:<figure>\t<value>" lines: medians over the repetitions and the
throughput of the DataFrame read relative to the C loop (c time / python time).
"""

import statistics
import sys
import time

import korvane
from korvane import _korvane


def timed(fn):
    w0, c0 = time.perf_counter(), time.process_time()
    result = fn()
    return result, time.perf_counter() - w0, time.process_time() - c0


def read_frame(path):
    with korvane.open(path) as log:
        return len(log.records("MPI-IO"))


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 1
    path = argv[1]
    repeats = int(argv[2]) if len(argv) == 3 else 11
    mod_id = 2  # MPI-IO
    read_frame(path)  # warm the page cache and the imports
    c_wall, c_cpu, py_wall, py_cpu = [], [], [], []
    for _ in range(repeats):
        n_c, w, c = timed(lambda: _korvane.c_record_loop(path, mod_id))
        c_wall.append(w)
        c_cpu.append(c)
        n_py, w, c = timed(lambda: read_frame(path))
        py_wall.append(w)
        py_cpu.append(c)
        if n_c != n_py:
            print("record counts differ: %d in C, %d in the DataFrame" % (n_c, n_py), file=sys.stderr)
            return 1
    med = statistics.median
    figures = [
        ("records", n_c),
        ("repeats", repeats),
        ("c_wall_ms", med(c_wall) * 1e3),
        ("python_wall_ms", med(py_wall) * 1e3),
        ("ratio_wall", med(c_wall) / med(py_wall)),
        ("c_cpu_ms", med(c_cpu) * 1e3),
        ("python_cpu_ms", med(py_cpu) * 1e3),
        ("ratio_cpu", med(c_cpu) / med(py_cpu)),
        ("ratio_wall_best", min(c_wall) / min(py_wall)),
    ]
    for name, value in figures:
        print("python:%s\t%s" % (name, ("%.3f" % value) if isinstance(value, float) else value))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
