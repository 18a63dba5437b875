"""Hostile inputs: analyser mappings with odd items, deep module names, names that are no texts."""

import collections
import re
import types

import pytest

from graphdata import CELL, function
from vorlane.core import reachmap


class OddMapping:
    """A mapping whose items() gives whatever it was made with."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return list(self._items)


ODD_ITEMS = [
    ([1], TypeError, "cannot unpack non-iterable int object"),
    ([("pdk.cell",)], ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([("pdk.cell", {}, "extra")], ValueError, "too many values to unpack (expected 2)"),
]


@pytest.mark.parametrize("items, error, message", ODD_ITEMS)
def test_functions_mapping_whose_items_are_no_pairs(fake_settings, graph_data, items, error, message):
    data = graph_data({"pdk.cell": function(CELL)})
    data["functions"] = OddMapping(items)
    with pytest.raises(error, match=re.escape(message)):
        reachmap.create_reachmap(data, lib_paths={"pdk": "/pdk"})


@pytest.mark.parametrize("items, error, message", ODD_ITEMS)
def test_resolved_defaults_whose_items_are_no_pairs(fake_settings, graph_data, items, error, message):
    data = graph_data({"pdk.cell": function(CELL)})
    data["functions"]["pdk.cell"]["resolved_parameter_defaults"] = OddMapping(items)
    with pytest.raises(error, match=re.escape(message)):
        reachmap.create_reachmap(data, lib_paths={"pdk": "/pdk"})


def test_resolved_defaults_as_two_item_lists_unpack(fake_settings, graph_data):
    data = graph_data({"pdk.cell": function(CELL), "pdk.wg": function(CELL)})
    data["functions"]["pdk.cell"]["parameter_defaults"] = {"arm": "straight"}
    data["functions"]["pdk.cell"]["resolved_parameter_defaults"] = OddMapping([["arm", "pdk.wg"]])
    graph = reachmap.create_reachmap(data, lib_paths={"pdk": "/pdk"})
    assert list(graph.edges) == [("cell", "wg")]


def cell_from(module):
    def cell():
        pass

    cell.__module__ = module
    return cell


DEEP = ".".join(["m"] * 200_000)


@pytest.mark.parametrize(
    "modules, expected",
    [
        ([DEEP], [DEEP]),
        ([DEEP + ".x", DEEP + ".y"], [DEEP]),
        (["top." + DEEP, "other.a"], ["top." + DEEP, "other.a"]),
    ],
)
def test_module_names_of_any_depth(modules, expected):
    base = types.SimpleNamespace(cells={str(i): cell_from(name) for i, name in enumerate(modules)})
    assert reachmap._extract_module_names(base) == expected


@pytest.mark.parametrize(
    "pdk_name, imported",
    [
        (collections.UserString("zz.cells"), "zz"),
        (collections.UserString("a.b.cells"), "a.b"),
        (collections.UserString(".cells"), ""),
    ],
)
def test_default_lib_paths_with_a_pdk_name_that_is_no_text(tmp_path, monkeypatch, pdk_name, imported):
    names = []

    def import_module(name):
        names.append(name)
        raise ImportError(name)

    fake_settings = types.SimpleNamespace(get_pics_dir=lambda: tmp_path, get_pdk_name=lambda: pdk_name,
                                          is_a_pdk=lambda: False)  # fmt: skip
    monkeypatch.setattr(reachmap, "settings", fake_settings)
    monkeypatch.setattr(reachmap, "_find_lib_name", lambda path: "project")
    monkeypatch.setattr(reachmap, "get_base_pdk", lambda: None)
    monkeypatch.setattr(reachmap, "_extract_module_names", lambda pdk: [])
    monkeypatch.setattr(reachmap, "_is_submodule_of", lambda name, parent: False)
    monkeypatch.setattr(reachmap, "importlib", types.SimpleNamespace(import_module=import_module))
    monkeypatch.setattr(reachmap, "ql", types.SimpleNamespace(__file__=None, __name__=None))
    assert reachmap.default_lib_paths.__wrapped__() == {"project": tmp_path}
    assert names == [imported] and isinstance(names[0], collections.UserString)


# Texts holding lone surrogates compare like any others. "\udce9" also names
# files (it stands for the byte 0xE9 in a file name); "\ud800" names no file.
@pytest.mark.parametrize(
    "module_name, parent_name, result",
    [
        ("a\ud800.b", "a\ud800", True),
        ("a\ud800", "a\ud800", True),
        ("a\ud800", "a\udc00", False),
        ("\ud800x", "\ud800", False),
        ("a.\ud800", "a", True),
    ],
)
def test_submodules_with_lone_surrogates(module_name, parent_name, result):
    assert reachmap._is_submodule_of(module_name, parent_name) is result


@pytest.mark.parametrize(
    "entry, valid",
    [
        ({"resolved_decorators": ["\ud800"]}, False),
        ({"resolved_decorators": ["\ud800", CELL]}, True),
        ({"decorators": ["quillet.cell\udce9"]}, False),
    ],
)
def test_decorators_with_lone_surrogates(entry, valid):
    assert reachmap._is_valid_node(entry) is valid


def test_graph_of_names_with_lone_surrogates(fake_settings, graph_data):
    functions = {
        "p\udce9.w\ud800": function(CELL),
        "p\udce9.top\udc00": function(CELL, calls=["p\udce9.w\ud800", "p\udce9.w\ud801"]),
        "p\udce9.w\ud801": function(CELL),
    }
    graph = reachmap.create_reachmap(graph_data(functions), lib_paths={"p\udce9": "/p"})
    assert list(graph.nodes) == ["w\ud800", "top\udc00", "w\ud801"]
    assert sorted(graph.edges) == [("top\udc00", "w\ud800"), ("top\udc00", "w\ud801")]
    assert graph.nodes["w\ud800"]["module"] == "p\udce9"


def test_module_names_with_lone_surrogates():
    base = types.SimpleNamespace(cells={"a": cell_from("x\ud800.y.a"), "b": cell_from("x\ud800.y.b")})
    assert reachmap._extract_module_names(base) == ["x\ud800.y"]
