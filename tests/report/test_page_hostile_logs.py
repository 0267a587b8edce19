"""Reports of logs whose contents are hostile or damaged, as a user sees them.

Text from a log is data: a file name with "$", "\\", "_", "^" or "{" is shown
as written, in the page and in its plots (matplotlib would otherwise typeset
it as mathematics, or fail on it). Bytes that are not UTF-8 show as \\xNN.
Times that no run can have (NaN, infinite, 1e308, negative segments) are
said to be invalid and left out; the page and the timeline are still made.
"""

import json

import matplotlib
import pytest

from chromium_page import Browser
from page_support import check_page, open_page, report, write_log

# The names korvane-report-log-writer's "names" log holds, as the page shows them.
ODD_NAMES = ["/scratch/out_$1_$2.dat", "/scratch/data_$RANDOM$_.log",
             "/scratch/a\\b^{c}_$x^2$.txt", "/scratch/not-utf8-\\xff\\xfe$.dat"]

PLOT_TEXT = """(() => [...document.querySelectorAll("figure.plot svg text")].map(t => t.textContent))()"""
FILE_CELLS = """(() => [...document.querySelectorAll("span.file")].map(s => s.title))()"""


@pytest.fixture(scope="module")
def browser():
    with Browser() as b:
        yield b


def test_names_with_plot_markup_are_shown_literally(browser, tmp_path):
    log = write_log("names", tmp_path / "names.korvane")
    page_path = report(log, tmp_path, "names", timeline=tmp_path / "names.json")
    facts = open_page(browser, page_path, "hostile-names")
    check_page(facts, log)
    page = browser.open(str(page_path))
    plotted = page.evaluate(PLOT_TEXT)
    cells = page.evaluate(FILE_CELLS)
    for name in ODD_NAMES:
        assert name in plotted, (name, plotted)  # the file timeline's tick labels
        assert name in cells, (name, cells)  # the files tables
    trace = json.loads((tmp_path / "names.json").read_text())
    tracks = {e["args"]["name"] for e in trace["traceEvents"] if e["name"] == "thread_name"}
    assert tracks == set(ODD_NAMES)


def test_any_figure_is_drawn_literally(tmp_path):
    """A figure made outside the report's style (as the site summary makes
    its bar charts, with pyplot) is drawn literally by to_svg too."""
    import matplotlib.pyplot as plt

    from korvane import report_plots

    figure, axes = plt.subplots()
    axes.bar([0, 1, 2], [1, 2, 3])
    labels = ["lustre$1_$2", "$\\alpha$", "fs^{x}_\udcff"]
    axes.set_xticks([0, 1, 2])
    axes.set_xticklabels(labels)
    axes.set_title("$RANDOM$_title")
    axes.legend(["a_$b$"])
    svg = report_plots.to_svg(figure, "t")
    plt.close(figure)
    for text in ["lustre$1_$2", "$\\alpha$", "fs^{x}_\\xff", "$RANDOM$_title", "a_$b$"]:
        assert ">%s</text>" % text in svg, text
    assert matplotlib.rcParams["text.parse_math"]  # the user's own settings are untouched


def test_damaged_times_are_invalid_not_fatal(browser, tmp_path):
    log = write_log("damaged-times", tmp_path / "damaged.korvane")
    page_path = report(log, tmp_path, "damaged", timeline=tmp_path / "damaged.json")
    facts = open_page(browser, page_path, "damaged-times")
    check_page(facts, log)
    # 23 values are NaN, infinite or 1e308 (the negative ones are the
    # runtime's "unknown"); 7 of the 10 segments have such a time or a
    # negative one.
    assert facts["warnings"] == [
        "23 time values of the POSIX records are invalid (not a number, infinite or beyond "
        "1e+12 s: the log is damaged); they are left out of the sums and timelines below.",
        "7 traced segments have invalid times (not a number, infinite, negative or beyond "
        "1e+12 s: the log is damaged) and are left out of the process timeline."]
    # The totals are those of the valid values: the good file's 0.5 s of
    # reading and the negative file's nothing.
    page = browser.open(str(page_path))
    cards = page.evaluate("""(() => Object.fromEntries([...document.querySelectorAll(".card")].map(
        c => [c.querySelector(".label").textContent, c.querySelector(".value").textContent])))()""")
    assert cards["read time"] == "500.00 ms" and cards["write time"] == "250.00 ms", cards
    trace = json.loads((tmp_path / "damaged.json").read_text())
    info = trace["otherData"]["korvane"]
    assert (info["segments"], info["invalid_segments"], info["segment_events"]) == (10, 7, 3)
    assert (info["interval_events"], info["invalid_intervals"]) == (1, 3)
    for event in trace["traceEvents"]:
        if event["ph"] == "X":
            assert 0 <= event["ts"] <= 10e6 and 0 <= event["dur"] <= 10e6, event
