"""Loading and saving the process-wide cell library as the layout cache file."""

import builtins
import subprocess
import sys

import klayout.db as kdb
import pytest

import quillet
from vorlane import logger, settings
from vorlane.core import celldb, database


def cache_path():
    return settings.get_build_dir() / "celldb.oas"


def temp_path():
    return settings.get_build_dir() / "celldb.temp.gds"


def test_loading_the_module_imports_none_of_its_targets():
    code = (
        "import sys\n"
        "import vorlane.core.celldb as c\n"
        "loaded = {'quillet', 'tavrix', 'vorlane.settings', 'vorlane.logger', 'vorlane.core.database'} & set(sys.modules)\n"
        "assert not loaded, loaded\n"
        "assert c.__all__ == ['clear_cells_from_cache']\n"
        "names = [n for n in vars(c) if not n.startswith('__')][:12]\n"
        "assert names == ['shutil', 'defaultdict', 'Iterable', 'Path', 'TYPE_CHECKING', 'Any', 'lazy_import',\n"
        "                 'tvx', 'ql', 'log', 'settings', 'db'], names\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_paths_follow_the_build_directory(project):
    assert celldb._celldb_path() == project / "build" / "celldb.oas"
    assert celldb._temp_celldb_path() == project / "build" / "celldb.temp.gds"


def test_load_without_a_cache_file_leaves_the_library_alone(library):
    kept = library.cell("kept")
    with logger.capture() as lines:
        assert celldb.load_celldb() is quillet.celldb
    assert lines == [("info", "Creating new CELLDB.")]
    assert library.registered() == {kept.cell_index(): "kept"}


def test_save_then_load_round_trip(library, project):
    layout = quillet.celldb.layout
    wg = layout.layer(kdb.LayerInfo(1, 0))
    unused = layout.layer(kdb.LayerInfo(77, 5, "SPARE"))
    child = library.cell("child", "child_factory")
    child.add_polygon([(0, 0), (1, 0), (1, 1)], wg)
    library.cell("parent", "parent_factory", uses=[child])
    table = list(zip(layout.layer_indexes(), [str(info) for info in layout.layer_infos()]))
    assert unused in layout.layer_indexes()

    assert not (project / "build").exists()
    assert celldb.save_celldb() is quillet.celldb
    assert cache_path().is_file() and not temp_path().exists()

    library.cell("only_in_memory")
    with logger.capture() as lines:
        assert celldb.load_celldb() is quillet.celldb
    assert lines == [("info", "Loading CELLDB from file.")]
    layout = quillet.celldb.layout
    assert list(zip(layout.layer_indexes(), [str(info) for info in layout.layer_infos()])) == table
    assert sorted(library.registered().values()) == ["child", "parent"]
    factories = {cell.name: cell.factory_name for cell in quillet.celldb.kcells.values()}
    assert factories == {"child": "child_factory", "parent": "parent_factory"}


def test_a_leftover_temporary_file_is_replaced_by_the_save(library):
    library.cell("fresh")
    temp_path().parent.mkdir(parents=True)
    temp_path().write_bytes(b"half-written")
    cache_path().write_bytes(b"old cache")
    with logger.capture() as lines:
        celldb.save_celldb()
    assert [level for level, _ in lines] == ["warning"]
    assert str(temp_path()) in lines[0][1]
    assert not temp_path().exists()
    reread = kdb.Layout()
    reread.read(str(cache_path()))
    assert [cell.name for cell in reread.each_cell()] == ["fresh"]


def test_save_drops_lower_duplicates_with_their_users(library):
    first = library.cell("same", "f_first")
    user = library.cell("user", "f_user", uses=[first])
    library.cell("top", "f_top", uses=[user])
    last = library.cell("same", "f_last")
    celldb.save_celldb()
    assert library.registered() == {last.cell_index(): "same"}
    assert library.statuses() == {"f_first": "UNKNOWN", "f_last": "SUCCESS", "f_top": "UNKNOWN", "f_user": "UNKNOWN"}
    reread = kdb.Layout()
    reread.read(str(cache_path()))
    assert [cell.name for cell in reread.each_cell()] == ["same"]


def test_save_without_duplicates_still_asks_the_database(library, recording_db):
    library.cell("a", "fa")
    celldb.save_celldb()
    assert recording_db.calls == [
        ("get_factories_by_idxs", ()),
        ("add_factories", ()),
        ("remove_components_by_factories", ()),
    ]


def test_uneven_layer_table_fails_the_load(project, monkeypatch):
    cache_path().parent.mkdir(parents=True)
    celldb.save_celldb()

    class Layout:
        def __init__(self, real):
            self.real = real

        def layer_indexes(self):
            return [0, 1]

        def layer_infos(self):
            return [kdb.LayerInfo(1, 0)]

        def __getattr__(self, name):
            return getattr(self.real, name)

    class Library:
        def __init__(self, real):
            self.real = real
            self.layout = Layout(real.layout)

        def __getattr__(self, name):
            return getattr(self.real, name)

    class Ql:
        celldb = Library(quillet.celldb)

    monkeypatch.setattr(celldb, "ql", Ql)
    try:
        celldb.load_celldb()
    except ValueError as error:
        assert "zip()" in str(error)
    else:
        raise AssertionError("an uneven layer table must fail the load")



class FailingPair:
    """A pair whose iteration fails after its first value."""

    def __iter__(self):
        yield 0
        raise LookupError("no second value")


@pytest.mark.parametrize(
    ("item", "error", "message"),
    [
        (5, TypeError, "cannot unpack non-iterable int"),
        ((0,), ValueError, "not enough values to unpack"),
        ((0, kdb.LayerInfo(1, 0), "extra"), ValueError, "too many values to unpack"),
        ([], ValueError, "not enough values to unpack"),
        (FailingPair(), LookupError, "no second value"),
    ],
)
def test_layer_pairs_that_are_not_pairs_fail_the_load(project, monkeypatch, item, error, message):
    # The pairing reads `zip` from builtins at each load, so its items are whatever that binding yields.
    cache_path().parent.mkdir(parents=True)
    celldb.save_celldb()
    real_zip = builtins.zip

    def odd_zip(*iterables, **options):
        if options == {"strict": True} and len(iterables) == 2:
            return iter([item])
        return real_zip(*iterables, **options)

    monkeypatch.setattr(builtins, "zip", odd_zip)
    with pytest.raises(error, match=message):
        celldb.load_celldb()
