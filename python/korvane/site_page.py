"""The HTML site report of korvane-archive: the tables site_data computes
(see archive_cli), rendered with the job report's page helpers (report_page)
and plots (report_plots), in the job report's style. Text from a log is data:
escaped in the page, literal in the plots."""

import os
import urllib.parse

from korvane import archive
from korvane import report_page as P

TOTAL_HEADERS = ["", "Jobs", "Data moved", "I/O time"]
# Units of a table of bytes and of the plot beside it: one unit for both,
# the largest that the table's largest value reaches.
BYTE_UNITS = (("TiB", 2**40), ("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10), ("B", 1))
# Unreadable logs listed on the page (the export has them all).
ERRORS_SHOWN = 100


def render_site(data, out_dir):
    """The site report page (a str) of what site_data returned; links to logs
    are relative to out_dir, the directory the page is written to."""
    parts = [_header(data)]
    if "layers" in data and len(data["layers"]):
        parts.append(_per_layer(data["layers"]))
    if len(data["jobs"]):
        parts += [_per_day(data["daily"]), _per_user(data["users"])]
    if len(data["fs_bytes"]):
        parts.append(_per_fs(data["fs_bytes"]))
    if len(data["jobs"]):
        parts += [_applications(data["applications"]), _diagnoses(data["diagnoses"], out_dir)]
    parts.append(_errors(data["errors"], out_dir))
    return P.page("Korvane site report", parts, writer="korvane-archive")


def _link(path, out_dir):
    """A link to a log, relative to the report's directory."""
    target = os.path.relpath(os.path.abspath(path), out_dir)
    return '<a href="%s"><code>%s</code></a>' % (P.esc(urllib.parse.quote(os.fsencode(target))),
                                                 P.esc(archive.text(path)))


def _section(anchor, title, body):
    return '<section id="%s" class="section"><h2>%s</h2>%s</section>' % (anchor, P.esc(title), body)


def byte_unit(values):
    """(unit name, bytes per unit) for a column of byte counts: the largest
    unit that its largest value reaches (B when none)."""
    values = [float(v) for v in values if v == v]
    largest = max(values) if values else 0.0
    return next(((u, f) for u, f in BYTE_UNITS if largest >= f), BYTE_UNITS[-1])


def fmt_in(n, unit):
    """Bytes n in unit (a byte_unit result): the same unit down a table."""
    name, factor = unit
    return "%d B" % n if factor == 1 else "%.2f %s" % (float(n) / factor, name)


def _totals_rows(frame, label, unit):
    return [[label(key), P.fmt_count(row["jobs"]), fmt_in(row["bytes"], unit),
             P.fmt_seconds(row["io_time"])] for key, row in frame.iterrows()]


def _totals_table(frame, first_header, label=P.esc, unit=None):
    unit = unit or byte_unit(frame["bytes"])
    return P.table([first_header] + TOTAL_HEADERS[1:], _totals_rows(frame, label, unit),
                   numeric=(1, 2, 3))


def _bars(labels, values, title, ylabel, caption, color=None):
    from korvane import report_plots
    return P.figure(report_plots.bar_chart(labels, values, title, ylabel, color), caption)


def _header(data):
    facts = data["facts"]
    items = [("Jobs", P.fmt_count(facts["jobs"])),
             ("Unreadable logs", P.fmt_count(facts["unreadable"])),
             ("Users", P.fmt_count(facts["users"])),
             ("Data moved", P.fmt_bytes(facts["bytes"])),
             ("I/O time", P.fmt_seconds(facts["io_time"]))]
    if facts["first_start"] is not None:
        items.append(("First start", P.fmt_time_of_day(facts["first_start"])))
        items.append(("Last end", P.fmt_time_of_day(facts["last_end"])))
    header = ('<header id="site" class="section"><p class="kicker">Korvane site report</p>'
              '<h1>%s</h1><dl class="facts">' % P.fmt_counted(data["logs"], "log"))
    header += "".join("<div><dt>%s</dt><dd>%s</dd></div>" % (P.esc(k), v) for k, v in items)
    header += "</dl>"
    header += ('<p class="note" id="counted-once">Data moved and I/O time count each file once, '
               "at the top layer that recorded it (MPI-IO above STDIO above POSIX): the bytes "
               "and time that lower layers recorded for the same file are what the top layer "
               'cost underneath, shown under <a href="#per-layer">Layers</a> and not added '
               "again.</p>")
    if facts["unreadable"]:
        header += ('<p class="warning">%s could not be read; they are listed under '
                   '<a href="#errors">Unreadable logs</a>.</p>'
                   % P.fmt_counted(facts["unreadable"], "log"))
    return header + "</header>"


def _per_layer(layers):
    """Per layer: what it recorded, the part counted in the totals and the
    part beneath a higher layer's record of the same file."""
    unit = byte_unit(layers["bytes"])
    rows = [[P.esc(module), fmt_in(r["bytes"], unit), fmt_in(r["counted_bytes"], unit),
             fmt_in(r["beneath_bytes"], unit), P.fmt_seconds(r["io_time"]),
             P.fmt_seconds(r["counted_io_time"]), P.fmt_seconds(r["beneath_io_time"])]
            for module, r in layers.iterrows()]
    body = ('<p class="lead">A file written through MPI-IO is written again by the MPI '
            "library through POSIX (when the program is preloaded, which records the "
            "library's calls), and one written with fwrite by the C library with write: "
            "each layer records the same bytes. The totals count each file at its top "
            "layer; &ldquo;beneath&rdquo; is what a layer recorded for files a higher "
            "layer counts.</p>")
    body += P.table(["Layer", "Recorded", "Counted", "Beneath a higher layer",
                     "Time recorded", "Time counted", "Time beneath"], rows,
                    numeric=range(1, 7))
    return _section("per-layer", "Layers: each file counted once", body)


def _bytes_bars(labels, values, title, caption, unit, color=None):
    name, factor = unit
    return _bars(labels, [float(v) / factor for v in values], title, name, caption, color)


def _per_day(daily):
    days = list(daily.index)
    unit = byte_unit(daily["bytes"])
    body = _bars(days, daily["jobs"].tolist(), "Jobs per day", "jobs",
                 "Jobs by the day they started")
    body += _bytes_bars(days, daily["bytes"], "Data moved per day",
                        "Bytes read and written by the jobs that started that day", unit,
                        "#d9603b")
    body += P.table(TOTAL_HEADERS, _totals_rows(daily, P.esc, unit), numeric=(1, 2, 3))
    return _section("per-day", "Jobs and bytes per day", body)


def _per_user(users):
    unit = byte_unit(users["bytes"])
    body = _bytes_bars(["uid %s" % u for u in users.index], users["bytes"],
                       "Data moved per user",
                       "The %d users who moved the most data" % len(users), unit)
    body += _totals_table(users, "User id", unit=unit)
    return _section("per-user", "Jobs and bytes per user", body)


def _per_fs(fs_bytes):
    unit = byte_unit(fs_bytes["bytes"])
    body = _bytes_bars(fs_bytes["fs_type"].tolist(), fs_bytes["bytes"],
                       "Data moved per file system",
                       "POSIX bytes read and written, by the type of the file system holding "
                       "each file", unit, "#8a94a6")
    body += P.table(["File system", "Data moved"],
                    [[P.esc(archive.text(r.fs_type)), fmt_in(r.bytes, unit)]
                     for r in fs_bytes.itertuples()],
                    numeric=(1,))
    return _section("per-fs", "Bytes per file system", body)


def _applications(apps):
    body = _totals_table(apps, "Application",
                         lambda e: "<code>%s</code>" % P.esc(archive.text(e)))
    return _section("applications", "Applications with the most I/O time", body)


def _diagnoses(groups, out_dir):
    """groups: [{"title", "jobs": count, "shown": [job rows]}], by title."""
    body = ""
    if not groups:
        body = '<p class="lead ok">No job trips a diagnosis of the job report.</p>'
    for group in groups:
        title = group["title"]
        body += '<h3 data-diagnosis="%s">%s: %s jobs</h3>' % (
            P.esc(title), P.esc(title), P.fmt_count(group["jobs"]))
        body += P.table(["Job id", "User id", "Application", "Log"],
                        [[P.esc(j["jobid"]), P.esc(j["uid"]),
                          "<code>%s</code>" % P.esc(archive.text(j["exe"])),
                          _link(j["log"], out_dir)] for j in group["shown"]])
        if group["jobs"] > len(group["shown"]):
            body += '<p class="note">and %s more.</p>' % P.fmt_count(
                group["jobs"] - len(group["shown"]))
    return _section("diagnoses", "Jobs by diagnosis", body)


def _errors(errors, out_dir):
    body = (P.table(["Log", "Message"], [[_link(e.log, out_dir), P.esc(archive.text(e.message))]
                                         for e in errors.head(ERRORS_SHOWN).itertuples()])
            if len(errors) else '<p class="lead ok">Every log was readable.</p>')
    return _section("errors", "Unreadable logs", body)
