"""Pruning the process-wide cell library: named factories or cells with every
cell that uses them, then unnamed top cells."""

import pytest

import quillet
from vorlane.core import celldb


def test_a_factory_goes_with_its_users_at_every_depth(library):
    wg = library.cell("wg", "waveguide")
    wg2 = library.cell("wg_5a", "waveguide")
    mid = library.cell("mid", "mzi", uses=[wg])
    top = library.cell("top", "chip", uses=[mid])
    other = library.cell("other", "pad")
    assert celldb.clear_cells_from_cache("waveguide") == sorted(
        [wg.cell_index(), wg2.cell_index(), mid.cell_index(), top.cell_index()]
    )
    assert library.registered() == {other.cell_index(): "other"}
    assert library.statuses() == {"chip": "UNKNOWN", "mzi": "UNKNOWN", "pad": "SUCCESS", "waveguide": "UNKNOWN"}


@pytest.mark.parametrize(
    ("names", "gone"),
    [
        # A name that is both a factory's and a registered cell's selects the factory's cells.
        (("shared",), {"a", "b"}),
        # A cell name held by several cells selects the one registered last.
        (("twin",), {"twin#2"}),
        # Unknown names select nothing.
        (("nothing", "at all"), set()),
    ],
)
def test_what_a_name_selects(library, names, gone):
    cells = {
        "a": library.cell("a", "shared"),
        "b": library.cell("b", "shared"),
        "shared": library.cell("shared", "other"),
        "twin#1": library.cell("twin"),
        "twin#2": library.cell("twin"),
    }
    deleted = celldb.clear_cells_from_cache(*names, remove_unnamed=False)
    assert deleted == sorted(cells[key].cell_index() for key in gone)
    assert set(library.registered()) == {cell.cell_index() for key, cell in cells.items() if key not in gone}


def test_unnamed_top_cells_go_pass_after_pass(library, recording_db):
    inner = library.cell("unnamed_inner")
    outer = library.cell("Unnamed_3", uses=[inner])
    used = library.cell("UNNAMED_used")
    library.cell("keeper", uses=[used])
    raw = quillet.celldb.layout.create_cell("unnamed_raw")  # a top cell the library does not manage
    deleted = celldb.clear_cells_from_cache()
    assert deleted == [outer.cell_index(), inner.cell_index()]
    assert sorted(library.registered().values()) == ["UNNAMED_used", "keeper"]
    assert not raw._destroyed()
    # Each deletion asks the database three times; with no names the first asks about nothing.
    assert recording_db.calls[:3] == [
        ("get_factories_by_idxs", ()),
        ("add_factories", ()),
        ("remove_components_by_factories", ()),
    ]
    assert len(recording_db.calls) == 9


def test_missing_cells_are_unregistered_and_skipped(library):
    gone = library.cell("gone")
    user = library.cell("user", uses=[library.cell("kept_child")])
    index = gone.cell_index()
    quillet.celldb.layout.delete_cell(index)  # the registry still holds it
    assert celldb._delete_cells(quillet.celldb, [index, 10_000]) == []
    assert index not in quillet.celldb.tkcells
    assert celldb._all_cell_idxs_to_delete(quillet.celldb, [user.cell_index(), user.cell_index()]) == [
        user.cell_index()
    ]


@pytest.mark.parametrize("index", [1, True, 1.9])
def test_one_cell_by_a_number(library, index):
    library.cell("first")
    second = library.cell("second")
    assert second.cell_index() == 1
    assert celldb._delete_cell(quillet.celldb, index) == [1]


def test_one_cell_refuses_a_text(library):
    with pytest.raises(TypeError, match=r"^Argument 'cell_idx' has incorrect type \(expected int, got str\)$"):
        celldb._delete_cell(quillet.celldb, "0")


class Cell:
    def __init__(self, outcome):
        self.outcome = outcome

    @property
    def factory_name(self):
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


@pytest.mark.parametrize(
    ("outcome", "expected"),
    [("mzi", "mzi"), (None, None), (ValueError("no factory"), None), (AttributeError("factory_name"), None)],
)
def test_factory_name_of_a_cell(outcome, expected):
    assert celldb._maybe_get_factory_name(Cell(outcome)) == expected


@pytest.mark.parametrize(("outcome", "error"), [(KeyError("x"), KeyError), (5, TypeError)])
def test_factory_name_failures_propagate(outcome, error):
    with pytest.raises(error) as raised:
        celldb._maybe_get_factory_name(Cell(outcome))
    if error is TypeError:
        assert str(raised.value) == "Expected str, got int"


def test_a_non_text_factory_name_stops_the_pruning_before_any_deletion(library, monkeypatch):
    class Library:
        kcells = {0: Cell(5)}
        tkcells = {}

    class Ql:
        celldb = Library()

    monkeypatch.setattr(celldb, "ql", Ql)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        celldb.clear_cells_from_cache("fa")


def test_duplicate_names_keep_the_highest_index(library):
    cells = [library.cell("dup") for _ in range(3)]
    library.cell("solo")
    user = library.cell("user_of_first", uses=[cells[0]])
    deleted = celldb._remove_duplicate_cell_names(quillet.celldb)
    assert deleted == sorted([cells[0].cell_index(), cells[1].cell_index(), user.cell_index()])
    assert sorted(library.registered().values()) == ["dup", "solo"]


def test_a_duplicate_that_uses_a_lower_one_goes_too(library):
    low = library.cell("dup")
    middle = library.cell("dup")
    highest = library.cell("dup", uses=[low])
    survivor = library.cell("other")
    expected = [low.cell_index(), middle.cell_index(), highest.cell_index()]
    assert celldb._remove_duplicate_cell_names(quillet.celldb) == expected
    assert library.registered() == {survivor.cell_index(): "other"}


def test_named_cells_come_first_then_each_unnamed_pass(library):
    orphan = library.cell("unnamed_orphan")
    user = library.cell("user", "f_user", uses=[orphan])
    target = library.cell("target", "f_target")
    lonely = library.cell("Unnamed_top")
    top = library.cell("top", "f_top", uses=[target])
    deleted = celldb.clear_cells_from_cache("f_top", "f_user", "f_target")
    first = sorted([user.cell_index(), target.cell_index(), top.cell_index()])
    assert deleted[:3] == first
    # The orphan only becomes a top cell once its user is gone: it comes in the first unnamed pass
    # together with the cell that was a top cell all along, in top-cell order.
    assert sorted(deleted[3:]) == sorted([orphan.cell_index(), lonely.cell_index()])
    assert library.registered() == {}


class FakeCell:
    def __init__(self, index, failure=None, destroyed=False):
        self.index, self.failure, self.destroyed = index, failure, destroyed
        self.lookups = 0

    def _destroyed(self):
        # The deletion loop looks again after the closure walk; `destroyed` then holds.
        self.lookups += 1
        return self.destroyed and self.lookups > 1

    def each_parent_cell(self):
        return iter(())

    @property
    def locked(self):
        return True

    @locked.setter
    def locked(self, value):
        if self.failure is not None:
            raise self.failure


class FakeLayout:
    def __init__(self, cells):
        self.cells = cells
        self.deleted = []

    def cell(self, index):
        if index not in self.cells:
            raise RuntimeError("no such cell")
        return self.cells[index]

    def delete_cells(self, indices):
        self.deleted.append(list(indices))


class FakeLibrary:
    def __init__(self, cells):
        self.layout = FakeLayout({cell.index: cell for cell in cells})
        self.tkcells = {cell.index: cell for cell in cells}


@pytest.mark.parametrize(
    ("cells", "returned", "unregistered"),
    [
        # A cell that vanishes while it is unlocked is unregistered and skipped.
        ([FakeCell(1), FakeCell(2, RuntimeError("gone")), FakeCell(3)], [1, 3], {1, 2, 3}),
        # A cell found destroyed only in the deletion loop is unregistered and skipped.
        ([FakeCell(1), FakeCell(2, destroyed=True)], [1], {1, 2}),
        # Any other failure stops the loop before the layout deletes anything.
        ([FakeCell(1), FakeCell(2, KeyError("locked")), FakeCell(3)], KeyError, {1}),
    ],
)
def test_the_deletion_loop(monkeypatch, cells, returned, unregistered):
    import types

    calls = []
    monkeypatch.setattr(
        celldb,
        "db",
        types.SimpleNamespace(
            get_factories_by_idxs=lambda *idxs: calls.append(("get", idxs)) or {},
            add_factories=lambda *records: calls.append(("add", records)),
            remove_components_by_factories=lambda *names: calls.append(("remove", names)),
        ),
    )
    library = FakeLibrary(cells)
    everything = [cell.index for cell in cells]
    if returned is KeyError:
        with pytest.raises(KeyError):
            celldb._delete_cells(library, everything)
        assert library.layout.deleted == []
    else:
        assert celldb._delete_cells(library, everything) == returned
        assert library.layout.deleted == [returned]
    assert set(everything) - set(library.tkcells) == unregistered
    # The database is asked before any cell leaves the layout, about the whole closure.
    assert calls == [("get", tuple(everything)), ("add", ()), ("remove", ())]
