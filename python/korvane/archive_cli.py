"""korvane-archive: questions across a site's whole log archive, on Dask.

    korvane-archive summary LOGS... -o site.html [--scheduler tcp://HOST:PORT] [--workers N]
    korvane-archive export LOGS... -o DIR        [--scheduler tcp://HOST:PORT] [--workers N]

LOGS are directories (searched recursively for *.korvane), glob patterns or
log files. With no --scheduler a local Dask cluster sized to the machine runs
the work (--workers sets its size); --scheduler uses an existing cluster.
Exit status: 0, 1 for a usage error, 255 when the work failed.
"""

from __future__ import annotations

import argparse
import os
import sys
import urllib.parse

import pandas as pd

from korvane import archive
from korvane import report_page as P

TOP = 15


def _bar_plot(labels, values, title, ylabel, color=None):
    """A bar chart of one value per label, as inline SVG."""
    from korvane import report_plots
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(figsize=(7.5, 2.6))
    axes.bar(range(len(values)), values, color=color or report_plots.READ_COLOR)
    axes.set_xticks(range(len(labels)))
    slanted = len(labels) > 6 or max((len(str(l)) for l in labels), default=0) > 12
    axes.set_xticklabels([str(l)[-28:] for l in labels], rotation=30 if slanted else 0,
                         ha="right" if slanted else "center")
    axes.set_ylabel(ylabel)
    axes.set_title(title)
    return report_plots.to_svg(figure, title)


def _link(path, out_dir):
    """A link to a log, relative to the report's directory."""
    target = os.path.relpath(os.path.abspath(path), out_dir)
    return '<a href="%s"><code>%s</code></a>' % (P.esc(urllib.parse.quote(target)), P.esc(path))


def _section(anchor, title, body):
    return '<section id="%s" class="section"><h2>%s</h2>%s</section>' % (anchor, P.esc(title), body)


def _totals_rows(frame, label):
    return [[label(key), P.fmt_count(row["jobs"]), P.fmt_bytes(row["bytes"]),
             P.fmt_seconds(row["io_time"])] for key, row in frame.iterrows()]


TOTAL_HEADERS = ["", "Jobs", "Data moved", "I/O time"]


def site_report(arch, out_path, top=TOP):
    """Writes the site report of an archive to out_path (one self-contained
    HTML file, in the job report's style) and returns the pandas tables it
    was made from."""
    out_dir = os.path.dirname(os.path.abspath(out_path))
    jobs, errors = arch.compute(arch.jobs, arch.errors)
    fs_bytes = pd.DataFrame({"fs_type": pd.Series(dtype=object), "bytes": pd.Series(dtype="int64")})
    if "POSIX" in arch.modules:
        posix = arch.records("POSIX")
        by_fs = posix.assign(bytes=posix["POSIX_BYTES_READ"].clip(lower=0)
                             + posix["POSIX_BYTES_WRITTEN"].clip(lower=0))
        fs_bytes = arch.compute(by_fs.groupby("fs_type")["bytes"].sum())[0].reset_index()
        fs_bytes["fs_type"] = fs_bytes["fs_type"].replace("", "(no mount)")
        fs_bytes = fs_bytes.sort_values("bytes", ascending=False)

    everything = archive.totals_by(jobs.assign(all="all"), "all")
    header = ('<header id="site" class="section"><p class="kicker">Korvane site report</p>'
              '<h1>%s logs</h1><dl class="facts">' % P.fmt_count(len(arch.paths)))
    facts = [("Jobs", P.fmt_count(len(jobs))), ("Unreadable logs", P.fmt_count(len(errors))),
             ("Users", P.fmt_count(jobs["uid"].nunique())),
             ("Data moved", P.fmt_bytes(everything["bytes"].sum() if len(everything) else 0)),
             ("I/O time", P.fmt_seconds(everything["io_time"].sum() if len(everything) else 0))]
    if len(jobs):
        facts.append(("First start", P.fmt_time_of_day(jobs["start"].min().timestamp())))
        facts.append(("Last end", P.fmt_time_of_day(jobs["end"].max().timestamp())))
    header += "".join("<div><dt>%s</dt><dd>%s</dd></div>" % (P.esc(k), v) for k, v in facts)
    header += "</dl>"
    if errors.shape[0]:
        header += ('<p class="warning">%s logs could not be read; they are listed under '
                   '<a href="#errors">Unreadable logs</a>.</p>' % P.fmt_count(len(errors)))
    header += "</header>"
    parts = [header]

    if len(jobs):
        daily = archive.totals_by(jobs.assign(day=jobs["start"].dt.strftime("%Y-%m-%d")), "day")
        body = P.figure(_bar_plot(list(daily.index), daily["jobs"].tolist(), "Jobs per day", "jobs"),
                        "Jobs by the day they started")
        body += P.figure(_bar_plot(list(daily.index), (daily["bytes"] / 2**30).tolist(),
                                   "Data moved per day", "GiB", "#d9603b"),
                         "Bytes read and written by the jobs that started that day")
        body += P.table(TOTAL_HEADERS, _totals_rows(daily, P.esc), numeric=(1, 2, 3))
        parts.append(_section("per-day", "Jobs and bytes per day", body))

        users = archive.totals_by(jobs, "uid").sort_values("bytes", ascending=False)
        body = P.figure(_bar_plot(["uid %s" % u for u in users.index[:top]],
                                  (users["bytes"][:top] / 2**30).tolist(),
                                  "Data moved per user", "GiB"),
                        "The %d users who moved the most data" % min(top, len(users)))
        body += P.table(["User id"] + TOTAL_HEADERS[1:],
                        _totals_rows(users.head(top), P.esc), numeric=(1, 2, 3))
        parts.append(_section("per-user", "Jobs and bytes per user", body))

    if len(fs_bytes):
        body = P.figure(_bar_plot(fs_bytes["fs_type"].tolist(),
                                  (fs_bytes["bytes"] / 2**30).tolist(),
                                  "Data moved per file system", "GiB", "#8a94a6"),
                        "POSIX bytes read and written, by the type of the file system holding "
                        "each file")
        body += P.table(["File system", "Data moved"],
                        [[P.esc(r.fs_type), P.fmt_bytes(r.bytes)] for r in fs_bytes.itertuples()],
                        numeric=(1,))
        parts.append(_section("per-fs", "Bytes per file system", body))

    if len(jobs):
        apps = archive.totals_by(jobs, "exe").sort_values("io_time", ascending=False).head(top)
        body = P.table(["Application"] + TOTAL_HEADERS[1:],
                       _totals_rows(apps, lambda e: "<code>%s</code>" % P.esc(e)),
                       numeric=(1, 2, 3))
        parts.append(_section("applications", "Applications with the most I/O time", body))

        rows = []
        for job in jobs[jobs["diagnoses"].astype(bool)].itertuples():
            for title in job.diagnoses.split(";"):
                rows.append((title, job))
        body = ""
        if not rows:
            body = '<p class="lead ok">No job trips a diagnosis of the job report.</p>'
        for title in sorted({t for t, _ in rows}):
            tripped = [j for t, j in rows if t == title]
            body += '<h3 data-diagnosis="%s">%s: %s jobs</h3>' % (
                P.esc(title), P.esc(title), P.fmt_count(len(tripped)))
            body += P.table(["Job id", "User id", "Application", "Log"],
                            [[P.esc(j.jobid), P.esc(j.uid), "<code>%s</code>" % P.esc(j.exe),
                              _link(j.log, out_dir)] for j in tripped[:top]])
            if len(tripped) > top:
                body += '<p class="note">and %s more.</p>' % P.fmt_count(len(tripped) - top)
        parts.append(_section("diagnoses", "Jobs by diagnosis", body))

    body = (P.table(["Log", "Message"], [[_link(e.log, out_dir), P.esc(e.message)]
                                         for e in errors.head(100).itertuples()])
            if len(errors) else '<p class="lead ok">Every log was readable.</p>')
    parts.append(_section("errors", "Unreadable logs", body))
    page = P.PAGE % {"title": "Korvane site report", "css": P.CSS, "body": "\n".join(parts)}
    page = page.replace("Written by korvane-report.", "Written by korvane-archive.")
    temporary = out_path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        out.write(page)
    os.replace(temporary, out_path)
    return {"jobs": jobs, "errors": errors, "fs_bytes": fs_bytes}


def export(arch, out_dir):
    """Writes every table as partitioned CSV under out_dir/<table>/part-*.csv."""
    os.makedirs(out_dir, exist_ok=True)
    tables = {"jobs": arch.jobs, "errors": arch.errors}
    for module in arch.modules:
        tables[module.lower().replace("-", "")] = arch.records(module)
    for name, table in tables.items():
        target = os.path.join(out_dir, name)
        os.makedirs(target, exist_ok=True)
        arch.compute(*table.to_csv(os.path.join(target, "part-*.csv"), index=False, compute=False))
    return sorted(tables)


def make_client(scheduler=None, workers=None):
    from distributed import Client, LocalCluster
    if scheduler:
        return Client(scheduler), None
    cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1,
                           processes=True, dashboard_address=":0", host="127.0.0.1")
    return Client(cluster), cluster


def main(argv=None):
    parser = argparse.ArgumentParser(prog="korvane-archive",
                                     description="Analyse a site's archive of Korvane logs on Dask.")
    parser.add_argument("command", choices=["summary", "export"])
    parser.add_argument("logs", nargs="+", help="directories, glob patterns or log files")
    parser.add_argument("-o", "--output", required=True,
                        help="the site report (summary) or the output directory (export)")
    parser.add_argument("--scheduler", help="address of an existing Dask scheduler")
    parser.add_argument("--workers", type=int, help="workers of the local cluster")
    parser.add_argument("--group-size", type=int, help="logs read by one task")
    try:
        args = parser.parse_args(argv)
    except SystemExit as stop:
        return 1 if stop.code else 0
    try:
        client, cluster = make_client(args.scheduler, args.workers)
    except Exception as error:  # noqa: BLE001
        print(f"Error: cannot reach the Dask scheduler: {error}", file=sys.stderr)
        return 255
    try:
        arch = archive.load(args.logs, group_size=args.group_size, client=client,
                            diagnoses=args.command == "summary")
        if not arch.paths:
            print("Error: no logs found", file=sys.stderr)
            return 255
        if args.command == "summary":
            site_report(arch, args.output)
        else:
            export(arch, args.output)
        print(args.output)
        return 0
    except Exception as error:  # noqa: BLE001
        print(f"Error: {error}", file=sys.stderr)
        return 255
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    raise SystemExit(main())
