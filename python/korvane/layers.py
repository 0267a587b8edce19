"""Each byte and each second counted once across the I/O layers.

A program that writes a file through MPI-IO makes the MPI library write the
same bytes through POSIX; one that writes with fwrite makes the C library
write them with write(). The runtime records every layer it wraps, so a
preloaded MPI-IO program has an MPI-IO record and a POSIX record of the same
bytes, and adding the modules' totals counts them twice (a linked program,
whose MPI library's own calls are not wrapped, shows them once).

The rule: a file's bytes and I/O time count at its top layer, the one the
application asked through (MPI-IO above STDIO above POSIX); the lower layers'
records of that file are what the top layer cost underneath, shown as a
breakdown and never added to the totals. Files are matched across layers by
record id and, where one layer has no name for an id, by name.

    import korvane, korvane.layers
    with korvane.open("job.korvane") as log:
        frames = {m: log.records(m) for m in log.modules}
        acc = korvane.layers.count_once(frames)
    acc.totals["bytes_written"]      # each byte once
    acc.files                        # one row per file, at its top layer
    acc.layers                       # per layer: recorded, counted, beneath

Modules that are not one of LAYERS (the libraries above MPI-IO, such as
PnetCDF) record requests rather than bytes moved and are left out.
"""

from dataclasses import dataclass

import numpy as np
import pandas as pd

from . import report_summary as S

#: The byte-moving layers, top first: a file's bytes count at the first of
#: these that recorded it.
LAYERS = ("MPI-IO", "STDIO", "POSIX")

#: The quantities counted once.
QUANTITIES = ("bytes_read", "bytes_written", "read_time", "write_time", "meta_time")


@dataclass
class Accounting:
    """What count_once returns.

    files: DataFrame, one row per file: key (the name, or "#<id>" for a record
        without one), id, name, layer (its top layer), and QUANTITIES as that
        layer recorded them (summed over its records of the file).
    layers: DataFrame indexed by layer (in LAYERS order, only layers present)
        with, per quantity q: q (all the layer recorded), "counted_" + q (the
        part on files where it is the top layer, which the totals hold) and
        "beneath_" + q (the part on files a higher layer counts), and files
        (how many files the layer recorded).
    totals: dict quantity -> sum over files (each byte and second once), plus
        "bytes" (read + written) and "io_time" (read + write + metadata).
    counted: dict layer -> boolean array over that layer's frame rows: the
        records the totals hold (their file's top layer is this one).
    """
    files: pd.DataFrame
    layers: pd.DataFrame
    totals: dict
    counted: dict = None


def _per_file(frame):
    """One row per record id of a module's frame with QUANTITIES summed."""
    c = S.ModuleColumns(frame)
    work = pd.DataFrame({
        "id": frame["id"].to_numpy(),
        "bytes_read": S.nonneg(frame, c.bytes_read),
        "bytes_written": S.nonneg(frame, c.bytes_written),
        "read_time": S.nonneg(frame, c.read_time),
        "write_time": S.nonneg(frame, c.write_time),
        "meta_time": S.nonneg(frame, c.meta_time),
    })
    return work.groupby("id", sort=False, as_index=False)[list(QUANTITIES)].sum()


def count_once(frames):
    """The layer accounting of a log's frames (dict module name -> records
    DataFrame as korvane.open gives them); see Accounting."""
    present = [m for m in LAYERS if m in frames and frames[m] is not None]
    # One name per id over every layer: a layer without a name for an id
    # (a record whose name was not kept) takes the name another layer gave.
    pairs = pd.concat([frames[m][["id", "name"]] for m in present] or
                      [pd.DataFrame({"id": [], "name": []})], ignore_index=True)
    pairs = pairs[pairs["name"].astype(bool)]
    names = pairs[~pairs["id"].duplicated()].set_index("id")["name"]

    def keys_of(ids):
        """(name, key) arrays of record ids: key is the name, or "#<id>"."""
        ids = pd.Series(np.asarray(ids))
        found = ids.map(names)
        missing = found.isna()
        key = found.where(~missing, "#" + ids.astype(str))
        return found.fillna("").to_numpy(dtype=object), key.to_numpy(dtype=object)

    parts = []
    for rank, m in enumerate(present):
        files = _per_file(frames[m])
        files["name"], files["key"] = keys_of(files["id"])
        files["layer"] = m
        files["order"] = rank
        # Two ids of one name in one layer (not written by the runtime) are
        # one file.
        files = files.groupby("key", sort=False, as_index=False).agg(
            id=("id", "first"), name=("name", "first"), layer=("layer", "first"),
            order=("order", "first"), **{q: (q, "sum") for q in QUANTITIES})
        parts.append(files)
    columns = ["key", "id", "name", "layer"] + list(QUANTITIES)
    if not parts:
        empty = pd.DataFrame(columns=columns)
        layers = pd.DataFrame(columns=["files"] + _layer_columns())
        return Accounting(empty, layers, _totals(empty), {})
    every = pd.concat(parts, ignore_index=True)
    top = every.groupby("key")["order"].transform("min")
    every["counted"] = every["order"] == top
    files = every[every["counted"]].sort_values(["order", "key"])[columns].reset_index(drop=True)
    rows = {}
    for m in present:
        sub = every[every["layer"] == m]
        row = {"files": int(len(sub))}
        for q in QUANTITIES:
            total = float(sub[q].sum())
            counted = float(sub.loc[sub["counted"], q].sum())
            row[q], row["counted_" + q], row["beneath_" + q] = total, counted, total - counted
        rows[m] = row
    layers = pd.DataFrame.from_dict(rows, orient="index")[["files"] + _layer_columns()]
    top_of = pd.Series(files["layer"].to_numpy(), index=files["key"].to_numpy())
    counted = {m: (pd.Series(keys_of(frames[m]["id"])[1]).map(top_of) == m).to_numpy()
               for m in present}
    return Accounting(files, layers, _totals(files), counted)


def _layer_columns():
    return [p + q for q in QUANTITIES for p in ("", "counted_", "beneath_")]


def _totals(files):
    totals = {q: float(np.sum(files[q].to_numpy(dtype=np.float64))) for q in QUANTITIES}
    totals["bytes"] = totals["bytes_read"] + totals["bytes_written"]
    totals["io_time"] = totals["read_time"] + totals["write_time"] + totals["meta_time"]
    return totals
