"""Helpers of the page tests: running the workloads and the log writer,
running korvane-report as a user does, and reading a rendered page in
headless Chromium. Screenshots go to $KORVANE_PAGE_ARTEFACTS (the build
tree)."""


import glob
import os
import re
import subprocess

import pytest

import korvane

ARTEFACTS = os.environ.get("KORVANE_PAGE_ARTEFACTS") or os.path.join(os.getcwd(), "artefacts")


def program(variable):
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        pytest.fail("%s is not set to a built program (run the tests through ctest)" % variable)
    return path


def run_workload(workload, tmp_path, traced):
    logs, work = tmp_path / "logs", tmp_path / "work"
    logs.mkdir()
    work.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KORVANE_", "ZEV_"))}
    env.update(KORVANE_LOG_DIR=str(logs), OMPI_ALLOW_RUN_AS_ROOT="1",
               OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1", OMPI_MCA_mpi_yield_when_idle="1")
    if traced:
        env["ZEV_ENABLE_IO_TRACE"] = "1"
    mpiexec = os.environ.get("KORVANE_TEST_MPIEXEC") or "mpiexec"
    done = subprocess.run([mpiexec, "--oversubscribe", "-n", "4",
                           program("KORVANE_TEST_WORKLOADS"), workload, str(work)],
                          env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=600)
    assert done.returncode == 0, done.stdout.decode(errors="replace")
    found = glob.glob(str(logs / "*.korvane"))
    assert len(found) == 1, found
    return found[0]


def write_log(kind, path, *args):
    subprocess.run([program("KORVANE_TEST_LOG_WRITER"), kind, str(path), *map(str, args)],
                   check=True)
    return str(path)


def report(log, tmp_path, name, timeline=None, all_files=False):
    """Runs korvane-report as a user does (with --timeline when given a path,
    with --all-files when all_files); returns the page's path."""
    out = tmp_path / ("%s.html" % name)
    extra = ["--timeline", str(timeline)] if timeline else []
    if all_files:
        extra.append("--all-files")
    done = subprocess.run([program("KORVANE_REPORT_COMMAND"), log, "-o", str(out), *extra],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    lines = done.stdout.decode().splitlines()
    assert lines[0] == "report: %s" % out
    if timeline:
        assert lines[1].startswith("timeline: %s (" % timeline), lines
    return out


# Everything a user looks at, read out of the rendered page in one go.
PAGE_FACTS = """(() => {
  const box = e => { const r = e.getBoundingClientRect(); return [r.width, r.height]; };
  return {
    sections: [...document.querySelectorAll("body .section")].map(s => s.id),
    headings: [...document.querySelectorAll("h1")].map(h => h.textContent),
    facts: Object.fromEntries([...document.querySelectorAll("dl.facts div")].map(
      d => [d.querySelector("dt").textContent, d.querySelector("dd").textContent])),
    warnings: [...document.querySelectorAll(".warning")].map(w => w.textContent),
    fired: [...document.querySelectorAll("[data-diagnosis]")].map(
      f => [f.dataset.diagnosis, f.textContent]),
    checked: [...document.querySelectorAll("[data-check]")].map(c => c.dataset.check),
    plots: [...document.querySelectorAll("figure.plot")].map(f => {
      const svg = f.querySelector("svg");
      const paths = svg ? [...svg.querySelectorAll("path")] : [];
      const drawn = paths.filter(p => {
        const d = p.getAttribute("d") || "";
        if (!/[0-9]/.test(d)) return false;
        const b = p.getBBox();
        return b.width > 0 || b.height > 0;
      });
      return { section: f.closest(".section").id, svg: !!svg,
               size: svg ? box(svg) : [0, 0], paths: paths.length, drawn: drawn.length,
               text: svg ? svg.querySelectorAll("text").length : 0 };
    }),
    scripts: document.scripts.length,
    external: [...document.querySelectorAll("[src],[href]")].map(
      e => e.getAttribute("src") || e.getAttribute("href")).filter(u => !u.startsWith("#")),
  };
})()"""


# The first screen, "What this job did": each total card's value and the
# bottom of its box, the tables of layers and costliest files (their bottoms
# and cells), the findings listed there, the width of each table that its box
# hides (scrolled out of view), and the run time.
STORY = """(() => {
  const bottom = e => Math.round(e.getBoundingClientRect().bottom);
  const s = document.querySelector("#summary");
  return {
    totals: Object.fromEntries([...s.querySelectorAll("[data-total]")].map(
      c => [c.dataset.total, [c.querySelector(".value").textContent, bottom(c)]])),
    tables: [...s.querySelectorAll("table")].map(t => [
      bottom(t), [...t.querySelectorAll("tbody tr")].map(
        r => [...r.querySelectorAll("td")].map(d => d.textContent))]),
    findings: [...s.querySelectorAll("[data-story-finding]")].map(f => f.dataset.storyFinding),
    findings_bottom: bottom(s.querySelector(".story-findings")),
    hidden: [...s.querySelectorAll(".table-wrap")].map(w => w.scrollWidth - w.clientWidth),
    run_time: [...document.querySelectorAll("dl.facts div")].filter(
      d => d.querySelector("dt").textContent == "Run time").map(
      d => d.querySelector("dd").textContent)[0],
  };
})()"""


def check_first_screen(story, height=900):
    """The first screen (STORY read at 1400 px wide): the totals, bandwidth
    and shares of the run in I/O, the tables of layers and costliest files
    (every column of them) and the findings all end within the top `height`
    px. Returns the rows of the layers table and of the files table."""
    assert set(story["totals"]) == {"bytes_read", "bytes_written", "bandwidth_io",
                                    "bandwidth_run", "io_share", "slowest_share"}
    for key, (value, bottom) in story["totals"].items():
        assert bottom <= height, (key, bottom)
    assert story["totals"]["bandwidth_io"][0].endswith("/s")
    assert story["totals"]["io_share"][0].endswith("%")
    (layers_bottom, layer_rows), (files_bottom, file_rows) = story["tables"]
    assert layers_bottom <= height and files_bottom <= height, (layers_bottom, files_bottom)
    assert story["findings_bottom"] <= height, story["findings_bottom"]
    # Every column in view: no table scrolls inside its box.
    assert story["hidden"] == [0, 0], story["hidden"]
    return layer_rows, file_rows


def open_page(browser, page_path, name, width=None):
    os.makedirs(ARTEFACTS, exist_ok=True)
    shot = os.path.join(ARTEFACTS, "%s.png" % name)
    page = browser.open(str(page_path), screenshot=shot, width=width)
    assert os.path.getsize(shot) > 10000, "screenshot %s is empty" % shot
    assert page.errors == [], page.errors
    assert page.requests == [], page.requests
    return page.evaluate(PAGE_FACTS)


def check_page(facts, log_path):
    """What every report must show, whatever the log."""
    with korvane.open(log_path) as log:
        modules = log.modules
        traced = len(log.traces) > 0
        job = log.job
    expected = ["job", "summary", "diagnoses", "overview"] + [
        "module-" + re.sub(r"[^A-Za-z0-9]+", "-", m).strip("-") for m in modules]
    expected.append("timeline-files")
    if traced:
        expected.append("timeline-processes")
    assert facts["sections"] == expected
    assert facts["facts"]["Processes"] == "{:,}".format(job["nprocs"])
    assert facts["facts"]["Job id"] == str(job["jobid"])
    assert facts["facts"]["Executable"] == job["exe"]
    assert facts["headings"] == [os.path.basename(job["exe"].split(" ")[0])]
    assert facts["scripts"] == 0 and facts["external"] == []
    # Every plot is an SVG that the browser laid out and that draws something.
    assert facts["plots"], "no plot on the page"
    for plot in facts["plots"]:
        assert plot["svg"] and plot["size"][0] > 100 and plot["size"][1] > 50, plot
        assert plot["drawn"] > 0 and plot["text"] > 0, plot
    plotted = {p["section"] for p in facts["plots"]}
    assert {"overview", "timeline-files"} <= plotted
    if traced:
        assert "timeline-processes" in plotted
    return modules


