"""What a user sees first and what the report counts, on pages opened in
headless Chromium: the first screen holds the totals, bandwidth, the share
of the run in I/O and the costliest files; each byte counts once across
layers (a preloaded MPI-IO job shows the linked job's bytes); random access
fires the random-access finding and sequential access does not (Python
programs doing pread/pwrite under korvane-run); two runs that differ in access
size compared side by side; and every chart's text stays readable at 390 px.
Screenshots go to the build tree's artefacts/."""

import os
import subprocess

import pytest

from chromium_page import Browser
from page_support import (ARTEFACTS, STORY, check_first_screen, check_page, open_page, program,
                          report, write_log)

# pread/pwrite of SIZE bytes: "sequential" writes COUNT blocks in order and
# reads them back in order; "random" fills COUNT blocks in 1 MiB writes, then
# reads and writes COUNT blocks at uniformly random block offsets (a random
# 4 KiB read/write benchmark's pattern).
PROGRAM = r'''
import os, random, sys
path, pattern, size, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
block = b"k" * size
if pattern == "sequential":
    for i in range(count):
        os.pwrite(fd, block, i * size)
    for i in range(count):
        os.pread(fd, size, i * size)
else:
    mib = b"k" * (1 << 20)
    for i in range(count * size // len(mib)):
        os.pwrite(fd, mib, i * len(mib))
    draw = random.Random(7)
    for i in range(count):
        os.pread(fd, size, draw.randrange(count) * size)
    for i in range(count):
        os.pwrite(fd, block, draw.randrange(count) * size)
os.close(fd)
'''

# Every chart text as the reader sees it: its font size times the scale the
# page draws its SVG at, in CSS pixels; and whether the page itself is wider
# than the window (tables and charts must scroll inside their own box).
PHONE = """(() => ({
  sizes: [...document.querySelectorAll("svg text")].map(t => {
    const ctm = t.getScreenCTM();
    return parseFloat(getComputedStyle(t).fontSize) * Math.hypot(ctm.a, ctm.b);
  }),
  page_width: document.documentElement.scrollWidth,
  window_width: window.innerWidth,
}))()"""


@pytest.fixture(scope="module")
def browser():
    with Browser(width=1400) as b:
        yield b


def run_program(tmp_path, name, pattern, size, count):
    """The program under korvane-run --serial; returns its log."""
    script = tmp_path / "io.py"
    script.write_text(PROGRAM)
    logs = tmp_path / ("logs-" + name)
    logs.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KORVANE_", "ZEV_"))}
    env.update(KORVANE_LOG_DIR=str(logs), PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([program("KORVANE_TEST_RUN"), "--serial", "--quiet", "/usr/bin/python3",
                           str(script), str(tmp_path / (name + ".dat")), pattern, str(size),
                           str(count)], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    assert done.returncode == 0, done.stdout.decode(errors="replace")
    found = sorted(logs.iterdir())
    assert len(found) == 1, found
    return str(found[0])


# (pattern, access size, count, random-access fires)
PROGRAMS = [("random", 4096, 4096, True), ("sequential", 4096, 4096, False)]


@pytest.mark.parametrize("pattern,size,count,fires", PROGRAMS, ids=[p[0] for p in PROGRAMS])
def test_first_screen_tells_the_story(browser, tmp_path, pattern, size, count, fires):
    log = run_program(tmp_path, pattern, pattern, size, count)
    page_path = report(log, tmp_path, pattern)
    facts = open_page(browser, page_path, "story-" + pattern)
    check_page(facts, log)
    story = browser.open(str(page_path)).evaluate(STORY)
    # Totals, bandwidth and the shares of the run in I/O, and the tables of
    # layers and costliest files, all in the top 900 px at 1400 px wide.
    layer_rows, file_rows = check_first_screen(story)
    written = 2 * count * size if pattern == "random" else count * size
    assert layer_rows[-1][0] == "all, once" and layer_rows[-1][2] == "%.2f MiB" % (
        written / 2 ** 20)
    # The data file costs the most time, and says its share.
    assert file_rows[0][0].endswith("%s.dat" % pattern) and file_rows[0][3].endswith("%")
    # A run of a fraction of a second has it to the records' precision.
    assert story["run_time"].endswith("(to the end of the last recorded I/O)")
    assert not story["run_time"].startswith(("0 s", "1.00 s", "1 s"))
    fired = {key for key, _ in facts["fired"]}
    assert ("random-access" in fired) is fires, facts["fired"]
    assert ("random-access" in story["findings"]) is fires
    if not fires:
        assert "random-access" in facts["checked"]


def test_layers_count_each_byte_once(browser, tmp_path):
    """The same MPI-IO job linked and preloaded: the preloaded log also holds
    the MPI library's POSIX writes of the checkpoint, shown beneath MPI-IO
    and not added to the totals."""
    seen = {}
    for kind in ("mpiio-linked", "mpiio-preloaded"):
        log = write_log(kind, tmp_path / ("%s.korvane" % kind))
        page_path = report(log, tmp_path, kind)
        facts = open_page(browser, page_path, "story-" + kind)
        check_page(facts, log)
        seen[kind] = browser.open(str(page_path)).evaluate(STORY)
    linked, preloaded = seen["mpiio-linked"], seen["mpiio-preloaded"]
    assert preloaded["totals"]["bytes_written"][0] == "8.00 MiB"
    # Every total alike: bytes, bandwidth, shares of the run.
    assert ({k: v[0] for k, v in linked["totals"].items()}
            == {k: v[0] for k, v in preloaded["totals"].items()})
    layer_rows = {r[0]: r for r in preloaded["tables"][0][1]}
    assert layer_rows["POSIX"][2:4] == ["8.00 MiB", "8.00 MiB"]  # written, all of it beneath
    assert layer_rows["all, once"][2] == "8.00 MiB"
    assert linked["tables"][0][1][-1][1:3] == preloaded["tables"][0][1][-1][1:3]
    assert preloaded["run_time"].startswith("81.2 ms")


def test_two_runs_compared(browser, tmp_path):
    """One program run with 4 KiB and with 1 MiB writes and reads: the same
    bytes, other access sizes, the small-access finding gone."""
    old = run_program(tmp_path, "old", "sequential", 4096, 2048)
    new = run_program(tmp_path, "new", "sequential", 1 << 20, 8)
    out = tmp_path / "diff.html"
    done = subprocess.run([program("KORVANE_REPORT_COMMAND"), old, new, "-o", str(out)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert done.stdout.decode() == "comparison: %s\n" % out
    os.makedirs(ARTEFACTS, exist_ok=True)
    page = browser.open(str(out), screenshot=os.path.join(ARTEFACTS, "compare.png"))
    assert page.errors == [] and page.requests == []
    facts = page.evaluate("""(() => ({
      sections: [...document.querySelectorAll("body .section")].map(s => s.id),
      metrics: Object.fromEntries([...document.querySelectorAll("[data-metric]")].map(
        r => [r.dataset.metric, [...r.querySelectorAll("td")].slice(1).map(d => d.textContent)])),
      sizes: Object.fromEntries([...document.querySelectorAll("[data-sizes]")].map(
        s => [s.dataset.sizes, [...s.closest("tr").querySelectorAll("td")].slice(1).map(
          d => d.textContent)])),
      changes: [...document.querySelectorAll("[data-change]")].map(
        c => [c.dataset.change, c.dataset.diagnosisKey]),
      files: [...document.querySelectorAll("#files tbody tr")].map(
        r => r.querySelector("td").textContent),
    }))()""")
    assert facts["sections"] == ["job", "summary", "layers", "files", "diagnoses"]
    assert facts["metrics"]["bytes_written"] == ["8.00 MiB", "8.00 MiB", "="]
    assert set(facts["metrics"]) >= {"bandwidth_io", "bandwidth_run", "io_share", "run_time"}
    old_sizes, new_sizes = facts["sizes"]["POSIX"]
    assert old_sizes.startswith("4,096 B") and new_sizes.startswith("1,048,576 B")
    assert ["went-away", "small-accesses"] in facts["changes"], facts["changes"]
    assert any(f.endswith(".dat") for f in facts["files"]), facts["files"]


@pytest.mark.parametrize("kind", ["posix-unaligned", "names"])
def test_charts_are_readable_on_a_phone(browser, tmp_path, kind):
    log = write_log(kind, tmp_path / ("%s.korvane" % kind))
    page_path = report(log, tmp_path, kind)
    open_page(browser, page_path, "phone-" + kind, width=390)
    phone = browser.open(str(page_path), width=390).evaluate(PHONE)
    assert phone["sizes"], "no chart text"
    assert min(phone["sizes"]) >= 10, sorted(phone["sizes"])[:5]
    assert phone["page_width"] <= phone["window_width"], phone
