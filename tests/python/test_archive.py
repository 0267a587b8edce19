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


def test_export_diagnoses_equal_the_summarys(site, tmp_path):
    """One computation of a job's diagnoses: the export's jobs table carries
    what the site report lists, and both what the job report finds in each
    log read on its own."""
    from korvane import diagnoses
    out = tmp_path / "out"
    assert archive_cli.main(["export", str(site), "-o", str(out), "--workers", "2"]) == 0
    jobs = pd.concat(pd.read_csv(p, keep_default_na=False)
                     for p in sorted((out / "jobs").glob("part-*.csv")))
    exported = dict(zip(jobs["log"], jobs["diagnoses"]))

    arch = archive.load([str(site)], group_size=10)
    data = archive_cli.site_data(arch)
    summarized = {}
    for group in data["diagnoses"]:
        for job in group["shown"]:
            summarized.setdefault(job["log"], set()).add(group["title"])
    for path in exported:
        with korvane.open(path) as log:
            found = {d.title for d in diagnoses.diagnose(
                {m: log.records(m) for m in log.modules}, log.traces, log.job) if d.fired}
        assert set(filter(None, exported[path].split(";"))) == found, path
        if len(summarized) < archive_cli.TOP:
            assert summarized.get(path, set()) == found, path
    assert any(exported.values()), "the generated archive should trip some diagnosis"


def _directory(path, *names):
    path.mkdir()
    for name in names:
        (path / name).write_text("not a log")
    return path


@pytest.mark.parametrize("command", ["summary", "export"])
@pytest.mark.parametrize("make, status, message", [
    (lambda t, site: [t / "nonexistent"], 1, "no such log or directory: {t}/nonexistent"),
    (lambda t, site: [os.symlink(t / "gone", t / "dangling") or t / "dangling"], 1,
     "no such log or directory: {t}/dangling"),
    (lambda t, site: [(t / "empty").mkdir() or t / "empty"], 255, "no logs found in {t}/empty"),
    (lambda t, site: [site, (t / "empty").mkdir() or t / "empty"], 255,
     "no logs found in {t}/empty"),
    (lambda t, site: [str(t / "*.korvane")], 255, "no logs found in {t}/*.korvane"),
    (lambda t, site: [_directory(t / "notes", "a.txt")], 255, "no logs found in {t}/notes"),
], ids=["missing", "dangling-link", "empty-dir", "empty-dir-beside-logs", "pattern-of-none",
        "dir-without-logs"])
def test_a_source_naming_no_log_is_an_error(site, tmp_path, capsys, command, make, status,
                                            message):
    work = tmp_path / "w"
    work.mkdir()
    sources = make(work, site)
    out = tmp_path / "out"
    got = archive_cli.main([command, *map(str, sources), "-o", str(out), "--workers", "1"])
    err = capsys.readouterr().err
    assert got == status
    assert err == "Error: %s\n" % message.format(t=work)  # one line
    assert not out.exists()
    with pytest.raises(archive.SourceError):
        archive.load(sources)


def test_help_says_what_each_command_writes(capsys):
    assert archive_cli.main(["--help"]) == 0
    text = capsys.readouterr().out
    assert "summary  writes the site report" in text and "HTML page" in text
    assert "export   writes the tables as CSV" in text and "diagnoses" in text
    assert "--all-files" in text


def test_site_totals_count_each_file_once(tmp_path):
    """A preloaded MPI-IO program's file holds an MPI-IO record and a POSIX
    record of the same bytes: the totals count them at MPI-IO, the POSIX
    part is shown beneath it."""
    fixture = os.environ.get("KORVANE_ARCHIVE_FIXTURE")
    root = tmp_path / "logs"
    root.mkdir()
    subprocess.run([fixture, str(root / "job.korvane"), "--mpiio", "/scratch/a.dat", "8454144",
                    "--posix", "/scratch/a.dat", "8454144", "--posix", "/scratch/b.dat", "2"],
                   check=True)
    arch = archive.load([str(root)])
    data = archive_cli.site_data(arch)
    job = data["jobs"].iloc[0]
    assert (job["mpiio_bytes_written"], job["posix_bytes_written"]) == (8454144, 8454146)
    assert job["bytes"] == data["facts"]["bytes"] == 8454146
    # MPI-IO's 0.25 s for a.dat, POSIX's 0.5 s for b.dat; a.dat's POSIX 0.5 s beneath.
    assert job["io_time"] == pytest.approx(0.75)
    assert data["facts"]["io_time"] == pytest.approx(0.75)
    assert data["users"]["bytes"].tolist() == [8454146]
    layers = data["layers"]
    assert list(layers.index) == ["MPI-IO", "POSIX"]
    assert layers.loc["POSIX", ["bytes", "counted_bytes", "beneath_bytes"]].tolist() == [
        8454146, 2, 8454144]
    assert layers.loc["MPI-IO", "beneath_bytes"] == 0
    assert layers.loc["POSIX", "beneath_io_time"] == pytest.approx(0.5)
    page = archive_cli.site_page.render_site(data, str(tmp_path))
    assert 'id="counted-once"' in page and 'id="per-layer"' in page
    assert "8.06 MiB" in page and "16.12 MiB" not in page
