"""The site report's page rendered from hand-made tables, without an archive
or a cluster: which sections a site with and without readable jobs gets, the
cut of each diagnosis's job list, text from logs escaped and links relative to
the page."""

import re

import pandas as pd
import pytest

from korvane import site_page

HOSTILE = '<img src=x onerror="alert(1)">'


def totals(keys):
    return pd.DataFrame({"jobs": [1] * len(keys), "bytes": [2**30] * len(keys),
                         "io_time": [1.5] * len(keys)}, index=pd.Index(keys))


def site(out_dir, with_jobs):
    jobs = pd.DataFrame({"log": ["/a", "/b", "/c"][:3 if with_jobs else 0]})
    errors = pd.DataFrame({"log": [str(out_dir / "bad" / "x.korvane")], "message": [HOSTILE]})
    data = {"logs": len(jobs) + 1, "jobs": jobs, "errors": errors,
            "fs_bytes": pd.DataFrame({"fs_type": ["lustre"], "bytes": [10]}),
            "facts": {"jobs": len(jobs), "unreadable": 1, "users": 2, "bytes": 10, "io_time": 0,
                      "first_start": 1.7e9 if with_jobs else None,
                      "last_end": 1.7e9 + 60 if with_jobs else None}}
    if with_jobs:
        shown = [{"jobid": i, "uid": 1000, "exe": HOSTILE, "log": str(out_dir / ("%d.korvane" % i))}
                 for i in range(2)]
        data.update(daily=totals(["2026-12-01"]), users=totals([1000, 1001]),
                    applications=totals([HOSTILE]),
                    diagnoses=[{"title": "Small accesses", "jobs": 4, "shown": shown},
                               {"title": "Random access", "jobs": 2, "shown": shown}])
    return site_page.render_site(data, str(out_dir))


@pytest.mark.parametrize("with_jobs, sections", [
    (True, ["site", "per-day", "per-user", "per-fs", "applications", "diagnoses", "errors"]),
    (False, ["site", "per-fs", "errors"]),
])
def test_site_page_from_tables(tmp_path, with_jobs, sections):
    page = site(tmp_path, with_jobs)
    assert re.findall(r'<(?:section|header) id="([^"]+)"', page) == sections
    assert "<img" not in page and "&lt;img src=x" in page
    assert "Written by korvane-archive." in page
    assert 'href="bad/x.korvane"' in page
    assert ("First start" in page) == with_jobs
    # Counts carry their noun in the number's form: "1 log", "4 logs".
    assert "<h1>%s</h1>" % ("4 logs" if with_jobs else "1 log") in page
    assert "1 log could not be read" in page
    if with_jobs:
        # Two of four jobs listed, and the rest counted; all of a list that fits.
        assert page.count("and 2 more.") == 1
        assert page.count('href="0.korvane"') == 2
        assert page.count("<svg") == 4


@pytest.mark.parametrize("size, unit, shown", [
    (8454144, "MiB", "8.06 MiB"),
    (3 * 2**30, "GiB", "3.00 GiB"),
    (512, "B", "512 B"),
])
def test_plots_and_tables_share_a_unit(tmp_path, size, unit, shown):
    """A section's plot is drawn in the unit its table shows."""
    users = pd.DataFrame({"jobs": [1, 1], "bytes": [size, size // 2], "io_time": [1.0, 1.0]},
                         index=pd.Index([1000, 1001]))
    data = {"logs": 2, "jobs": pd.DataFrame({"log": ["/a", "/b"]}),
            "errors": pd.DataFrame({"log": [], "message": []}),
            "fs_bytes": pd.DataFrame({"fs_type": ["lustre"], "bytes": [size]}),
            "facts": {"jobs": 2, "unreadable": 0, "users": 2, "bytes": size, "io_time": 2.0,
                      "first_start": 1.7e9, "last_end": 1.7e9 + 60},
            "daily": totals(["2026-12-01"]).assign(bytes=[size]), "users": users,
            "applications": totals(["/bin/app"]), "diagnoses": []}
    page = site_page.render_site(data, str(tmp_path))
    for section in ("per-day", "per-user", "per-fs"):
        body = page[page.index('id="%s"' % section):]
        body = body[:body.index("</section>")]
        svg, table = body[:body.rindex("</svg>")], body[body.rindex("</svg>"):]
        assert shown in table, section
        others = [u for u, _ in site_page.BYTE_UNITS if u != unit]
        assert not any(" %s<" % u in table for u in others), section
        # The axis label of the plot names the table's unit.
        assert ">%s<" % unit in svg or "%s</" % unit in svg, section
        assert not any(">%s<" % u in svg for u in others if u != "B"), section
