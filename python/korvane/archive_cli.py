"""korvane-archive: questions across a site's whole log archive, on Dask.

    korvane-archive summary LOGS... -o site.html [--workers N] [--dashboard]
                    [--scheduler ADDR [--scheduler-security FILE]] [--group-size N]
    korvane-archive export LOGS... -o DIR        (the same options)

LOGS are directories (searched recursively for *.korvane), glob patterns or
log files. With no --scheduler a local Dask cluster sized to the machine runs
the work (--workers sets its size): its scheduler and workers listen on the
loopback address only and speak TLS with a key and certificate made for the
run and held in memory, so that no one without them (another user of the
machine) can connect; its dashboard is off unless --dashboard asks for it (on
127.0.0.1). --scheduler uses an existing cluster, with the TLS settings of
Dask's configuration or of --scheduler-security FILE (Dask configuration
YAML).
Exit status: 0, 1 for a usage error, 255 when the work failed.
"""

from __future__ import annotations

import argparse
import csv
import os
import shutil
import stat
import sys
import tempfile

import pandas as pd

from korvane import _version, archive
from korvane import files, internal_files, layers
from korvane import site_page

TOP = 15


def site_data(arch, top=TOP):
    """What the site report shows, computed on the archive's cluster: plain
    numbers and pandas tables, no HTML (site_page.render_site renders them).
    A dict: logs (count), jobs and errors (the archive's tables), fs_bytes
    (POSIX bytes by file-system type, largest first), facts (the header's
    numbers; first_start and last_end are epoch seconds, None without jobs),
    and with jobs: daily, users (the top by bytes), applications (the top by
    I/O time) as totals tables, diagnoses ([{"title", "jobs": count, "shown":
    the first top jobs as dicts}], by title), layers (per layer, MPI-IO,
    STDIO, POSIX: the bytes and I/O time it recorded, the part counted (on
    files where it is the top layer) and the part beneath a higher layer's
    record of the same file, which the totals leave out)."""
    jobs, errors = arch.compute(arch.jobs, arch.errors)
    data = {"logs": len(arch.paths), "jobs": jobs, "errors": errors,
            "fs_bytes": _fs_bytes(arch), "facts": _facts(jobs, errors),
            "layers": _layers(jobs)}
    if len(jobs):
        data["daily"] = archive.totals_by(jobs.assign(day=jobs["start"].dt.strftime("%Y-%m-%d")),
                                          "day")
        data["users"] = archive.totals_by(jobs, "uid").sort_values("bytes",
                                                                   ascending=False).head(top)
        data["applications"] = archive.totals_by(jobs, "exe").sort_values(
            "io_time", ascending=False).head(top)
        data["diagnoses"] = _jobs_by_diagnosis(jobs, top)
    return data


def _fs_bytes(arch):
    """POSIX bytes read and written by file-system type ("(no mount)" for
    files under no known mount), largest first; empty without POSIX records."""
    if "POSIX" not in arch.modules:
        return pd.DataFrame({"fs_type": pd.Series(dtype=object),
                             "bytes": pd.Series(dtype="int64")})
    posix = arch.records("POSIX")
    by_fs = posix.assign(bytes=posix["POSIX_BYTES_READ"].clip(lower=0)
                         + posix["POSIX_BYTES_WRITTEN"].clip(lower=0))
    fs_bytes = arch.compute(by_fs.groupby("fs_type")["bytes"].sum())[0].reset_index()
    fs_bytes["fs_type"] = fs_bytes["fs_type"].replace("", "(no mount)")
    return fs_bytes.sort_values("bytes", ascending=False)


def _layers(jobs):
    """Per layer over all jobs: recorded, counted and beneath, for bytes and
    I/O time (see site_data)."""
    rows = {}
    for module in layers.LAYERS:
        low = archive.TOTAL_MODULES[module].lower()
        recorded_bytes = int((jobs[f"{low}_bytes_read"] + jobs[f"{low}_bytes_written"]).sum())
        recorded_time = float((jobs[f"{low}_read_time"] + jobs[f"{low}_write_time"]
                               + jobs[f"{low}_meta_time"]).sum())
        counted_bytes = int(jobs[f"{low}_counted_bytes"].sum())
        counted_time = float(jobs[f"{low}_counted_io_time"].sum())
        if not recorded_bytes and not recorded_time:
            continue
        rows[module] = {"bytes": recorded_bytes, "counted_bytes": counted_bytes,
                        "beneath_bytes": recorded_bytes - counted_bytes,
                        "io_time": recorded_time, "counted_io_time": counted_time,
                        "beneath_io_time": recorded_time - counted_time}
    return pd.DataFrame.from_dict(rows, orient="index", columns=[
        "bytes", "counted_bytes", "beneath_bytes", "io_time", "counted_io_time",
        "beneath_io_time"])


def _facts(jobs, errors):
    everything = archive.totals_by(jobs.assign(all="all"), "all")
    return {"jobs": len(jobs), "unreadable": len(errors), "users": jobs["uid"].nunique(),
            "bytes": everything["bytes"].sum() if len(everything) else 0,
            "io_time": everything["io_time"].sum() if len(everything) else 0,
            "first_start": jobs["start"].min().timestamp() if len(jobs) else None,
            "last_end": jobs["end"].max().timestamp() if len(jobs) else None}


def _jobs_by_diagnosis(jobs, top):
    """Per diagnosis title that some job trips (by title): how many jobs trip
    it and the first top of them (jobid, uid, exe, log), in job table order."""
    tripped = {}
    for job in jobs[jobs["diagnoses"].astype(bool)].itertuples():
        for title in job.diagnoses.split(";"):
            tripped.setdefault(title, []).append(
                {"jobid": job.jobid, "uid": job.uid, "exe": job.exe, "log": job.log})
    return [{"title": title, "jobs": len(tripped[title]), "shown": tripped[title][:top]}
            for title in sorted(tripped)]


def site_report(arch, out_path, top=TOP):
    """Writes the site report of an archive to out_path (one self-contained
    HTML file, in the job report's style) and returns the pandas tables it
    was made from. out_path may not be one of the archive's logs."""
    files.check_not_input(out_path, arch.paths)
    data = site_data(arch, top)
    page = site_page.render_site(data, os.path.dirname(os.path.abspath(out_path)))
    files.write_atomic(out_path, page.encode("utf-8", "replace"), inputs=arch.paths)
    return {"jobs": data["jobs"], "errors": data["errors"], "fs_bytes": data["fs_bytes"]}


# A text cell beginning with one of these is taken by spreadsheets for a
# formula (or, for tab and carriage return, loses them and begins with the
# next character): such cells get a leading single quote, read as text.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def _cell(value):
    if not isinstance(value, str):
        return value
    value = archive.text(value)
    return "'" + value if value.startswith(FORMULA_STARTS) else value


def csv_safe(frame):
    """A frame as written to CSV: every text cell shown as text (see
    FORMULA_STARTS; bytes that are not UTF-8 as U+FFFD); numbers as they are."""
    frame = frame.copy()
    for column in frame.columns:
        if frame[column].dtype == object:
            frame[column] = frame[column].map(_cell)
    return frame


def export(arch, out_dir):
    """Writes every table as partitioned CSV under out_dir/<table>/part-*.csv.

    The tables are written into a new private directory beside out_dir (or,
    when out_dir is an existing directory, inside it) and renamed into place
    once complete, so that nothing planted in a shared directory is followed
    and a failed run leaves nothing behind; an existing out_dir keeps what is
    not one of the tables, each table's directory is replaced whole."""
    files.check_not_input(out_dir, arch.paths)
    target = os.path.abspath(out_dir)
    try:
        existing = os.lstat(target)
    except FileNotFoundError:
        existing = None
    if existing is not None and not stat.S_ISDIR(existing.st_mode):
        raise files.OutputError("%s exists and is not a directory" % out_dir)
    parent = target if existing is not None else os.path.dirname(target)
    work = tempfile.mkdtemp(prefix=".%s." % os.path.basename(target), suffix=".tmp", dir=parent)
    try:
        tables = {"jobs": arch.jobs, "errors": arch.errors}
        for module in arch.modules:
            tables[module.lower().replace("-", "")] = arch.records(module)
        mode = 0o777 & ~files.umask()
        for name, table in tables.items():
            os.mkdir(os.path.join(work, name), 0o700)
            arch.compute(*table.map_partitions(csv_safe, meta=table._meta).to_csv(
                os.path.join(work, name, "part-*.csv"), index=False, compute=False,
                # Lines end in CR LF, so that a cell holding either is quoted.
                quoting=csv.QUOTE_MINIMAL, lineterminator="\r\n"))
            os.chmod(os.path.join(work, name), mode)
        if existing is None:
            os.chmod(work, mode)
            # Never follows what is at target: a file, a link or a directory with
            # entries put there after the check makes the rename fail.
            os.rename(work, target)
            return sorted(tables)
        for name in tables:
            _replace_dir(os.path.join(work, name), os.path.join(target, name), work)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    shutil.rmtree(work, ignore_errors=True)
    return sorted(tables)


def _replace_dir(new, final, work):
    """Puts directory new at final: what was there (a directory is moved
    aside and removed, anything else, a link too, is unlinked, never
    followed) is replaced."""
    try:
        old = os.lstat(final)
    except FileNotFoundError:
        old = None
    if old is not None and stat.S_ISDIR(old.st_mode):
        aside = os.path.join(work, ".old-" + os.path.basename(final))
        os.rename(final, aside)
    elif old is not None:
        os.unlink(final)
    os.rename(new, final)


def make_client(scheduler=None, workers=None, dashboard=False, security_file=None):
    """A distributed Client and the local cluster it runs on (None with a
    scheduler given). The local cluster listens on 127.0.0.1 only and speaks
    TLS with a key and certificate made for this run, held in memory and
    handed to the workers it starts: a client without them is refused. Its
    dashboard (scheduler's and workers') is off unless dashboard, then on
    127.0.0.1. An existing scheduler is reached with the security settings of
    security_file (Dask configuration YAML) or of Dask's configuration."""
    from distributed import Client
    if scheduler:
        return Client(scheduler, security=scheduler_security(security_file)), None
    from distributed import Nanny, Scheduler, SpecCluster
    from distributed.security import Security
    from distributed.system import MEMORY_LIMIT
    workers = workers or os.cpu_count() or 1
    security = Security.temporary()
    common = {"host": "127.0.0.1", "protocol": "tls://", "security": security,
              "dashboard": bool(dashboard), "dashboard_address": "127.0.0.1:0"}
    worker = {"cls": Nanny, "options": dict(common, nthreads=1,
                                            memory_limit=max(1, MEMORY_LIMIT // workers))}
    cluster = SpecCluster(scheduler={"cls": Scheduler, "options": dict(common)},
                          workers={i: worker for i in range(workers)}, worker=worker,
                          security=security, silence_logs=40, name="korvane-archive")
    try:
        return Client(cluster, security=security), cluster
    except BaseException:
        cluster.close()
        raise


def scheduler_security(path=None):
    """The Security of a client of an existing scheduler: Dask's configuration
    (distributed.comm.tls..., distributed.comm.require-encryption), overlaid
    by the YAML file at path when given (the same keys)."""
    import dask
    from distributed.security import Security
    if path is None:
        return Security()
    import yaml
    with open(path, encoding="utf-8") as source:
        data = yaml.safe_load(source) or {}
    if not isinstance(data, dict):
        raise ValueError("%s: not a Dask configuration mapping" % path)
    flat = {}

    def walk(prefix, value):
        if isinstance(value, dict):
            for key, inner in value.items():
                walk("%s.%s" % (prefix, key) if prefix else str(key), inner)
        else:
            flat[prefix] = value

    walk("", data)
    with dask.config.set(flat):
        return Security()


def _positive(text):
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError("must be a positive integer, not %r" % text) from None
    if value < 1:
        raise argparse.ArgumentTypeError("must be a positive integer, not %r" % text)
    return value


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # a usage error: what is wrong, and where to look
        print("%s: error: %s" % (self.prog, message), file=sys.stderr)
        print("Try '%s --help'." % self.prog, file=sys.stderr)
        sys.exit(1)


_EPILOG = """\
commands:
  summary  writes the site report to --output: one self-contained HTML page
           with jobs and bytes per day, per user and per file system, the
           applications with the most I/O time, the jobs that trip each
           diagnosis of the job report (with links to their logs) and the
           logs that could not be read
  export   writes the tables as CSV under the directory --output, one
           directory per table of part-*.csv files: jobs (one row per job,
           with its totals per module and its diagnoses, as summary counts
           them), errors (the unreadable logs) and one per module (posix,
           mpiio, stdio, ...: every file record with its job's keys)

exit status:
  0    the report or the tables were written
  1    usage error (also a log or directory that does not exist)
  255  the work failed (a directory or pattern holding no log, the scheduler
       cannot be reached, ...)

example:
  korvane-archive summary /archive/2026/*/ -o site.html --workers 8
"""


def main(argv=None):
    parser = _Parser(prog="korvane-archive",
                     description="Analyse a site's archive of Korvane logs on Dask.",
                     epilog=_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version",
                        version="korvane-archive " + _version.RELEASE)
    parser.add_argument("command", choices=["summary", "export"])
    parser.add_argument("logs", nargs="+", help="directories, glob patterns or log files")
    parser.add_argument("-o", "--output", required=True,
                        help="the site report (summary) or the output directory (export)")
    parser.add_argument("--scheduler", help="address of an existing Dask scheduler")
    parser.add_argument("--scheduler-security", metavar="FILE",
                        help="Dask configuration (YAML) with the TLS settings to reach --scheduler")
    parser.add_argument("--workers", type=_positive, help="workers of the local cluster")
    parser.add_argument("--dashboard", action="store_true",
                        help="serve the local cluster's dashboard on 127.0.0.1 (any local user "
                             "can read it)")
    parser.add_argument("--group-size", type=_positive, help="logs read by one task")
    internal_files.add_argument(parser)
    try:
        args = parser.parse_args(argv)
    except SystemExit as stop:
        return 1 if stop.code else 0
    usage = None
    if args.scheduler_security and not args.scheduler:
        usage = "--scheduler-security needs --scheduler"
    elif args.scheduler and (args.workers or args.dashboard):
        usage = "--workers and --dashboard are for the local cluster, not with --scheduler"
    if usage:
        print("Error: %s" % usage, file=sys.stderr)
        print("Try 'korvane-archive --help'.", file=sys.stderr)
        return 1
    # Before a cluster is started: a source that names no log is an error of
    # the command line, never a report of an empty archive.
    try:
        archive.check_sources(args.logs)
    except archive.SourceError as error:
        print("Error: %s" % error, file=sys.stderr)
        return 1 if error.missing else 255
    try:
        client, cluster = make_client(args.scheduler, args.workers, args.dashboard,
                                      args.scheduler_security)
    except Exception as error:  # noqa: BLE001
        print(f"Error: cannot reach the Dask scheduler: {error}", file=sys.stderr)
        return 255
    try:
        if cluster is not None and args.dashboard:
            print("Dashboard: %s" % cluster.dashboard_link, file=sys.stderr)
        arch = archive.load(args.logs, group_size=args.group_size, client=client,
                            all_files=args.all_files)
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
