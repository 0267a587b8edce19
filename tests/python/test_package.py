"""The package as a module a program imports: what a star import binds."""

import builtins
import importlib
import pkgutil

import pytest

import korvane

MODULES = ["korvane"] + sorted("korvane." + m.name for m in pkgutil.iter_modules(korvane.__path__))


@pytest.mark.parametrize("module", MODULES)
def test_a_star_import_replaces_no_builtin(module):
    """A program that star-imports a module of the package keeps open(),
    and every other builtin, as they were."""
    namespace = {}
    exec("from %s import *" % module, namespace)
    replaced = sorted(name for name in namespace
                      if name != "__builtins__" and hasattr(builtins, name))
    assert replaced == []
    namespace = {}
    exec("from %s import *\nfound = open" % module, namespace)
    assert namespace["found"] is builtins.open


def test_the_star_import_of_korvane_binds_its_interface():
    namespace = {}
    exec("from korvane import *", namespace)
    del namespace["__builtins__"]
    assert sorted(namespace) == ["Log", "LogError", "MODULE_NAMES", "TRACE_COLUMNS"]
    assert namespace["Log"] is korvane.Log and namespace["LogError"] is korvane.LogError
    # The documented way in stays: korvane.open(path) gives a Log.
    assert callable(korvane.open) and korvane.open is not builtins.open
    assert importlib.import_module("korvane").open is korvane.open


def test_frames_are_built_through_public_pandas_only(log_dir, monkeypatch):
    """The reader builds its frames with pandas' public constructors (its
    block internals are deprecated and change between versions), still as
    views of the arrays the util library filled, not copies."""
    import warnings

    import numpy as np
    import pandas as pd
    import pandas.core.internals
    import pandas.core.internals.api

    used = []

    def spy(owner, name):
        real = getattr(owner, name)

        def recorded(*args, **kwargs):
            used.append(name)
            return real(*args, **kwargs)

        monkeypatch.setattr(owner, name, recorded)

    spy(pandas.core.internals.api, "make_block")
    spy(pandas.core.internals, "BlockManager")
    if hasattr(pd.DataFrame, "_from_mgr"):
        spy(pd.DataFrame, "_from_mgr")
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        warnings.simplefilter("error", FutureWarning)
        with korvane.open(log_dir["current-zlib.korvane"][0]) as log:
            frames = {module: log.records(module) for module in log.modules}
            traces = log.traces
            mpiio = log.counter_arrays("MPI-IO")
    assert used == []
    assert len(frames["MPI-IO"]) and len(traces)
    # Every counter column shares the library's arrays.
    frame = frames["MPI-IO"]
    for name, values in (("MPIIO_BYTES_WRITTEN", mpiio["ints"]), ("rank", mpiio["ints"]),
                         ("MPIIO_F_WRITE_TIME", mpiio["floats"])):
        assert np.shares_memory(frame[name].to_numpy(), values), name
