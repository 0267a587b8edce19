#!/usr/bin/python3
"""The cases of a job over many hosts, each run on the simulated cluster.

    cluster_cases.py STATE_DIR BUILD_DIR CASE

STATE_DIR is a cluster made by cluster-up (4 hosts, 2 ranks each); BUILD_DIR
the build tree (its MPI test program cluster_io and korvane-parser). Exit
status 0 when the case holds, 1 when it does not, 77 when the machine cannot
make the cluster (one line says why). A job that does not end within its time
limit fails the case; what it left running on the hosts is ended.
"""

import collections
import os
import re
import shutil
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
HOSTS, PER_HOST = 4, 2
RANKS = HOSTS * PER_HOST
# Far more than a job of this size needs (a few seconds); a hang ends here.
JOB_LIMIT = 90


class Case:
    def __init__(self, state, build, name):
        self.state, self.build, self.name = state, build, name
        self.pfs = os.path.join(state, "pfs")
        self.scratch = os.path.join(state, "scratch")
        self.logs = os.path.join(self.pfs, "logs-" + name)
        self.work = os.path.join(self.pfs, "work-" + name)
        self.parser = os.path.join(build, "korvane-util", "korvane-parser")
        self.program = os.path.join(build, "tests", "mpi", "cluster_io")
        self.failures = []

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
        return ok

    def prepare(self):
        for d in (self.logs, self.work):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)

    def run(self, env=None, forward=(), log_dir=None):
        """Runs cluster_io over the cluster: env is mpiexec's environment
        (its host's only), forward the variables passed on with -x."""
        full = dict(os.environ)
        full.update({"OMPI_ALLOW_RUN_AS_ROOT": "1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1"})
        for var in list(full):
            if var.startswith(("KORVANE_", "ZEV_")):
                del full[var]
        full["KORVANE_LOG_DIR"] = log_dir or self.logs
        # The parallel file system of the cluster is a plain directory: the
        # site names it as shared.
        full["KORVANE_SHARED_MOUNTS"] = self.pfs
        full.update(env or {})
        args = [os.path.join(HERE, "cluster-run"), self.state, "-n", str(RANKS)]
        for var in ("KORVANE_LOG_DIR", "KORVANE_SHARED_MOUNTS") + tuple(forward):
            args += ["-x", var]
        args += [self.program, self.scratch, self.work]
        proc = subprocess.Popen(args, env=full, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=JOB_LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            subprocess.run([os.path.join(HERE, "cluster-down"), self.state, "--jobs-only"])
            self.check(False, f"the job did not end within {JOB_LIMIT} s")
            return None, out, err
        return proc.returncode, out, err

    def logs_found(self, where=None):
        where = where or self.logs
        return sorted(os.path.join(where, f) for f in os.listdir(where) if f.endswith(".korvane"))

    def parse(self, log, *options):
        r = subprocess.run([self.parser, *options, log], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        self.check(r.returncode == 0, f"korvane-parser {' '.join(options)} failed: {r.stderr}")
        return r.stdout

    def one_log(self, where=None):
        logs = self.logs_found(where)
        if not self.check(len(logs) == 1, f"one log expected, found {logs}"):
            return None
        return logs[0]


def posix_counters(text):
    """{(rank, record id, name): {counter: value}} of a parser output's POSIX
    records (columns: module, rank, record id, counter, value, name, ...)."""
    records = collections.defaultdict(dict)
    for line in text.splitlines():
        fields = line.split("\t")
        if len(fields) >= 6 and fields[0] == "POSIX":
            records[(int(fields[1]), fields[2], fields[5])][fields[3]] = fields[4]
    return records


def files_named(records, base):
    return {k: v for k, v in records.items() if os.path.basename(k[2]).startswith(base)}


def job_ok(case, status, out, err):
    if status is None:
        return False
    return case.check(status == 0, f"mpiexec ended with {status}: {err[-2000:]}") and case.check(
        out.count("cluster_io rank") == RANKS, f"not every rank finished: {out}")


# ---- the cases ------------------------------------------------------------


def node_local_files(case, reduce_shared=True):
    """The processes of each host write same.dat at one path of their
    node-local scratch: four files. The log keeps them four (one id and one
    name per host), with their own bytes; the file every process wrote on the
    parallel file system stays one, reduced to one record of rank -1."""
    env, forward = {}, []
    if not reduce_shared:
        env["KORVANE_DISABLE_SHARED_REDUCTION"] = "1"
        forward.append("KORVANE_DISABLE_SHARED_REDUCTION")
    if not job_ok(case, *case.run(env, forward)):
        return
    log = case.one_log()
    if not log:
        return
    totals = posix_counters(case.parse(log, "--file-totals"))
    same = files_named(totals, "same.dat")
    case.check(len(same) == HOSTS, f"{HOSTS} files same.dat expected in the totals: {list(same)}")
    hosts = sorted(re.sub(r".*same\.dat@", "", k[2]) for k in same)
    case.check(hosts == [f"h{i}" for i in range(1, HOSTS + 1)],
               f"every host's name on its file expected: {hosts}")
    for key, c in same.items():
        case.check(c.get("POSIX_BYTES_WRITTEN") == str(PER_HOST * 16384) and
                   c.get("POSIX_MAX_BYTE_WRITTEN") == str(PER_HOST * 16384 - 1),
                   f"{key}: 32 KiB written up to byte 32767 expected: {c}")
    shared = files_named(totals, "shared.dat")
    case.check(len(shared) == 1 and all(
        c.get("POSIX_BYTES_WRITTEN") == str(RANKS * 4096) for c in shared.values()),
        f"one shared.dat of {RANKS * 4096} bytes expected: {shared}")

    # The Python package's frame counts the same files.
    package = os.path.join(case.build, "python")
    if os.path.isdir(os.path.join(package, "korvane")):
        frame = subprocess.run(
            ["/usr/bin/python3", "-c",
             "import sys, korvane\n"
             "df = korvane.open(sys.argv[1]).records('POSIX')\n"
             "same = df[df['name'].str.contains('same.dat', regex=False)]\n"
             "print(same['id'].nunique(), *same.groupby('id')['POSIX_BYTES_WRITTEN'].sum())", log],
            env=dict(os.environ, PYTHONPATH=package), capture_output=True, text=True)
        case.check(frame.stdout.split() == [str(HOSTS)] + [str(PER_HOST * 16384)] * HOSTS,
                   f"{HOSTS} files of 32 KiB in the Python frame expected: {frame.stdout} "
                   f"{frame.stderr}")

    records = posix_counters(case.parse(log))
    same = files_named(records, "same.dat")
    case.check(sorted(k[0] for k in same) == list(range(RANKS)),
               f"one record of each rank for same.dat expected: {sorted(same)}")
    shared_ranks = sorted(k[0] for k in files_named(records, "shared.dat"))
    expected = [-1] if reduce_shared else list(range(RANKS))
    case.check(shared_ranks == expected, f"shared.dat records of ranks {expected} expected: "
               f"{shared_ranks}")


def node_local_log_dir(case):
    """KORVANE_LOG_DIR on each host's node-local scratch: rank 0 creates the
    log where the other hosts cannot open it. The job ends, one warning says
    so, and the log on rank 0's host holds every rank's records."""
    agent = os.path.join(case.state, "agent")
    subprocess.run([agent, "h1", f"rm -f {case.scratch}/*.korvane*"], check=True)
    status, out, err = case.run(log_dir=case.scratch)
    if not job_ok(case, status, out, err):
        return
    warnings = [l for l in err.splitlines() if "cannot open the log file" in l]
    case.check(len(warnings) == 1 and "rank 0 writes every process's records" in warnings[0] and
               "on host h1" in warnings[0], f"one warning about the log expected: {err}")
    # The log is on h1's scratch: copied out through h1's namespaces.
    copy = subprocess.run([agent, "h1",
                           f"cp {case.scratch}/*.korvane {case.logs}/"], capture_output=True,
                          text=True)
    case.check(copy.returncode == 0, f"no log on h1's scratch: {copy.stderr}")
    log = case.one_log()
    if not log:
        return
    records = posix_counters(case.parse(log))
    ranks = sorted({k[0] for k in files_named(records, "same.dat")})
    case.check(ranks == list(range(RANKS)), f"every rank's same.dat record expected: {ranks}")
    case.check(sorted(k[0] for k in files_named(records, "shared.dat")) == [-1],
               "shared.dat reduced to one record expected")


def host_table(case):
    """The log names the job's 4 hosts, 2 ranks on each: korvane-parser's
    hosts line and the Python package's table say where every rank ran, as
    the ranks themselves printed it."""
    status, out, err = case.run()
    if not job_ok(case, status, out, err):
        return
    log = case.one_log()
    if not log:
        return
    ran = dict(re.findall(r"cluster_io rank (\d+) on (\S+) done", out))
    where = [ran.get(str(r)) for r in range(RANKS)]
    hosts = list(dict.fromkeys(where))
    case.check(sorted(hosts) == [f"h{i}" for i in range(1, HOSTS + 1)] and
               all(where.count(h) == PER_HOST for h in hosts),
               f"{PER_HOST} ranks on each of {HOSTS} hosts expected: {where}")
    ranks_of = {h: [r for r in range(RANKS) if where[r] == h] for h in hosts}
    spans = {h: (f"ranks {r[0]}-{r[-1]}" if r == list(range(r[0], r[-1] + 1)) else
                 "ranks " + ", ".join(map(str, r))) for h, r in ranks_of.items()}
    line = "# hosts: " + ", ".join(f"{h} ({spans[h]})" for h in hosts)
    text = case.parse(log)
    case.check(line in text.splitlines(), f"'{line}' expected: "
               f"{[l for l in text.splitlines() if l.startswith('# ')][:30]}")
    package = os.path.join(case.build, "python")
    if os.path.isdir(os.path.join(package, "korvane")):
        read = subprocess.run(
            ["/usr/bin/python3", "-c",
             "import sys, korvane\n"
             "log = korvane.open(sys.argv[1])\n"
             "print(' '.join(log.hosts))\n"
             "print(' '.join(log.host_of(range(int(sys.argv[2])))))", log, str(RANKS)],
            env=dict(os.environ, PYTHONPATH=package), capture_output=True, text=True)
        case.check(read.stdout.splitlines() == [" ".join(hosts), " ".join(where)],
                   f"the hosts {hosts} and {where} expected from Python: {read.stdout} "
                   f"{read.stderr}")


# Each setting that steers the runtime's collective calls, with what the job
# shows when rank 0's value holds everywhere.
SETTINGS = {
    "disable": ("KORVANE_DISABLE", "1"),
    "no_reduction": ("KORVANE_DISABLE_SHARED_REDUCTION", "1"),
    "timing": ("KORVANE_INTERNAL_TIMING", "1"),
}


def setting(case, key, forwarded):
    """The setting in mpiexec's environment, seen by h1's ranks only (or by
    every rank, forwarded with -x): the job ends, and as rank 0 says."""
    var, value = SETTINGS[key]
    status, out, err = case.run({var: value}, [var] if forwarded else [])
    if not job_ok(case, status, out, err):
        return
    logs = case.logs_found()
    if var == "KORVANE_DISABLE":
        case.check(logs == [], f"no log expected with the runtime off: {logs}")
        return
    log = case.one_log()
    if not log:
        return
    text = case.parse(log)
    records = posix_counters(text)
    shared_ranks = sorted(k[0] for k in files_named(records, "shared.dat"))
    expected = list(range(RANKS)) if var == "KORVANE_DISABLE_SHARED_REDUCTION" else [-1]
    case.check(shared_ranks == expected, f"shared.dat records of ranks {expected} expected: "
               f"{shared_ranks}")
    if var == "KORVANE_INTERNAL_TIMING":
        case.check("korvane:core_shutdown" in err, f"rank 0's timing lines expected: {err}")


CASES = {
    "node_local_files": node_local_files,
    "node_local_files_no_reduction": lambda c: node_local_files(c, reduce_shared=False),
    "node_local_log_dir": node_local_log_dir,
    "host_table": host_table,
}
for _key in SETTINGS:
    CASES[f"setting_{_key}_local"] = lambda c, k=_key: setting(c, k, False)
    CASES[f"setting_{_key}_forwarded"] = lambda c, k=_key: setting(c, k, True)


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in CASES:
        print(f"usage: {sys.argv[0]} STATE_DIR BUILD_DIR CASE; cases: {' '.join(CASES)}",
              file=sys.stderr)
        return 2
    state, build, name = sys.argv[1:]
    skip = os.path.join(state, "skip")
    if os.path.exists(skip):
        with open(skip) as f:
            print(f"skipped: no simulated cluster on this machine: {f.read().strip()}")
        return 77
    if not os.path.exists(os.path.join(state, "h1.pid")):
        print(f"no cluster in {state} (cluster-up makes it)", file=sys.stderr)
        return 1
    case = Case(state, build, name)
    case.prepare()
    CASES[name](case)
    for failure in case.failures:
        print(f"{name}: {failure}", file=sys.stderr)
    return 1 if case.failures else 0


if __name__ == "__main__":
    sys.exit(main())
