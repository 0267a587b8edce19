"""The archive tables against the reader, log by log, on a local Dask cluster
and on a scheduler with two workers started here on the loopback address."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import pandas as pd
import pytest

import korvane
from korvane import archive, archive_cli

distributed = pytest.importorskip("distributed")

GEN = os.environ.get("KORVANE_ARCHIVE_GEN")
LOGS, CORRUPT = 40, 3


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    if not GEN or not os.access(GEN, os.X_OK):
        pytest.fail("KORVANE_ARCHIVE_GEN must name the built korvane-archive-gen")
    root = tmp_path_factory.mktemp("archive")
    subprocess.run([GEN, str(root), "--logs", str(LOGS), "--corrupt", str(CORRUPT), "--seed", "7"],
                   check=True)
    return root


@pytest.fixture(scope="module")
def local_client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0", host="127.0.0.1")
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


def _wait_for(path, limit=60.0):
    deadline = time.monotonic() + limit
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise TimeoutError(f"{path} did not appear")
        time.sleep(0.1)


@pytest.fixture(scope="module")
def remote_client(tmp_path_factory):
    """A dask-scheduler and two dask-worker processes on 127.0.0.1."""
    work = tmp_path_factory.mktemp("cluster")
    scheduler_file = str(work / "scheduler.json")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    bindir = os.path.dirname(shutil.which("dask-scheduler") or "/usr/bin/dask-scheduler")
    procs = [subprocess.Popen([sys.executable, os.path.join(bindir, "dask-scheduler"),
                               "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                               "--scheduler-file", scheduler_file],
                              env=env, cwd=work, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)]
    try:
        _wait_for(scheduler_file)
        for _ in range(2):
            procs.append(subprocess.Popen(
                [sys.executable, os.path.join(bindir, "dask-worker"), "--nthreads", "1",
                 "--host", "127.0.0.1", "--no-dashboard", "--scheduler-file", scheduler_file],
                env=env, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        client = distributed.Client(scheduler_file=scheduler_file, timeout=60)
        client.wait_for_workers(2, timeout=60)
        yield client
        client.close()
    finally:
        for proc in reversed(procs):
            proc.terminate()
        for proc in procs:
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()


def expected_tables(paths):
    """The job rows and errors as the reader gives them, one log at a time."""
    rows, errors = {}, {}
    for path in paths:
        try:
            with korvane.open(path) as log:
                totals = {}
                for module, prefix in archive.TOTAL_MODULES.items():
                    if module in log.modules:
                        frame = log.records(module)
                        totals[prefix] = (int(frame[f"{prefix}_BYTES_READ"].sum()),
                                          int(frame[f"{prefix}_BYTES_WRITTEN"].sum()),
                                          float(frame.filter(like="_F_WRITE_TIME").sum().sum()),
                                          len(frame))
                    else:
                        totals[prefix] = (0, 0, 0.0, 0)
                rows[path] = (log.job, log.partial_flags, totals)
        except korvane.LogError as error:
            errors[path] = str(error)
    return rows, errors


@pytest.mark.parametrize("which", ["local", "remote"])
def test_tables_equal_the_reader_log_by_log(site, which, request):
    client = request.getfixturevalue(f"{which}_client")
    arch = archive.load([str(site)], group_size=7, client=client)
    assert len(arch.paths) == LOGS + CORRUPT
    rows, errors = expected_tables(arch.paths)
    assert len(rows) == LOGS and len(errors) == CORRUPT

    jobs, errs, posix = arch.compute(arch.jobs, arch.errors, arch.records("POSIX"))
    jobs = jobs.set_index("log")
    assert sorted(jobs.index) == sorted(rows)
    for path, (job, partial, totals) in rows.items():
        got = jobs.loc[path]
        assert got["jobid"] == job["jobid"] and got["uid"] == job["uid"]
        assert got["nprocs"] == job["nprocs"] and got["exe"] == job["exe"]
        assert got["start"] == pd.Timestamp(job["start_time"], unit="s")
        assert got["partial_flags"] == partial
        for prefix, (read, written, write_time, count) in totals.items():
            low = prefix.lower()
            assert got[f"{low}_bytes_read"] == read, (path, prefix)
            assert got[f"{low}_bytes_written"] == written, (path, prefix)
            assert got[f"{low}_write_time"] == pytest.approx(write_time)

    errs = errs.set_index("log")["message"].to_dict()
    assert errs == errors
    assert all(message for message in errs.values())

    assert len(posix) == sum(t["POSIX"][3] for _, _, t in rows.values())
    assert set(posix["log"]) <= set(rows)
    assert (posix.groupby("log")["POSIX_BYTES_WRITTEN"].sum()
            == jobs.loc[posix["log"].unique(), "posix_bytes_written"]).all()
    assert set(posix["fs_type"]) <= {"lustre", "nfs", "gpfs"}


def test_a_missing_module_gives_an_empty_table(site, local_client):
    arch = archive.load([str(site)], client=local_client)
    assert "H5F" not in arch.modules
    table, = arch.compute(arch.records("H5F"))
    assert len(table) == 0 and "log" in table.columns


def test_export_writes_every_table_as_csv(site, local_client, tmp_path):
    arch = archive.load([str(site)], group_size=10, client=local_client)
    names = archive_cli.export(arch, str(tmp_path / "out"))
    assert {"jobs", "errors", "posix", "stdio"} <= set(names)
    jobs = pd.concat(pd.read_csv(p) for p in sorted((tmp_path / "out" / "jobs").glob("part-*.csv")))
    assert sorted(jobs["log"]) == sorted(arch.compute(arch.jobs)[0]["log"])
    errors = pd.concat(pd.read_csv(p) for p in (tmp_path / "out" / "errors").glob("part-*.csv"))
    assert len(errors) == CORRUPT


@pytest.mark.parametrize("argv, status", [
    (["summary"], 1),                       # no logs, no output
    (["frobnicate", "x", "-o", "y"], 1),    # unknown command
])
def test_command_usage_errors(argv, status):
    assert archive_cli.main(argv) == status


def test_command_with_no_logs_fails(tmp_path, capsys):
    empty = tmp_path / "empty"
    empty.mkdir()
    status = archive_cli.main(["summary", str(empty), "-o", str(tmp_path / "s.html"),
                               "--workers", "1"])
    assert status == 255
    assert "Error: no logs found" in capsys.readouterr().err
    assert not (tmp_path / "s.html").exists()
