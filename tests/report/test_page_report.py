"""The korvane-report command on real logs, its pages opened in headless
Chromium as a user opens them: every section there, every plot drawn, no
console error, nothing fetched from elsewhere, and the diagnoses the log was
made to show. Screenshots go to $KORVANE_PAGE_ARTEFACTS (the build tree).

Logs: the runtime's own, from tests/mpi/report_workloads.c run under mpiexec
with 4 processes; and, for access patterns only the POSIX module records and
for a log of a million records, logs written by korvane-report-log-writer
through the util library."""

import glob
import os
import re
import subprocess

import pytest

import korvane
from chromium_page import Browser

ARTEFACTS = os.environ.get("KORVANE_PAGE_ARTEFACTS") or os.path.join(os.getcwd(), "artefacts")


def _program(variable):
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        pytest.fail("%s is not set to a built program (run the tests through ctest)" % variable)
    return path


def _run_workload(workload, tmp_path, traced):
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
                           _program("KORVANE_TEST_WORKLOADS"), workload, str(work)],
                          env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=600)
    assert done.returncode == 0, done.stdout.decode(errors="replace")
    found = glob.glob(str(logs / "*.korvane"))
    assert len(found) == 1, found
    return found[0]


def _write_log(kind, path, *args):
    subprocess.run([_program("KORVANE_TEST_LOG_WRITER"), kind, str(path), *map(str, args)],
                   check=True)
    return str(path)


@pytest.fixture(scope="module")
def browser():
    with Browser() as b:
        yield b


def _report(log, tmp_path, name):
    """Runs korvane-report as a user does; returns the page's path."""
    out = tmp_path / ("%s.html" % name)
    done = subprocess.run([_program("KORVANE_REPORT_COMMAND"), log, "-o", str(out)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert done.stdout.decode().strip() == "report: %s" % out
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


def _open_page(browser, page_path, name):
    os.makedirs(ARTEFACTS, exist_ok=True)
    shot = os.path.join(ARTEFACTS, "%s.png" % name)
    page = browser.open(str(page_path), screenshot=shot)
    assert os.path.getsize(shot) > 10000, "screenshot %s is empty" % shot
    assert page.errors == [], page.errors
    assert page.requests == [], page.requests
    return page.evaluate(PAGE_FACTS)


def _check_page(facts, log_path):
    """What every report must show, whatever the log."""
    with korvane.open(log_path) as log:
        modules = log.modules
        traced = len(log.traces) > 0
        job = log.job
    expected = ["job", "diagnoses", "overview"] + [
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


# (workload, traced, diagnosis it must show; None: the clean job, which shows none)
WORKLOADS = [
    ("clean", False, None),
    ("small", False, "small-accesses"),
    ("random", True, "random-access"),
    ("metadata", False, "metadata-time"),
    ("imbalance", False, "shared-imbalance"),
    ("manyfiles", False, "many-small-files"),
]


@pytest.mark.parametrize("workload,traced,diagnosis", WORKLOADS, ids=[w[0] for w in WORKLOADS])
def test_runtime_log_report(browser, tmp_path, workload, traced, diagnosis):
    log = _run_workload(workload, tmp_path, traced)
    facts = _open_page(browser, _report(log, tmp_path, workload), "runtime-" + workload)
    modules = _check_page(facts, log)
    fired = {key for key, _ in facts["fired"]}
    if diagnosis is None:
        assert fired == set(), facts["fired"]
        # Silence means the checks ran and found nothing, not that none ran.
        assert {"small-accesses", "metadata-time", "shared-imbalance",
                "many-small-files"} <= set(facts["checked"])
    else:
        assert diagnosis in fired, facts["fired"]
        text = dict(facts["fired"])[diagnosis]
        assert "Threshold:" in text and re.search(r"\d", text)
    # A module with access-size counters has its histogram drawn.
    for module in modules:
        if module in ("MPI-IO", "POSIX"):
            section = "module-" + re.sub(r"[^A-Za-z0-9]+", "-", module).strip("-")
            assert section in {p["section"] for p in facts["plots"]}


# (writer kind, diagnosis; warning expected)
WRITTEN = [
    ("posix-unaligned", "unaligned-accesses", "The POSIX data is incomplete"),
    ("posix-clean", None, None),
]


@pytest.mark.parametrize("kind,diagnosis,warning", WRITTEN, ids=[w[0] for w in WRITTEN])
def test_written_log_report(browser, tmp_path, kind, diagnosis, warning):
    log = _write_log(kind, tmp_path / ("%s.korvane" % kind))
    facts = _open_page(browser, _report(log, tmp_path, kind), "written-" + kind)
    _check_page(facts, log)
    fired = {key for key, _ in facts["fired"]}
    assert fired == ({diagnosis} if diagnosis else set()), facts["fired"]
    if diagnosis:
        text = dict(facts["fired"])[diagnosis]
        assert "8,000 of 8,004" in text and "4,096 bytes" in text
    assert "unaligned-accesses" in set(facts["checked"]) | fired
    if warning:
        assert any(w.startswith(warning) for w in facts["warnings"]), facts["warnings"]
    else:
        assert facts["warnings"] == []


def test_million_record_log_renders_aggregated(browser, tmp_path):
    records = 1000000
    log = _write_log("stdio", tmp_path / "million.korvane", records)
    page_path = _report(log, tmp_path, "million")
    # Aggregated, not listed: the page is the size of a small job's.
    assert os.path.getsize(page_path) < 2 * 1024 * 1024
    facts = _open_page(browser, page_path, "written-million")
    _check_page(facts, log)
    html = page_path.read_text()
    assert "{:,}".format(records) in html  # the record count is in the overview
    assert html.count("/scratch/run/part.") <= 100


def test_unreadable_log_is_an_error_not_a_page(tmp_path):
    bad = tmp_path / "bad.korvane"
    bad.write_bytes(b"not a log at all" * 40)
    out = tmp_path / "bad.html"
    done = subprocess.run([_program("KORVANE_REPORT_COMMAND"), str(bad), "-o", str(out)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert done.returncode == 255
    assert done.stderr.decode().startswith("korvane-report: %s: " % bad)
    assert not out.exists()


def test_unwritable_output_names_the_output(tmp_path):
    log = _write_log("posix-clean", tmp_path / "ok.korvane")
    out = tmp_path / "missing-dir" / "report.html"
    done = subprocess.run([_program("KORVANE_REPORT_COMMAND"), log, "-o", str(out)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert done.returncode == 255
    assert done.stderr.decode() == "korvane-report: %s: No such file or directory\n" % out
    assert os.listdir(tmp_path) == ["ok.korvane"]


@pytest.mark.parametrize("args", [[], ["only-a-log.korvane"], ["a", "-o"], ["--bogus", "x"]])
def test_usage_errors_exit_1(args):
    done = subprocess.run([_program("KORVANE_REPORT_COMMAND"), *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    assert done.returncode == 1
    assert b"usage: korvane-report" in done.stderr
