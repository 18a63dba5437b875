"""The outside engine: the recursive netlist of a project's schematics and the engine call."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest
import yaml

from vorlane import settings
from vorlane.core import lvs


@pytest.fixture
def pics(tmp_path):
    """An empty project whose pics directory is returned."""
    (tmp_path / "pyproject.toml").write_text('[tool.vorlane]\nname = "proj"\n')
    pics = tmp_path / "proj" / "pics"
    pics.mkdir(parents=True)
    settings.configure(tmp_path)
    yield pics
    settings.reset()


def schematic(path: Path, *components, text=None):
    """A schematic whose instances place `components` (None: an instance without a component)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if text is None:
        instances = {f"i{n}": ({} if c is None else {"component": c}) for n, c in enumerate(components)}
        text = yaml.safe_dump({"instances": instances})
    path.write_text(text)
    return path


def test_walks_the_schematics_once_each(pics):
    top = schematic(pics / "top_frozen.pic.yml", "mid", "leaf", "mid", None, "pdk_cell", "")
    schematic(pics / "a" / "mid.pic.yml", "leaf", "top")
    schematic(pics / "b" / "mid_frozen.pic.yml", "never")
    schematic(pics / "leaf_frozen.pic.yml", "top")
    schematic(pics / "top.pic.yml", "never")
    result = lvs._build_recursive_netlist(str(top))
    assert list(result) == ["top", "mid", "leaf"]
    assert result["mid"] == yaml.safe_load((pics / "a" / "mid.pic.yml").read_text())
    assert result["leaf"] == {"instances": {"i0": {"component": "top"}}}


def test_first_file_of_the_walk_wins(pics):
    top = schematic(pics / "top.pic.yml", "dup")
    first, second = pics / "x" / "dup.pic.yml", pics / "y" / "dup.pic.yml"
    schematic(first, "from_x")
    schematic(second, "from_y")
    walked = [p for p in pics.rglob("*.pic.yml") if p.name == "dup.pic.yml"]
    assert lvs._build_recursive_netlist(str(top))["dup"] == yaml.safe_load(walked[0].read_text())


def test_empty_schematics_are_empty_mappings(pics):
    top = schematic(pics / "top.pic.yml", text="")
    assert lvs._build_recursive_netlist(str(top)) == {"top": {}}
    top = schematic(pics / "top.pic.yml", "empty")
    schematic(pics / "empty.pic.yml", text="# nothing\n")
    assert lvs._build_recursive_netlist(str(top)) == {"top": top_doc(top), "empty": {}}


def top_doc(path):
    return yaml.safe_load(path.read_text())


def test_bare_component_names_are_followed(pics):
    top = schematic(pics / "top.pic.yml", text="instances:\n  a: sub\n  b: {component: sub}\n")
    schematic(pics / "sub.pic.yml", text="instances: {x: waveguide}\n")
    assert list(lvs._build_recursive_netlist(str(top))) == ["top", "sub"]


@pytest.mark.parametrize(
    "text",
    [
        "base: &base {component: waveguide}\ninstances:\n  a: {<<: *base, settings: {length: 1e3}}\n  b: *base\n",
        "instances: {}\nsettings: {flags: [yes, No, on, OFF, ~, null], numbers: [017, 0x1f, 1_000, .inf, -.NaN, 1.5e3]}\n",
        "instances: {}\nsettings: {made: 2001-12-14, at: 2001-12-14t21:59:43.10-05:00, text: 'a: b', raw: !!str 12}\n",
    ],
    ids=["anchors-and-merge-keys", "yaml-1.1-scalars", "timestamps-and-tags"],
)
def test_schematics_read_as_the_safe_loader_reads_them(pics, text):
    top = schematic(pics / "top.pic.yml", text=text)
    [(name, document)] = lvs._build_recursive_netlist(str(top)).items()
    expected = yaml.safe_load(text)
    assert name == "top" and repr(document) == repr(expected)  # NaN equals nothing, its text does


@pytest.mark.parametrize(
    ("text", "error"),
    [
        ("- a\n- b\n", AttributeError),
        ("instances: {a: [1]}\n", AttributeError),
        ("instances: !!python/tuple [a, b]\n", yaml.constructor.ConstructorError),  # refused as the safe loader does
    ],
)
def test_malformed_schematics(pics, text, error):
    top = schematic(pics / "top.pic.yml", text=text)
    with pytest.raises(error):
        lvs._build_recursive_netlist(str(top))


def test_settings_import_comes_before_the_reference_path(pics, monkeypatch):
    monkeypatch.delattr(settings, "get_pics_dir")
    # A path that cannot even be resolved: the import must fail first.
    with pytest.raises(ImportError, match="get_pics_dir"):
        lvs._build_recursive_netlist("top\0.pic.yml")


def test_relative_reference(pics, monkeypatch):
    schematic(pics / "top.pic.yml", "sub")
    monkeypatch.chdir(pics)
    assert list(lvs._build_recursive_netlist("top.pic.yml")) == ["top"]


class Cell:
    """A layout cell that writes a small file, or fails to."""

    def __init__(self, name="top", fail=None):
        self.name, self.fail, self.written = name, fail, []

    def write(self, path):
        self.written.append(path)
        if self.fail:
            raise self.fail
        Path(path).write_bytes(b"gds")


@pytest.fixture
def engine():
    import norrik

    norrik.reset()
    yield norrik
    norrik.reset()


@pytest.fixture
def canned_netlist(monkeypatch):
    monkeypatch.setattr(lvs, "_build_recursive_netlist", lambda ref: {"top": {"instances": {}}, "ref": ref})


def test_engine_receives_file_netlist_and_top_cell(engine, canned_netlist, monkeypatch):
    seen = []
    monkeypatch.setattr(engine, "lvs_rdb", lambda path, netlist, *, top_cell: seen.append(
        (path, Path(path).read_bytes(), netlist, top_cell, oct(os.stat(Path(path).parent).st_mode & 0o777))) or "report")  # fmt: skip
    cell = Cell("layout_name")
    assert lvs._run_norrik_lvs(cell, "x.pic.yml") == "report"
    [(path, content, netlist, top_cell, mode)] = seen
    assert Path(path).name == "lvs.gds" and cell.written == [path] and content == b"gds"
    assert netlist == {"top": {"instances": {}}, "ref": "x.pic.yml"} and top_cell == "layout_name"
    assert mode == "0o700"
    assert not Path(path).parent.exists()


@pytest.mark.parametrize("where", ["write", "engine"])
def test_temporary_files_go_also_on_failure(engine, canned_netlist, tmp_path, monkeypatch, where):
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    failure = RuntimeError("boom")
    cell = Cell(fail=failure if where == "write" else None)
    if where == "engine":
        engine.fail_next(failure)
    with pytest.raises(RuntimeError) as raised:
        lvs._run_norrik_lvs(cell, "x.pic.yml")
    assert raised.value is failure
    assert list(tmp_path.iterdir()) == []


def test_temporary_directory_goes_when_the_file_cannot_be_deleted(engine, canned_netlist, tmp_path, monkeypatch):
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    cell = Cell()
    cell.write = lambda path: Path(path).mkdir()  # something that unlink refuses
    with pytest.raises(OSError):
        lvs._run_norrik_lvs(cell, "x.pic.yml")
    assert list(tmp_path.iterdir()) == []


def test_engine_not_installed(monkeypatch):
    monkeypatch.setitem(sys.modules, "norrik", None)
    monkeypatch.setattr(lvs, "_build_recursive_netlist", lambda ref: pytest.fail("netlist built"))
    with pytest.raises(ImportError) as raised:
        lvs._run_norrik_lvs(Cell(), "x.pic.yml")
    assert str(raised.value) == (
        "The 'norrik' LVS engine is selected but the 'norrik' package is not installed. "
        "Install it with: pip install norrik"
    )
    assert isinstance(raised.value.__cause__, ImportError)


def test_end_to_end_with_the_example(project):
    import norrik
    import quillet as ql

    cell = ql.read.from_yaml(project / "tap_coupler.pic.yml")
    report = lvs.run_lvs(cell, str(project / "tap_coupler.pic.yml"), engine="norrik")
    assert [v.string() for item in report.each_item() for v in item.each_value()] == [
        "net missing from the layout: drop,o1 tap,o3"
    ]
    [call] = norrik.calls
    assert list(call.netlist) == ["tap_coupler"] and call.top_cell == "tap_coupler"
    assert not Path(call.gds_path).exists()


@pytest.mark.parametrize("function", ["_run_norrik_lvs", "_build_recursive_netlist"])
@pytest.mark.parametrize("ref", [None, Path("x.pic.yml")])
def test_ref_must_be_text(function, ref):
    args = (Cell(), ref) if function == "_run_norrik_lvs" else (ref,)
    with pytest.raises(TypeError, match=r"Argument 'ref' has incorrect type \(expected str, got "):
        getattr(lvs, function)(*args)
