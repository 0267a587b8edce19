"""One real MPI-IO job recorded both ways a user can record it: the program
linked with the runtime (korvane-config --ldflags) and the same source built
plain and run under korvane-run, 4 processes each (report_mpiio_job.c: 6 MiB
written and read, collectively and independently, on one shared file).

On the pages, opened in headless Chromium at 1400 px wide:
- "What this job did" counts each byte once: both pages show the same bytes
  read and written, although the preloaded log also holds the MPI library's
  POSIX calls for them, which its page shows as beneath MPI-IO;
- the MPI library's own files (lock-test files, its session directory's
  shared-memory files), which only the preloaded log holds, are not on its
  page unless --all-files;
- the first screen (the top 900 px) holds the totals, bandwidth, the share of
  the run in I/O and the costliest files.
Screenshots go to the build tree's artefacts/."""

import os
import subprocess

import pytest

import korvane
from korvane import internal_files

from chromium_page import Browser
from page_support import STORY, check_first_screen, check_page, open_page, program, report

PROCESSES = 4
MIB = 1 << 20
# Per process, each way: 4 collective blocks of 256 KiB and a 512 KiB piece.
MOVED = PROCESSES * (4 * 256 * 1024 + 512 * 1024)

# The first screen's one-line summary, and all the text of the page.
TEXT = """(() => ({
  line: document.querySelector("#summary .story-line").textContent,
  text: document.body.innerText,
}))()"""


@pytest.fixture(scope="module")
def browser():
    with Browser(width=1400) as b:
        yield b


def run_job(tmp_path, how):
    """Runs the job linked ("linked") or plain under korvane-run
    ("preloaded"); returns its log."""
    logs, work = tmp_path / ("logs-" + how), tmp_path / ("work-" + how)
    logs.mkdir()
    work.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KORVANE_", "ZEV_"))}
    env.update(KORVANE_LOG_DIR=str(logs), OMPI_ALLOW_RUN_AS_ROOT="1",
               OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1", OMPI_MCA_mpi_yield_when_idle="1")
    job = program("KORVANE_TEST_MPIIO_JOB")
    command = [job] if how == "linked" else [program("KORVANE_TEST_RUN"), "--quiet",
                                              job + "_plain"]
    mpiexec = os.environ.get("KORVANE_TEST_MPIEXEC") or "mpiexec"
    done = subprocess.run([mpiexec, "--oversubscribe", "-n", str(PROCESSES), *command, str(work)],
                          env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=600)
    assert done.returncode == 0, done.stdout.decode(errors="replace")
    found = sorted(logs.iterdir())
    assert len(found) == 1, found
    return str(found[0])


@pytest.fixture(scope="module")
def pages(browser, tmp_path_factory):
    """For each way of recording: the log, and what its page shows (the
    page's facts, the first screen, its text), with and without --all-files."""
    tmp_path = tmp_path_factory.mktemp("job")
    seen = {}
    for how in ("linked", "preloaded"):
        log = run_job(tmp_path, how)
        for all_files in (False, True):
            name = "mpiio-job-%s%s" % (how, "-all-files" if all_files else "")
            page_path = report(log, tmp_path, name, all_files=all_files)
            facts = open_page(browser, page_path, name)
            opened = browser.open(str(page_path))
            seen[how, all_files] = {"log": log, "facts": facts,
                                    "story": opened.evaluate(STORY),
                                    **opened.evaluate(TEXT)}
    return seen


def test_each_byte_counts_once_linked_or_preloaded(pages):
    linked, preloaded = pages["linked", False], pages["preloaded", False]
    check_page(linked["facts"], linked["log"])
    assert check_page(preloaded["facts"], preloaded["log"]) == ["POSIX", "MPI-IO"]
    moved = "%.2f MiB" % (MOVED / MIB)
    for page in (linked, preloaded):
        totals = {k: v[0] for k, v in page["story"]["totals"].items()}
        assert totals["bytes_read"] == moved and totals["bytes_written"] == moved, totals
    # "... (12.0 MiB in all) in ...": the same sum on both pages.
    in_all = [p["line"].split("(")[1].split(")")[0] for p in (linked, preloaded)]
    assert in_all[0] == in_all[1] == "%.2f MiB in all" % (2 * MOVED / MIB), in_all

    # Layer rows: layer, read, written, beneath, ...
    linked_rows = {r[0]: r for r in linked["story"]["tables"][0][1]}
    preloaded_rows = {r[0]: r for r in preloaded["story"]["tables"][0][1]}
    assert list(linked_rows) == ["MPI-IO", "all, once"]
    assert list(preloaded_rows) == ["MPI-IO", "POSIX", "all, once"]
    # The MPI library moved the job's bytes through POSIX, every one of them
    # beneath MPI-IO, none added to the totals.
    posix = preloaded_rows["POSIX"]
    assert posix[1:4] == [moved, moved, "%.2f MiB" % (2 * MOVED / MIB)], posix
    assert preloaded_rows["MPI-IO"][1:4] == [moved, moved, "0 B"], preloaded_rows["MPI-IO"]
    assert linked_rows["all, once"][1:3] == preloaded_rows["all, once"][1:3] == [moved, moved]


def test_the_mpi_librarys_own_files_are_left_out(pages):
    preloaded, everything = pages["preloaded", False], pages["preloaded", True]
    with korvane.open(preloaded["log"]) as log:
        names = set(log.records("POSIX")["name"])
    own = sorted(n for n in names if internal_files.is_internal(n))
    # The preloaded job did make such files: lock-test files beside the
    # shared file, shared-memory files in the session directory.
    assert any(".locktest." in n for n in own), names
    assert len(own) > PROCESSES, own
    for name in own:
        assert name not in preloaded["text"], name
        assert os.path.basename(name) not in preloaded["text"], name
    # ... and --all-files shows them, and counts their bytes.
    assert any(os.path.basename(n) in everything["text"] for n in own)
    files = [r[0] for r in preloaded["story"]["tables"][1][1]]
    assert files and all(f.endswith("shared.dat") for f in files), files


@pytest.mark.parametrize("how", ["linked", "preloaded"])
def test_first_screen_of_a_real_job(pages, how):
    page = pages[how, False]
    layer_rows, file_rows = check_first_screen(page["story"])
    assert layer_rows[-1][0] == "all, once"
    # The shared file costs the most (and all) of the time.
    assert file_rows[0][0].endswith("shared.dat") and file_rows[0][1] == "MPI-IO"
    assert file_rows[0][3] == "100%", file_rows
