"""The command-line convention every command shares: --help and -h print the
help (what the command does, its options, exit statuses, an example) to
standard output, --version prints "<command> <release>", both with status 0;
a usage error says what is wrong and where to look on standard error, with
status 1 and nothing on standard output."""

import os
import subprocess
import sys

import pytest

from conftest import tool

# name: how the command is run
COMMANDS = {
    "korvane-config": lambda: [tool("KORVANE_TEST_CONFIG")],
    "korvane-run": lambda: [tool("KORVANE_TEST_RUN")],
    "korvane-report": lambda: [tool("KORVANE_TEST_REPORT")],
    "korvane-archive": lambda: [tool("KORVANE_TEST_ARCHIVE")],
    "python3 -m korvane.timeline": lambda: [sys.executable, "-m", "korvane.timeline"],
}


def run(name, *args):
    done = subprocess.run(COMMANDS[name]() + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


@pytest.mark.parametrize("name", COMMANDS)
@pytest.mark.parametrize("option", ["--help", "-h"])
def test_help_goes_to_standard_output_with_status_0(name, option):
    status, out, err = run(name, option)
    assert (status, err) == (0, "")
    assert out.lower().startswith("usage: ")
    assert name in out
    for part in ("--help", "--version", "exit status", "example"):
        assert part in out.lower(), part


@pytest.mark.parametrize("name", COMMANDS)
def test_version_names_the_command_and_the_release(name):
    assert run(name, "--version") == (0, "%s %s\n" % (name, os.environ["KORVANE_TEST_VERSION"]), "")


# (command, arguments, what the error line says)
USAGE_ERRORS = [
    ("korvane-config", ["--bogus"], "unknown option '--bogus'"),
    ("korvane-config", [], "no option given"),
    ("korvane-config", ["--static"], "nothing to print"),
    ("korvane-run", ["--bogus", "true"], "unknown option '--bogus'"),
    ("korvane-run", ["--disable"], "--disable needs a list of modules"),
    ("korvane-run", ["--quiet"], "no command given"),
    ("korvane-report", ["--bogus", "x.korvane", "-o", "x.html"], "unrecognized arguments: --bogus"),
    ("korvane-report", ["x.korvane"], "nothing to write"),
    ("korvane-archive", ["summary", "x", "-o", "y", "--bogus"], "unrecognized arguments: --bogus"),
    ("korvane-archive", ["summary", "x"], "required: -o/--output"),
    ("python3 -m korvane.timeline", ["x", "-o", "y", "--bogus"], "unrecognized arguments: --bogus"),
    ("python3 -m korvane.timeline", [], "required: log, -o/--output"),
]


@pytest.mark.parametrize("name, args, message", USAGE_ERRORS)
def test_a_usage_error_says_what_is_wrong_and_where_to_look(name, args, message, tmp_path):
    os.chdir(tmp_path)  # no file named in the table exists here
    status, out, err = run(name, *args)
    assert (status, out) == (1, "")
    # korvane-report and the timeline keep argparse's usage (a line and its
    # indented continuations) ahead of them; apart from it, one line says
    # what is wrong and one where to look.
    lines = [line for line in err.splitlines() if not line.startswith(("usage: ", " "))]
    assert len(lines) == 2, err
    assert message in lines[0]
    assert lines[1] == "Try '%s --help'." % name
    assert os.listdir(tmp_path) == []
