"""Hostile inputs: inconsistent name orderings, record mappings that are no dicts,
functions whose module cannot be read."""

import collections
import collections.abc
import re
import types

import pytest

from vorlane.core import pdk


@pytest.fixture
def quiet_log(monkeypatch):
    """A logger that keeps its lines."""
    lines = []
    logger = types.SimpleNamespace(**{level: (lambda text, level=level: lines.append((level, text)))
                                      for level in ("debug", "info", "warning", "error")})  # fmt: skip
    monkeypatch.setattr(pdk, "log", lambda: logger)
    return lines


class FirstNo:
    """A name whose `<` answers no once, then yes to everything."""

    calls = 0

    def __lt__(self, other):
        FirstNo.calls += 1
        return FirstNo.calls > 1


class Raising:
    """A name whose `<` fails."""

    def __lt__(self, other):
        raise ArithmeticError("no order")


def new_record(name):
    return types.SimpleNamespace(name=name, source="/p/cells.py", status="UNKNOWN", message="")


@pytest.mark.parametrize(
    "make_name, error",
    [
        (lambda: FirstNo(), None),
        (lambda: Raising(), ArithmeticError),
    ],
)
def test_database_updates_with_names_that_order_badly(quiet_log, make_name, error):
    FirstNo.calls = 0
    records = {key: new_record(make_name()) for key in "abcdefgh"}
    if error is not None:
        with pytest.raises(error):
            pdk._get_database_updates(records, {}, [])
        return
    add, remove = pdk._get_database_updates(records, {}, [])
    assert sorted(map(id, add)) == sorted(map(id, records.values())) and remove == []


class PlainMapping(collections.abc.MutableMapping):
    """Records kept in a mapping that is no dict."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __setitem__(self, key, value):
        self._data[key] = value

    def __delitem__(self, key):
        del self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


@pytest.mark.parametrize("mapping_type", [collections.UserDict, PlainMapping])
def test_register_files_with_records_in_a_mapping_that_is_no_dict(monkeypatch, quiet_log, mapping_type):
    records = mapping_type({"a": new_record("a")})
    active = types.SimpleNamespace(cells={}, containers={})
    fake_rmap = types.SimpleNamespace(create_reachmap=lambda: "graph", get_static_records=lambda graph, paths: records)
    fake_db = types.SimpleNamespace(get_factories_by_name=lambda *names: {}, get_factories_by_source=lambda *paths: {})
    monkeypatch.setattr(pdk, "get_pdk", lambda: active)
    monkeypatch.setattr(pdk, "get_base_pdk", lambda: active)
    monkeypatch.setattr(pdk, "rmap", fake_rmap)
    monkeypatch.setattr(pdk, "settings", types.SimpleNamespace(is_a_pdk=lambda: True))
    monkeypatch.setattr(pdk, "_import_modules", lambda static, paths, reload: ({}, {}))
    monkeypatch.setattr(pdk, "_handle_import_errors", lambda static, errors: ({}, {}))
    monkeypatch.setattr(pdk, "_find_cells", lambda static, modules: {})
    monkeypatch.setattr(pdk, "db", fake_db)
    with pytest.raises(TypeError, match=re.escape(f"Expected dict, got {mapping_type.__name__}")):
        pdk.register_cells(paths=["/p/cells.py"])


class ModuleFails:
    """A function whose `__module__` cannot be read."""

    @property
    def __module__(self):
        raise LookupError("no module")

    def __call__(self):
        pass


def with_module(module):
    def function():
        pass

    function.__module__ = module
    return function


unreadable = ModuleFails()


@pytest.mark.parametrize(
    "container, cell, kept",
    [
        # Decided before any module is read.
        (unreadable, unreadable, "container"),
        # Decided by the container's module; the cell's is never read.
        (with_module(None), ModuleFails(), "cell"),
        # The row that needs the unreadable module lets its error through.
        (with_module("quillet.a"), ModuleFails(), LookupError),
        (ModuleFails(), with_module("quillet.a"), LookupError),
    ],
)
def test_containers_also_in_cells_read_modules_only_when_needed(monkeypatch, container, cell, kept):
    monkeypatch.setattr(pdk, "settings", types.SimpleNamespace(get_project_name=lambda: "demo"))
    active = types.SimpleNamespace(containers={"x": container}, cells={"x": cell})
    if isinstance(kept, type):
        with pytest.raises(kept, match="^no module$"):
            pdk._clean_containers_also_in_cells(active)
        assert "x" in active.containers and "x" in active.cells
    else:
        pdk._clean_containers_also_in_cells(active)
        assert ("x" in active.containers, "x" in active.cells) == (kept == "container", kept == "cell")
