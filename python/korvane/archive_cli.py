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
import base64
import html
import io
import os
import sys

import pandas as pd

from korvane import archive

BYTE_UNITS = ("B", "KiB", "MiB", "GiB", "TiB", "PiB")


def human_bytes(value):
    value = float(value)
    for unit in BYTE_UNITS:
        if abs(value) < 1024 or unit == BYTE_UNITS[-1]:
            return f"{value:.0f} {unit}" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024
    return f"{value:.1f}"


def _svg(figure):
    """A matplotlib figure as inline SVG markup."""
    buffer = io.StringIO()
    figure.savefig(buffer, format="svg", bbox_inches="tight")
    import matplotlib.pyplot as plt
    plt.close(figure)
    text = buffer.getvalue()
    return text[text.index("<svg"):]


def _bar_plot(labels, values, title, ylabel, color="#3b6ea5"):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(figsize=(7, 2.8))
    axes.bar(range(len(values)), values, color=color)
    axes.set_xticks(range(len(labels)))
    axes.set_xticklabels(labels, rotation=30 if len(labels) > 6 else 0, ha="right" if len(labels) > 6 else "center",
                         fontsize=8)
    axes.set_title(title, fontsize=10)
    axes.set_ylabel(ylabel, fontsize=8)
    axes.spines[["top", "right"]].set_visible(False)
    return _svg(figure)


def _table(frame, formats=None, links=None, out_dir="."):
    formats = formats or {}
    head = "".join(f"<th>{html.escape(str(c))}</th>" for c in frame.columns)
    rows = []
    for _, row in frame.iterrows():
        cells = []
        for column in frame.columns:
            value = row[column]
            text = formats[column](value) if column in formats else str(value)
            text = html.escape(text)
            if links and column in links:
                target = os.path.relpath(str(row[links[column]]), out_dir)
                text = f'<a href="{html.escape(target)}">{text}</a>'
            cells.append(f"<td>{text}</td>")
        rows.append("<tr>" + "".join(cells) + "</tr>")
    return f"<table><thead><tr>{head}</tr></thead><tbody>{''.join(rows)}</tbody></table>"


STYLE = """
body { font-family: sans-serif; margin: 2em; color: #222; max-width: 70em; }
h1 { font-size: 1.6em; } h2 { font-size: 1.2em; border-bottom: 1px solid #ccc; margin-top: 2em; }
table { border-collapse: collapse; font-size: 0.85em; margin: 0.5em 0; }
th, td { border: 1px solid #ddd; padding: 0.25em 0.6em; text-align: right; }
th { background: #f0f3f7; } td:first-child, th:first-child { text-align: left; }
.summary span { display: inline-block; margin-right: 2em; }
.note { color: #666; font-size: 0.85em; }
"""


def _section(anchor, title, body):
    return f'<section id="{anchor}"><h2>{html.escape(title)}</h2>{body}</section>'


def site_report(arch, out_path, top=15):
    """Writes the site report of an archive to out_path (one self-contained
    HTML file) and returns the computed pandas tables."""
    out_dir = os.path.dirname(os.path.abspath(out_path))
    jobs, errors = arch.compute(arch.jobs, arch.errors)
    posix = arch.records("POSIX")
    fs_bytes = pd.DataFrame(columns=["fs_type", "bytes"])
    if "POSIX" in arch.modules:
        by_fs = posix.assign(bytes=posix["POSIX_BYTES_READ"].clip(lower=0)
                             + posix["POSIX_BYTES_WRITTEN"].clip(lower=0))
        fs_bytes = arch.compute(by_fs.groupby("fs_type")["bytes"].sum())[0].reset_index()
        fs_bytes["fs_type"] = fs_bytes["fs_type"].replace("", "(unknown)")
    parts = [f"<h1>Korvane site report</h1>"]
    total_bytes = archive.totals_by(jobs.assign(all="all"), "all")["bytes"].sum() if len(jobs) else 0
    parts.append(
        '<p class="summary">'
        f"<span><b>{len(jobs)}</b> jobs</span><span><b>{len(errors)}</b> unreadable logs</span>"
        f"<span><b>{human_bytes(total_bytes)}</b> moved</span>"
        f"<span><b>{jobs['uid'].nunique() if len(jobs) else 0}</b> users</span></p>")

    if len(jobs):
        daily = archive.totals_by(jobs.assign(day=jobs["start"].dt.strftime("%Y-%m-%d")), "day")
        labels = list(daily.index)
        body = (_bar_plot(labels, daily["jobs"].tolist(), "Jobs per day", "jobs")
                + _bar_plot(labels, (daily["bytes"] / 2**30).tolist(), "Data moved per day", "GiB",
                            "#c0504d"))
        parts.append(_section("per-day", "Jobs and bytes per day", body))

        users = archive.totals_by(jobs, "uid").sort_values("bytes", ascending=False)
        body = _bar_plot([str(u) for u in users.index[:top]], (users["bytes"][:top] / 2**30).tolist(),
                         "Data moved per user", "GiB")
        body += _table(users.head(top).reset_index(),
                       {"bytes": human_bytes, "io_time": lambda v: f"{v:.1f} s"})
        parts.append(_section("per-user", "Jobs and bytes per user", body))

    if len(fs_bytes):
        body = _bar_plot(fs_bytes["fs_type"].tolist(), (fs_bytes["bytes"] / 2**30).tolist(),
                         "Data moved per file system (POSIX)", "GiB", "#9bbb59")
        body += _table(fs_bytes, {"bytes": human_bytes})
        parts.append(_section("per-fs", "Bytes per file system", body))

    if len(jobs):
        apps = archive.totals_by(jobs, "exe").sort_values("io_time", ascending=False).head(top)
        body = _table(apps.reset_index(), {"bytes": human_bytes, "io_time": lambda v: f"{v:.1f} s"})
        parts.append(_section("applications", "Applications with the most I/O time", body))

        tripped = jobs[jobs["diagnoses"].astype(bool)]
        rows = []
        for _, job in tripped.iterrows():
            for name in job["diagnoses"].split(";"):
                rows.append({"diagnosis": name, "jobid": job["jobid"], "uid": job["uid"],
                             "exe": job["exe"], "log": job["log"]})
        diag = pd.DataFrame(rows, columns=["diagnosis", "jobid", "uid", "exe", "log"])
        if len(diag):
            body = ""
            for name, group in diag.groupby("diagnosis"):
                body += (f"<h3>{html.escape(name)} ({len(group)} jobs)</h3>"
                         + _table(group.head(top)[["jobid", "uid", "exe", "log"]],
                                  links={"log": "log"}, out_dir=out_dir))
        else:
            body = "<p>No job trips a diagnosis.</p>"
        parts.append(_section("diagnoses", "Jobs by diagnosis", body))

    body = (_table(errors, links={"log": "log"}, out_dir=out_dir) if len(errors)
            else "<p>Every log was readable.</p>")
    parts.append(_section("errors", "Unreadable logs", body))
    page = ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Korvane site report</title>"
            f"<style>{STYLE}</style></head><body>{''.join(parts)}</body></html>")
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
        arch = archive.load(args.logs, group_size=args.group_size, client=client)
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
