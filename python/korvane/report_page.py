"""The HTML job report: one self-contained page, plots inline as SVG.

build_page(log) returns the page as a string; it reads the log only through
the reader's interface (job, modules, records(), traces, partial_modules,
path), so any object with those attributes will do. Every table is a top-N
table and every plot is drawn from aggregates: the page stays the same size
whatever the number of records.
"""

import datetime
import html
import os
import re

import numpy as np
import pandas as pd

from . import diagnoses as D
from . import layers as L
from . import report_plots as P
from . import report_summary as S

TOP_FILES = 10
STORY_FILES = 5
TIMELINE_FILES = 30
TIMELINE_PROCESSES = 64
TIMELINE_SLICES = 400


def esc(value):
    return html.escape(str(value), quote=True)


def slug(text):
    return re.sub(r"[^A-Za-z0-9]+", "-", str(text)).strip("-")


INVALID = "invalid"


def fmt_bytes(n):
    n = float(n)
    if not np.isfinite(n):
        return INVALID
    for unit, factor in (("TiB", 1 << 40), ("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= factor:
            return "%.2f %s" % (n / factor, unit)
    return "%d B" % n


def fmt_rate(n):
    """Bytes per second."""
    n = float(n)
    if not np.isfinite(n):
        return "&ndash;"
    return fmt_bytes(n) + "/s"


def fmt_share(x):
    x = float(x)
    if not np.isfinite(x):
        return "&ndash;"
    return "%.0f%%" % (100 * x) if x >= 0.1 or x == 0 else "%.1f%%" % (100 * x)


def fmt_duration(t):
    """A duration to three significant digits (the records' precision is far
    finer; three digits is what a reader compares)."""
    t = float(t)
    if np.isfinite(t) and 0 < t < 1:
        if t >= 1e-3:
            return "%.3g ms" % (t * 1e3)
        return "%.3g &micro;s" % (t * 1e6)
    if np.isfinite(t) and 1 <= t < 60:
        return "%.3g s" % t
    return fmt_seconds(t)


def fmt_count(n):
    n = float(n)
    if not np.isfinite(n):
        return INVALID
    return "{:,}".format(int(round(n)))


def fmt_counted(n, singular, plural=None):
    """A count with its noun: "1 log", "2 logs", "1,024 processes"."""
    return "%s %s" % (fmt_count(n), singular if n == 1 else (plural or singular + "s"))


def fmt_seconds(t):
    t = float(t)
    if np.isnan(t):  # not recorded
        return "&ndash;"
    if not np.isfinite(t) or abs(t) > S.MAX_SECONDS:
        return INVALID
    if t >= 3600:
        return "%d h %02d min" % (t // 3600, (t % 3600) // 60)
    if t >= 60:
        return "%d min %02d s" % (t // 60, t % 60)
    if t >= 1:
        return "%.2f s" % t
    if t >= 1e-3:
        return "%.2f ms" % (t * 1e3)
    if t > 0:
        return "%.1f &micro;s" % (t * 1e6)
    return "0 s"


def fmt_size(n):
    """An access size: exact bytes, and in binary units from 1 KiB on."""
    n = int(n)
    if n < 1024:
        return "%s B" % fmt_count(n)
    for unit, factor in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= factor:
            exact = n % factor == 0
            return "%s B (%s%s %s)" % (fmt_count(n), "" if exact else "\u2248",
                                       n // factor if exact else "%.1f" % (n / factor), unit)


def fmt_time_of_day(epoch):
    if not epoch or epoch <= 0:
        return "unknown"
    try:
        return datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime(
            "%Y-%m-%d %H:%M:%S UTC")
    except (OverflowError, OSError, ValueError):
        return "unknown"


def table(headers, rows, numeric=(), caption=None, empty="Nothing to show."):
    """An HTML table; numeric: indexes of right-aligned columns. Cells are
    already-escaped HTML."""
    if not rows:
        return '<p class="empty">%s</p>' % esc(empty)
    head = "".join('<th%s>%s</th>' % (' class="num"' if i in numeric else "", esc(h))
                   for i, h in enumerate(headers))
    body = "".join("<tr>%s</tr>" % "".join(
        '<td%s>%s</td>' % (' class="num"' if i in numeric else "", cell)
        for i, cell in enumerate(row)) for row in rows)
    cap = "<caption>%s</caption>" % esc(caption) if caption else ""
    return '<div class="table-wrap"><table>%s<thead><tr>%s</tr></thead><tbody>%s</tbody></table></div>' % (
        cap, head, body)


def figure(svg, caption):
    return ('<figure class="plot"><div class="plot-scroll">%s</div><figcaption>%s</figcaption>'
            '</figure>' % (svg, esc(caption)))


def _file_cell(name, limit=36):
    """A file name cell: long names keep their end, which tells files apart,
    and show in full on hover."""
    name = "" if name is None else str(name)
    shown = name if len(name) <= limit else "\u2026" + name[-(limit - 1):]
    return '<span class="file" title="%s">%s</span>' % (esc(name), esc(shown))


class Report:
    """Everything the page shows, worked out once from the log."""

    def __init__(self, log):
        self.log = log
        self.job = dict(log.job)
        self.nprocs = int(self.job.get("nprocs") or 1)
        self.frames = {}
        for module in log.modules:
            try:
                frame = log.records(module)
            except KeyError:  # a module without counter records
                continue
            if frame is not None and S.counter_prefix(frame):
                self.frames[module] = frame
        traces = getattr(log, "traces", None)
        self.traces = traces if traces is not None and len(traces) else None
        self.columns = {m: S.ModuleColumns(f) for m, f in self.frames.items()}
        self.summaries = [(m, S.module_summary(f, self.columns[m])) for m, f in self.frames.items()]
        self.files = {m: S.per_file(f, self.nprocs, self.columns[m]) for m, f in self.frames.items()}
        self.run_time, self.run_source = S.run_time(self.job, self.frames, self.traces)
        self.story = story(self.frames, self.nprocs, self.run_time)
        self.hosts = S.host_io(log, self.frames, self.columns)
        self.diagnoses = D.diagnose(self.frames, self.traces,
                                    dict(self.job, run_time=self.run_time))

    # ---- sections -------------------------------------------------------

    def header(self):
        job = self.job
        exe = job.get("exe") or ""
        program = os.path.basename(exe.split(" ", 1)[0]) if exe else "unknown program"
        start, end = job.get("start_time"), job.get("end_time")
        items = [
            ("Executable", '<code class="cmd">%s</code>' % esc(exe or "unknown")),
            ("Processes", fmt_count(self.nprocs)),
            ("Run time", self.run_time_text()),
            ("Job id", esc(job.get("jobid", "unknown"))),
            ("User id", esc(job.get("uid", "unknown"))),
            ("Started", fmt_time_of_day(start)),
            ("Ended", fmt_time_of_day(end)),
        ]
        count = getattr(self.log, "host_count", None)
        if count:  # the hosts themselves are under "I/O by module"
            items.append(("Hosts", esc(self.hosts[0][0][0]) if count == 1 and self.hosts else
                          fmt_count(count) + ("" if self.hosts else " (too many to list)")))
        items.append(("Log", '<code>%s</code>' % esc(getattr(self.log, "path", ""))))
        metadata = job.get("metadata") or {}
        if metadata:
            items.append(("Metadata", ", ".join(
                "%s=%s" % (esc(k), esc(v)) for k, v in sorted(metadata.items()))))
        wide = ("Executable", "Log", "Metadata")
        facts = "".join('<div%s><dt>%s</dt><dd>%s</dd></div>' % (
            ' class="wide"' if k in wide else "", k, v) for k, v in items)
        warnings = "".join('<p class="warning">%s</p>' % esc(w) for w in self.partial_warnings())
        snapshots = getattr(self.log, "snapshot_summary", None)
        if snapshots:
            warnings += '<p class="warning">%s</p>' % esc(snapshots)
        return ('<header id="job" class="section"><p class="kicker">Korvane I/O report</p>'
                '<h1>%s</h1><dl class="facts">%s</dl>%s</header>' % (esc(program), facts, warnings))

    def hosts_table(self):
        """The hosts of the log's host table: each one's ranks and the bytes
        its ranks read and wrote per layer; "" without the table."""
        if not self.hosts:
            return ""
        rows, shared = self.hosts
        mods = [m for m in self.frames if m in shared]
        body = [[esc(h), fmt_count(n)] + [fmt_bytes(b.get(m, 0)) for m in mods] for h, n, b in rows]
        if any(shared.values()):
            body.append(["<em>shared records (rank -1)</em>", ""] + [fmt_bytes(shared[m]) for m in mods])
        return '<div id="hosts"><h3>I/O per host</h3>%s</div>' % table(
            ["Host", "Ranks"] + ["%s bytes" % m for m in mods], body, range(1, 2 + len(mods)),
            caption="Bytes read and written by the ranks of each host, per layer (a layer's bytes "
                    "are counted again beneath it). Shared records hold what every process did "
                    "to a file together and belong to no one host.")

    def partial_warnings(self):
        out = []
        # The log of a run cut short (a process log, or one joined from
        # them) names the cause in its metadata; its modules end where the
        # processes were stopped, whatever memory they had left.
        cause = (self.job.get("metadata") or {}).get("partial")
        for module in getattr(self.log, "partial_modules", []) or []:
            if cause is not None:
                layer = module.split("_", 1)[-1] if module.startswith("ZEV") else module
                what = "traces" if module.startswith("ZEV") else "data"
                out.append("The %s %s are incomplete: the run was cut short (%s), so this log "
                           "holds only what each process had recorded until then."
                           % (layer, what, cause))
            elif module.startswith("ZEV"):
                layer = module.split("_", 1)[-1]
                out.append("The %s traces are incomplete: the runtime ran out of memory for "
                           "trace segments during the run, so later reads and writes were not "
                           "traced." % layer)
            else:
                out.append("The %s data is incomplete: the runtime ran out of memory for %s "
                           "records during the run, so some files this job used are missing "
                           "and the %s totals below are lower than what really happened."
                           % (module, module, module))
        for module, s in self.summaries:
            if s["invalid_times"]:
                out.append("%s time value%s of the %s records %s invalid (not a number, infinite "
                           "or beyond %.0e s: the log is damaged); %s left out of the sums and "
                           "timelines below." % (
                               fmt_count(s["invalid_times"]),
                               "" if s["invalid_times"] == 1 else "s", module,
                               "is" if s["invalid_times"] == 1 else "are", S.MAX_SECONDS,
                               "it is" if s["invalid_times"] == 1 else "they are"))
        if self.traces is not None:
            bad = int(len(self.traces) - np.count_nonzero(S.valid_segments(self.traces)))
            if bad:
                out.append("%s traced segment%s invalid times (not a number, infinite, "
                           "negative or beyond %.0e s: the log is damaged) and %s left out of "
                           "the process timeline." % (
                               fmt_count(bad), " has" if bad == 1 else "s have", S.MAX_SECONDS,
                               "is" if bad == 1 else "are"))
        if not self.frames:
            out.append("This log holds no I/O records: the program did no I/O that the runtime "
                       "recorded, or every module was disabled.")
        return out

    def diagnoses_section(self):
        fired = [d for d in self.diagnoses if d.fired]
        quiet = [d for d in self.diagnoses if not d.fired]
        parts = ['<section id="diagnoses" class="section"><h2>Diagnoses</h2>']
        if fired:
            parts.append('<p class="lead">%d problem%s found.</p>' % (
                len(fired), "" if len(fired) == 1 else "s"))
            for d in fired:
                parts.append(
                    '<article class="finding" data-diagnosis="%s"><h3>%s%s</h3><p>%s</p>'
                    '<p class="threshold">Threshold: %s.</p></article>' % (
                        esc(d.key), esc(d.title), " &middot; %s" % esc(d.module) if d.module else "",
                        esc(d.message), esc(d.threshold)))
        else:
            parts.append('<p class="lead ok">No problem found by the checks below.</p>')
        if quiet:
            parts.append('<details class="quiet"><summary>%s that found nothing</summary>'
                         '<ul class="checks">' % fmt_counted(len(quiet), "check"))
            for d in quiet:
                parts.append('<li data-check="%s"><strong>%s%s.</strong> %s '
                             '<span class="threshold">Threshold: %s.</span></li>' % (
                                 esc(d.key), esc(d.title),
                                 " (%s)" % esc(d.module) if d.module else "",
                                 esc(d.message), esc(d.threshold)))
            parts.append("</ul></details>")
        parts.append("</section>")
        return "".join(parts)

    def run_time_text(self):
        if self.run_source == "records":
            return ('%s <span class="aside">(to the end of the last recorded I/O)</span>'
                    % fmt_duration(self.run_time))
        return ('%s <span class="aside">(whole seconds of the start and end times)</span>'
                % fmt_duration(self.run_time))

    def story_section(self):
        """The first screen: what the job moved, how fast, how much of its run
        it spent in I/O, which files cost it most, and what went wrong."""
        st = self.story
        t = st["totals"]
        parts = ['<section id="summary" class="section"><h2>What this job did</h2>']
        if not self.frames:
            parts.append('<p class="empty">No I/O was recorded.</p></section>')
            return "".join(parts)
        parts.append('<p class="lead story-line">%s read, %s written (%s in all) in %s; the '
                     'average process spent %s of the run in I/O, the slowest %s.</p>' % (
                         fmt_bytes(t["bytes_read"]), fmt_bytes(t["bytes_written"]),
                         fmt_bytes(t["bytes"]), fmt_duration(self.run_time),
                         fmt_share(st["io_share"]), fmt_share(st["slowest_share"])))
        cards = [("bytes_read", "read", fmt_bytes(t["bytes_read"])),
                 ("bytes_written", "written", fmt_bytes(t["bytes_written"])),
                 ("bandwidth_io", "bandwidth in I/O time", fmt_rate(st["bandwidth_io"])),
                 ("bandwidth_run", "bandwidth over the run", fmt_rate(st["bandwidth_run"])),
                 ("io_share", "of the run in I/O (average process)", fmt_share(st["io_share"])),
                 ("slowest_share", "of the run in I/O (slowest process)",
                  fmt_share(st["slowest_share"]))]
        parts.append('<div class="cards story-cards">%s</div>' % "".join(
            '<div class="card" data-total="%s"><div class="value">%s</div>'
            '<div class="label">%s</div></div>' % (k, v, esc(label)) for k, label, v in cards))
        parts.append('<div class="story">')
        parts.append('<div class="story-col"><h3>Per layer</h3>%s<p class="note">Each byte and '
                     'second counts once, at the layer the program asked through (MPI-IO above '
                     'STDIO above POSIX): the POSIX bytes the MPI library or the C library moved '
                     'for those calls are shown as <em>beneath</em> and are not added again. '
                     'Bandwidth in I/O time: bytes &divide; the average process\'s read and '
                     'write time; over the run: bytes &divide; run time.</p></div>'
                     % self._layers_table())
        parts.append('<div class="story-col"><h3>Files that cost the most time</h3>%s'
                     % self._story_files())
        fired = [d for d in self.diagnoses if d.fired]
        parts.append('<h3>Problems found</h3>')
        if fired:
            parts.append('<ul class="story-findings">%s</ul>' % "".join(
                '<li data-story-finding="%s"><a href="#diagnoses">%s</a>%s</li>' % (
                    esc(d.key), esc(d.title), " &middot; %s" % esc(d.module) if d.module else "")
                for d in fired))
        else:
            parts.append('<p class="ok story-findings">None: every check below found nothing.</p>')
        parts.append("</div></div></section>")
        return "".join(parts)

    def _layers_table(self):
        rows = []
        for layer, r in self.story["layers"].iterrows():
            rows.append([esc(layer), fmt_bytes(r["bytes_read"]), fmt_bytes(r["bytes_written"]),
                         fmt_bytes(r["beneath"]), fmt_duration(r["rw_time"]),
                         fmt_rate(r["bandwidth_io"]), fmt_rate(r["bandwidth_run"])])
        t, st = self.story["totals"], self.story
        rows.append(['<strong class="nowrap">all, once</strong>', fmt_bytes(t["bytes_read"]),
                     fmt_bytes(t["bytes_written"]), "", fmt_duration(t["rw_time"]),
                     fmt_rate(st["bandwidth_io"]), fmt_rate(st["bandwidth_run"])])
        return table(["layer", "read", "written", "beneath", "read+write time",
                      "bandwidth in I/O", "over the run"], rows, numeric=range(1, 7),
                     empty="No byte-moving layer recorded I/O.")

    def _story_files(self):
        files = self.story["files"]
        rows = [[_file_cell(r.name or r.key, 28), esc(r.layer), fmt_duration(r.time),
                 fmt_share(r.share), fmt_bytes(r.bytes)] for r in files.itertuples(index=False)]
        return table(["file", "layer", "time", "share of I/O time", "moved"], rows,
                     numeric=(2, 3, 4), empty="No file took any recorded time.")

    def overview(self):
        rows = []
        for module, s in self.summaries:
            # A dash where the module has no such counter, a 0 where it counted none.
            def shown(value, fmt, present):
                return fmt(value) if present else "&ndash;"

            ops, times = bool(s["operations"]), s["has_times"]
            rows.append([esc(module), fmt_count(s["records"]), fmt_count(s["files"]),
                         shown(s["bytes_read"], fmt_bytes, s["has_bytes"]),
                         shown(s["bytes_written"], fmt_bytes, s["has_bytes"]),
                         shown(s["reads"], fmt_count, ops), shown(s["writes"], fmt_count, ops),
                         shown(s["opens"], fmt_count, ops),
                         shown(s["read_time"], fmt_seconds, times),
                         shown(s["write_time"], fmt_seconds, times),
                         shown(s["meta_time"], fmt_seconds, times)])
        parts = ['<section id="overview" class="section"><h2>I/O by module</h2>',
                 '<p class="note">Times are summed over processes: 4 processes each reading '
                 'for 1 s show as 4 s.</p>',
                 table(["module", "records", "files", "bytes read", "bytes written", "reads",
                        "writes", "opens", "read time", "write time", "metadata time"],
                       rows, numeric=range(1, 11), empty="No module recorded any I/O.")]
        if any(s["has_times"] for _, s in self.summaries):
            parts.append(figure(P.time_breakdown(self.summaries),
                                "Time in reads, writes and metadata calls per module."))
        parts += [self.hosts_table(), "</section>"]
        return "".join(parts)

    def module_section(self, module, s):
        c = self.columns[module]
        frame = self.frames[module]
        files = self.files[module]
        parts = ['<section id="module-%s" class="section module" data-module="%s"><h2>%s</h2>' % (
            slug(module), esc(module), esc(module))]
        cards = []
        if s["has_bytes"]:
            cards += [("bytes read", fmt_bytes(s["bytes_read"])),
                      ("bytes written", fmt_bytes(s["bytes_written"]))]
        if s["has_times"]:
            cards += [("read time", fmt_seconds(s["read_time"])),
                      ("write time", fmt_seconds(s["write_time"])),
                      ("metadata time", fmt_seconds(s["meta_time"]))]
        cards += [("files", fmt_count(s["files"])), ("records", fmt_count(s["records"]))]
        parts.append('<div class="cards">%s</div>' % "".join(
            '<div class="card"><div class="value">%s</div><div class="label">%s</div></div>' % (v, k)
            for k, v in cards))

        parts.append('<div class="cols">')
        if s["operations"]:
            parts.append('<div class="col"><h3>Operation counts</h3>')
            done = [(label, n) for label, n in s["operations"] if n > 0]
            parts.append(table(["operation", "count"],
                               [[esc(label), fmt_count(n)] for label, n in done],
                               numeric=(1,), empty="No operation was recorded."))
            if done and len(done) < len(s["operations"]):
                parts.append('<p class="note">Not called: %s.</p>' % esc(", ".join(
                    label for label, n in s["operations"] if n <= 0)))
            parts.append("</div>")
        if c.access:
            common = S.common_access_sizes(frame, c)
            parts.append('<div class="col"><h3>Most common access sizes</h3>')
            parts.append(table(["access size", "count"],
                               [[fmt_size(r.size), fmt_count(r.count)]
                                for r in common.itertuples(index=False)],
                               numeric=(0, 1), empty="No access recorded."))
            parts.append("</div>")
        parts.append("</div>")

        if c.has_histogram:
            hist = S.size_histogram(frame, c)
            parts.append('<h3>Access sizes</h3>')
            parts.append(figure(P.size_histogram(module, hist),
                                "Number of reads and writes per size range."))

        if not (s["has_bytes"] or s["has_times"] or s["operations"]):
            parts.append('<p class="note">The report has no summary for this module\'s counters; '
                         'they are all in the Python reader: <code>korvane.open(LOG).records(%s)'
                         '</code>.</p>' % esc(repr(module)))
        if s["has_bytes"]:
            parts.append('<h3>Files that moved the most data</h3>')
            parts.append(self._files_table(S.top_files(files, "bytes", TOP_FILES)))
        if s["has_times"]:
            parts.append('<h3>Files that took the most time</h3>')
            parts.append(self._files_table(S.top_files(files, "time", TOP_FILES)))
            balance = S.shared_balance(frame, self.nprocs, c)
            parts.append('<h3>Balance across processes on shared files</h3>')
            parts.append(self._balance_table(balance))
        parts.append("</section>")
        return "".join(parts)

    def _files_table(self, top):
        rows = [[_file_cell(r.name), fmt_count(r.processes), fmt_bytes(r.bytes_read),
                 fmt_bytes(r.bytes_written), fmt_seconds(r.read_time), fmt_seconds(r.write_time),
                 fmt_seconds(r.meta_time)] for r in top.itertuples(index=False)]
        return table(["file", "processes", "read", "written", "read time", "write time",
                      "metadata time"], rows, numeric=range(1, 7), empty="No file to show.")

    def _balance_table(self, balance):
        if len(balance):
            balance = balance.sort_values("slowest_time", ascending=False).head(TOP_FILES)
        rows = []
        for r in balance.itertuples(index=False):
            rows.append([_file_cell(r.name), fmt_count(r.processes),
                         "%s (process %s)" % (fmt_seconds(r.fastest_time), _rank(r.fastest_rank)),
                         "%s (process %s)" % (fmt_seconds(r.slowest_time), _rank(r.slowest_rank)),
                         fmt_seconds(r.mean_time),
                         _sci(r.variance_time, "s&sup2;"), _sci(r.variance_bytes, "B&sup2;")])
        return table(["file", "processes", "fastest", "slowest", "average", "variance of time",
                      "variance of bytes"], rows, numeric=range(1, 7),
                     empty="No file was used by more than one process.")

    def file_timeline(self):
        parts = ['<section id="timeline-files" class="section"><h2>File timeline</h2>']
        # Each module's leading files first, so that only a few rows are
        # ever merged and looked up, whatever the number of records.
        candidates, ids = [], []
        for module, files in self.files.items():
            if self.columns[module].open_start is None or not len(files):
                continue
            timed = files[np.isfinite(files["first_open"].to_numpy(dtype=float))
                          & np.isfinite(files["last_close"].to_numpy(dtype=float))]
            if not len(timed):
                continue
            timed = timed.assign(span=timed["last_close"] - timed["first_open"], module=module)
            ids.append(timed["id"].to_numpy())
            candidates.append(timed.sort_values(["bytes", "time", "span"], ascending=False)
                              .head(TIMELINE_FILES))
        if not candidates:
            parts.append('<p class="empty">No file has open and close times in this log.</p>')
            parts.append("</section>")
            return "".join(parts)
        total = len(np.unique(np.concatenate(ids)))
        # A file seen through several layers: the layer that held it longest
        # stands for it.
        chosen = pd.concat(candidates, ignore_index=True).sort_values("span", ascending=False)
        chosen = chosen[~chosen["id"].duplicated()]
        chosen = chosen.sort_values(["bytes", "time", "span"], ascending=False).head(TIMELINE_FILES)
        chosen = self._with_activity(chosen).sort_values(["first_open", "name"])
        title = "Files from first open to last close"
        note = ("All %d files." % total if total <= TIMELINE_FILES else
                "The %d files that moved the most data, of %s." % (TIMELINE_FILES,
                                                                  fmt_count(total)))
        parts.append(figure(P.file_timeline(chosen, title),
                            "Each file from its first open to its last close by any process, "
                            "with the periods in which it was read and written. " + note))
        parts.append("</section>")
        return "".join(parts)

    def _with_activity(self, chosen):
        """The chosen files with the first and last read and write of each, in
        the module that stands for it."""
        out = []
        for module, rows in chosen.groupby("module", sort=False):
            c = self.columns[module]
            frame = self.frames[module]
            sub = frame[frame["id"].isin(rows["id"])]
            spans = pd.DataFrame({"id": sub["id"].to_numpy()})
            for kind in ("read_start", "read_end", "write_start", "write_end"):
                spans[kind] = S._timestamps(sub, getattr(c, kind))
            spans = spans.groupby("id").agg(read_start=("read_start", "min"),
                                            read_end=("read_end", "max"),
                                            write_start=("write_start", "min"),
                                            write_end=("write_end", "max"))
            out.append(rows.join(spans, on="id"))
        return pd.concat(out, ignore_index=True)

    def process_timeline(self):
        if self.traces is None:
            return ""
        activity = S.trace_activity(self.traces, bins=TIMELINE_SLICES,
                                    max_ranks=TIMELINE_PROCESSES)
        if activity is None:
            return ('<section id="timeline-processes" class="section"><h2>Process timeline</h2>'
                    '<p class="empty">No traced segment has valid times.</p></section>')
        ranks = activity[2]
        shown = ranks[:TIMELINE_PROCESSES]
        note = ("" if len(ranks) <= TIMELINE_PROCESSES else
                " The first %d of %d processes are shown." % (TIMELINE_PROCESSES, len(ranks)))
        counts = self.traces["op"].value_counts()
        return ('<section id="timeline-processes" class="section"><h2>Process timeline</h2>'
                '<p class="note">%s traced reads and %s traced writes.</p>%s</section>' % (
                    fmt_count(counts.get("read", 0)), fmt_count(counts.get("write", 0)),
                    figure(P.process_timeline(activity, shown),
                           "When each process was reading and writing, from the traced "
                           "segments (in %d time slices)." % TIMELINE_SLICES + note)))

    def page(self):
        program = os.path.basename((self.job.get("exe") or "job").split(" ", 1)[0])
        sections = [self.header(), self.story_section(), self.diagnoses_section(), self.nav(),
                    self.overview()]
        sections += [self.module_section(m, s) for m, s in self.summaries]
        sections += [self.file_timeline(), self.process_timeline()]
        return page("I/O report: %s" % program, sections)

    def nav(self):
        links = [("summary", "Summary"), ("diagnoses", "Diagnoses"), ("overview", "Overview")]
        links += [("module-" + slug(m), m) for m in self.frames]
        links.append(("timeline-files", "File timeline"))
        if self.traces is not None:
            links.append(("timeline-processes", "Process timeline"))
        return '<nav>%s</nav>' % "".join('<a href="#%s">%s</a>' % (esc(a), esc(t))
                                          for a, t in links)


def story(frames, nprocs, run_time):
    """The first screen's numbers: each byte and second once (korvane.layers),
    bandwidth, the share of the run in I/O, the files that cost most."""
    acc = L.count_once(frames)
    n = max(int(nprocs), 1)
    t = dict(acc.totals)
    t["rw_time"] = t["read_time"] + t["write_time"]
    run = run_time if run_time > 0 else np.nan

    def rate(moved, rw_time):
        with np.errstate(divide="ignore", invalid="ignore"):
            return moved / (rw_time / n) if rw_time > 0 else np.nan

    layers = acc.layers.copy()
    if len(layers):
        layers["beneath"] = layers["beneath_bytes_read"] + layers["beneath_bytes_written"]
        layers["rw_time"] = layers["read_time"] + layers["write_time"]
        moved = layers["bytes_read"] + layers["bytes_written"]
        layers["bandwidth_io"] = [rate(b, x) for b, x in zip(moved, layers["rw_time"])]
        layers["bandwidth_run"] = moved / run
    per_process = S.process_io_times(frames, acc.counted or {}, n)
    files = acc.files.copy()
    files["time"] = files["read_time"] + files["write_time"] + files["meta_time"]
    files["bytes"] = files["bytes_read"] + files["bytes_written"]
    files["share"] = files["time"] / t["io_time"] if t["io_time"] > 0 else 0.0
    files = files[files["time"] > 0].sort_values(["time", "key"], ascending=[False, True])
    return {"totals": t, "layers": layers, "files": files.head(STORY_FILES),
            "all_files": acc.files, "per_process": per_process,
            "bandwidth_io": rate(t["bytes"], t["rw_time"]), "bandwidth_run": t["bytes"] / run,
            "io_share": t["io_time"] / n / run,
            "slowest_share": float(per_process.max()) / run if len(per_process) else np.nan}


def _rank(value):
    return "?" if value is None or pd.isna(value) else str(int(value))


def _sci(value, unit):
    if value is None or pd.isna(value):
        return "&ndash;"
    return "%.3g %s" % (float(value), unit)


def page(title, sections, writer="korvane-report"):
    """A whole page: its title (text), its sections' HTML in order (empty ones
    left out) and a footer naming the command that wrote it."""
    return PAGE % {"title": esc(title), "css": CSS, "writer": esc(writer),
                   "body": "\n".join(x for x in sections if x)}


def build_page(log):
    """The report of an open log as one HTML string."""
    return Report(log).page()


PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="generator" content="korvane-report">
<title>%(title)s</title>
<style>%(css)s</style>
</head>
<body>
<main>
%(body)s
<footer>Written by %(writer)s. Self-contained: this file loads nothing from elsewhere.</footer>
</main>
</body>
</html>
"""

CSS = """
:root { --ink:#1f2937; --muted:#6b7280; --line:#e5e7eb; --bg:#f6f7f9; --card:#ffffff;
  --accent:#2f6fb0; --warn:#b45309; --warnbg:#fff7ed; --bad:#b91c1c; --badbg:#fef2f2;
  --ok:#047857; }
* { box-sizing: border-box; }
body { margin:0; background:var(--bg); color:var(--ink);
  font: 14px/1.5 "DejaVu Sans", "Liberation Sans", Arial, sans-serif; }
main { max-width: 1280px; margin: 0 auto; padding: 24px 20px 40px; }
.section { background:var(--card); border:1px solid var(--line); border-radius:8px;
  padding: 18px 22px; margin: 0 0 18px; }
h1 { font-size: 26px; margin: 0 0 12px; }
h2 { font-size: 19px; margin: 0 0 12px; padding-bottom: 6px; border-bottom: 1px solid var(--line); }
h3 { font-size: 15px; margin: 18px 0 8px; }
.kicker { margin:0; text-transform: uppercase; letter-spacing: .08em; font-size: 11px;
  color: var(--accent); font-weight: bold; }
dl.facts { display:grid; grid-template-columns: repeat(auto-fill, minmax(230px, 1fr));
  gap: 8px 24px; margin: 0; }
dl.facts div { min-width:0; }
dl.facts div.wide { grid-column: 1 / -1; }
dt { font-size: 11px; text-transform: uppercase; letter-spacing:.05em; color: var(--muted); }
dd { margin: 0; overflow-wrap: anywhere; }
code { font-family: "DejaVu Sans Mono", monospace; font-size: 12.5px; }
code.cmd { background: var(--bg); padding: 2px 6px; border-radius: 4px; }
.warning { background: var(--warnbg); border-left: 4px solid var(--warn); padding: 8px 12px;
  margin: 14px 0 0; }
nav { display:flex; flex-wrap: wrap; gap: 6px; margin: 0 0 18px; }
nav a { background: var(--card); border:1px solid var(--line); border-radius: 999px;
  padding: 3px 12px; color: var(--accent); text-decoration: none; font-size: 13px; }
nav a:hover { border-color: var(--accent); }
.lead { font-size: 15px; font-weight: bold; margin: 0 0 10px; }
.lead.ok { color: var(--ok); }
.finding { border-left: 4px solid var(--bad); background: var(--badbg); padding: 10px 14px;
  border-radius: 0 6px 6px 0; margin: 0 0 10px; }
.finding h3 { margin: 0 0 4px; color: var(--bad); }
.finding p { margin: 0 0 4px; }
.threshold { color: var(--muted); font-size: 12.5px; }
h3.sub { color: var(--muted); font-size: 13px; text-transform: uppercase; letter-spacing: .05em; }
ul.checks { margin: 0; padding-left: 18px; }
ul.checks li { margin: 0 0 6px; }
ul.checks li::marker { color: var(--ok); }
.note { color: var(--muted); margin: 0 0 10px; font-size: 13px; }
.empty { color: var(--muted); font-style: italic; }
.table-wrap { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; font-size: 12.5px; }
th, td { padding: 5px 8px; border-bottom: 1px solid var(--line); text-align: left;
  vertical-align: top; }
th { background: var(--bg); font-weight: bold; font-size: 12px; color: #374151; }
td.num, th.num { text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }
tbody tr:hover { background: #f9fafb; }
.file { font-family: "DejaVu Sans Mono", monospace; font-size: 11.5px; white-space: nowrap; }
.cards { display:grid; grid-template-columns: repeat(auto-fill, minmax(124px, 1fr)); gap: 10px;
  margin: 0 0 6px; }
.card { background: var(--bg); border-radius: 6px; padding: 10px 12px; }
.card .value { font-size: 18px; font-weight: bold; }
.card .label { color: var(--muted); font-size: 12px; }
.cols { display:flex; flex-wrap: wrap; gap: 0 28px; }
.col { flex: 1 1 300px; min-width: 0; }
figure.plot { margin: 8px 0 4px; }
figure.plot svg { display: block; max-width: none; }
figcaption { color: var(--muted); font-size: 12.5px; margin-top: 4px; }
footer { color: var(--muted); font-size: 12px; text-align: center; margin-top: 10px; }
.nowrap { white-space: nowrap; }
.up { color: #1d4ed8; font-weight: bold; }
.down { color: var(--warn); font-weight: bold; }
.aside { color: var(--muted); font-size: 12px; }
.story { display:grid; grid-template-columns: minmax(0, 13fr) minmax(0, 11fr); gap: 0 28px; }
.story th.num { white-space: normal; }
.story h3 { margin: 10px 0 6px; }
.story .note { font-size: 12px; margin: 6px 0 0; }
.story-cards { grid-template-columns: repeat(auto-fill, minmax(150px, 1fr)); }
.story-cards .card { padding: 8px 12px; }
.story-cards .value { font-size: 17px; }
ul.story-findings { margin: 0; padding-left: 18px; }
ul.story-findings li { color: var(--bad); font-weight: bold; }
ul.story-findings a { color: var(--bad); }
p.ok { color: var(--ok); font-weight: bold; margin: 0; }
details.quiet summary { cursor: pointer; color: var(--muted); font-size: 13px;
  text-transform: uppercase; letter-spacing: .05em; margin: 8px 0; }
.plot-scroll { overflow-x: auto; }
@media (max-width: 900px) { .story { grid-template-columns: minmax(0, 1fr); } }
@media (max-width: 600px) { main { padding: 12px 8px 30px; } .section { padding: 12px 12px; } }
"""
