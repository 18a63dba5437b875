"""The steps of cell registration, one at a time, on records made by hand."""

import copy
import inspect
import sys
import types
from pathlib import Path

import pytest

from vorlane import logger, models, settings
from vorlane.core import pdk


def record(name, source="/p/cells.py", status="UNKNOWN", message="", **fields):
    return models.FactoryRecord(name=name, source=source, status=status, message=message, **fields)


@pytest.fixture
def project(tmp_path):
    """A minimal project whose package is `demo` under tmp_path."""
    (tmp_path / "pyproject.toml").write_text('[tool.vorlane]\nname = "demo"\n')
    (tmp_path / "demo" / "pics").mkdir(parents=True)
    settings.configure(tmp_path)
    yield tmp_path
    settings.reset()


# -- error cells ------------------------------------------------------------


def test_error_cell_raises_the_stored_exception_every_time():
    error = KeyError("boom")
    cell = pdk._error_cell("wg", "demo.pics.cells", error)
    assert (cell.__name__, cell.__qualname__, cell.__module__) == ("wg", "wg", "demo.pics.cells")
    assert cell.__doc__ is None
    assert cell.__annotations__ == {"args": "Any", "kwargs": "Any", "return": "ql.Component"}
    assert str(inspect.signature(cell)) == "(*args: 'Any', **kwargs: 'Any') -> 'ql.Component'"
    for call in (lambda: cell(), lambda: cell(1, width=2)):
        with pytest.raises(KeyError) as info:
            call()
        assert info.value is error and error.__cause__ is None
        # The traceback starts afresh on each call instead of growing.
        depth = 0
        tb = error.__traceback__
        while tb is not None:
            depth, tb = depth + 1, tb.tb_next
        assert depth <= 2


@pytest.mark.parametrize(
    "error, expected",
    [
        ("text", RuntimeError),
        (ValueError, ValueError),
        (42, TypeError),
    ],
)
def test_error_cell_error_kinds(error, expected):
    cell = pdk._error_cell("c", "m", error)
    with pytest.raises(expected) as info:
        cell()
    if isinstance(error, str):
        assert str(info.value) == error
        with pytest.raises(RuntimeError) as again:
            cell()
        assert again.value is info.value


@pytest.mark.parametrize("args", [(1, "m", None), ("c", b"m", None)])
def test_error_cell_names_must_be_text(args):
    with pytest.raises(TypeError, match=r"^Argument '(funcname|modname)' has incorrect type \(expected str, got \w+\)$"):
        pdk._error_cell(*args)


# -- import errors ----------------------------------------------------------


def test_handle_import_errors(tmp_path):
    failed = tmp_path / "broken.py"
    failed.write_text("from quillet import cell\n\n@cell\ndef alpha():\n    pass\n\n@cell\ndef beta():\n    pass\n")
    other = tmp_path / "other.py"
    static = {
        "alpha": record("alpha", str(failed), pdk_type="pdk"),
        "gamma": record("gamma", str(failed)),
        "beta": record("beta", str(other)),
        "delta": record("delta", str(other)),
    }
    before = copy.deepcopy(static)
    error = ImportError("no module named nothing")
    with logger.capture() as lines:
        cells, records = pdk._handle_import_errors(static, {failed: ("demo.broken", error)})
    assert [line for line in lines if line[0] == "warning"] == [("warning", "broken.py: no module named nothing")]
    assert set(cells) == set(records) == {"alpha", "beta", "gamma"}
    for name in cells:
        assert cells[name].__module__ == "demo.broken"
        with pytest.raises(ImportError) as info:
            cells[name]()
        assert info.value is error
    assert records["alpha"] == before["alpha"].model_copy(update={"status": "ERROR", "message": str(error)})
    assert records["beta"].source == str(other) and records["beta"].status == "ERROR"
    assert records["gamma"].status == "ERROR"
    assert static == before


def test_handle_import_errors_for_a_schematic_and_for_nothing(tmp_path):
    schematic = tmp_path / "loop.pic.yml"
    schematic.write_text("instances: {}\n")
    static = {"loop": record("loop", str(schematic))}
    cells, records = pdk._handle_import_errors(static, {schematic: ("demo.loop_picyml", SyntaxError("bad"))})
    assert list(cells) == ["loop"] and records["loop"].message == "bad"
    assert pdk._handle_import_errors({}, {}) == ({}, {})


def test_a_name_in_two_failed_files_takes_the_later_one(tmp_path):
    first, second = tmp_path / "a.py", tmp_path / "b.py"
    for path in (first, second):
        path.write_text("@cell\ndef shared():\n    pass\n")
    cells, records = pdk._handle_import_errors(
        {}, {first: ("demo.a", ValueError("a")), second: ("demo.b", ValueError("b"))}
    )
    assert records["shared"].message == "b" and records["shared"].source == str(second)
    assert cells["shared"].__module__ == "demo.b"


def test_a_decorator_on_the_last_line_gives_no_error_cell(tmp_path):
    path = tmp_path / "last.py"
    path.write_text("@cell\ndef real():\n    pass\n@cell")
    cells, records = pdk._handle_import_errors({}, {path: ("demo.last", ValueError("x"))})
    assert list(cells) == list(records) == ["real"]


@pytest.mark.parametrize("arguments", [({}, []), ([], {}), (type("D", (dict,), {})(), {})])
def test_handle_import_errors_takes_exact_dicts(arguments):
    with pytest.raises(TypeError, match="has incorrect type"):
        pdk._handle_import_errors(*arguments)


# -- finding cells ----------------------------------------------------------


def test_find_cells(tmp_path, project):
    path = (project / "demo" / "pics" / "cells.py").resolve()
    module = types.SimpleNamespace(waveguide=lambda: "wg", nothing=None)
    static = {
        "waveguide": record("waveguide", str(path)),
        "nothing": record("nothing", str(path)),
        "done": record("done", str(path), status="SUCCESS", message="kept"),
    }
    modules = {path: module}
    with logger.capture() as lines:
        cells = pdk._find_cells(static, modules)
    assert cells["waveguide"] is module.waveguide
    assert "done" not in cells and static["done"].status == "SUCCESS"
    expected = f"Cell 'nothing' not found in '{path}'."
    assert (static["nothing"].status, static["nothing"].message) == ("ERROR", expected)
    assert lines == [("warning", expected)]
    with pytest.raises(ImportError, match="^" + expected.replace(".", r"\.") + "$"):
        cells["nothing"]()
    assert cells["nothing"].__module__ == "cells.py"


# -- the database diff ------------------------------------------------------


def test_database_updates(project):
    path = Path("/p/cells.py")
    static = {
        "new": record("new"),
        "moved": record("moved", "/p/other.py"),
        "registered": record("registered"),
        "same": record("same"),
        "changed": record("changed", message="", ignored_sources='["/x.py"]'),
        "failing": record("failing", status="ERROR", message="now broken"),
        "fixed": record("fixed"),
    }
    present = {
        "moved": record("moved", status="SUCCESS"),
        "registered": record("registered", status="SUCCESS"),
        "same": record("same", status="SUCCESS", message="built"),
        "changed": record("changed", status="SUCCESS"),
        "failing": record("failing", status="SUCCESS"),
        "fixed": record("fixed", status="ERROR", message="old import error"),
        "gone": record("gone"),
    }
    with logger.capture() as lines:
        add, remove = pdk._get_database_updates(static, present, [Path("/elsewhere.py")])
    assert [r.name for r in add] == ["changed", "failing", "fixed", "moved", "new"]
    assert all(r is static[r.name] for r in add)
    assert remove == ["gone"]
    assert (static["same"].status, static["same"].message) == ("SUCCESS", "built")
    assert static["changed"].status == "SUCCESS"
    # A cell that fails now is never written back as built.
    assert static["failing"].status == "ERROR"
    # Nor is an old failure kept for a cell whose file imports now.
    assert (static["fixed"].status, static["fixed"].message) == ("UNKNOWN", "")
    assert lines == [
        ("info", "new factories: ['new']"),
        ("info", "updated factories: ['changed', 'failing', 'fixed', 'moved']"),
        ("info", "removed factories: ['gone']"),
    ]
    add, _ = pdk._get_database_updates({"registered": record("registered")}, present, [path])
    assert [r.name for r in add] == ["registered"] and add[0].status == "UNKNOWN"


def test_database_updates_when_empty(project):
    with logger.capture() as lines:
        assert pdk._get_database_updates({}, {}, []) == ([], [])
    assert [text for _, text in lines] == ["new factories: []", "updated factories: []", "removed factories: []"]


# -- containers that are cells too -------------------------------------------


def named(module):
    def function():
        pass

    function.__module__ = module
    return function


def nameless():
    function = named(None)
    return function


shared = named("quillet.components")


@pytest.mark.parametrize(
    "container, cell, kept",
    [
        (shared, shared, "container"),
        (nameless(), named("demo.pics.x"), "cell"),
        (named("demo.pics.x"), nameless(), "container"),
        (named("demo.pics.x"), named("quillet.components"), "container"),
        (named("quillet.components"), named("demo.pics.x"), "cell"),
        (named("quillet.a"), named("quillet.b"), "cell"),
        (named("demo.pics.a"), named("demo.pics.b"), "container"),
    ],
)
def test_containers_also_in_cells(project, container, cell, kept):
    active = types.SimpleNamespace(containers={"x": container, "only_container": shared}, cells={"x": cell, "only_cell": shared})
    pdk._clean_containers_also_in_cells(active)
    assert ("x" in active.containers, "x" in active.cells) == (kept == "container", kept == "cell")
    assert "only_container" in active.containers and "only_cell" in active.cells


# -- paths ------------------------------------------------------------------


@pytest.mark.parametrize(
    "paths, expected",
    [
        (
            [Path("/p/aa.py"), "/p/b.py", Path("/p/a/b.py"), Path("/p/x.py")],
            [Path("/p/b.py"), Path("/p/x.py"), Path("/p/aa.py"), Path("/p/a/b.py")],
        ),
        # A file name that is no valid UTF-8 holds a lone surrogate; it still
        # sorts by code point (U+DCFF after U+00E9 and before U+10000).
        (
            [Path("/p/\U00010000.py"), Path("/p/\udcff.py"), Path("/p/\u00e9.py")],
            [Path("/p/\u00e9.py"), Path("/p/\udcff.py"), Path("/p/\U00010000.py")],
        ),
    ],
)
def test_sort_paths(paths, expected):
    assert pdk._sort_paths(paths) == expected


@pytest.fixture
def marked_cells(project):
    """A cells file that leaves a marker file when it runs; its module is dropped afterwards."""
    source = project / "demo" / "pics" / "cells.py"
    source.write_text("from pathlib import Path\n\nPath(__file__).with_suffix('.ran').touch()\n")
    yield source
    for name in [name for name, module in sys.modules.items() if getattr(module, "__file__", None) == str(source)]:
        del sys.modules[name]


@pytest.mark.parametrize(
    "static, paths, runs",
    [
        pytest.param(lambda pics: {}, lambda pics: [], True, id="nothing-given"),
        pytest.param(lambda pics: {}, lambda pics: [pics / "cells.py"], False, id="no-records"),
        pytest.param(
            lambda pics: {"a": record("a", str(pics / "cells.py"))},
            lambda pics: [pics / "other.py"],
            False,
            id="paths-match-no-record",
        ),
    ],
)
def test_import_modules_without_record_sources(marked_cells, static, paths, runs):
    pics = marked_cells.parent.resolve()
    assert pdk._import_modules(static(pics), paths(pics)) == ({}, {})
    assert marked_cells.with_suffix(".ran").exists() is runs


@pytest.mark.parametrize(
    "as_given",
    [
        pytest.param(lambda path: str(path), id="text"),
        pytest.param(lambda path: Path("demo/pics/cells.py"), id="relative"),
        pytest.param(lambda path: "demo/pics/../pics/cells.py", id="relative-text"),
    ],
)
def test_given_paths_are_resolved_before_they_meet_record_sources(marked_cells, monkeypatch, as_given):
    monkeypatch.chdir(marked_cells.parents[2])
    source = marked_cells.resolve()
    static = {"a": record("a", str(source))}
    modules, errors = pdk._import_modules(static, [as_given(source)])
    assert list(modules) == [source] and errors == {}
    assert marked_cells.with_suffix(".ran").exists()
    # A registered file's records are written even when they equal the stored ones.
    add, _ = pdk._get_database_updates(static, {"a": record("a", str(source))}, [as_given(source)])
    assert add == [static["a"]]


def test_signatures():
    assert str(inspect.signature(pdk.register_cells)) == (
        "(*, paths: 'Iterable[Path]' = (), reload: 'bool' = True) -> 'tuple[list[str], list[str]]'"
    )
    assert pdk.register_cells.__doc__.startswith("Register PDK cells.\n\nArgs:\n")
    with pytest.raises(TypeError):
        pdk.register_cells([])
    assert str(inspect.signature(pdk._import_modules)) == (
        "(static_records: 'dict[str, m.FactoryRecord]', paths: 'list[Path]', *, reload: 'bool' = True)"
        " -> 'tuple[dict[Path, ModuleType], dict[Path, tuple[str, Exception]]]'"
    )
    with pytest.raises(TypeError, match="Argument 'paths' has incorrect type"):
        pdk._import_modules({}, ())
