"""Showing a cell: the library's own show call, the show files and the IDE message."""

import errno
import inspect
import json
import subprocess
import sys
import tempfile
import types
import warnings
from pathlib import Path

import klayout.rdb as rdb
import pytest

import quillet
import tavrix
from tavrix import kcell
from vorlane import settings
from vorlane.core import communication, lazy, viewpush
from vorlane.models import ShowGdsMessage

THIS_FILE = str(Path(__file__).resolve())

SHOW_DEFAULTS = {
    "lyrdb": None,
    "l2n": None,
    "keep_position": True,
    "save_options": None,
    "use_libraries": True,
    "library_save_options": None,
}


class Text(str):
    pass


@pytest.fixture
def project(tmp_path, monkeypatch):
    """A configured project; the show records and the message channel start empty."""
    project_dir = tmp_path / "proj"
    project_dir.mkdir()
    (project_dir / "pyproject.toml").write_text('[project]\nname = "proj"\n\n[tool.vorlane]\n')
    settings.configure(project_dir)
    kcell.reset()
    communication.reset()
    monkeypatch.chdir(tmp_path)
    yield project_dir.resolve()
    settings.reset()
    kcell.reset()
    communication.reset()
    quillet.celldb.clear()


def report_dir(project_dir):
    return project_dir / "build" / "lyrdb" / "temp"


def make_cell(name):
    cell = tavrix.DKCell(name=name)
    cell.add_polygon([(0, 0), (1, 0), (1, 1)], (1, 0))
    return cell


def make_report(path=None):
    db = rdb.ReportDatabase("findings")
    category = db.create_category("width")
    db.create_item(db.create_cell("TOP"), category)
    if path is not None:
        db.save(str(path))
    return db


# ---------------------------------------------------------------------------
# The module


def test_module_namespace_in_binding_order():
    names = [name for name in vars(viewpush) if not name.startswith("__") or name == "__all__"]
    assert names == [
        "warnings", "Path", "TYPE_CHECKING", "Any", "tvx", "_original_show_function", "comms", "m",
        "get_gds_dir", "get_project_dir", "__all__", "viewpush", "_show_gds_message",
    ]  # fmt: skip
    assert viewpush.__all__ == ["viewpush"]
    assert viewpush.Path is Path and viewpush.warnings is warnings


def test_outside_modules_are_lazy_placeholders():
    for binding, target in [("tvx", "tavrix"), ("comms", "vorlane.core.communication"), ("m", "vorlane.models")]:
        value = vars(viewpush)[binding]
        assert isinstance(value, lazy.LazyModule) and value.module_name == target
    for binding, target in [
        ("_original_show_function", ("tavrix.kcell", "show")),
        ("get_gds_dir", ("vorlane.settings", "get_gds_dir")),
        ("get_project_dir", ("vorlane.settings", "get_project_dir")),
    ]:
        value = vars(viewpush)[binding]
        assert isinstance(value, lazy.LazyCallable) and (value.module_name, value.function_name) == target


def test_importing_loads_nothing_heavy():
    script = "import json, sys\nimport vorlane.core.viewpush\nprint(json.dumps(sorted(sys.modules)))"
    loaded = set(json.loads(subprocess.check_output([sys.executable, "-c", script], text=True)))
    assert not {"tavrix", "klayout", "vorlane.settings", "vorlane.models", "vorlane.core.communication"} & loaded


@pytest.mark.parametrize(
    "function, signature",
    [
        (
            viewpush.viewpush,
            "(cell, lyrdb=None, l2n=None, keep_position=True, save_options=None, use_libraries=True, "
            "library_save_options=None, technology=None, **kwargs) -> 'None'",
        ),
        (viewpush._show_gds_message, "(cell, lyrdb=None) -> 'ShowGdsMessage'"),
    ],
)
def test_signatures(function, signature):
    assert str(inspect.signature(function)) == signature
    assert function.__module__ == "vorlane.core.viewpush" and function.__doc__ is None


# ---------------------------------------------------------------------------
# The show call


def test_a_cell_alone_is_shown_written_and_sent(project):
    cell = make_cell("ring")
    assert viewpush.viewpush(cell) is None

    [call] = kcell.shown
    assert list(call) == ["layout", *SHOW_DEFAULTS]
    assert call["layout"] is cell and {k: call[k] for k in SHOW_DEFAULTS} == SHOW_DEFAULTS

    gds = project / "build" / "gds" / "show" / "ring.gds"
    assert communication.sent == [ShowGdsMessage(gds=str(gds), lyrdb="")]
    written = tavrix.KCLayout("check")
    written.read(gds)
    assert written.top_kcell().name == "ring"


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"technology": "generic"}, {"technology": "generic"}),
        ({"keep_position": 0, "use_libraries": "yes"}, {"keep_position": False, "use_libraries": True}),
        ({"keep_position": [1], "use_libraries": ""}, {"keep_position": True, "use_libraries": False}),
        ({"zoom": 2, "technology": "t"}, {"zoom": 2, "technology": "t"}),
    ],
)
def test_arguments_reach_the_show_function(project, kwargs, expected):
    cell = make_cell("c")
    viewpush.viewpush(cell, **kwargs)
    [call] = kcell.shown
    assert call == {"layout": cell, **SHOW_DEFAULTS, **expected}
    # Extra keywords come after the named ones, and the technology comes last.
    assert list(call) == ["layout", *SHOW_DEFAULTS, *(key for key in expected if key not in SHOW_DEFAULTS)]


def test_arguments_by_position_keep_their_order(project):
    cell = make_cell("c")
    opts = object()
    viewpush.viewpush(cell, "r.lyrdb", "l.l2n", 1, opts, 0, opts, "tech")
    [call] = kcell.shown
    assert call == {
        "layout": cell, "lyrdb": "r.lyrdb", "l2n": "l.l2n", "keep_position": True, "save_options": opts,
        "use_libraries": False, "library_save_options": opts, "technology": "tech",
    }  # fmt: skip


@pytest.mark.parametrize("technology", [3, b"tech", Text("tech"), Path("tech")])
def test_a_technology_that_is_not_exactly_text_is_refused_before_showing(project, technology):
    with pytest.raises(TypeError) as info:
        viewpush.viewpush(make_cell("c"), technology=technology)
    expected = type(technology).__name__
    assert str(info.value) == f"Argument 'technology' has incorrect type (expected str, got {expected})"
    assert kcell.shown == [] and communication.sent == []


def test_a_failing_show_function_propagates_and_nothing_is_sent(project):
    error = RuntimeError("no viewer")
    kcell.fail_next(error)
    with pytest.raises(RuntimeError) as info:
        viewpush.viewpush(make_cell("c"))
    assert info.value is error
    assert communication.sent == []
    assert not (project / "build" / "gds" / "show").exists()


def test_the_show_function_is_read_at_each_call(project, monkeypatch):
    calls = []
    monkeypatch.setattr(viewpush, "_original_show_function", lambda **kw: calls.append(kw))
    viewpush.viewpush(make_cell("c"))
    assert len(calls) == 1 and kcell.shown == []


# ---------------------------------------------------------------------------
# Show files and the message


def test_a_relative_gds_path_is_sent_resolved_and_nothing_is_written(project, tmp_path):
    (tmp_path / "layouts").mkdir()
    Path(tmp_path / "layouts" / "chip.gds").write_bytes(b"")
    viewpush.viewpush("layouts/chip.gds", lyrdb=make_report())

    report = report_dir(project) / "chip.lyrdb"
    assert communication.sent == [ShowGdsMessage(gds=str(tmp_path / "layouts" / "chip.gds"), lyrdb=str(report))]
    assert not (project / "build" / "gds").exists()
    assert rdb.ReportDatabase("x").load(str(report)) is not None


def test_a_linked_gds_path_is_sent_as_its_target_and_names_the_report(project, tmp_path):
    (tmp_path / "real.gds").write_bytes(b"")
    (tmp_path / "alias.gds").symlink_to(tmp_path / "real.gds")
    viewpush.viewpush(Path("alias.gds"), make_report())
    report = report_dir(project) / "real.lyrdb"
    assert communication.sent == [ShowGdsMessage(gds=str(tmp_path / "real.gds"), lyrdb=str(report))]
    assert report.is_file()


def test_a_gds_path_need_not_exist(project, tmp_path):
    viewpush.viewpush(Path("missing.gds"))
    assert communication.sent == [ShowGdsMessage(gds=str(tmp_path / "missing.gds"), lyrdb="")]


def test_an_existing_report_file_is_copied_under_the_gds_stem(project, tmp_path):
    source = tmp_path / "drc.lyrdb"
    make_report(source)
    viewpush.viewpush(make_cell("mzi"), lyrdb=str(source))

    [call] = kcell.shown
    assert call["lyrdb"] == str(source)  # the show function gets the path itself
    copy = report_dir(project) / "mzi.lyrdb"
    [message] = communication.sent
    assert message.lyrdb == str(copy)
    loaded = rdb.ReportDatabase("x")
    loaded.load(str(copy))
    assert [c.name() for c in loaded.each_category()] == ["width"] and loaded.num_items() == 1


def test_a_report_object_is_saved_under_the_gds_stem(project):
    report = make_report()
    viewpush.viewpush(make_cell("mzi"), report)
    assert kcell.shown[0]["lyrdb"] is report
    assert communication.sent[0].lyrdb == str(report_dir(project) / "mzi.lyrdb")
    assert (report_dir(project) / "mzi.lyrdb").is_file()


@pytest.mark.parametrize("lyrdb", ["missing.lyrdb", Path("missing.lyrdb"), 42, object()])
def test_no_report_means_an_empty_report_text_without_warning(project, lyrdb):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        viewpush.viewpush(make_cell("c"), lyrdb)
    assert communication.sent[0].lyrdb == ""
    assert not report_dir(project).exists()


def test_show_files_are_overwritten(project):
    viewpush.viewpush(make_cell("twice"), make_report())
    viewpush.viewpush(make_cell("twice"), make_report())
    assert communication.sent[0] == communication.sent[1]
    assert sorted(p.name for p in report_dir(project).iterdir()) == ["twice.lyrdb"]


# ---------------------------------------------------------------------------
# Failures while handing over become warnings


def test_a_failing_channel_becomes_a_warning_blaming_the_caller(project):
    communication.fail_next(ConnectionError("panel is gone"))
    with pytest.warns(UserWarning) as record:
        assert viewpush.viewpush(make_cell("c")) is None
    [warning] = record
    assert str(warning.message) == "panel is gone"
    assert warning.category is UserWarning and warning.filename == THIS_FILE
    assert communication.sent == [] and len(kcell.shown) == 1


def test_the_warning_goes_through_the_module_binding(project, monkeypatch):
    calls = []
    monkeypatch.setattr(viewpush, "warnings", types.SimpleNamespace(warn=lambda *a, **kw: calls.append((a, kw))))
    communication.fail_next(ConnectionError("panel is gone"))
    viewpush.viewpush(make_cell("c"))
    [(arguments, keywords)] = calls
    assert arguments == ("panel is gone",) and set(keywords) == {"stacklevel"}


def test_a_failing_setting_becomes_a_warning(project, monkeypatch):
    def broken():
        raise RuntimeError("no vorlane project found")

    monkeypatch.setattr(viewpush, "get_project_dir", broken)
    with pytest.warns(UserWarning, match="^no vorlane project found$"):
        viewpush.viewpush(make_cell("c"))
    assert communication.sent == []


def test_an_unreadable_report_file_becomes_a_warning(project, tmp_path):
    (tmp_path / "bad.lyrdb").write_text("not a report")
    with pytest.warns(UserWarning):
        viewpush.viewpush(make_cell("c"), tmp_path / "bad.lyrdb")
    assert communication.sent == []


def test_a_value_that_is_neither_cell_nor_path_becomes_a_warning(project):
    with pytest.warns(UserWarning):
        viewpush.viewpush(12)
    assert communication.sent == [] and kcell.shown[0]["layout"] == 12


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_are_not_turned_into_warnings(project, exc):
    communication.fail_next(exc())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(exc):
            viewpush.viewpush(make_cell("c"))


# ---------------------------------------------------------------------------
# Cell names that would escape the show directory


@pytest.mark.parametrize("name", [".", "..", "a/b", "../../outside", "/abs"])
def test_a_cell_name_that_is_not_a_plain_file_name_is_refused(project, name):
    cell = make_cell("c")
    cell.name = name
    with pytest.warns(UserWarning, match="cannot be used as a file name"):
        viewpush.viewpush(cell)
    assert communication.sent == []
    written = [p for p in project.parent.rglob("*.gds")]
    assert written == []


@pytest.mark.parametrize(
    "name, accepted",
    [
        ("", False),
        ("a\0b", False),
        ("a\ud800b", False),  # a lone surrogate that no file name can hold
        ("a\udcffb", True),  # an undecodable byte as os.fsdecode gives it: a name like any other
    ],
)
def test_names_are_judged_as_the_texts_they_are(project, monkeypatch, name, accepted):
    class Cell:
        def __init__(self, name):
            self.name = name
            self.written = []

        def write(self, path):
            self.written.append(path)
            path.write_bytes(b"layout\x00\x04\x07\x00\x00\x04\x04\x00")  # ends as a GDS library ends (ENDSTR, ENDLIB)

    monkeypatch.setattr(viewpush, "tvx", type("tvx", (), {"ProtoTKCell": Cell, "rdb": rdb}))
    cell = Cell(name)
    if accepted:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            viewpush.viewpush(cell)
        gds = project / "build" / "gds" / "show" / f"{name}.gds"
        assert gds.read_bytes().startswith(b"layout") and communication.sent == [ShowGdsMessage(gds=str(gds), lyrdb="")]
        # The cell wrote in a private directory, emptied since.
        [written] = cell.written
        assert written.parent.name.startswith(".vorlane-") and list(written.parent.iterdir()) == []
    else:
        with pytest.warns(UserWarning, match="cannot be used as a file name"):
            viewpush.viewpush(cell)
        assert cell.written == [] and communication.sent == []


class FailingCell(tavrix.DKCell):
    """A cell whose writer fails naming the file it was given, as the layout library's writer does."""

    def write(self, path, *args, **kwargs):
        raise OSError(errno.ENOSPC, "No space left on device", str(path))


class FailingReport(rdb.ReportDatabase):
    def save(self, filename):
        raise OSError(errno.ENOSPC, "No space left on device", str(filename))


@pytest.mark.parametrize(
    "cell, report, shown",
    [
        (lambda: FailingCell(name="c"), None, Path("build", "gds", "show", "c.gds")),
        (lambda: make_cell("c"), lambda: FailingReport("findings"), Path("build", "lyrdb", "temp", "c.lyrdb")),
    ],
    ids=["show-gds", "report-database"],
)
def test_a_failing_library_write_names_the_show_file(project, tmp_path, monkeypatch, cell, report, shown):
    temporary = tmp_path / "tmp"
    temporary.mkdir(mode=0o700)
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    with pytest.warns(UserWarning) as caught:
        viewpush.viewpush(cell(), report and report())
    [warning] = caught
    assert str(project / shown) in str(warning.message) and str(temporary) not in str(warning.message)
    assert list(temporary.iterdir()) == [] and communication.sent == []
