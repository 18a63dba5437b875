"""Schematic modules and cell names found by text."""

import sys
import textwrap
from pathlib import Path

import pydantic
import pytest
import yaml

import quillet as ql
from vorlane import logger
from vorlane.core import imports


# ---------------------------------------------------------------------------
# Schematic modules


def test_schematic_module_holds_one_cell(pics):
    path = pics / "mzi_yaml.pic.yml"
    text = path.read_text()
    module = imports.import_picyml(path)
    assert module.__name__ == "mzi_yaml_picyml" and sys.modules["mzi_yaml_picyml"] is module
    assert module.__doc__ == text and module.__file__ == str(path)
    assert not hasattr(module, "__spec__") or module.__spec__ is None
    assert [name for name in vars(module) if not name.startswith("__")] == ["mzi_yaml"]
    cell = module.mzi_yaml
    assert cell.__name__ == cell.__qualname__ == "mzi_yaml"
    assert cell.__module__ == "mzi_yaml_picyml" and cell.__doc__ == text
    assert cell.__wrapped__.__annotations__ == {"return": "ql.Component"}
    component = cell()
    assert isinstance(component, ql.Component) and component.name == "mzi_yaml"
    del sys.modules["mzi_yaml_picyml"]


@pytest.mark.parametrize("name, registered", [("demo.pics.mzi_yaml_picyml", "demo.pics.mzi_yaml_picyml"),
                                              ("", "mzi_yaml_picyml"), (None, "mzi_yaml_picyml")])  # fmt: skip
def test_schematic_module_name(pics, name, registered):
    module = imports.import_picyml(pics / "mzi_yaml.pic.yml", module_name=name)
    assert module.__name__ == registered and module.mzi_yaml.__module__ == registered
    assert sys.modules.pop(registered) is module


def test_schematic_reuse_and_reload(pics, monkeypatch):
    path = pics / "mzi_yaml.pic.yml"
    monkeypatch.chdir(pics)
    first = imports.import_picyml("mzi_yaml.pic.yml", module_name="demo.pics.mzi_yaml_picyml")
    assert first.__file__ == str(path)
    path.write_text(path.read_text() + "\n# edited\n")
    assert imports.import_picyml(path, module_name="demo.pics.mzi_yaml_picyml") is first
    second = imports.import_picyml(path, module_name="demo.pics.mzi_yaml_picyml", reload=True)
    assert second is not first and second.__doc__.endswith("# edited\n")
    assert sys.modules["demo.pics.mzi_yaml_picyml"] is second and first.__doc__ != second.__doc__
    path.unlink()
    assert imports.import_picyml(path, module_name="demo.pics.mzi_yaml_picyml") is second


def test_schematic_errors(pics, tmp_path):
    with pytest.raises(TypeError, match=r"Argument 'module_name' has incorrect type \(expected str, got int\)"):
        imports.import_picyml(pics / "mzi_yaml.pic.yml", 3)
    with pytest.raises(FileNotFoundError):
        imports.import_picyml(tmp_path / "missing.pic.yml")
    assert "missing_picyml" not in sys.modules


def test_constructor_error_becomes_syntax_error(pics):
    module = imports.import_path(pics / "tagged.pic.yml")
    assert module.__name__ == "demo.pics.tagged_picyml"
    with pytest.raises(SyntaxError, match=r"^Syntax error in YAML netlist\.$") as caught:
        module.tagged()
    assert isinstance(caught.value.__cause__, yaml.constructor.ConstructorError)


@pytest.mark.parametrize(
    "text, error",
    [
        ("instances: [unclosed\n", yaml.YAMLError),
        ("instances: {}\nwires: {}\n", pydantic.ValidationError),
    ],
)
def test_other_netlist_errors_pass_unchanged(tmp_path, text, error):
    path = tmp_path / "bad.pic.yml"
    path.write_text(text)
    module = imports.import_picyml(path, module_name="bad_netlist_picyml")
    try:
        with pytest.raises(error) as caught:
            module.bad()
        assert not isinstance(caught.value, SyntaxError)
    finally:
        del sys.modules["bad_netlist_picyml"]


# ---------------------------------------------------------------------------
# Cell names by text


def source(tmp_path, text, name="cells.py"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text))
    return path


@pytest.mark.parametrize(
    "text, names",
    [
        ("@cell\ndef a():\n    pass\n", ["a"]),
        ("@ql.cell\ndef a(): ...\n@cell(tags=['x'])\ndef b(): ...\n", ["a", "b"]),
        ("@cell\ndef a(): ...\n@cell\ndef a(): ...\n", ["a", "a"]),
        ("@cell\n@other\ndef a(): ...\n", [""]),
        ("@cell\n@cell_with_module_name\ndef a(): ...\n", ["", "a"]),
        ("@cell\n\ndef a(): ...\n", [""]),
        ("@cell\n# note\ndef a(): ...\n", [""]),
        ("class K:\n    @cell\n    def m(self): ...\n", [""]),
        ("@cell\nasync def a(): ...\n", [""]),
        ("@excellent\ndef a(): ...\n", ["a"]),
        ("@other  # a cell\ndef a(): ...\n", ["a"]),
        ("@Cell\ndef a(): ...\n", []),
        ("@cell(\n    tags=['x'],\n)\ndef a(): ...\n", [""]),
        ("def plain(): ...\n", []),
        ("@cell\rdef a(): ...\r", ["a"]),
        ("@cell\ndef \u00e9t\u00e9(): ...\n", ["\u00e9t\u00e9"]),
        # A decorator on the very last line decorates nothing.
        ("@cell\ndef a(): ...\n@cell", ["a", ""]),
        ("@cell", [""]),
    ],
)
def test_get_cells_from_regex(tmp_path, text, names):
    path = source(tmp_path, text)
    with logger.capture() as lines:
        assert imports.get_cells_from_regex(path) == names
    assert lines == [("debug", f"cells.py: found cells with regex: {names!r}")]


@pytest.mark.parametrize("name", ["cells.yml", "cells", "cells.pyw", "cells.PY"])
def test_get_cells_from_regex_wants_a_python_file(tmp_path, name):
    path = tmp_path / name  # never created: the file is not read
    with pytest.raises(ValueError, match=r"^Expected a Python file, got PosixPath\("):
        imports.get_cells_from_regex(path)


def test_get_cells_from_regex_read_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        imports.get_cells_from_regex(tmp_path / "missing.py")
    (tmp_path / "latin1.py").write_bytes(b"# caf\xe9\n@cell\ndef a(): ...\n")
    with pytest.raises(UnicodeDecodeError):
        imports.get_cells_from_regex(tmp_path / "latin1.py")


def test_demo_lastline_file(pics):
    assert imports.get_cells_from_regex(pics / "lastline.py") == ["first", ""]
    assert imports.get_cells_from_regex(pics / "broken.py") == ["broken_cell"]


def test_helpers(tmp_path):
    path = source(tmp_path, "x\n  @cell\ndef a(): ...\n@cell\n")
    assert imports._find_decorator_lines(path) == [2, 4]
    assert imports._extract_function_name("def  go_2(x):") == "go_2"
    assert imports._extract_function_name(" def go():") == ""
    with pytest.raises(TypeError, match=r"Argument 'def_line' has incorrect type \(expected str, got bytes\)"):
        imports._extract_function_name(b"def x():")


def test_helpers_are_late_bound(tmp_path, monkeypatch):
    path = source(tmp_path, "a\nb\nc\n")
    monkeypatch.setattr(imports, "_find_decorator_lines", lambda p: [0, 2])
    monkeypatch.setattr(imports, "_extract_function_name", lambda line: line.upper())
    assert imports.get_cells_from_regex(Path(path)) == ["A", "C"]
