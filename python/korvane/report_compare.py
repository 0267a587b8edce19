"""Two jobs side by side: korvane-report OLD NEW -o diff.html.

The page puts the first-screen numbers of both runs (each byte and second
once, see korvane.layers) next to each other with the change, then the
layers, the most common access sizes, the files whose bytes or time changed
most (matched by name) and the diagnoses that appeared or went away. Every
number is the one the single-job report shows for that run.
"""

import os

import numpy as np

from . import report_summary as S
from .report_page import (Report, _file_cell, esc, fmt_bytes, fmt_count, fmt_duration, fmt_rate,
                          fmt_share, fmt_size, fmt_time_of_day, page, table)

COMPARE_FILES = 15


def fmt_change(old, new):
    """The change from old to new: "+25%", "-50%", "=", "new", "gone"."""
    old, new = float(old), float(new)
    if not (np.isfinite(old) and np.isfinite(new)):
        return "&ndash;"
    if old == new:
        return "="
    if old == 0:
        return '<span class="up">new</span>'
    if new == 0:
        return '<span class="down">gone</span>'
    change = (new - old) / abs(old)
    text = "%+.0f%%" % (100 * change) if abs(change) >= 0.01 else "%+.2f%%" % (100 * change)
    return '<span class="%s">%s</span>' % ("up" if change > 0 else "down",
                                           text.replace("-", "&minus;"))


def _program(job):
    exe = job.get("exe") or ""
    return os.path.basename(exe.split(" ", 1)[0]) if exe else "unknown program"


class Comparison:
    """Both runs' reports, worked out once."""

    def __init__(self, old_log, new_log):
        self.old, self.new = Report(old_log), Report(new_log)
        self.runs = (("old", self.old), ("new", self.new))

    def header(self):
        rows = []
        for label, get in (
                ("Executable", lambda r: '<code class="cmd">%s</code>' % esc(r.job.get("exe") or
                                                                         "unknown")),
                ("Log", lambda r: "<code>%s</code>" % esc(getattr(r.log, "path", ""))),
                ("Processes", lambda r: fmt_count(r.nprocs)),
                ("Run time", lambda r: r.run_time_text()),
                ("Job id", lambda r: esc(r.job.get("jobid", "unknown"))),
                ("Started", lambda r: fmt_time_of_day(r.job.get("start_time")))):
            rows.append([esc(label), get(self.old), get(self.new)])
        return ('<header id="job" class="section"><p class="kicker">Korvane I/O report: two '
                'runs compared</p><h1>%s &rarr; %s</h1>%s</header>' % (
                    esc(_program(self.old.job)), esc(_program(self.new.job)),
                    table(["", "old run", "new run"], rows)))

    def totals(self):
        a, b = self.old.story, self.new.story
        ta, tb = a["totals"], b["totals"]
        metrics = [
            ("bytes_read", "read", ta["bytes_read"], tb["bytes_read"], fmt_bytes),
            ("bytes_written", "written", ta["bytes_written"], tb["bytes_written"], fmt_bytes),
            ("bytes", "moved in all (each byte once)", ta["bytes"], tb["bytes"], fmt_bytes),
            ("run_time", "run time", self.old.run_time, self.new.run_time, fmt_duration),
            ("io_time", "I/O time, summed over processes", ta["io_time"], tb["io_time"],
             fmt_duration),
            ("bandwidth_io", "bandwidth in I/O time", a["bandwidth_io"], b["bandwidth_io"],
             fmt_rate),
            ("bandwidth_run", "bandwidth over the run", a["bandwidth_run"], b["bandwidth_run"],
             fmt_rate),
            ("io_share", "share of the run in I/O, average process", a["io_share"],
             b["io_share"], fmt_share),
            ("slowest_share", "share of the run in I/O, slowest process", a["slowest_share"],
             b["slowest_share"], fmt_share),
        ]
        body = "".join('<tr data-metric="%s"><td>%s</td><td class="num">%s</td>'
                       '<td class="num">%s</td><td class="num">%s</td></tr>' % (
                           key, esc(label), fmt(x), fmt(y), fmt_change(x, y))
                       for key, label, x, y, fmt in metrics)
        return ('<section id="summary" class="section"><h2>Totals</h2><div class="table-wrap">'
                '<table><thead><tr><th></th><th class="num">old run</th><th class="num">new run'
                '</th><th class="num">change</th></tr></thead><tbody>%s</tbody></table></div>'
                '<p class="note">Each byte and second counts once, at the layer the program '
                'asked through (MPI-IO above STDIO above POSIX).</p></section>' % body)

    def layers(self):
        la, lb = self.old.story["layers"], self.new.story["layers"]
        rows = []
        for layer in [m for m in ("MPI-IO", "STDIO", "POSIX") if m in la.index or m in lb.index]:
            def get(frame, key):
                return float(frame.loc[layer, key]) if layer in frame.index else 0.0
            moved = [get(f, "bytes_read") + get(f, "bytes_written") for f in (la, lb)]
            time = [get(f, "rw_time") for f in (la, lb)]
            rate = [get(f, "bandwidth_io") if layer in f.index else np.nan for f in (la, lb)]
            rows.append([esc(layer), fmt_bytes(moved[0]), fmt_bytes(moved[1]),
                         fmt_change(*moved), fmt_duration(time[0]), fmt_duration(time[1]),
                         fmt_change(*time), fmt_rate(rate[0]), fmt_rate(rate[1])])
        sizes = []
        for module in sorted(set(self.old.frames) | set(self.new.frames)):
            cells = []
            for run in (self.old, self.new):
                frame = run.frames.get(module)
                common = S.common_access_sizes(frame, run.columns[module], top=2) \
                    if frame is not None else None
                cells.append(", ".join("%s &times; %s" % (fmt_size(r.size), fmt_count(r.count))
                                       for r in common.itertuples(index=False))
                             if common is not None and len(common) else "&ndash;")
            if any(c != "&ndash;" for c in cells):
                sizes.append(['<span data-sizes="%s">%s</span>' % (esc(module), esc(module))]
                             + cells)
        return ('<section id="layers" class="section"><h2>Layers</h2>%s'
                '<h3>Most common access sizes</h3>%s</section>' % (
                    table(["layer", "moved, old", "moved, new", "change", "read+write time, old",
                           "new", "change", "bandwidth in I/O, old", "new"], rows,
                          numeric=range(1, 9), empty="No byte-moving layer in either run."),
                    table(["module", "old run", "new run"], sizes,
                          empty="Neither run recorded access sizes.")))

    def files(self):
        fa, fb = self.old.story["all_files"], self.new.story["all_files"]
        cols = ["key", "name", "bytes", "time"]

        def prepared(f):
            f = f.assign(bytes=f["bytes_read"] + f["bytes_written"],
                         time=f["read_time"] + f["write_time"] + f["meta_time"])
            return f[cols].set_index("key")

        both = prepared(fa).join(prepared(fb), how="outer", lsuffix="_old", rsuffix="_new")
        for c in ("bytes_old", "bytes_new", "time_old", "time_new"):
            both[c] = both[c].fillna(0.0)
        both["name"] = both["name_new"].fillna(both["name_old"])
        total = max(float(both["time_old"].sum() + both["time_new"].sum()), 1e-300)
        totalb = max(float(both["bytes_old"].sum() + both["bytes_new"].sum()), 1.0)
        # The biggest change in either quantity, each as a share of its total.
        both["weight"] = np.maximum((both["time_new"] - both["time_old"]).abs() / total,
                                    (both["bytes_new"] - both["bytes_old"]).abs() / totalb)
        top = both[both["weight"] > 0].sort_values("weight", ascending=False).head(COMPARE_FILES)
        rows = [[_file_cell(r.name if isinstance(r.name, str) and r.name else key, 44),
                 fmt_bytes(r.bytes_old), fmt_bytes(r.bytes_new), fmt_change(r.bytes_old, r.bytes_new),
                 fmt_duration(r.time_old), fmt_duration(r.time_new),
                 fmt_change(r.time_old, r.time_new)]
                for key, r in zip(top.index, top.itertuples(index=False))]
        note = ("" if len(both) <= COMPARE_FILES else
                '<p class="note">The %d files that changed most, of %s.</p>' % (
                    COMPARE_FILES, fmt_count(len(both))))
        return ('<section id="files" class="section"><h2>Files that changed</h2>%s%s</section>'
                % (note, table(["file", "moved, old", "new", "change", "time, old", "new",
                                "change"], rows, numeric=range(1, 7),
                               empty="No file's bytes or time changed.")))

    def diagnoses(self):
        def fired(run):
            return {(d.key, d.module): d for d in run.diagnoses if d.fired}
        a, b = fired(self.old), fired(self.new)
        parts = ['<section id="diagnoses" class="section"><h2>Diagnoses</h2>']
        for title, keys, run, state in (("Appeared in the new run", b.keys() - a.keys(), b,
                                         "appeared"),
                                        ("Went away", a.keys() - b.keys(), a, "went-away"),
                                        ("In both runs", a.keys() & b.keys(), b, "both")):
            parts.append("<h3>%s</h3>" % title)
            if not keys:
                parts.append('<p class="empty">None.</p>')
                continue
            parts.append("<ul>%s</ul>" % "".join(
                '<li data-change="%s" data-diagnosis-key="%s"><strong>%s%s.</strong> %s</li>' % (
                    state, esc(k[0]), esc(run[k].title),
                    " (%s)" % esc(k[1]) if k[1] else "", esc(run[k].message))
                for k in sorted(keys, key=lambda k: (k[0], k[1] or ""))))
        parts.append("</section>")
        return "".join(parts)

    def page(self):
        return page("I/O report: %s compared" % _program(self.new.job),
                    [self.header(), self.totals(), self.layers(), self.files(),
                     self.diagnoses()])


def build_compare_page(old_log, new_log):
    """The comparison page of two open logs as one HTML string."""
    return Comparison(old_log, new_log).page()
