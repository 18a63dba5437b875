"""Hostile inputs: inconsistent name orderings and record mappings that are no dicts."""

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
