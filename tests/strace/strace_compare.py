#!/usr/bin/python3
"""Unmodified programs under korvane-run, checked against strace of the same run.

Each case runs one program as `strace -f -y korvane-run --serial <program>`
(or under mpiexec, one strace per process) in a fresh directory, then
compares, per file of that directory, what the POSIX records say with what
the kernel saw: bytes read and written, reads, writes, opens, seeks and syncs.

Bytes must agree exactly. Calls that the C library makes itself (inside
fopen, fread, a stream's flush, the thread that does an asynchronous
request) reach no wrapper; README's "POSIX calls" tells them apart. A case
names which of its counts differ for that reason, and how; every other count
must agree.

usage: strace_compare.py [--mpi] KORVANE_RUN KORVANE_PARSER [MPIEXEC]
(--mpi: the cases that run under mpiexec, instead of the serial ones)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

MPI = sys.argv[1:2] == ["--mpi"]
ARGS = sys.argv[2:] if MPI else sys.argv[1:]
KORVANE_RUN, PARSER = ARGS[0], ARGS[1]
MPIEXEC = ARGS[2] if len(ARGS) > 2 else ""
PYTHON = "/usr/bin/python3"

READS = {"read", "pread64", "readv", "preadv", "preadv2"}
WRITES = {"write", "pwrite64", "writev", "pwritev", "pwritev2"}
OPENS = {"open", "openat", "creat", "dup", "dup2", "dup3"}
SEEKS = {"lseek"}
SYNCS = {"fsync", "fdatasync"}
# Copies: (index of the source argument, index of the target argument).
COPIES = {"copy_file_range": (0, 2), "splice": (0, 2), "sendfile": (1, 0)}

LINE = re.compile(r"^(\d+)\s+(.*)$")
CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+)(?:<(.*?)>)?")
FD_PATH = re.compile(r"^-?\d+<(.*)>$")


def split_args(text):
    """Top-level comma-separated arguments (strings and brackets kept whole)."""
    args, depth, cur, quoted, esc = [], 0, "", False, False
    for ch in text:
        if quoted:
            cur += ch
            if esc:
                esc = False
            elif ch == "\\":
                esc = True
            elif ch == '"':
                quoted = False
            continue
        if ch == '"':
            quoted = True
        elif ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        elif ch == "," and depth == 0:
            args.append(cur.strip())
            cur = ""
            continue
        cur += ch
    if cur.strip():
        args.append(cur.strip())
    return args


def fd_path(arg):
    m = FD_PATH.match(arg)
    return m.group(1) if m else None


def strace_calls(trace_files):
    """Every successful call of the traces: (thread id, name, arguments, result, path of a
    descriptor result)."""
    for trace in trace_files:
        pending = {}
        with open(trace, errors="replace") as f:
            for raw in f:
                m = LINE.match(raw.rstrip("\n"))
                if not m:
                    continue
                pid, text = m.groups()
                if text.endswith("<unfinished ...>"):
                    pending[pid] = text[: -len("<unfinished ...>")]
                    continue
                r = re.match(r"^<\.\.\. \w+ resumed>(.*)$", text)
                if r:
                    text = pending.pop(pid, "") + r.group(1)
                c = CALL.match(text)
                if not c:
                    continue
                name, argtext, ret, ret_path = c.groups()
                if int(ret) >= 0:
                    yield pid, name, split_args(argtext), int(ret), ret_path


def strace_counts(trace_files, workdir):
    """Per file under workdir: {bytes_read, bytes_written, reads, writes, opens, seeks, syncs}."""
    counts = {}

    def bump(path, key, n=1):
        if path and path.startswith(workdir + "/"):
            c = counts.setdefault(path, dict.fromkeys(KEYS, 0))
            c[key] += n

    for _, name, args, ret, ret_path in strace_calls(trace_files):
        first = fd_path(args[0]) if args else None
        if name in OPENS:
            bump(ret_path, "opens")
        elif name in READS:
            bump(first, "reads")
            bump(first, "bytes_read", ret)
        elif name in WRITES:
            bump(first, "writes")
            bump(first, "bytes_written", ret)
        elif name in SEEKS:
            bump(first, "seeks")
        elif name in SYNCS:
            bump(first, "syncs")
        elif name == "fcntl" and len(args) > 1 and args[1].startswith("F_DUPFD"):
            bump(ret_path, "opens")
        elif name in COPIES or name == "sendfile64":
            src, dst = COPIES.get(name, (1, 0))
            s, d = fd_path(args[src]), fd_path(args[dst])
            bump(s, "reads")
            bump(s, "bytes_read", ret)
            bump(d, "writes")
            bump(d, "bytes_written", ret)
    return counts


KEYS = ["bytes_read", "bytes_written", "reads", "writes", "opens", "seeks", "syncs"]
COUNTERS = {
    "POSIX_BYTES_READ": "bytes_read",
    "POSIX_BYTES_WRITTEN": "bytes_written",
    "POSIX_READS": "reads",
    "POSIX_WRITES": "writes",
    "POSIX_OPENS": "opens",
    "POSIX_SEEKS": "seeks",
    "POSIX_FSYNCS": "syncs",
    "POSIX_FDSYNCS": "syncs",
}


def korvane_counts(logdir, workdir):
    counts = {}
    for log in sorted(os.listdir(logdir)):
        if not log.endswith(".korvane"):
            continue
        out = subprocess.run([PARSER, os.path.join(logdir, log)], capture_output=True,
                             text=True, check=True).stdout
        for line in out.splitlines():
            f = line.split("\t")
            if len(f) < 6 or f[0] != "POSIX" or f[3] not in COUNTERS:
                continue
            path = f[5]
            if not path.startswith(workdir + "/"):
                continue
            c = counts.setdefault(path, dict.fromkeys(KEYS, 0))
            c[COUNTERS[f[3]]] += int(f[4])
    return counts


def run_case(name, command, setup=None, nprocs=0, inner=None, env_extra=None, stdin=None,
             check=None):
    """Runs one case; returns a list of mismatch descriptions. inner: {(file suffix, key):
    why} counts that the C library's own calls make differ (strace sees more). stdin: text
    given to the program. check(traces, data): problems with the run itself (a case that
    did not take the path it is meant to test)."""
    work = os.path.realpath(tempfile.mkdtemp(prefix="korvane-strace-"))
    logs = os.path.join(work, "logs")
    data = os.path.join(work, "data")
    os.makedirs(logs)
    os.makedirs(data)
    try:
        if setup:
            setup(data)
        env = dict(os.environ, KORVANE_LOG_DIR=logs)
        if nprocs:
            env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
                       OMPI_MCA_mpi_yield_when_idle="1")
        env.update(env_extra or {})
        trace = os.path.join(work, "trace")
        strace = ["strace", "-f", "-qq", "-y", "-e", "trace=%file,%desc", "-o"]
        if nprocs:
            argv = [MPIEXEC, "--oversubscribe", "-n", str(nprocs), "sh", "-c",
                    'exec strace -f -qq -y -e trace=%%file,%%desc -o "%s.$OMPI_COMM_WORLD_RANK" '
                    '"$@"' % trace, "sh", KORVANE_RUN] + command
        else:
            argv = strace + [trace, KORVANE_RUN, "--serial"] + command
        r = subprocess.run(argv, cwd=data, env=env, input=stdin or "", capture_output=True,
                           text=True, timeout=60)
        if r.returncode != 0:
            return ["%s: exit %d: %s" % (name, r.returncode, (r.stderr or r.stdout)[-600:])]
        traces = [os.path.join(work, t) for t in os.listdir(work) if t.startswith("trace")]
        seen = strace_counts(traces, data)
        recorded = korvane_counts(logs, data)
        problems = ["%s: %s" % (name, p) for p in (check(traces, data) if check else [])]
        for path in sorted(set(seen) | set(recorded)):
            s = seen.get(path, dict.fromkeys(KEYS, 0))
            k = recorded.get(path, dict.fromkeys(KEYS, 0))
            if all(v == 0 for v in s.values()) and path not in recorded:
                continue  # named by a call that moves nothing (a stat, an unlink)
            print("  %s %s: %s" % (name, os.path.basename(path),
                                   ", ".join("%s %d" % (key, s[key]) for key in KEYS)))
            for key in KEYS:
                if s[key] == k[key]:
                    continue
                why = None
                for (suffix, ikey), reason in (inner or {}).items():
                    if path.endswith(suffix) and ikey == key and s[key] > k[key]:
                        why = reason
                if why:
                    print("  %s %s %s: strace %d, record %d (%s)" % (
                        name, os.path.basename(path), key, s[key], k[key], why))
                else:
                    problems.append("%s %s %s: strace %d, record %d" % (
                        name, os.path.basename(path), key, s[key], k[key]))
        print("%s: %d files compared" % (name, len(set(seen) | set(recorded))))
        return problems
    finally:
        shutil.rmtree(work, ignore_errors=True)


def make_input(size):
    def setup(data):
        with open(os.path.join(data, "in.bin"), "wb") as f:
            f.write(os.urandom(size))
    return setup


def sqlite_script(rows):
    """A table, rows inserted in one transaction, an index, queries."""
    lines = ["CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, v REAL);", "BEGIN;"]
    lines += ["INSERT INTO t(name, v) VALUES ('row%d', %d.5);" % (i, i) for i in range(rows)]
    lines += ["COMMIT;", "CREATE INDEX t_name ON t(name);",
              "SELECT count(*), sum(v) FROM t WHERE name LIKE 'row1%';",
              "SELECT v FROM t WHERE name = 'row%d';" % (rows // 2)]
    return "\n".join(lines) + "\n"


def serial_cases():
    """(name, command, run_case arguments)."""
    return [
        ("cp", ["cp", "in.bin", "out.bin"], dict(setup=make_input(50 << 20))),
        ("shutil.copyfile",
         [PYTHON, "-c", "import shutil; shutil.copyfile('in.bin', 'out.bin')"],
         dict(setup=make_input(8 << 20))),
        ("dd", ["dd", "if=in.bin", "of=out.bin", "bs=64k", "status=none"],
         dict(setup=make_input(4 << 20))),
        ("tar", ["tar", "-cf", "out.tar", "in.bin"], dict(setup=make_input(4 << 20))),
        ("fio psync", ["fio", "--name=j", "--filename=f.dat", "--size=8m", "--bs=64k",
                       "--rw=write", "--ioengine=psync", "--output=/dev/null"], {}),
        ("fio posixaio", ["fio", "--name=j", "--filename=f.dat", "--size=8m", "--bs=64k",
                          "--rw=randrw", "--iodepth=4", "--ioengine=posixaio",
                          "--output=/dev/null"], {}),
        ("sqlite3", ["sqlite3", "db.sqlite"], dict(stdin=sqlite_script(5000))),
    ]


MPIIO_WRITE = """
from mpi4py import MPI
import numpy
comm = MPI.COMM_WORLD
block, blocks = 4096, 64
# Each rank's blocks of 4096 integers interleaved with the others': a view that makes
# the aggregators gather from every rank, cycle by cycle of the collective buffer.
view = MPI.INT.Create_vector(blocks, block, block * comm.size).Commit()
f = MPI.File.Open(comm, "out.dat", MPI.MODE_CREATE | MPI.MODE_WRONLY)
f.Set_view(comm.rank * block * 4, MPI.INT, view)
f.Write_all(numpy.full(block * blocks, comm.rank, dtype=numpy.int32))
f.Close()
# Read back collectively through the same view (Open MPI reads without aio_read).
f = MPI.File.Open(comm, "out.dat", MPI.MODE_RDONLY)
f.Set_view(comm.rank * block * 4, MPI.INT, view)
back = numpy.empty(block * blocks, dtype=numpy.int32)
f.Read_all(back)
f.Close()
assert (back == comm.rank).all()
"""

# Open MPI's own I/O component with the aggregation that writes each cycle through
# aio_write (for a view this small it would pick independent writes itself), and a
# collective buffer (256 KiB per aggregator) far smaller than the 2 MiB file that 2 ranks
# write.
MPIIO_AIO_MCA = {"OMPI_MCA_io": "ompio", "OMPI_MCA_fcoll": "vulcan",
                 "OMPI_MCA_io_ompio_bytes_per_agg": str(256 << 10)}

H5PY_WRITE = """
from mpi4py import MPI
import h5py
import numpy
comm = MPI.COMM_WORLD
rows = (64 << 20) // 8 // 1024
with h5py.File("out.h5", "w", driver="mpio", comm=comm) as f:
    dset = f.create_dataset("x", (rows, 1024), dtype="f8")
    mine = rows // comm.size
    with dset.collective:
        dset[comm.rank * mine:(comm.rank + 1) * mine] = numpy.full((mine, 1024), comm.rank, "f8")
"""


def written_by_other_threads(path_suffix):
    """A check: the file's writes include some that a thread other than the one that opened
    it made (the C library's helper thread of an asynchronous request)."""
    def check(traces, data):
        openers, writers = set(), set()
        for tid, name, args, _, ret_path in strace_calls(traces):
            if name in OPENS and ret_path and ret_path.endswith(path_suffix):
                openers.add(tid)
            elif name in WRITES and args and (fd_path(args[0]) or "").endswith(path_suffix):
                writers.add(tid)
        if writers - openers:
            return []
        return ["no write to %s came from a thread of its own (the asynchronous path was "
                "not taken)" % path_suffix]
    return check


def missing(what, probe):
    """Why a case cannot run (no mpiexec, or PYTHON fails the probe), or None."""
    if not MPIEXEC:
        return "no mpiexec"
    # Debian's h5py loads its MPI build only when asked or under mpiexec.
    r = subprocess.run([PYTHON, "-c", probe], env=dict(os.environ, H5PY_ALWAYS_USE_MPI="1"),
                       capture_output=True, text=True)
    return None if r.returncode == 0 else "%s is not importable by %s" % (what, PYTHON)


def mpi_cases():
    """(name, command, run_case arguments, reason to skip or None)."""
    return [
        ("MPI-IO collective write through aio_write, read back", [PYTHON, "-c", MPIIO_WRITE],
         dict(nprocs=2, env_extra=MPIIO_AIO_MCA, check=written_by_other_threads("/out.dat")),
         missing("mpi4py", "import mpi4py, numpy")),
        ("h5py mpio collective write", [PYTHON, "-c", H5PY_WRITE], dict(nprocs=2),
         missing("h5py with MPI", "import mpi4py, h5py; assert h5py.get_config().mpi")),
    ]


def main():
    if MPI:
        cases = mpi_cases()
    else:
        cases = [(name, command, kwargs,
                  None if shutil.which(command[0]) else command[0] + " is not installed")
                 for name, command, kwargs in serial_cases()]
    failed, ran = [], 0
    for name, command, kwargs, skip in cases:
        if skip:
            print("%s: SKIPPED (%s)" % (name, skip))
            continue
        ran += 1
        problems = run_case(name, command, **kwargs)
        for p in problems:
            print("MISMATCH " + p)
        if problems:
            failed.append(name)
    print("%d passed, %d failed%s" % (ran - len(failed), len(failed),
                                      (": " + ", ".join(failed)) if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
