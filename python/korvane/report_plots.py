"""The report's plots: matplotlib figures rendered to inline SVG.

Every plot takes already-aggregated data (a histogram, a few dozen files, a
fixed number of time slices), so drawing costs the same for any log size.
Figures are made without pyplot and drawn under the report's own style
(a matplotlib.rc_context): importing the report neither picks a backend nor
changes the style of a user's own plots, in a notebook say.
"""

import functools
import io
import itertools
import re

import matplotlib
import matplotlib.patches
import matplotlib.text
import matplotlib.ticker
import numpy as np
from matplotlib.figure import Figure

from .report_summary import SIZE_BIN_LABELS, shown

READ_COLOR = "#2f6fb0"
WRITE_COLOR = "#d9603b"
META_COLOR = "#8a94a6"
SPAN_COLOR = "#d5dbe5"

# Text from a log (file names, file-system types) is data: matplotlib would
# typeset "$...$" as mathematics (and fail on "$1_$2" with a parser error) or
# hand it to TeX. Every text of every figure is drawn literally.
# Text stays text in the SVG, so that what a figure says is in the page as
# written (and selectable).
_LITERAL = {"text.usetex": False, "text.parse_math": False, "svg.fonttype": "none"}

# Text stays text in the SVG (smaller, selectable, styled by the page's font);
# ids derive from a fixed salt so that the same log gives the same page.
_STYLE = {
    **_LITERAL,
    "svg.fonttype": "none",
    "svg.hashsalt": "korvane-report",
    "font.family": "sans-serif",
    "font.size": 9,
    "axes.spines.top": False,
    "axes.spines.right": False,
    "axes.edgecolor": "#6b7280",
    "axes.labelcolor": "#374151",
    "xtick.color": "#4b5563",
    "ytick.color": "#4b5563",
    "legend.frameon": False,
}

#: The smallest text of any plot, in points (7.5 pt is 10 CSS pixels): plots
#: are never scaled down, so this is the size a reader sees on any screen.
MIN_TEXT_PT = 8

_figure_numbers = itertools.count(1)
_ID = re.compile(r'\bid="([^"]+)"')
_REF = re.compile(r'(url\(#|href="#)([^")]+)')


def _styled(plot):
    """Runs a plot function under the report's style."""
    @functools.wraps(plot)
    def run(*args, **kwargs):
        with matplotlib.rc_context(_STYLE):
            return plot(*args, **kwargs)
    return run


def _figure(width, height):
    fig = Figure(figsize=(width, height))
    return fig, fig.subplots()


def label(text):
    """A text from a log as a plot shows it: bytes of a name that were not
    UTF-8 as \\xNN, like the page."""
    return shown(text)


def literal_texts(fig):
    """Makes every text of a figure (labels, tick labels, legends, titles,
    bar labels) literal: no mathematics, no TeX, undecodable bytes as \\xNN.
    to_svg applies it to every figure, whoever made it; tick labels that
    matplotlib creates while drawing are made under _LITERAL."""
    for axes in fig.axes:
        for axis in (axes.xaxis, axes.yaxis):
            # Labels given as a list are set again from the formatter at
            # every drawing.
            formatter = axis.get_major_formatter()
            if isinstance(formatter, matplotlib.ticker.FixedFormatter):
                formatter.seq = [label(t) for t in formatter.seq]
    for text in fig.findobj(matplotlib.text.Text):
        text.set_usetex(False)
        text.set_parse_math(False)
        literal = label(text.get_text())
        if literal != text.get_text():
            text.set_text(literal)


def to_svg(fig, title):
    """The figure as an <svg> element for inlining, its ids made unique in the
    page; every text in it literal (see literal_texts)."""
    buffer = io.StringIO()
    with matplotlib.rc_context(_LITERAL):
        literal_texts(fig)
        fig.savefig(buffer, format="svg", bbox_inches="tight", metadata={"Date": None})
    svg = label(buffer.getvalue())
    svg = svg[svg.index("<svg"):]
    tag = "f%d-" % next(_figure_numbers)
    svg = _ID.sub(lambda m: 'id="%s%s"' % (tag, m.group(1)), svg)
    svg = _REF.sub(lambda m: m.group(1) + tag + m.group(2), svg)
    # Drawn at its own size (text in CSS units, never scaled below what the
    # style sets: at least MIN_TEXT_PT); a screen narrower than the drawing
    # scrolls it sideways inside its box (the page's .plot-scroll).
    svg = re.sub(r'<svg([^>]*?) width="([\d.]+)pt" height="([\d.]+)pt"',
                 lambda m: '<svg%s role="img" aria-label="%s" width="%spt" height="%spt"' % (
                     m.group(1), _attr(title), m.group(2), m.group(3)),
                 svg, count=1)
    return svg


def _attr(text):
    return (text.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;")
            .replace(">", "&gt;"))


@_styled
def size_histogram(module, hist):
    """Grouped bars of read and write counts per access-size bucket."""
    fig, ax = _figure(10, 2.6)
    x = np.arange(len(SIZE_BIN_LABELS))
    width = 0.4
    for offset, kind, color in ((-width / 2, "read", READ_COLOR), (width / 2, "write", WRITE_COLOR)):
        counts = hist.get(kind)
        if counts is None:
            continue
        bars = ax.bar(x + offset, counts, width, label=kind + "s", color=color)
        # Counts over the bars: a bucket with a few accesses beside one with
        # thousands would otherwise not show at all.
        ax.bar_label(bars, labels=[_short_count(c) if c > 0 else "" for c in counts],
                     fontsize=MIN_TEXT_PT, padding=1, color="#374151")
    ax.set_xticks(x)
    ax.set_xticklabels(SIZE_BIN_LABELS, rotation=0, fontsize=MIN_TEXT_PT)
    ax.set_xlabel("access size (bytes)")
    ax.set_ylabel("accesses")
    ax.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(_short_count))
    ax.legend(loc="upper right")
    ax.set_title("%s access sizes" % module, loc="left", fontsize=10)
    return to_svg(fig, "%s access sizes" % module)


@_styled
def time_breakdown(summaries):
    """Stacked horizontal bars of read, write and metadata time per module."""
    modules = [m for m, s in summaries if s["has_times"]]
    stats = [s for _, s in summaries if s["has_times"]]
    fig, ax = _figure(10, 0.55 * len(modules) + 0.9)
    y = np.arange(len(modules))
    left = np.zeros(len(modules))
    for key, label, color in (("read_time", "read", READ_COLOR), ("write_time", "write", WRITE_COLOR),
                              ("meta_time", "metadata", META_COLOR)):
        values = np.array([s[key] for s in stats])
        ax.barh(y, values, left=left, color=color, label=label, height=0.6)
        left += values
    ax.set_yticks(y)
    ax.set_yticklabels(modules)
    ax.invert_yaxis()
    ax.set_xlabel("seconds, summed over processes")
    ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(_short_count))
    ax.legend(loc="lower right", ncol=3, bbox_to_anchor=(1.0, 1.0))
    return to_svg(fig, "I/O time by module")


@_styled
def file_timeline(files, title):
    """One bar per file from its first open to its last close, the reading and
    writing periods drawn over it. files: rows with name, first_open,
    last_close and optionally read_start/read_end/write_start/write_end."""
    n = len(files)
    fig, ax = _figure(10, 0.26 * n + 1.0)
    labels = [_short_name(label(name)) for name in files["name"]]
    for i, row in enumerate(files.itertuples(index=False)):
        start, end = row.first_open, row.last_close
        if not np.isfinite(start) or not np.isfinite(end):
            continue
        ax.broken_barh([(start, max(end - start, 1e-9))], (i - 0.4, 0.8), facecolors=SPAN_COLOR,
                       edgecolor="#9aa5b8", linewidth=0.5)
        for kind, color in (("read", READ_COLOR), ("write", WRITE_COLOR)):
            s, e = getattr(row, kind + "_start", np.nan), getattr(row, kind + "_end", np.nan)
            if np.isfinite(s) and np.isfinite(e) and e >= s:
                offset = -0.2 if kind == "read" else 0.2
                ax.broken_barh([(s, max(e - s, 1e-9))], (i + offset - 0.15, 0.3), facecolors=color)
    ax.set_yticks(np.arange(n))
    ax.set_yticklabels(labels, fontsize=MIN_TEXT_PT)
    ax.set_ylim(n - 0.5, -0.5)
    ax.set_xlabel("seconds since the job started")
    handles = [matplotlib.patches.Patch(color=SPAN_COLOR, label="open"),
               matplotlib.patches.Patch(color=READ_COLOR, label="reading"),
               matplotlib.patches.Patch(color=WRITE_COLOR, label="writing")]
    ax.legend(handles=handles, loc="lower right", ncol=3, bbox_to_anchor=(1.0, 1.0))
    ax.set_title(title, loc="left", fontsize=10)
    return to_svg(fig, title)


@_styled
def process_timeline(activity, ranks):
    """Per process, the time slices in which it was reading or writing."""
    t0, t1, _, busy = activity
    n = len(ranks)
    bins = len(next(iter(busy.values()))) if busy else 1
    width = (t1 - t0) / bins
    fig, ax = _figure(10, 0.28 * n + 1.0)
    for i, rank in enumerate(ranks):
        for op, color, offset in (("read", READ_COLOR, -0.2), ("write", WRITE_COLOR, 0.2)):
            mask = busy.get((rank, op))
            if mask is None:
                continue
            spans = [(t0 + a * width, (b - a) * width) for a, b in _runs(mask)]
            ax.broken_barh(spans, (i + offset - 0.18, 0.36), facecolors=color)
    ax.set_yticks(np.arange(n))
    ax.set_yticklabels(["process %d" % r for r in ranks], fontsize=MIN_TEXT_PT)
    ax.set_ylim(n - 0.5, -0.5)
    ax.set_xlim(t0, t1)
    ax.set_xlabel("seconds since the job started")
    handles = [matplotlib.patches.Patch(color=READ_COLOR, label="reading"),
               matplotlib.patches.Patch(color=WRITE_COLOR, label="writing")]
    ax.legend(handles=handles, loc="lower right", ncol=2, bbox_to_anchor=(1.0, 1.0))
    ax.set_title("Traced reads and writes per process", loc="left", fontsize=10)
    return to_svg(fig, "Traced reads and writes per process")


def _runs(mask):
    """(start, end) index pairs of the True runs of a boolean array."""
    padded = np.concatenate(([False], mask, [False])).astype(np.int8)
    edges = np.flatnonzero(np.diff(padded))
    return list(zip(edges[0::2], edges[1::2]))


def _short_name(name, limit=48):
    name = str(name)
    return name if len(name) <= limit else "\u2026" + name[-(limit - 1):]


def _short_count(value, _pos=None):
    for factor, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(value) >= factor:
            return "%g%s" % (round(value / factor, 1), suffix)
    return "%g" % value


def bar_chart(labels, values, title, ylabel, color=None):
    """One bar per label (the site report's totals per day, user or file
    system), as inline SVG. Labels keep their last 28 characters, which tell
    them apart, and slant when there are many or long ones."""
    fig, axes = _figure(7.5, 2.6)
    axes.bar(range(len(values)), values, color=color or READ_COLOR)
    axes.set_xticks(range(len(labels)))
    slanted = len(labels) > 6 or max((len(str(l)) for l in labels), default=0) > 12
    axes.set_xticklabels([str(l)[-28:] for l in labels], rotation=30 if slanted else 0,
                         ha="right" if slanted else "center")
    axes.set_ylabel(ylabel)
    axes.set_title(title)
    return to_svg(fig, title)
