"""Hostile inputs: self-containing nodes, odd lengths, and names that are no texts."""

import ast
import sys
import textwrap
import types
from pathlib import Path

import pytest

from vorlane.core import imports


def partial_call():
    return ast.Call(func=ast.Name(id="partial", ctx=ast.Load()), args=[], keywords=[])


def self_containing(node_type):
    node = node_type(elts=[], ctx=ast.Store())
    node.elts.append(node)
    return node


class Sized:
    """Elements that claim a length beyond a C int and give `item` at every index."""

    def __init__(self, length, item):
        self.length = length
        self.item = item

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        return self.item


def sized_tuple(length, item):
    return ast.Tuple(elts=Sized(length, item), ctx=ast.Store())


@pytest.mark.parametrize(
    "target, value, expected",
    [
        (self_containing(ast.Tuple), None, RecursionError),
        (self_containing(ast.List), None, RecursionError),
        # Lengths that differ only beyond 32 bits still differ.
        (sized_tuple(2**32 + 1, ast.Name(id="p", ctx=ast.Store())), ast.Tuple(elts=[partial_call()], ctx=ast.Load()), False),
        (sized_tuple(2**31, ast.Name(id="p", ctx=ast.Store())), sized_tuple(2**31, partial_call()), True),
    ],
)
def test_contains_partial_call_on_hostile_targets(target, value, expected):
    node = ast.Assign(targets=[target], value=target if value is None else value)
    if isinstance(expected, type):
        with pytest.raises(expected):
            imports._contains_partial_call(node, "p")
    else:
        assert imports._contains_partial_call(node, "p") is expected


def odd_name_path(name):
    class OddNamePath(type(Path())):
        @property
        def name(self):
            return name

    return OddNamePath


@pytest.mark.parametrize("name", [None, 1.5, 10**400, object(), b"__init__.py"], ids=["none", "float", "huge int", "object", "bytes"])
def test_base_pdk_stage_with_a_path_whose_name_is_no_text(tmp_path, monkeypatch, name):
    file = tmp_path / "oddpdk.py"
    file.write_text("from functools import partial\n\nodd_cell = partial(print)\n")
    pdk_module = types.ModuleType("oddpdk")
    pdk_module.__file__ = str(file)
    monkeypatch.setitem(sys.modules, "oddpdk", pdk_module)
    monkeypatch.setattr(imports, "settings", types.SimpleNamespace(get_pdk_name=lambda: "oddpdk"))
    monkeypatch.setattr(imports, "Path", odd_name_path(name))
    # A path whose name is no text is a single-module PDK: its own file is scanned.
    assert imports._find_partial_definition_in_base_pdk.__wrapped__("odd_cell") == file


class Lines:
    """The lines of a file, with a length beyond a C int."""

    def __init__(self, length):
        self.length = length

    def __iter__(self):
        return iter(["@cell", "def big():"])

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        return ["@cell", "def big():"][index]


@pytest.mark.parametrize("length", [2**31, 2**32, 2**32 + 1])
def test_cells_by_text_with_more_lines_than_a_c_int(length):
    text = types.SimpleNamespace(splitlines=lambda: Lines(length))
    path = types.SimpleNamespace(suffix=".py", name="big.py", read_text=lambda: text)
    assert imports.get_cells_from_regex(path) == ["big"]


@pytest.mark.parametrize(
    "parts, error",
    [
        ([], IndexError),
        ((), IndexError),
        ([5], TypeError),
        (("odd_top", "x"), None),
        (["odd_top"], None),
    ],
)
def test_import_modules_with_a_module_that_renames_itself(tmp_path, monkeypatch, parts, error):
    stem = f"renamed_{len(parts)}_{type(parts).__name__}_{error.__name__ if error else 'ok'}"
    file = tmp_path / f"{stem}.py"
    # The module leaves as its __name__ an object whose split gives `parts`.
    file.write_text(textwrap.dedent(
        f"""
        class OddName:
            def split(self, separator):
                return {parts!r}

            def __len__(self):
                return 7

        __name__ = OddName()
        """
    ))  # fmt: skip
    monkeypatch.setattr(imports, "settings", types.SimpleNamespace(get_pics_dir=lambda: tmp_path))
    try:
        modules, errors = imports.import_modules(paths=[file], from_project=False)
    finally:
        sys.modules.pop(stem, None)
    if error is None:
        assert list(modules) == [file] and errors == {}
    else:
        assert modules == {} and list(errors) == [file]
        name, raised = errors[file]
        assert name == stem and type(raised) is error


class Stem:
    """A path-like stem that is no text."""

    def __fspath__(self):
        return "net"

    def __str__(self):
        return "net"


class OddStemPath(type(Path())):
    @property
    def stem(self):
        return Stem()


def test_schematic_whose_stem_is_no_text(tmp_path, monkeypatch):
    file = tmp_path / "net.pic.yml"
    file.write_text("instances: {}\n")
    monkeypatch.setattr(imports, "Path", OddStemPath)
    with pytest.raises(TypeError):
        imports.import_picyml(file)
    assert "net_picyml" not in sys.modules
