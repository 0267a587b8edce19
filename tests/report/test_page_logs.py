"""korvane-report on logs written through the util library: access patterns
only the POSIX module records, a log of a million records, every log of the
reader tests' table (versions, byte orders, compressions, corrupt logs), and
the command's errors. Pages are opened in headless Chromium."""

import concurrent.futures
import os
import subprocess

import pytest

import korvane
from chromium_page import Browser
from page_support import check_page, open_page, program, report, write_log


@pytest.fixture(scope="module")
def browser():
    with Browser() as b:
        yield b


# (writer kind, diagnosis; warning expected)
WRITTEN = [
    ("posix-unaligned", "unaligned-accesses", "The POSIX data is incomplete"),
    ("posix-clean", None, None),
]


@pytest.mark.parametrize("kind,diagnosis,warning", WRITTEN, ids=[w[0] for w in WRITTEN])
def test_written_log_report(browser, tmp_path, kind, diagnosis, warning):
    log = write_log(kind, tmp_path / ("%s.korvane" % kind))
    facts = open_page(browser, report(log, tmp_path, kind), "written-" + kind)
    check_page(facts, log)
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


# The rows of the hosts table in the header.
HOSTS_ROWS = """[...document.querySelectorAll("#hosts tr")].map(
  r => [...r.querySelectorAll("th,td")].map(c => c.textContent))"""


def test_the_page_shows_where_the_ranks_ran_and_what_each_host_moved(browser, tmp_path):
    """Ranks 0-1 on one host, 2-3 on another: each host's ranks read their
    4 KiB inputs through POSIX; the checkpoint's 8 MiB went through one
    shared MPI-IO record, counted apart. A log without the table shows no
    hosts."""
    log = write_log("mpiio-two-hosts", tmp_path / "hosts.korvane")
    page_path = report(log, tmp_path, "hosts")
    facts = open_page(browser, page_path, "written-hosts")
    check_page(facts, log)
    assert facts["facts"]["Hosts"] == "2"
    assert browser.open(str(page_path)).evaluate(HOSTS_ROWS) == [
        ["Host", "Ranks", "POSIX bytes", "MPI-IO bytes"],
        ["n<b>1", "2", "8.00 KiB", "0 B"],
        ["n2", "2", "8.00 KiB", "0 B"],
        ["shared records (rank -1)", "", "0 B", "8.00 MiB"],
    ]
    without = write_log("mpiio-linked", tmp_path / "no-hosts.korvane")
    page_path = report(without, tmp_path, "no-hosts")
    facts = open_page(browser, page_path, "written-no-hosts")
    assert "Hosts" not in facts["facts"]
    assert browser.open(str(page_path)).evaluate(HOSTS_ROWS) == []


def test_million_record_log_renders_aggregated(browser, tmp_path):
    records = 1000000
    log = write_log("stdio", tmp_path / "million.korvane", records)
    page_path = report(log, tmp_path, "million")
    # Aggregated, not listed: the page is the size of a small job's.
    assert os.path.getsize(page_path) < 2 * 1024 * 1024
    facts = open_page(browser, page_path, "written-million")
    check_page(facts, log)
    html = page_path.read_text()
    assert "{:,}".format(records) in html  # the record count is in the overview
    assert html.count("/scratch/run/part.") <= 100


@pytest.fixture(scope="module")
def table_of_logs(tmp_path_factory):
    """The reader tests' logs: {name: (path, "good" or "corrupt")}."""
    out = tmp_path_factory.mktemp("table")
    subprocess.run([program("KORVANE_TEST_MAKE_LOGS"), str(out)], check=True)
    with open(out / "index.tsv") as index:
        table = dict((name, (str(out / name), kind)) for name, kind in
                     (line.rstrip("\n").split("\t") for line in index))
    assert any(k == "good" for _, k in table.values())
    assert any(k == "corrupt" for _, k in table.values())
    return table


def test_every_readable_log_makes_a_page_and_no_other_does(browser, tmp_path, table_of_logs):
    """Every version, byte order and compression the reader takes gives a
    page that renders cleanly; a log it refuses gives the library's message
    and no page."""
    def run(name):
        out = tmp_path / (name + ".html")
        return out, subprocess.run([program("KORVANE_REPORT_COMMAND"), table_of_logs[name][0],
                                    "-o", str(out)], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=600)

    # The commands side by side (each mostly starts the interpreter), the
    # pages one after the other.
    names = sorted(table_of_logs)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = dict(zip(names, pool.map(run, names)))
    for name in names:
        path, kind = table_of_logs[name]
        out, done = results[name]
        err = done.stderr.decode(errors="replace")
        if kind == "good":
            assert done.returncode == 0, (name, err)
            facts = open_page(browser, out, "table-" + name[:-len(".korvane")])
            with korvane.open(path) as log:
                if log.modules:
                    check_page(facts, path)
                else:
                    assert facts["sections"][:4] == ["job", "summary", "diagnoses", "overview"]
                    assert any("no I/O records" in w for w in facts["warnings"])
        else:
            assert done.returncode == 255, name
            assert err.startswith("korvane-report: %s: Error: " % path), (name, err)
            assert "Traceback" not in err, (name, err)
            assert not out.exists(), name


def test_unreadable_log_is_an_error_not_a_page(tmp_path):
    bad = tmp_path / "bad.korvane"
    bad.write_bytes(b"not a log at all" * 40)
    out = tmp_path / "bad.html"
    done = subprocess.run([program("KORVANE_REPORT_COMMAND"), str(bad), "-o", str(out)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert done.returncode == 255
    assert done.stderr.decode().startswith("korvane-report: %s: " % bad)
    assert not out.exists()


@pytest.mark.parametrize("option", ["-o", "--timeline"])
def test_unwritable_output_names_the_output(tmp_path, option):
    log = write_log("posix-clean", tmp_path / "ok.korvane")
    out = tmp_path / "missing-dir" / "out"
    done = subprocess.run([program("KORVANE_REPORT_COMMAND"), log, option, str(out)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert done.returncode == 255
    assert done.stderr.decode() == "korvane-report: %s: No such file or directory\n" % out
    assert os.listdir(tmp_path) == ["ok.korvane"]


@pytest.mark.parametrize("args", [[], ["only-a-log.korvane"], ["a", "-o"], ["--bogus", "x"],
                                  ["old", "new"], ["--compare", "a", "-o", "x.html"],
                                  ["old", "new", "-o", "x.html", "--timeline", "t.json"],
                                  ["a", "b", "c", "-o", "x.html"]])
def test_usage_errors_exit_1(args):
    done = subprocess.run([program("KORVANE_REPORT_COMMAND"), *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    assert done.returncode == 1
    assert b"usage: korvane-report" in done.stderr


def test_the_browser_reports_what_the_page_tests_rule_out(browser, tmp_path):
    """The harness itself: a console error, an uncaught exception and a
    request beyond the file are all seen (port 9 is one Chromium refuses to
    connect to, so nothing leaves the machine)."""
    page_path = tmp_path / "faulty.html"
    page_path.write_text('<!DOCTYPE html><html><body><p>x</p>'
                         '<img src="http://127.0.0.1:9/missing.png">'
                         '<script>console.error("logged"); notDefined();</script></body></html>')
    page = browser.open(str(page_path))
    assert any(e == "console.error: logged" for e in page.errors), page.errors
    assert any(e.startswith("exception: ReferenceError: notDefined") for e in page.errors)
    assert page.requests == ["http://127.0.0.1:9/missing.png"]
    assert page.evaluate("document.querySelectorAll('p').length") == 1
