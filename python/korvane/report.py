"""The HTML job report of a Korvane log.

    import korvane, korvane.report
    with korvane.open("job.korvane") as log:
        korvane.report.write_report(log, "report.html")

or from a shell: korvane-report LOG -o report.html [--timeline trace.json]
Two runs side by side: korvane-report OLD NEW -o diff.html (or --compare).
"""

import argparse
import sys
from . import _version, files, internal_files

from .report_page import build_page  # noqa: F401
from .diagnoses import Diagnosis, diagnose  # noqa: F401
from .report_summary import shown  # noqa: F401

__all__ = ["build_page", "write_report", "write_comparison", "diagnose", "Diagnosis", "main"]


def write_report(log, path, inputs=None):
    """Writes the report of an open log to path (replaced only once complete).
    Raises korvane.files.OutputError, writing nothing, when path is the log
    itself (or a link to it) or one of inputs."""
    if inputs is None:
        inputs = [getattr(log, "path", None)]
    files.check_not_input(path, inputs)
    page = shown(build_page(log))
    files.write_atomic(path, page.encode("utf-8"), inputs=inputs)


def write_comparison(old_log, new_log, path, inputs=None):
    """Writes the page comparing two open logs to path (replaced only once
    complete); refuses, as write_report does, a path that is one of inputs."""
    from .report_compare import build_compare_page
    if inputs is None:
        inputs = [getattr(old_log, "path", None), getattr(new_log, "path", None)]
    files.check_not_input(path, inputs)
    page = shown(build_compare_page(old_log, new_log))
    files.write_atomic(path, page.encode("utf-8"), inputs=inputs)


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # usage errors exit with 1, as the tools do
        self.print_usage(sys.stderr)
        sys.stderr.write("%s: error: %s\n" % (self.prog, message))
        sys.stderr.write("Try '%s --help'.\n" % self.prog)
        sys.exit(1)


_EPILOG = """\
exit status:
  0    every file asked for was written
  1    usage error (also an output that is the log itself)
  255  the log cannot be read or an output cannot be written; nothing is left
       half written

examples:
  korvane-report job1234.korvane -o job1234.html --timeline job1234.json
  korvane-report job1234.korvane job1240.korvane -o diff.html    (two runs compared)
"""


def _parser():
    """The command line of korvane-report."""
    parser = _Parser(prog="korvane-report",
                     description="Write the HTML report of a Korvane log, and optionally its "
                                 "timeline as a trace-event JSON file.",
                     epilog=_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version",
                        version="korvane-report " + _version.RELEASE)
    parser.add_argument("log", help="the Korvane log (.korvane); with NEW, the old run's")
    parser.add_argument("new", nargs="?", metavar="NEW",
                        help="a second log: the page compares the two runs side by side")
    parser.add_argument("--compare", action="store_true",
                        help="compare LOG and NEW (implied by giving two logs)")
    parser.add_argument("-o", "--output", help="the HTML report to write")
    parser.add_argument("--timeline", metavar="TRACE_JSON",
                        help="also write the trace segments and file open/close intervals as a "
                             "trace-event JSON file (Perfetto, chrome://tracing)")
    internal_files.add_argument(parser)
    return parser


def _arguments(argv):
    """The command line read and checked: a usage error exits with status 1
    before anything is read or written."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.compare and not args.new:
        parser.error("--compare needs two logs: OLD NEW")
    if args.new and args.timeline:
        parser.error("--timeline is for one log, not a comparison")
    if args.new and not args.output:
        parser.error("nothing to write: give -o DIFF.html")
    if not args.output and not args.timeline:
        parser.error("nothing to write: give -o REPORT.html and/or --timeline TRACE.json")
    logs = [args.log] + ([args.new] if args.new else [])
    # An output that is the log (a name of it, or a link to it) would replace
    # the log with the page; refused before anything is read or written.
    try:
        for out, others in ((args.output, logs), (args.timeline, logs + [args.output])):
            if out:
                files.check_not_input(out, others)
    except files.OutputError as e:
        parser.error(shown(str(e)))
    return args


def _write_timeline(log, args):
    """The --timeline output of one log; its summary line on standard output."""
    from korvane import timeline
    try:
        info = timeline.write_timeline(log, args.timeline, inputs=[args.log, args.output])
    except OSError as e:
        e.filename = args.timeline
        raise
    print("timeline: %s (%d segments in %d events%s, %d open/close intervals%s)" % (
        shown(args.timeline), info["segments"], info["segment_events"],
        ", merged per time slice" if info["merged"] else "",
        info["interval_events"],
        "; %d segments and %d records with invalid times left out" % (
            info["invalid_segments"], info["invalid_intervals"])
        if info["invalid_segments"] or info["invalid_intervals"] else ""))


def main(argv=None):
    """The korvane-report command. Exit status: 0, 1 (usage), 255 (failure)."""
    args = _arguments(argv)
    if args.new:
        return _compare(args.log, args.new, args.output, args.all_files)

    import korvane

    try:
        log = korvane.open(args.log)
    except korvane.LogError as e:
        sys.stderr.write("korvane-report: %s: %s\n" % (args.log, str(e).strip()))
        return 255
    except OSError as e:
        sys.stderr.write("korvane-report: %s: %s\n" % (args.log, e.strerror or e))
        return 255
    try:
        with log:
            # The MPI library's own files are left out of the page and the
            # timeline alike, unless --all-files.
            log = internal_files.view(log, args.all_files)
            if args.output:
                try:
                    write_report(log, args.output, inputs=[args.log])
                except OSError as e:
                    # The temporary file's name would mean nothing to the user.
                    e.filename = args.output
                    raise
                print("report: %s" % shown(args.output))
            if args.timeline:
                try:
                    _write_timeline(log, args)
                except ImportError as e:
                    sys.stderr.write("korvane-report: the timeline export is missing from this "
                                     "installation (%s)\n" % e)
                    return 255
    except OSError as e:
        name = e.filename or args.output
        sys.stderr.write("korvane-report: %s: %s\n" % (name, e.strerror or e))
        return 255
    except korvane.LogError as e:  # a module region that cannot be read
        sys.stderr.write("korvane-report: %s: %s\n" % (args.log, str(e).strip()))
        return 255
    return 0


def _compare(old_path, new_path, output, all_files=False):
    import korvane

    opened = []
    try:
        for path in (old_path, new_path):
            try:
                opened.append(korvane.open(path))
            except korvane.LogError as e:
                sys.stderr.write("korvane-report: %s: %s\n" % (path, str(e).strip()))
                return 255
            except OSError as e:
                sys.stderr.write("korvane-report: %s: %s\n" % (path, e.strerror or e))
                return 255
        try:
            old, new = (internal_files.view(log, all_files) for log in opened)
            write_comparison(old, new, output, inputs=[old_path, new_path])
        except OSError as e:
            sys.stderr.write("korvane-report: %s: %s\n" % (output, e.strerror or e))
            return 255
        except korvane.LogError as e:
            sys.stderr.write("korvane-report: %s\n" % str(e).strip())
            return 255
        print("comparison: %s" % shown(output))
        return 0
    finally:
        for log in opened:
            log.close()
