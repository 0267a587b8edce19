"""korvane-report on logs the runtime wrote for the MPI workloads of
tests/mpi/report_workloads.c (4 processes under mpiexec), each made to show
one problem, and a clean one: the page opened in headless Chromium shows
every section and plot, no console error, and the diagnosis the workload was
made for (none for the clean job)."""

import json
import re

import pytest

import korvane

from chromium_page import Browser
from page_support import check_page, open_page, report, run_workload


@pytest.fixture(scope="module")
def browser():
    with Browser() as b:
        yield b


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
    log = run_workload(workload, tmp_path, traced)
    timeline = tmp_path / "timeline.json" if traced else None
    facts = open_page(browser, report(log, tmp_path, workload, timeline), "runtime-" + workload)
    modules = check_page(facts, log)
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
    if timeline:
        # The timeline beside the page: trace-event JSON with an event for
        # every traced segment (its layout is korvane.timeline's to test).
        with open(timeline) as f:
            document = json.load(f)
        with korvane.open(log) as opened:
            segments = len(opened.traces)
        events = [e for e in document["traceEvents"] if e.get("ph") == "X"
                  and e.get("name", "").endswith((" read", " write"))]
        assert segments > 0 and len(events) == segments
