"""Archive throughput: logs per second read into the archive tables with one
Dask worker and with one worker per core, beside a plain Python loop over the
same logs with the reader, all in one run: the three take turns, a few rounds,
and the medians are reported.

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


def timed(work):
    started = time.perf_counter()
    work()
    return time.perf_counter() - started


def archive_pass(paths, client):
    arch = archive.load(paths, client=client)
    arch.compute(arch.jobs)


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("gen")
    parser.add_argument("--logs", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="korvane-archive-bench-")
    try:
        subprocess.run([args.gen, root, "--logs", str(args.logs), "--corrupt", "10"], check=True)
        paths = archive.find_logs(root)
        cores = os.cpu_count() or 1
        from distributed import Client, LocalCluster
        # Both clusters are up before anything is timed (start-up is not
        # reading); the plain loop and the two clusters then take turns,
        # `rounds` times, and the medians are reported.
        with LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                          dashboard_address=":0", host="127.0.0.1") as one_cluster, \
                Client(one_cluster) as one_client, \
                LocalCluster(n_workers=cores, threads_per_worker=1, processes=True,
                             dashboard_address=":0", host="127.0.0.1") as all_cluster, \
                Client(all_cluster) as all_client:
            for client in (one_client, all_client):
                client.run(lambda: __import__("korvane"))
            loops, ones, manys = [], [], []
            for _ in range(args.rounds):
                loops.append(timed(lambda: plain_loop(paths)))
                ones.append(timed(lambda: archive_pass(paths, one_client)))
                manys.append(timed(lambda: archive_pass(paths, all_client)))
        loop, one, many = median(loops), median(ones), median(manys)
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
