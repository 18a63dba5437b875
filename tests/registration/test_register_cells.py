"""Cell registration end to end, on a copy of the example project."""

import importlib
import shutil
import sys
import textwrap
from pathlib import Path

import pytest

from vorlane import settings
from vorlane.core import database, models, pdk, reachmap
from vorlane.models import FactoryRecord

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "photonics_demo"
PROJECT_CELLS = {
    "heater_pads", "mzi", "mzi_cascade", "mzi_schematic", "rib_route", "s_bend",
    "splitter_wide", "straight_route", "tap_coupler", "tuned_mzi",
}  # fmt: skip
LIBRARY_CELLS = {"bend", "coupler_2x2", "metal_wire", "pad", "splitter_1x2", "waveguide"}


@pytest.fixture
def library_snapshot():
    """Puts the layout library's modules and factories back as they were.

    A registration re-imports every module that defines a registered cell,
    the library's own cell modules included; other tests hold the functions
    of the modules they imported.
    """
    import quillet

    modules = {name: module for name, module in sys.modules.items() if name.split(".")[0] == "quillet"}
    factories = dict(quillet.celldb.factories)
    yield
    for name in [name for name in sys.modules if name.split(".")[0] == "quillet" and name not in modules]:
        del sys.modules[name]
    for name, module in modules.items():
        sys.modules[name] = module
        parent, _, child = name.rpartition(".")
        if parent in modules:
            setattr(modules[parent], child, module)
    quillet.celldb.factories.clear()
    quillet.celldb.factories.update(factories)


@pytest.fixture
def project(tmp_path, monkeypatch, library_snapshot):
    """A fresh copy of the example project, its own factory database, empty caches."""
    root = tmp_path / "photonics_demo"
    shutil.copytree(EXAMPLE, root, ignore=shutil.ignore_patterns("build", "__pycache__"))
    monkeypatch.syspath_prepend(str(root))
    settings.configure(root)
    database.configure(tmp_path / "factories.sqlite")
    models.reset()
    clear_caches()
    yield root
    clear_caches()
    database.reset()
    settings.reset()
    models.reset()
    for name in [name for name in sys.modules if name.split(".")[0] == "photonics_demo"]:
        del sys.modules[name]


def clear_caches():
    pdk._get_pdk.cache_clear()
    pdk.get_base_pdk.cache_clear()
    reachmap.default_lib_paths.cache_clear()
    importlib.invalidate_caches()


def pics(root):
    return (root / "photonics_demo" / "pics").resolve()


def stored():
    return database.get_all_factories()


def test_first_full_registration(project):
    added, removed = pdk.register_cells()
    assert added == sorted(PROJECT_CELLS | LIBRARY_CELLS) and removed == []
    cells = pdk.get_pdk().cells
    assert PROJECT_CELLS | LIBRARY_CELLS <= set(cells)
    assert cells["mzi"].__module__ == "photonics_demo.pics.interferometers"
    records = stored()
    assert set(records) == PROJECT_CELLS | LIBRARY_CELLS
    assert {records[name].pdk_type for name in PROJECT_CELLS} == {"pdk"}
    assert {records[name].pdk_type for name in LIBRARY_CELLS} == {"base_pdk"}
    assert records["s_bend"].absolute_source() == pics(project) / "routing" / "bends.py"
    assert models.calls[-1][1] is True
    # Nothing changed: a second registration writes nothing.
    assert pdk.register_cells() == ([], [])


def test_a_file_that_stops_importing(project):
    pdk.register_cells()
    bends = pics(project) / "routing" / "bends.py"
    bends.write_text(bends.read_text() + "\nraise RuntimeError('bends are broken')\n")
    added, removed = pdk.register_cells(paths=[bends])
    assert added == ["s_bend"] and removed == []
    cell = pdk.get_pdk().cells["s_bend"]
    with pytest.raises(RuntimeError, match="bends are broken") as first:
        cell()
    with pytest.raises(RuntimeError) as second:
        cell(radius=5)
    assert first.value is second.value
    record = stored()["s_bend"]
    assert (record.status, record.message) == ("ERROR", "bends are broken")
    # A full registration never turns the failing cell back into a success.
    database.set_factories_status_by_names("s_bend", status="SUCCESS")
    assert pdk.register_cells()[0] == ["s_bend"]
    assert stored()["s_bend"].status == "ERROR"


def test_a_cell_removed_from_its_file(project):
    pdk.register_cells()
    straights = pics(project) / "routing" / "straights.py"
    source = straights.read_text()
    straights.write_text(source[: source.index("@ql.cell\ndef rib_route")])
    added, removed = pdk.register_cells(paths=[straights])
    assert removed == ["rib_route"]
    assert "rib_route" not in pdk.get_pdk().cells and "rib_route" not in stored()
    assert "straight_route" in stored() and "mzi" in stored()


def test_a_new_file(project):
    pdk.register_cells()
    ring = pics(project) / "ring.py"
    ring.write_text(
        textwrap.dedent(
            """
            import quillet as ql


            @ql.cell
            def ring_loop(length: float = 15.0) -> ql.Component:
                c = ql.Component()
                ref = c.add_ref(ql.get_component("waveguide", length=length), name="arm")
                c.add_port("o1", port=ref["o1"])
                return c
            """
        )
    )
    added, removed = pdk.register_cells(paths=[ring.resolve()])
    assert (added, removed) == (["ring_loop"], [])
    assert pdk.get_pdk().cells["ring_loop"]().name == "ring_loop"
    assert stored()["ring_loop"].absolute_source() == ring.resolve()


def test_without_reloading(project):
    added, _ = pdk.register_cells(reload=False)
    assert set(added) == PROJECT_CELLS | LIBRARY_CELLS
    assert models.calls == []


def test_a_library_cell_the_base_pdk_does_not_register(project):
    overrides = pics(project) / "overrides.py"
    overrides.write_text(
        textwrap.dedent(
            """
            import quillet as ql


            @ql.cell
            def lengthen_ports(length: float = 5.0) -> ql.Component:
                return ql.get_component("waveguide", length=length)
            """
        )
    )
    added, _ = pdk.register_cells()
    assert "lengthen_ports" in added
    record = stored()["lengthen_ports"]
    # The library defines it too, but the base PDK has it only as a
    # container: the record moves to the project's own file.
    assert (record.source, record.pdk_type) == ("photonics_demo/pics/overrides.py", "pdk")
    assert record.ignored_sources_list() == []
    active = pdk.get_pdk()
    assert active.cells["lengthen_ports"].__module__ == "photonics_demo.pics.overrides"
    assert "lengthen_ports" not in active.containers


@pytest.mark.parametrize("inside", [False, True], ids=["elsewhere", "in-the-project"])
def test_paths_without_records_import_nothing(project, tmp_path, inside):
    """Neither a static nor a stored record names the file: nothing to run it for."""
    stray = (pics(project) if inside else tmp_path) / "stray.py"
    stray.write_text("raise RuntimeError('must not run')\n")
    assert pdk.register_cells(paths=[stray]) == ([], [])
    assert not any(name.startswith("photonics_demo.pics") for name in sys.modules)


def interferometers(root):
    return pics(root) / "interferometers.py"


@pytest.mark.parametrize(
    "paths",
    [
        pytest.param(lambda root: (), id="full"),
        pytest.param(lambda root: [interferometers(root)], id="path"),
        pytest.param(lambda root: [str(interferometers(root))], id="text"),
    ],
)
def test_a_fixed_file_loses_its_old_error(project, paths):
    source = interferometers(project)
    good = source.read_text()
    source.write_text(good + "\nraise RuntimeError('interferometers are broken')\n")
    pdk.register_cells()
    assert (stored()["mzi"].status, stored()["mzi"].message) == ("ERROR", "interferometers are broken")
    source.write_text(good)
    added, _ = pdk.register_cells(paths=paths(project))
    assert {"mzi", "mzi_cascade", "tuned_mzi"} <= set(added)
    record = stored()["mzi"]
    assert (record.status, record.message) == ("UNKNOWN", "")
    assert pdk.get_pdk().cells["mzi"]().name.startswith("mzi")


def test_text_paths_relative_to_the_working_directory(project, monkeypatch):
    monkeypatch.chdir(project)
    added, removed = pdk.register_cells(paths=["photonics_demo/pics/interferometers.py"])
    assert {"mzi", "mzi_cascade", "tuned_mzi"} <= set(added) and removed == []
    assert stored()["mzi"].absolute_source() == interferometers(project)
    assert pdk.get_pdk().cells["mzi"].__module__ == "photonics_demo.pics.interferometers"


RELATIVE = "photonics_demo/pics/interferometers.py"
FILE_CELLS = ["mzi", "mzi_cascade", "splitter_wide", "tuned_mzi"]
NEW_CELL = """

@cell
def mzi_long(arm_length: float = 60.0) -> Component:
    return mzi(arm_length=arm_length)
"""


def outcome(names):
    """Per cell: its stored status and message, and what calling it gives."""
    records = stored()
    cells = pdk.get_pdk().cells
    seen = {}
    for name in names:
        try:
            made = type(cells[name]()).__name__
        except Exception as error:
            made = f"{type(error).__name__}: {error}"
        seen[name] = (records[name].status, records[name].message, made)
    return seen


@pytest.mark.parametrize(
    "as_given",
    [
        pytest.param(lambda root: RELATIVE, id="relative-text"),
        pytest.param(lambda root: Path(RELATIVE), id="relative-path"),
        pytest.param(lambda root: str(root / RELATIVE), id="absolute-text"),
        pytest.param(lambda root: root / RELATIVE, id="absolute-path"),
        pytest.param(lambda root: root.parent / "linked" / RELATIVE, id="through-a-link"),
    ],
)
def test_every_form_of_a_path_registers_the_file_as_it_is_now(project, monkeypatch, as_given):
    """A text, a relative and an absolute path all re-import the file: the
    module imported by an earlier registration is never taken for it."""
    from vorlane.core import build

    monkeypatch.chdir(project)
    (project.parent / "linked").symlink_to(project)
    pdk.register_cells()
    source = interferometers(project)
    good = source.read_text()
    broken = good + "\nraise RuntimeError('interferometers are broken')\n"
    failing = ("ERROR", "interferometers are broken", "RuntimeError: interferometers are broken")
    working = ("UNKNOWN", "", "Component")
    for text, expected in [(broken, failing), (good, working), (broken, failing), (good, working)]:
        source.write_text(text)
        result = pdk.register_cells(paths=[as_given(project)])
        assert outcome(FILE_CELLS) == dict.fromkeys(FILE_CELLS, expected)
        assert result == (FILE_CELLS, [])

    source.write_text(good + NEW_CELL)
    added, removed = pdk.register_cells(paths=[as_given(project)])
    # Every record of a registered file is written, the new one among them.
    assert (added, removed) == (sorted(FILE_CELLS + ["mzi_long"]), [])
    assert stored()["mzi_long"].absolute_source() == source
    build.build_by_names("mzi_long")
    assert stored()["mzi_long"].status == "SUCCESS"
    assert (settings.get_gds_dir() / "mzi_long.gds").is_file()


@pytest.mark.parametrize(
    "relative, gone",
    [
        ("tap_coupler.pic.yml", ["tap_coupler"]),
        ("routing/straights.py", ["rib_route", "straight_route"]),
    ],
)
def test_a_deleted_file_loses_its_cells(project, relative, gone):
    pdk.register_cells()
    (pics(project) / relative).unlink()
    assert pdk.register_cells() == ([], gone)
    assert not set(gone) & (set(stored()) | set(pdk.get_pdk().cells))


SYNTAX_ERROR = "\ndef broken(:\n    pass\n"
FULL_OR_FILE = [
    pytest.param(lambda root: (), id="full"),
    pytest.param(lambda root: [interferometers(root)], id="path"),
]


@pytest.mark.parametrize("paths", FULL_OR_FILE)
@pytest.mark.parametrize(
    "breakage, error_type",
    [
        # The static analysis cannot read the file either: only its decorated
        # cells are known from the text, not splitter_wide, a partial.
        (SYNTAX_ERROR, SyntaxError),
        ("\nraise RuntimeError('interferometers are broken')\n", RuntimeError),
    ],
    ids=["syntax-error", "exception"],
)
def test_a_failed_file_keeps_every_stored_cell(project, paths, breakage, error_type):
    pdk.register_cells()
    source = interferometers(project)
    good = source.read_text()
    source.write_text(good + breakage)
    added, removed = pdk.register_cells(paths=paths(project))
    assert (added, removed) == (FILE_CELLS, [])
    cells = pdk.get_pdk().cells
    with pytest.raises(error_type) as info:
        cells["splitter_wide"](spacing=8.0)
    error = info.value
    for name in FILE_CELLS:
        with pytest.raises(error_type) as again:
            cells[name]()
        assert again.value is error
    assert outcome(FILE_CELLS) == dict.fromkeys(FILE_CELLS, ("ERROR", str(error), f"{error_type.__name__}: {error}"))
    # The record is the stored one, failing: it still names its own file.
    record = stored()["splitter_wide"]
    assert (record.absolute_source(), record.pdk_type) == (source, "pdk")

    source.write_text(good)
    added, removed = pdk.register_cells(paths=paths(project))
    assert (added, removed) == (FILE_CELLS, [])
    assert outcome(FILE_CELLS) == dict.fromkeys(FILE_CELLS, ("UNKNOWN", "", "Component"))


def test_a_cell_moved_out_of_a_file_that_then_fails_stays_with_its_new_file(project):
    pdk.register_cells()
    source = interferometers(project)
    good = source.read_text()
    moved = "splitter_wide = partial(splitter_1x2, spacing=6.0)\n"
    (pics(project) / "splitters.py").write_text(
        "from functools import partial\n\nfrom quillet.components import splitter_1x2\n\n" + moved
    )
    source.write_text(good.replace(moved, "") + SYNTAX_ERROR)
    pdk.register_cells()
    record = stored()["splitter_wide"]
    assert (record.status, record.absolute_source()) == ("UNKNOWN", pics(project) / "splitters.py")
    assert pdk.get_pdk().cells["splitter_wide"]().name.startswith("splitter")
    assert stored()["mzi"].status == "ERROR"


@pytest.mark.parametrize("paths", FULL_OR_FILE)
def test_a_stored_empty_name_of_a_failed_file_gets_no_error_cell(project, paths):
    pdk.register_cells()
    source = interferometers(project)
    database.add_factories(FactoryRecord(name="", source=str(source)))
    source.write_text(source.read_text() + SYNTAX_ERROR)
    assert pdk.register_cells(paths=paths(project)) == (FILE_CELLS, [""])
    assert "" not in pdk.get_pdk().cells and "" not in stored()


ASSIGNED_CELLS = ["splitter_far", "splitter_narrow"]
ASSIGNED_ONLY = """from functools import partial

from quillet.components import splitter_1x2

splitter_narrow = partial(splitter_1x2, spacing=2.0)
splitter_far = partial(splitter_1x2, spacing=10.0)
"""


def splitters(root):
    return pics(root) / "splitters.py"


def break_syntax(root, tmp_path):
    splitters(root).write_text(ASSIGNED_ONLY + SYNTAX_ERROR)


def remove_the_cells(root, tmp_path):
    splitters(root).write_text(ASSIGNED_ONLY.split("\nsplitter_narrow")[0])


def delete(root, tmp_path):
    splitters(root).unlink()


def break_and_ignore(root, tmp_path):
    splitters(root).write_text(ASSIGNED_ONLY + SYNTAX_ERROR)
    settings.configure(root, overrides={"ignore": ["splitters.py"]})


def move_out_of_the_project(root, tmp_path):
    elsewhere = tmp_path / "elsewhere.py"
    elsewhere.write_text("from pathlib import Path\n\nPath(__file__).with_suffix('.ran').touch()\n")
    database.add_factories(*(FactoryRecord(name=name, source=str(elsewhere)) for name in ASSIGNED_CELLS))
    splitters(root).unlink()
    return elsewhere


@pytest.mark.parametrize(
    "paths",
    [
        pytest.param(lambda root, given: (), id="full"),
        pytest.param(lambda root, given: [given], id="path"),
    ],
)
@pytest.mark.parametrize(
    "change, kept",
    [
        # The static analysis cannot read the file and finds no decorated
        # cell in its text: only the import tells that it fails.
        (break_syntax, True),
        # The file imports, or is no longer there: its cells leave.
        (remove_the_cells, False),
        (delete, False),
        # A file the project leaves out, or one outside it, is never run
        # because a stored record names it.
        (break_and_ignore, False),
        (move_out_of_the_project, False),
    ],
)
def test_a_file_of_assigned_cells_only(project, tmp_path, paths, change, kept):
    source = splitters(project)
    source.write_text(ASSIGNED_ONLY)
    pdk.register_cells()
    assert outcome(ASSIGNED_CELLS) == dict.fromkeys(ASSIGNED_CELLS, ("UNKNOWN", "", "Component"))
    given = change(project, tmp_path) or source
    result = pdk.register_cells(paths=paths(project, given))
    assert not (tmp_path / "elsewhere.ran").exists()
    if not kept:
        assert result == ([], ASSIGNED_CELLS)
        assert not set(ASSIGNED_CELLS) & (set(stored()) | set(pdk.get_pdk().cells))
        return

    assert result == (ASSIGNED_CELLS, [])
    cells = pdk.get_pdk().cells
    with pytest.raises(SyntaxError) as info:
        cells["splitter_narrow"]()
    error = info.value
    with pytest.raises(SyntaxError) as again:
        cells["splitter_far"](spacing=4.0)
    assert again.value is error
    assert outcome(ASSIGNED_CELLS) == dict.fromkeys(ASSIGNED_CELLS, ("ERROR", str(error), f"SyntaxError: {error}"))
    assert {stored()[name].absolute_source() for name in ASSIGNED_CELLS} == {source}

    source.write_text(ASSIGNED_ONLY)
    assert pdk.register_cells(paths=paths(project, source)) == (ASSIGNED_CELLS, [])
    assert outcome(ASSIGNED_CELLS) == dict.fromkeys(ASSIGNED_CELLS, ("UNKNOWN", "", "Component"))
