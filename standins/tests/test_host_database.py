"""Factory database: a real SQLite file in a temporary directory."""

from __future__ import annotations

import sqlite3
import sys
import types
from pathlib import Path

import pytest

from vorlane import settings
from vorlane.core import database as db
from vorlane.models import FactoryRecord


@pytest.fixture
def store(tmp_path):
    path = tmp_path / "nested" / "factories.sqlite"
    db.configure(path)
    yield path
    db.reset()


def rec(name, **fields):
    return FactoryRecord(name=name, **fields)


def rows(path, table):
    with sqlite3.connect(path) as conn:
        return conn.execute(f"SELECT * FROM {table} ORDER BY 1").fetchall()


# ---------------------------------------------------------------------------
# Factory records


def test_empty_store_gives_empty_plain_dicts(store):
    assert store.is_file()
    for result in (
        db.get_all_factories(),
        db.get_factories_by_name("a", "b"),
        db.get_factories_by_idxs(),
    ):
        assert type(result) is dict and result == {}


def test_round_trip_through_the_file(store):
    records = [
        rec("b", source="/p/b.py", status="ERROR", message="boom"),
        rec("a", source="pics/a.py", ignored_sources='["x.py"]', pdk_type="base_pdk"),
    ]
    db.update_factories(add=records, remove=[])
    db.reset()
    db.configure(store)
    got = db.get_all_factories()
    assert type(got) is dict
    assert list(got) == ["a", "b"]
    assert got == {"a": records[1], "b": records[0]}
    assert rows(store, "factories")[0] == ("a", "pics/a.py", "UNKNOWN", "", '["x.py"]', "base_pdk")


def test_get_by_name_keeps_argument_order_without_repeats(store):
    db.add_factories(rec("a"), rec("b"), rec("c"))
    got = db.get_factories_by_name("c", "missing", "a", "c")
    assert type(got) is dict
    assert list(got) == ["c", "a"]
    assert "missing" not in got


def test_reads_return_independent_records(store):
    db.add_factories(rec("a"))
    db.get_factories_by_name("a")["a"].status = "SUCCESS"
    assert db.get_all_factories()["a"].status == "UNKNOWN"
    assert db.get_all_factories()["a"] is not db.get_all_factories()["a"]


def test_update_upserts_then_removes(store):
    db.add_factories(rec("a"), rec("b"), rec("c"))
    db.update_factories(add=[], remove=[])
    assert list(db.get_all_factories()) == ["a", "b", "c"]
    db.update_factories(add=[rec("a", status="SUCCESS"), rec("d")], remove=["b", "zz"])
    got = db.get_all_factories()
    assert list(got) == ["a", "c", "d"]
    assert got["a"].status == "SUCCESS"
    db.add_factories()
    assert list(db.get_all_factories()) == ["a", "c", "d"]


def test_set_status_touches_stored_names_only(store):
    db.add_factories(rec("a"), rec("b"))
    db.set_factories_status_by_names("a", "a", "ghost", status="BUSY")
    got = db.get_all_factories()
    assert {n: r.status for n, r in got.items()} == {"a": "BUSY", "b": "UNKNOWN"}
    db.set_factories_status_by_names(status="SUCCESS")
    assert list(db.get_all_factories()) == ["a", "b"]


def test_get_by_source(store, tmp_path):
    (tmp_path / "pyproject.toml").write_text('[tool.vorlane]\nname = "demo"\n', encoding="utf-8")
    settings.configure(tmp_path)
    try:
        project = tmp_path.resolve()
        db.add_factories(
            rec("z", source=str(project / "pics" / "a.py")),
            rec("m", source="pics/a.py"),
            rec("b", source="pics/sub/../b.py"),
            rec("none"),
        )
        a, b, c = project / "pics" / "a.py", project / "pics" / "b.py", project / "c.py"
        got = db.get_factories_by_source(a, b, c)
        assert got == {a: ["m", "z"], b: ["b"], c: []}
        # Texts are compared as given, never resolved.
        got = db.get_factories_by_source(str(a), "pics/a.py", str(project / "pics" / "sub" / ".." / "b.py"))
        assert list(got.values()) == [["m", "z"], [], []]
    finally:
        settings.reset()


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda: db.get_factories_by_name(Path("a")), TypeError),
        (lambda: db.get_factories_by_source(b"/a.py"), TypeError),
        (lambda: db.get_factories_by_source(None), TypeError),
        (lambda: db.update_factories(add=[]), TypeError),
        (lambda: db.update_factories(add=[{"name": "a"}], remove=[]), TypeError),
        (lambda: db.update_factories(add=[], remove="ab"), TypeError),
        (lambda: db.update_factories([], []), TypeError),
        (lambda: db.add_factories({"name": "a"}), TypeError),
        (lambda: db.set_factories_status_by_names("a"), TypeError),
        (lambda: db.set_factories_status_by_names("a", status="DONE"), ValueError),
        (lambda: db.set_factories_status_by_names("a", status="busy"), ValueError),
        (lambda: db.get_factories_by_idxs("1"), TypeError),
        (lambda: db.remove_components_by_factories(None), TypeError),
    ],
)
def test_misuse(store, call, error):
    db.add_factories(rec("a"))
    with pytest.raises(error):
        call()
    assert db.get_all_factories() == {"a": rec("a")}


def test_an_invalid_assigned_field_is_refused_before_writing(store):
    bad = rec("a")
    bad.status = "DONE"
    with pytest.raises(ValueError):  # pydantic's ValidationError
        db.add_factories(rec("b"), bad)
    assert db.get_all_factories() == {}


def test_default_file_is_in_the_build_dir(tmp_path):
    (tmp_path / "pyproject.toml").write_text('[tool.vorlane]\nname = "demo"\n', encoding="utf-8")
    settings.configure(tmp_path)
    db.reset()
    try:
        assert not (tmp_path / "build").exists()
        db.add_factories(rec("a"))
        assert (tmp_path / "build" / "factories.sqlite").is_file()
        assert rows(tmp_path / "build" / "factories.sqlite", "factories")[0][0] == "a"
    finally:
        db.reset()
        settings.reset()


# ---------------------------------------------------------------------------
# Components of the cell library


class FakeCell:
    def __init__(self, name, factory):
        self.name = name
        self._factory = factory

    @property
    def factory_name(self):
        if self._factory is None:
            raise ValueError("no factory")
        return self._factory


class FakeTKCell:
    def __init__(self, name, factory_name):
        self.name = name
        self.factory_name = factory_name


@pytest.fixture
def celldb(monkeypatch):
    cells = {}

    class CellDB:
        tkcells = cells

        @property
        def kcells(self):
            return {i: FakeCell(c.name, c.factory_name) for i, c in cells.items()}

    monkeypatch.setitem(sys.modules, "quillet", types.SimpleNamespace(celldb=CellDB()))
    return cells


def test_sync_replaces_the_components_table(store, celldb):
    celldb.update({0: FakeTKCell("mzi", "mzi"), 3: FakeTKCell("Unnamed_3", None)})
    db.add_factories(rec("mzi", status="SUCCESS"))
    db.sync_from_celldb()
    assert rows(store, "components") == [(0, "mzi", "mzi"), (3, "Unnamed_3", None)]
    celldb.clear()
    celldb[5] = FakeTKCell("wg", "waveguide")
    db.sync_from_celldb()
    assert rows(store, "components") == [(5, "wg", "waveguide")]
    assert db.get_all_factories() == {"mzi": rec("mzi", status="SUCCESS")}


def test_factories_by_idxs_live_cells_first_then_table(store, celldb):
    db.add_factories(rec("mzi"), rec("waveguide"), rec("bend"))
    celldb.update({
        0: FakeTKCell("mzi", "mzi"),
        1: FakeTKCell("wg", "waveguide"),
        2: FakeTKCell("Unnamed_2", None),
        4: FakeTKCell("orphan", "not_stored"),
    })  # fmt: skip
    db.sync_from_celldb()
    # Index 1 is pruned from the library but still in the table; index 0 now
    # holds a cell of another factory, and the live library wins.
    del celldb[1]
    celldb[0] = FakeTKCell("b", "bend")
    got = db.get_factories_by_idxs(2, 1, 0, 4, 99, 1)
    assert type(got) is dict
    assert list(got) == ["waveguide", "bend"]
    assert got["bend"] == rec("bend")


def test_remove_components_by_factories(store, celldb):
    for index, (name, factory) in enumerate([("a", "x"), ("b", "y"), ("c", "x"), ("d", None)]):
        celldb[index] = FakeTKCell(name, factory)
    db.sync_from_celldb()
    db.remove_components_by_factories("x", "nothing")
    assert rows(store, "components") == [(1, "b", "y"), (3, "d", None)]
