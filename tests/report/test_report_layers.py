"""korvane.layers: a file's bytes and time count once, at the top layer that
recorded it, with the lower layers' records of it as a breakdown."""

import pytest

from korvane import layers
from report_support import record_frame

MIB = 1 << 20


def mpiio(ident, written, name=None, rank=-1, time=0.5):
    row = {"id": ident, "rank": rank, "MPIIO_BYTES_WRITTEN": written,
           "MPIIO_F_WRITE_TIME": time, "MPIIO_INDEP_WRITES": 4}
    if name is not None:
        row["name"] = name
    return row


def posix(ident, written, name=None, rank=0, read=0, time=0.25):
    row = {"id": ident, "rank": rank, "POSIX_BYTES_WRITTEN": written, "POSIX_BYTES_READ": read,
           "POSIX_F_WRITE_TIME": time, "POSIX_WRITES": 4}
    if name is not None:
        row["name"] = name
    return row


def stdio(ident, written, name=None, rank=0):
    row = {"id": ident, "rank": rank, "STDIO_BYTES_WRITTEN": written, "STDIO_F_WRITE_TIME": 0.1}
    if name is not None:
        row["name"] = name
    return row


# (case, frames, expected totals bytes_written, expected top layer per file name)
CASES = [
    # A preloaded MPI-IO job: the MPI library's POSIX writes of the same file
    # (per process) are beneath the MPI-IO record, not added to it.
    ("mpiio-over-posix",
     {"MPI-IO": [mpiio(1, 8 * MIB)],
      "POSIX": [posix(1, 4 * MIB, rank=0), posix(1, 4 * MIB, rank=1)]},
     8 * MIB, {"/data/file-1": "MPI-IO"}),
    # The linked job of the same program: no POSIX records under MPI-IO.
    ("mpiio-linked", {"MPI-IO": [mpiio(1, 8 * MIB)]}, 8 * MIB, {"/data/file-1": "MPI-IO"}),
    # A stream's bytes once, and a file only POSIX touched counts there.
    ("stdio-and-posix",
     {"STDIO": [stdio(2, 3 * MIB)], "POSIX": [posix(2, 3 * MIB), posix(3, 1 * MIB)]},
     4 * MIB, {"/data/file-2": "STDIO", "/data/file-3": "POSIX"}),
    # The same file under different ids in two layers: matched by its name.
    ("matched-by-name",
     {"MPI-IO": [mpiio(10, 2 * MIB, name="/out/a")], "POSIX": [posix(11, 2 * MIB, name="/out/a")]},
     2 * MIB, {"/out/a": "MPI-IO"}),
    # A layer without a name for the id takes the other layer's name.
    ("matched-by-id",
     {"MPI-IO": [mpiio(5, 2 * MIB, name="/out/b")], "POSIX": [posix(5, 2 * MIB, name="")]},
     2 * MIB, {"/out/b": "MPI-IO"}),
    # A module that is not a byte layer is left out.
    ("no-layer", {"PNETCDF": []}, 0, {}),
]


@pytest.mark.parametrize("case,rows,written,tops", CASES, ids=[c[0] for c in CASES])
def test_each_byte_counts_once_at_its_top_layer(case, rows, written, tops):
    frames = {m: record_frame(m, r) for m, r in rows.items() if m in ("MPI-IO", "POSIX", "STDIO")}
    acc = layers.count_once(frames)
    assert acc.totals["bytes_written"] == written
    assert acc.totals["bytes"] == written + acc.totals["bytes_read"]
    assert dict(zip(acc.files["name"], acc.files["layer"])) == tops
    # Every layer's records split into what the totals count and what is
    # beneath a higher layer.
    for m, row in acc.layers.iterrows():
        assert row["bytes_written"] == row["counted_bytes_written"] + row["beneath_bytes_written"]
    assert sum(acc.layers["counted_bytes_written"]) == written


def test_lower_layer_is_a_breakdown_with_its_time():
    frames = {"MPI-IO": record_frame("MPI-IO", [mpiio(1, 8 * MIB, time=0.5)]),
              "POSIX": record_frame("POSIX", [posix(1, 8 * MIB, time=0.25),
                                              posix(2, 0, read=MIB, time=0.0)])}
    acc = layers.count_once(frames)
    assert list(acc.layers.index) == ["MPI-IO", "POSIX"]
    p = acc.layers.loc["POSIX"]
    assert (p["bytes_written"], p["beneath_bytes_written"], p["counted_bytes_written"]) == (
        8 * MIB, 8 * MIB, 0)
    assert p["counted_bytes_read"] == MIB and p["files"] == 2
    # Time follows the same rule: the MPI-IO call's 0.5 s hold the POSIX
    # 0.25 s it made.
    assert acc.totals["write_time"] == 0.5 and acc.totals["io_time"] == 0.5
    assert acc.totals["bytes"] == 9 * MIB
    # The records the totals hold, per layer: POSIX's own file only.
    assert list(acc.counted["POSIX"]) == [False, True] and list(acc.counted["MPI-IO"]) == [True]
