"""check_conn: the local connectivity check of a GDS file's top cell."""

import inspect
import os
import tempfile
import xml.etree.ElementTree as ET

import pytest

import quillet
import tavrix


@pytest.fixture(autouse=True)
def private_temporary_directory(tmp_path, monkeypatch):
    """The system's temporary directory, a private one: the report's file is
    made there and written again by name, which a shared one (/tmp) allows
    only where the kernel keeps other users' links there from being followed."""
    directory = tmp_path / "tmp"
    directory.mkdir(mode=0o700)
    monkeypatch.setattr(tempfile, "tempdir", str(directory))


@pytest.fixture
def open_port_gds(tmp_path):
    """A GDS file whose top cell holds one instance with an unconnected optical port."""
    lib = tavrix.KCLayout("fixture")
    child = tavrix.DKCell(name="straight", kcl=lib)
    child.add_polygon([(0, -0.25), (10, -0.25), (10, 0.25), (0, 0.25)], (1, 0))
    child.add_port("o1", center=(0, 0), orientation=180, width=0.5, layer=(1, 0))
    child.add_port("o2", center=(10, 0), orientation=0, width=0.5, layer=(1, 0), port_type="electrical")
    top = tavrix.DKCell(name="top", kcl=lib)
    top.add_ref(child, name="s1")
    path = tmp_path / "top.gds"
    top.write(path)
    return path


class FakeReport:
    """Stands in for the library's report database: saves a fixed text."""

    saved = []

    def __init__(self, text, fail=None):
        self.text, self.fail = text, fail

    def save(self, path):
        FakeReport.saved.append(path)
        with open(path, "w") as fh:
            fh.write(self.text)
        if self.fail:
            raise self.fail


@pytest.fixture
def saved_text(check, monkeypatch):
    """Makes check_conn see a report that saves `text`; returns a setter."""
    FakeReport.saved = []
    state = {}

    class Layout:
        def __init__(self, name):
            state["name"] = name

        def read(self, path):
            state["read"] = path

        def top_kcell(self):
            return self

        def connectivity_check(self, *, port_types):
            state["port_types"] = port_types
            return state["report"]

    monkeypatch.setattr(check, "ql", type("ql", (), {"tvx": type("tvx", (), {"KCLayout": Layout})}))

    def use(text, fail=None):
        state["report"] = FakeReport(text, fail)
        return state

    return use


def test_signature(check):
    assert str(inspect.signature(check.check_conn)) == "(path: 'str | Path', *, verbose: 'bool' = True) -> 'str'"


def test_a_real_layout_gives_the_reports_xml(check, open_port_gds, capsys):
    cells_before = len(quillet.celldb.tkcells)
    xml = check.check_conn(open_port_gds)
    assert xml.startswith("<?xml") and xml.endswith("\n")
    root = ET.fromstring(xml)
    values = [v.text for v in root.iter("value")]
    assert any("open port" in (v or "") and "s1,o1" in v for v in values)
    assert any("s1,o2" in (v or "") for v in values)  # electrical ports are checked too
    assert len(quillet.celldb.tkcells) == cells_before  # the process-wide library is left alone
    assert capsys.readouterr().err.splitlines() == [
        f"reading gds at {open_port_gds!r}...",
        "checking connectivity...",
        "done!",
    ]


def test_each_call_uses_a_new_library_named_conn(check, saved_text):
    state = saved_text("<x/>\n")
    assert check.check_conn("some.gds", verbose=False) == "<x/>\n"
    assert state["name"] == "conn" and state["read"] == "some.gds"
    assert state["port_types"] == ["optical", "electrical"]


@pytest.mark.parametrize(
    "text, expected",
    [
        ('<?xml version="1.0"?>\n<a>\n</a>\n', '<?xml version="1.0"?>\n<a>\n</a>\n'),
        ("warning: x\n\n   \n  <a>\n</a>\n", "  <a>\n</a>\n"),
        ("\t<a/>", "\t<a/>"),
        ("no < here\n<b/>", "<b/>"),
    ],
)
def test_lines_before_the_first_tag_are_dropped(check, saved_text, text, expected):
    saved_text(text)
    assert check.check_conn("x.gds", verbose=False) == expected


@pytest.mark.parametrize("text", ["", "\n\n", "only text\nand more\n"])
def test_a_report_without_xml_is_an_error(check, saved_text, text):
    saved_text(text)
    with pytest.raises(RuntimeError, match=r"^Connectivity report is empty or not XML\.$"):
        check.check_conn("x.gds", verbose=False)


@pytest.mark.parametrize("fail", [None, OSError("disk full")])
def test_the_temporary_file_is_removed_in_every_case(check, saved_text, fail):
    saved_text("<a/>\n", fail)
    if fail:
        with pytest.raises(OSError, match="disk full"):
            check.check_conn("x.gds", verbose=False)
    else:
        check.check_conn("x.gds", verbose=False)
    [path] = FakeReport.saved
    assert not os.path.exists(path)


def test_quiet_runs_print_nothing(check, saved_text, capsys):
    saved_text("<a/>")
    check.check_conn("x.gds", verbose=False)
    assert capsys.readouterr() == ("", "")


def test_library_errors_propagate(check, tmp_path, capsys):
    with pytest.raises(FileNotFoundError):
        check.check_conn(tmp_path / "missing.gds")
    assert capsys.readouterr().err.splitlines() == [f"reading gds at {tmp_path / 'missing.gds'!r}..."]
