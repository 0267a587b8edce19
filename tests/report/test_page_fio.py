"""The random-access finding judged on a real benchmark: Debian's fio run
under korvane-run --serial with 4 KiB blocks through pread/pwrite (psync) on
an 8 MiB file. Random reads and random writes, five seeds each, fire the
finding on the page and on its first screen; sequential reads and writes and
a strided write (a 64 KiB hole after every block) fire it on none. Every page's
first screen (the top 900 px at 1400 px wide) holds the totals, bandwidth,
I/O share, costliest files and findings.

fio runs its job as a thread (--thread), so the one log holds the whole run:
for the random reads, the file fio lays out first with sequential writes and
the random reads of it are one record. The pages, opened in headless
Chromium, are kept as screenshots in the build tree's artefacts/."""

import os
import shutil
import subprocess

import pytest

import korvane

from chromium_page import Browser
from page_support import STORY, check_first_screen, check_page, open_page, program, report

SEEDS = (1, 2, 3, 4, 5)

# (fio's --rw, seeds (None: one run; fio's pattern has no randomness), fires)
RUNS = [
    ("randread", SEEDS, True),
    ("randwrite", SEEDS, True),
    ("read", (None,), False),
    ("write", (None,), False),
    ("write:64k", (None,), False),
]


@pytest.fixture(scope="module")
def browser():
    with Browser(width=1400) as b:
        yield b


@pytest.fixture(scope="module")
def fio():
    path = shutil.which("fio")
    if not path:
        pytest.fail("fio not found (scripts/install-deps installs it)")
    return path


def run_fio(fio, tmp_path, name, rw, seed):
    """fio under korvane-run --serial; returns the one log it wrote."""
    logs, data = tmp_path / ("logs-" + name), tmp_path / ("data-" + name)
    logs.mkdir()
    data.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KORVANE_", "ZEV_"))}
    env["KORVANE_LOG_DIR"] = str(logs)
    # fio repeats one sequence unless told not to; the seed then picks it.
    seeded = ["--randrepeat=0", "--randseed=%d" % seed] if seed is not None else []
    done = subprocess.run([program("KORVANE_TEST_RUN"), "--serial", "--quiet", fio, "--name=job",
                           "--thread", "--directory=%s" % data, "--ioengine=psync", "--bs=4k",
                           "--size=8m", "--rw=%s" % rw, *seeded, "--output-format=terse"],
                          env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=600)
    assert done.returncode == 0, done.stdout.decode(errors="replace")
    found = sorted(logs.iterdir())
    assert len(found) == 1, found
    return str(found[0])


def pattern_of(log):
    """The data file's POSIX access-pattern counters: what fio did, as the
    runtime saw it."""
    with korvane.open(log) as opened:
        records = opened.records("POSIX")
    data = records[records["name"].str.endswith("/job.0.0")]
    assert len(data) == 1, records["name"].tolist()
    columns = ["POSIX_READS", "POSIX_WRITES", "POSIX_CONSEC_READS", "POSIX_CONSEC_WRITES",
               "POSIX_SEQ_READS", "POSIX_SEQ_WRITES"] + [
        "POSIX_STRIDE%d_%s" % (i, what) for what in ("STRIDE", "COUNT") for i in range(1, 5)]
    return tuple(int(data.iloc[0][c]) for c in columns)


@pytest.mark.parametrize("rw,seeds,fires", RUNS, ids=[r[0].replace(":", "-") for r in RUNS])
def test_random_access_finding_on_fio(browser, fio, tmp_path, rw, seeds, fires):
    patterns = set()
    for seed in seeds:
        name = rw.replace(":", "-") + ("" if seed is None else "-seed%d" % seed)
        log = run_fio(fio, tmp_path, name, rw, seed)
        patterns.add(pattern_of(log))
        page_path = report(log, tmp_path, name)
        facts = open_page(browser, page_path, "fio-" + name)
        check_page(facts, log)
        fired = dict(facts["fired"])
        assert ("random-access" in fired) is fires, (name, facts["fired"])
        story = browser.open(str(page_path)).evaluate(STORY)
        check_first_screen(story)
        assert ("random-access" in story["findings"]) is fires, (name, story["findings"])
        if fires:
            assert "Threshold:" in fired["random-access"]
        else:
            # Silent because the check ran and found nothing.
            assert "random-access" in facts["checked"], name
    # Every seed made a run of its own (fio ignores a seed it repeats over).
    assert len(patterns) == len(seeds), patterns
