"""korvane-archive against other users of the machine and hostile archives:
the local cluster reachable by its owner only, outputs that never follow
planted links, names that are not UTF-8, process logs counted once, CSV cells
that stay text, links not followed, mount points matched on path boundaries,
and option values checked."""

import csv
import glob
import os
import stat
import subprocess
import sys

import pytest

from korvane import archive, archive_cli

distributed = pytest.importorskip("distributed")

FIXTURE = os.environ.get("KORVANE_ARCHIVE_FIXTURE")
MERGE = os.environ.get("KORVANE_TEST_MERGE")
NOBODY = 65534


def fixture_log(path, *args):
    if not FIXTURE or not os.access(FIXTURE, os.X_OK):
        pytest.fail("KORVANE_ARCHIVE_FIXTURE must name the built archive-fixture-log")
    subprocess.run([FIXTURE, os.fsencode(path)] + [os.fsencode(a) for a in args], check=True)


def run(argv):
    return archive_cli.main([os.fspath(a) for a in argv])


# ---- the local cluster ------------------------------------------------------

def _descendants(root):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    found = {root}
    grown = True
    while grown:
        grown = False
        for pid, parent in parents.items():
            if parent in found and pid not in found:
                found.add(pid)
                grown = True
    return found


def _listening(pids):
    """(local address in /proc/net hex, table) of every listening TCP socket
    that one of pids holds."""
    inodes = set()
    for pid in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                except OSError:
                    continue
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except OSError:
            pass
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    found.append((fields[1], table))
    return found


ATTACKER = r"""
import os, sys
import distributed
from distributed.security import Security
host_port = sys.argv[1].split("://", 1)[1]
for address, security in (("tcp://" + host_port, None),
                          ("tls://" + host_port, Security.temporary())):
    try:
        client = distributed.Client(address, security=security, timeout=10)
        ran = client.submit(os.getuid, pure=False).result(timeout=30)
    except Exception as error:
        print("refused", address, type(error).__name__, flush=True)
        continue
    print("RAN as uid", ran, "through", address, flush=True)
    sys.exit(3)
"""


@pytest.fixture(scope="module")
def cluster_client():
    client, cluster = archive_cli.make_client(workers=2)
    yield client, cluster
    client.close()
    cluster.close()


def test_local_cluster_is_reachable_by_its_owner_only(cluster_client, tmp_path):
    client, cluster = cluster_client
    assert client.submit(lambda x: x + 1, 41).result() == 42
    address = cluster.scheduler_address
    env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"}
    done = subprocess.run([sys.executable, "-c", ATTACKER, address], user=NOBODY, group=NOBODY,
                          extra_groups=[], env=env, cwd="/", stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=300)
    out = done.stdout.decode(errors="replace")
    assert done.returncode == 0 and out.count("refused") == 2, out
    # The owner's client still works after the attempts.
    assert client.submit(lambda: os.getuid(), pure=False).result() == os.getuid()

    sockets = _listening(_descendants(os.getpid()))
    assert sockets, "the cluster should listen somewhere"
    anywhere = [s for s in sockets if s[0].rsplit(":", 1)[0].strip("0") == ""]
    assert anywhere == [], anywhere
    loopback = {"0100007F", "00000000000000000000000001000000"}
    assert all(s[0].rsplit(":", 1)[0] in loopback for s in sockets), sockets


# ---- outputs ------------------------------------------------------------------

@pytest.fixture
def small_archive(tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    for k in range(3):
        fixture_log(logs / ("job%d.korvane" % k), "--jobid", str(k), "--mount", "lustre",
                    "/scratch", "--posix", "/scratch/f%d" % k, "100")
    return logs


def test_summary_never_writes_through_a_planted_link(small_archive, tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    victim = tmp_path / "victim"
    victim.write_text("the victim's data\n")
    out = shared / "site.html"
    os.symlink(victim, str(out) + ".tmp")
    assert run(["summary", small_archive, "-o", out, "--workers", "1"]) == 0
    assert victim.read_text() == "the victim's data\n"
    assert not out.is_symlink() and out.is_file() and "site report" in out.read_text()
    assert os.readlink(str(out) + ".tmp") == str(victim)  # left as it was, not used
    assert sorted(os.listdir(shared)) == ["site.html", "site.html.tmp"]


def test_outputs_refuse_inputs_and_leave_nothing_on_failure(small_archive, tmp_path,
                                                            cluster_client, monkeypatch):
    client, _ = cluster_client
    log = small_archive / "job0.korvane"
    before = log.read_bytes()
    assert run(["summary", small_archive, "-o", log, "--workers", "1"]) == 255
    assert log.read_bytes() == before

    arch = archive.load([str(small_archive)], client=client)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    real_replace = os.replace

    def failing_replace(src, dst, *a, **k):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", failing_replace)
    with pytest.raises(OSError):
        archive_cli.site_report(arch, str(out_dir / "site.html"))
    monkeypatch.setattr(os, "replace", real_replace)
    assert os.listdir(out_dir) == []

    # An export whose last table fails leaves neither the directory nor a
    # temporary one.
    broken_module = arch.modules[-1]
    real_records = arch.records

    def records(module):
        table = real_records(module)
        if module != broken_module:
            return table

        def boom(frame):
            raise RuntimeError("the file system went away")
        return table.map_partitions(boom, meta=table._meta)

    monkeypatch.setattr(arch, "records", records)
    with pytest.raises(Exception):
        archive_cli.export(arch, str(out_dir / "csv"))
    assert os.listdir(out_dir) == []


def test_export_never_writes_through_a_planted_link(small_archive, tmp_path, cluster_client):
    client, _ = cluster_client
    arch = archive.load([str(small_archive)], client=client)
    victim = tmp_path / "victim-dir"
    victim.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    os.symlink(victim, out / "jobs")
    (out / "keep.txt").write_text("mine\n")
    assert archive_cli.export(arch, str(out)) == ["errors", "jobs", "posix"]
    assert os.listdir(victim) == []
    assert not (out / "jobs").is_symlink() and glob.glob(str(out / "jobs" / "part-*.csv"))
    assert sorted(os.listdir(out)) == ["errors", "jobs", "keep.txt", "posix"]
    # A second export replaces the tables whole.
    assert archive_cli.export(arch, str(out)) == ["errors", "jobs", "posix"]
    assert sorted(os.listdir(out)) == ["errors", "jobs", "keep.txt", "posix"]


# ---- names that are not UTF-8, cells that are formulas ------------------------

def _csv_rows(directory):
    rows = []
    for part in sorted(glob.glob(os.path.join(directory, "part-*.csv"))):
        with open(part, newline="", encoding="utf-8") as f:
            rows.extend(csv.DictReader(f))
    return rows


def test_names_that_are_not_utf8_are_shown_replaced(tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    fixture_log(logs / "job1.korvane", "--exe", b"/bin/caf\xe9 --run", "--mount", "nfs",
                "/home", "--posix", b"/home/r\xe9sultat\xff.dat", "4096")
    fixture_log(logs / "job2.korvane", "--jobid", "2", "--posix", "/home/plain", "10")
    page = tmp_path / "site.html"
    assert run(["summary", logs, "-o", page, "--workers", "1"]) == 0
    html = page.read_text(encoding="utf-8")
    assert "/bin/caf\ufffd --run" in html
    out = tmp_path / "csv"
    assert run(["export", logs, "-o", out, "--workers", "1"]) == 0
    names = {r["name"] for r in _csv_rows(out / "posix")}
    assert names == {"/home/r\ufffdsultat\ufffd.dat", "/home/plain"}
    assert {r["exe"] for r in _csv_rows(out / "jobs")} == {"/bin/caf\ufffd --run", "/bin/app"}
    assert _csv_rows(out / "errors") == []


@pytest.mark.parametrize("text, shown", [
    ('=HYPERLINK("http://example.invalid/x","click")',
     '\'=HYPERLINK("http://example.invalid/x","click")'),
    ("+1+cmd|' /C calc'!A0", "'+1+cmd|' /C calc'!A0"),
    ("-2+3", "'-2+3"),
    ("@SUM(A1:A9)", "'@SUM(A1:A9)"),
    ("\tx", "'\tx"),
    ("\rx", "'\rx"),
    ("/bin/plain", "/bin/plain"),
])
def test_export_cells_are_read_as_text(tmp_path, text, shown):
    logs = tmp_path / "logs"
    logs.mkdir()
    fixture_log(logs / "job.korvane", "--exe", text, "--jobid", "-7", "--posix", text, "5")
    out = tmp_path / "csv"
    assert run(["export", logs, "-o", out, "--workers", "1"]) == 0
    job, = _csv_rows(out / "jobs")
    record, = _csv_rows(out / "posix")
    assert job["exe"] == shown and record["name"] == shown
    # Numbers are written as numbers, a negative one too.
    assert job["jobid"] == "-7" and record["POSIX_BYTES_WRITTEN"] == "5"
    assert record["POSIX_FASTEST_RANK"] == "-1"


# ---- process logs --------------------------------------------------------------

def _process_logs(directory, stem, jobid, sizes, uid=1000, moved=()):
    """Process logs of ranks 0.. with the POSIX bytes of sizes; the ranks in
    moved have the name a process log takes when its first one was taken."""
    for rank, size in enumerate(sizes):
        name = "%s_rank%d%s.korvane" % (stem, rank, "-%020d" % (rank + 17) if rank in moved else "")
        fixture_log(directory / name, "--jobid", str(jobid),
                    "--uid", str(uid), "--nprocs", str(len(sizes)), "--meta", "rank=%d" % rank,
                    "--meta", "partial=SIGTERM", "--partial", "1",
                    "--posix", "/scratch/%s.%d" % (stem, rank), str(size))


def test_process_logs_count_as_one_job(tmp_path, cluster_client):
    client, _ = cluster_client
    if not MERGE or not os.access(MERGE, os.X_OK):
        pytest.fail("KORVANE_TEST_MERGE must name the built korvane-merge")
    logs = tmp_path / "logs"
    for sub in ("cut", "final", "joined", "named"):
        (logs / sub).mkdir(parents=True)
    # A job cut short: only its process logs.
    _process_logs(logs / "cut", "alice_app_id7_1-2-3", 7, [100, 200])
    # A job that still wrote its own log (which counts, alone).
    _process_logs(logs / "final", "bob_app_id8_1-2-3", 8, [400, 400], uid=1001)
    fixture_log(logs / "final" / "bob_app_id8_1-2-3.korvane", "--jobid", "8", "--uid", "1001",
                "--nprocs", "2", "--posix", "/scratch/bob", "1000")
    # The names the runtime gives: the job's log <stem>_<n>.korvane, a process
    # log moved off a taken name <stem>_rank<r>-<20 digits>.korvane.
    stem = "dan_app_id10_1-2-3-04417623871930556912"
    _process_logs(logs / "named", stem, 10, [5, 5, 5], uid=1003, moved=(1,))
    fixture_log(logs / "named" / (stem + "_4.korvane"), "--jobid", "10", "--uid", "1003",
                "--nprocs", "3", "--posix", "/scratch/dan", "15")
    # A job whose process logs were joined into the same directory.
    _process_logs(logs / "joined", "carol_app_id9_1-2-3", 9, [50, 60], uid=1002)
    subprocess.run([MERGE, "--join", "--output", str(logs / "joined" / "job9.korvane")]
                   + sorted(glob.glob(str(logs / "joined" / "*_rank*.korvane"))), check=True)

    for group_size in (1, 2, 100):
        arch = archive.load([str(logs)], group_size=group_size, client=client)
        jobs, posix = arch.compute(arch.jobs, arch.records("POSIX"))
        jobs = jobs.set_index("jobid")
        assert sorted(jobs.index) == [7, 8, 9, 10], group_size
        assert jobs.loc[7, "posix_bytes_written"] == 300
        assert jobs.loc[7, "log"] == str(logs / "cut" / "alice_app_id7_1-2-3_rank0.korvane")
        assert jobs.loc[7, "process_logs"] == 2 and jobs.loc[7, "partial"]
        assert jobs.loc[8, "posix_bytes_written"] == 1000
        assert jobs.loc[8, "process_logs"] == 0
        assert jobs.loc[10, "posix_bytes_written"] == 15
        assert jobs.loc[10, "process_logs"] == 0
        assert jobs.loc[9, "posix_bytes_written"] == 110
        assert jobs.loc[9, "log"] == str(logs / "joined" / "job9.korvane")
        assert set(posix["log"]) == set(jobs["log"])
        assert posix["POSIX_BYTES_WRITTEN"].sum() == 300 + 1000 + 15 + 110


# ---- links ------------------------------------------------------------------------

def test_a_linked_secret_never_reaches_the_page(tmp_path):
    secret = tmp_path / "secret"
    secret.write_bytes(b"S3CR3T-TOKEN-0123456789\n")
    os.chown(secret, NOBODY, NOBODY)
    secret.chmod(0o600)
    logs = tmp_path / "logs"
    logs.mkdir()
    fixture_log(logs / "job.korvane")
    os.symlink(secret, logs / "planted.korvane")
    os.symlink("/dev/zero", logs / "device.korvane")
    page = tmp_path / "site.html"
    assert run(["summary", logs, "-o", page, "--workers", "1"]) == 0
    html = page.read_text(encoding="utf-8")
    assert "S3CR3T" not in html and "3CR3T" not in html
    assert html.count("a symbolic link: not followed") == 2
    out = tmp_path / "csv"
    assert run(["export", logs, "-o", out, "--workers", "1"]) == 0
    errors = {os.path.basename(r["log"]): r["message"] for r in _csv_rows(out / "errors")}
    assert errors == {"planted.korvane": "a symbolic link: not followed",
                      "device.korvane": "a symbolic link: not followed"}


# ---- mounts ---------------------------------------------------------------------------

SITE_MOUNTS = [("/", "rootfs"), ("/scratch", "lustre"), ("/scratch/sub", "nfs"),
               ("/data/", "gpfs")]
# A log may hold any mount table: one with an empty mount point and no root.
ODD_MOUNTS = [("", "empty"), ("/scratch", "lustre")]


@pytest.mark.parametrize("mounts, name, mount", [
    (SITE_MOUNTS, "/scratch/x", "/scratch"),
    (SITE_MOUNTS, "/scratch", "/scratch"),
    (SITE_MOUNTS, "/scratch2/x", "/"),
    (SITE_MOUNTS, "/scratch2", "/"),
    (SITE_MOUNTS, "/scratchy", "/"),
    (SITE_MOUNTS, "/scratch/sub/x", "/scratch/sub"),
    (SITE_MOUNTS, "/scratch/subway/x", "/scratch"),
    (SITE_MOUNTS, "/data/x", "/data/"),
    (SITE_MOUNTS, "/data", "/"),
    (SITE_MOUNTS, "relative/x", ""),
    (SITE_MOUNTS, "", ""),
    (ODD_MOUNTS, "/scratch2/x", ""),
    (ODD_MOUNTS, "/home/x", ""),
    (ODD_MOUNTS, "/scratch/x", "/scratch"),
])
def test_mount_points_hold_names_on_path_boundaries(mounts, name, mount):
    points, types = archive._mount_of([name], mounts)
    assert points[0] == mount
    assert types[0] == (dict(mounts)[mount] if points[0] else "")


# ---- options ------------------------------------------------------------------------

@pytest.mark.parametrize("extra, message", [
    (["--workers", "-1"], "--workers"),
    (["--workers", "0"], "--workers"),
    (["--workers", "two"], "--workers"),
    (["--group-size", "-5"], "--group-size"),
    (["--group-size", "0"], "--group-size"),
    (["--group-size", "1.5"], "--group-size"),
    (["--scheduler-security", "x.yaml"], "--scheduler-security needs --scheduler"),
])
def test_option_values_are_usage_errors(small_archive, tmp_path, capsys, extra, message):
    out = tmp_path / "site.html"
    assert run(["summary", small_archive, "-o", out] + extra) == 1
    assert message in capsys.readouterr().err
    assert not out.exists()


def test_a_source_that_does_not_exist_is_a_usage_error(small_archive, tmp_path, capsys):
    out = tmp_path / "site.html"
    assert run(["summary", small_archive, tmp_path / "nonexistent", "-o", out,
                "--workers", "1"]) == 1
    assert "no such log or directory: %s" % (tmp_path / "nonexistent") in capsys.readouterr().err
    assert not out.exists()
    with pytest.raises(ValueError):
        archive.load([str(small_archive)], group_size=-5)
