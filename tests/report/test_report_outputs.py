"""korvane-report's outputs: never one of its inputs.

An output named like the log, or a symbolic or hard link to it, would replace
the log with the page; the command refuses it as a usage error (exit 1) and
leaves every file as it was.
"""

import hashlib
import os
import subprocess

import pytest

from page_support import program, write_log


def _state(directory):
    """Every file of a directory: name -> (mode, digest)."""
    out = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        st = os.lstat(path)
        digest = "link" if os.path.islink(path) else hashlib.sha256(open(path, "rb").read()).hexdigest()
        out[name] = (st.st_mode, digest)
    return out


@pytest.mark.parametrize("option, target", [
    ("-o", "job.korvane"),
    ("--timeline", "job.korvane"),
    ("-o", "symlink.html"),
    ("--timeline", "symlink.json"),
    ("-o", "hardlink.html"),
    ("--timeline", "hardlink.json"),
    ("both", "same.out"),
])
def test_an_output_that_is_the_log_is_refused(tmp_path, option, target):
    log = write_log("posix-clean", tmp_path / "job.korvane")
    os.symlink("job.korvane", tmp_path / "symlink.html")
    os.symlink(log, tmp_path / "symlink.json")
    os.link(log, tmp_path / "hardlink.html")
    os.link(log, tmp_path / "hardlink.json")
    before = _state(tmp_path)
    out = str(tmp_path / target)
    args = ["-o", out, "--timeline", out] if option == "both" else [option, out]
    done = subprocess.run([program("KORVANE_REPORT_COMMAND"), log, *args], cwd=str(tmp_path),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    err = done.stderr.decode()
    assert done.returncode == 1, err
    assert "refusing to write %s: it is one of the inputs" % out in err, err
    assert done.stdout == b""
    assert _state(tmp_path) == before


def test_the_log_named_relatively_is_still_recognised(tmp_path):
    """The log given relative to the working directory, the output absolute."""
    log = write_log("posix-clean", tmp_path / "job.korvane")
    before = _state(tmp_path)
    done = subprocess.run([program("KORVANE_REPORT_COMMAND"), "job.korvane", "-o",
                           str(tmp_path / "job.korvane")], cwd=str(tmp_path),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    assert done.returncode == 1, done.stderr.decode()
    assert _state(tmp_path) == before
    assert os.path.exists(log)
