"""Archive throughput: logs per second read into the archive tables with one
Dask worker and with one worker per core, beside a plain Python loop over the
same logs with the reader, all in one run.

    python3 bench/bench_archive.py GEN_PROGRAM [--logs 5000]

Prints one line per measurement and the two ratios as `name value` pairs.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import korvane
from korvane import archive


def plain_loop(paths):
    """Each log opened with the reader and every module's records read."""
    for path in paths:
        try:
            with korvane.open(path) as log:
                for module in log.modules:
                    log.records(module)
        except korvane.LogError:
            pass


def with_workers(paths, workers):
    from distributed import Client, LocalCluster
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None, host="127.0.0.1") as cluster, Client(cluster) as client:
        client.run(lambda: __import__("korvane"))  # imports are start-up, not reading
        started = time.perf_counter()
        arch = archive.load(paths, client=client)
        rows = len(arch.compute(arch.jobs)[0])
        elapsed = time.perf_counter() - started
    return rows, elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("gen")
    parser.add_argument("--logs", type=int, default=5000)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="korvane-archive-bench-")
    try:
        subprocess.run([args.gen, root, "--logs", str(args.logs), "--corrupt", "10"], check=True)
        paths = archive.find_logs(root)
        cores = os.cpu_count() or 1
        started = time.perf_counter()
        plain_loop(paths)
        loop = time.perf_counter() - started
        _, one = with_workers(paths, 1)
        _, many = with_workers(paths, cores)
        print(f"logs {len(paths)}")
        print(f"cores {cores}")
        print(f"plain_loop_logs_per_s {len(paths) / loop:.1f}")
        print(f"one_worker_logs_per_s {len(paths) / one:.1f}")
        print(f"all_workers_logs_per_s {len(paths) / many:.1f}")
        print(f"speedup_all_vs_one {one / many:.2f}")
        print(f"one_worker_vs_plain_loop {loop / one:.2f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
