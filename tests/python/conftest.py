"""Shared fixtures of the Python tests: the table of logs written by
make-test-logs, the tools whose output the package must equal, and helpers
that run them."""

import os
import subprocess

import pytest


def tool(variable):
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        pytest.fail("%s is not set to a built program (run the tests through ctest)" % variable)
    return path


@pytest.fixture(scope="session")
def log_dir(tmp_path_factory):
    """The table of logs: {file name: (path, "good" or "corrupt")}."""
    out = tmp_path_factory.mktemp("logs")
    subprocess.run([tool("KORVANE_TEST_MAKE_LOGS"), str(out)], check=True)
    table = {}
    with open(out / "index.tsv") as index:
        for line in index:
            name, kind = line.rstrip("\n").split("\t")
            table[name] = (str(out / name), kind)
    assert table, "make-test-logs wrote no logs"
    return table


def run_tool(variable, *args):
    """Runs a tool; returns (exit status, stdout, stderr) as text, bytes that
    are not UTF-8 kept as the interpreter keeps undecodable file names."""
    done = subprocess.run([tool(variable), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    decode = lambda b: b.decode("utf-8", "surrogateescape")
    return done.returncode, decode(done.stdout), decode(done.stderr)


@pytest.fixture(scope="session")
def runtime_log(tmp_path_factory):
    """The log of an instrumented 2-process MPI job with tracing on, written
    by the runtime itself."""
    job = tool("KORVANE_TEST_RUNTIME_JOB")
    mpiexec = tool("KORVANE_TEST_MPIEXEC")
    base = tmp_path_factory.mktemp("runtime")
    (base / "logs").mkdir()
    (base / "data").mkdir()
    env = dict(os.environ, KORVANE_LOG_DIR=str(base / "logs"), ZEV_ENABLE_IO_TRACE="1")
    for name in list(env):
        if name.startswith(("KORVANE_", "ZEV_")) and name not in ("KORVANE_LOG_DIR", "ZEV_ENABLE_IO_TRACE"):
            del env[name]
    subprocess.run([mpiexec, "--oversubscribe", "-n", "2", job, str(base / "data")], env=env,
                   check=True, timeout=300)
    logs = sorted((base / "logs").glob("*.korvane"))
    assert len(logs) == 1, logs
    return str(logs[0])


@pytest.fixture(scope="session")
def all_logs(log_dir, runtime_log):
    """Every readable log: the table's and the runtime's ("runtime-job")."""
    logs = {name: path for name, (path, kind) in log_dir.items() if kind == "good"}
    logs["runtime-job"] = runtime_log
    return logs
