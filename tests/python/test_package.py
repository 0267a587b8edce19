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
