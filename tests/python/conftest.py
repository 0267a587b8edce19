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
