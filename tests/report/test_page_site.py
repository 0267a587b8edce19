"""The site report of korvane-archive opened in headless Chromium as a user
opens it: every section there, every plot drawn, no console error, nothing
fetched from elsewhere, and under each diagnosis exactly the jobs whose logs
trip it when read one by one."""

import os
import re
import subprocess

import pytest

import korvane
from korvane import diagnoses
from chromium_page import Browser

ARTEFACTS = os.environ.get("KORVANE_PAGE_ARTEFACTS") or os.path.join(os.getcwd(), "artefacts")

SITE_FACTS = """(() => ({
  sections: [...document.querySelectorAll("body .section")].map(s => s.id),
  facts: Object.fromEntries([...document.querySelectorAll("dl.facts div")].map(
    d => [d.querySelector("dt").textContent, d.querySelector("dd").textContent])),
  plots: [...document.querySelectorAll("figure.plot svg")].map(svg => {
    const r = svg.getBoundingClientRect();
    const drawn = [...svg.querySelectorAll("path")].filter(p => {
      const b = p.getBBox(); return /[0-9]/.test(p.getAttribute("d") || "") && (b.width > 0 || b.height > 0);
    });
    return { section: svg.closest(".section").id, size: [r.width, r.height], drawn: drawn.length };
  }),
  diagnoses: [...document.querySelectorAll("#diagnoses h3[data-diagnosis]")].map(h => {
    let table = h.nextElementSibling;
    const logs = table ? [...table.querySelectorAll("a")].map(a => a.textContent) : [];
    return [h.dataset.diagnosis, logs];
  }),
  errors: [...document.querySelectorAll("#errors tbody tr")].map(r => r.textContent),
  links: [...document.querySelectorAll("a[href]")].map(a => a.getAttribute("href")),
  scripts: document.scripts.length,
}))()"""


def _program(variable):
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        pytest.fail("%s is not set to a built program (run the tests through ctest)" % variable)
    return path


def tripped(path):
    """The diagnosis titles a log trips, read on its own."""
    with korvane.open(path) as log:
        frames = {m: log.records(m) for m in log.modules}
        return {d.title for d in diagnoses.diagnose(frames, log.traces, log.job) if d.fired}


def test_site_report_page(tmp_path):
    root = tmp_path / "logs"
    subprocess.run([_program("KORVANE_ARCHIVE_GEN"), str(root), "--logs", "30", "--corrupt", "2",
                    "--seed", "3"], check=True)
    page_path = tmp_path / "site.html"
    done = subprocess.run([_program("KORVANE_ARCHIVE_COMMAND"), "summary", str(root), "-o",
                           str(page_path), "--workers", "2"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=600)
    assert done.returncode == 0, done.stderr.decode(errors="replace")

    os.makedirs(ARTEFACTS, exist_ok=True)
    shot = os.path.join(ARTEFACTS, "site-report.png")
    with Browser() as browser:
        page = browser.open(str(page_path), screenshot=shot)
        assert page.errors == [] and page.requests == [], (page.errors, page.requests)
        facts = page.evaluate(SITE_FACTS)
    assert os.path.getsize(shot) > 10000

    assert facts["sections"] == ["site", "per-layer", "per-day", "per-user", "per-fs", "applications",
                                 "diagnoses", "errors"]
    assert facts["facts"]["Jobs"] == "30" and facts["facts"]["Unreadable logs"] == "2"
    assert facts["scripts"] == 0
    assert {p["section"] for p in facts["plots"]} == {"per-day", "per-user", "per-fs"}
    for plot in facts["plots"]:
        assert plot["size"][0] > 100 and plot["size"][1] > 50 and plot["drawn"] > 0, plot
    assert len(facts["errors"]) == 2

    # Each log link resolves to the log, relative to the page.
    logs = sorted(str(p) for p in root.rglob("*.korvane"))
    for href in facts["links"]:
        if not href.startswith("#"):
            assert os.path.isfile(os.path.join(tmp_path, href)), href

    readable = [p for p in logs if "corrupt_" not in p]
    expected = {}
    for path in readable:
        for title in tripped(path):
            expected.setdefault(title, set()).add(path)
    assert expected, "the generated archive should trip some diagnosis"
    shown = dict(facts["diagnoses"])
    assert set(shown) == set(expected)
    for title, paths in expected.items():
        # The table lists at most 15 jobs of each diagnosis.
        assert set(shown[title]) <= paths and len(shown[title]) == min(15, len(paths)), title
