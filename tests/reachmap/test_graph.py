"""The graph of cell factories built from the analyser's data."""

import inspect
from pathlib import Path

import networkx as nx
import pytest

from graphdata import CELL, function, source_of
from vorlane import logger
from vorlane.core import reachmap

ATTRIBUTES = ["full_name", "short_name", "source", "module", "package", "has_model", "default_settings",
              "is_partial", "pdk_type", "tags", "other_sources"]  # fmt: skip


def test_module_surface():
    assert reachmap.__doc__ == "Create a graph of the layout library's components and functions."
    names = [name for name in vars(reachmap) if not name.startswith("__")]
    assert names == [
        "importlib", "Iterable", "cache", "Path", "TYPE_CHECKING", "lazy_import", "get_base_pdk", "ql", "m", "log",
        "settings", "nx", "plt", "generate_call_graph", "default_lib_paths", "create_reachmap", "_get_errors",
        "_is_valid_node", "get_static_records", "plot_reachmap", "_int_hash", "_color_map", "_find_lib_root",
        "_find_lib_name", "_extract_module_names", "_is_submodule_of",
    ]  # fmt: skip
    assert str(inspect.signature(reachmap.create_reachmap)) == "(graph_data=None, /, *, lib_paths=None)"
    assert reachmap.create_reachmap.__doc__.splitlines() == [
        "Create a directed graph from the call graph data.",
        "",
        "Args:",
        "    graph_data: Optional pre-generated call graph data.",
        "    lib_paths: module name -> library path mapping of all relevant python libraries.",
    ]


def nodes_of(graph):
    return {name: (data["package"], [Path(s).name for s in data["other_sources"]]) for name, data in graph.nodes(data=True)}


LIBS_TWO = {"pdk": "/pdk", "quillet": "/ql"}
LIBS_THREE = {"proj": "/proj", "pdk": "/pdk", "quillet": "/ql"}

# (name, lib_paths, functions, nodes {short: (package, other source file names)}, edges)
CLASH_CASES = [
    (
        "earlier library wins; a caller of the loser still gets the edge",
        {"proj": "/p", "pdk": "/d"},
        {
            "pdk.cells.wg": function(CELL),
            "proj.wg": function(CELL),
            "proj.mzi": function(CELL, calls=["pdk.cells.wg"]),
        },
        {"wg": ("proj", ["cells.py"]), "mzi": ("proj", [])},
        [("mzi", "wg")],
    ),
    (
        "three libraries: the layout library gives no nodes",
        LIBS_THREE,
        {"quillet.components.bend": function(CELL), "pdk.ring": function(CELL, calls=["quillet.components.bend"])},
        {"ring": ("pdk", [])},
        [],
    ),
    (
        "two libraries: the layout library's cells are nodes and lose every clash",
        LIBS_TWO,
        {"quillet.components.bend": function(CELL), "pdk.bend": function(CELL), "quillet.components.pad": function(CELL)},
        {"bend": ("pdk", ["components.py"]), "pad": ("quillet", [])},
        [],
    ),
    (
        "two modules of one library: the first in the data wins",
        {"pdk": "/d"},
        {"pdk.a.taper": function(CELL), "pdk.b.taper": function(CELL)},
        {"taper": ("pdk", ["b.py"])},
        [],
    ),
    (
        "a cell wrapping a same-named cell of another library gets no edge to it",
        {"proj": "/p", "pdk": "/d"},
        {"proj.waveguide": function(CELL, calls=["pdk.waveguide"]), "pdk.waveguide": function(CELL)},
        {"waveguide": ("proj", ["pdk.py"])},
        [],
    ),
    (
        "resolved defaults: only a differing text naming a cell is a child",
        {"pdk": "/d"},
        {
            "pdk.top": function(
                CELL,
                defaults={"a": "bend", "b": "straight", "c": "3", "d": "wg"},
                resolved={"a": "pdk.bend", "b": "straight", "c": 3, "d": "pdk.plain"},
            ),
            "pdk.bend": function(CELL),
            "pdk.straight": function(CELL),
            "pdk.plain": function("functools.cache"),
        },
        {"top": ("pdk", []), "bend": ("pdk", []), "straight": ("pdk", [])},
        [("top", "bend")],
    ),
    (
        "children outside the data or without a cell decorator make no edge; component gets count",
        {"pdk": "/d"},
        {
            "pdk.top": function(CELL, calls=["pdk.helper", "missing.fn"], gets=["pdk.leaf"]),
            "pdk.helper": function(),
            "pdk.leaf": function("yaml"),
        },
        {"top": ("pdk", []), "leaf": ("pdk", [])},
        [("top", "leaf")],
    ),
    (
        "a child skipped for another reason is reached through the winner of its name",
        {"pdk": "/d", "other": "/o"},
        {
            "pdk.top": function(CELL, calls=["quillet.samples.loop", "outside.wg"]),
            "quillet.samples.loop": function(CELL),
            "outside.wg": function(CELL),
            "pdk.wg": function(CELL),
        },
        {"top": ("pdk", []), "wg": ("pdk", [])},
        [("top", "wg")],
    ),
    (
        "the samples prefix is plain text; written decorators count",
        {"quillet": "/ql"},
        {
            "quillet.samplesx.f": function(CELL),
            "quillet.c.written": function(written=["quillet.cell(...)"]),
            "quillet.c.bare": function("cell"),
        },
        {"written": ("quillet", [])},
        [],
    ),
    (
        "a library name matches a longer first part that begins with it",
        {"cs": "/cs", "cspdk": "/cspdk"},
        {"cspdk.cells.wg": function(CELL)},
        {"wg": ("cs", [])},
        [],
    ),
    (
        "duplicate children make one edge; nodes keep first-appearance order",
        {"pdk": "/d"},
        {"pdk.z": function(CELL, calls=["pdk.a"], gets=["pdk.a"]), "pdk.a": function(CELL)},
        {"z": ("pdk", []), "a": ("pdk", [])},
        [("z", "a")],
    ),
]


@pytest.mark.parametrize("name, lib_paths, functions, nodes, edges", CLASH_CASES, ids=[c[0] for c in CLASH_CASES])
def test_graph_cases(fake_settings, graph_data, name, lib_paths, functions, nodes, edges):
    graph = reachmap.create_reachmap(graph_data(functions), lib_paths=lib_paths)
    assert type(graph) is nx.DiGraph
    assert nodes_of(graph) == nodes and list(graph.nodes) == list(nodes)
    assert sorted(graph.edges) == sorted(edges)
    assert not any(u == v for u, v in graph.edges)


def test_node_attributes(fake_settings, graph_data, tmp_path):
    data = graph_data({
        "pdk.cells.ring": function(CELL, defaults={"r": "10"}, resolved={"r": 10}, partial=True, tags=["t"]),
        "pics.cells.top": function(CELL, calls=["pdk.cells.ring"]),
    })  # fmt: skip
    fake_settings.pics = tmp_path / "src" / "pics"
    graph = reachmap.create_reachmap(data, lib_paths={"pdk": "/d", "pics": "/p"})
    ring = graph.nodes["ring"]
    assert list(ring) == ATTRIBUTES
    entry = data["functions"]["pdk.cells.ring"]
    assert ring == {
        "full_name": "pdk.cells.ring", "short_name": "ring", "source": source_of(tmp_path, "pdk.cells"),
        "module": "pdk.cells", "package": "pdk", "has_model": False, "default_settings": {"r": "10"},
        "is_partial": True, "pdk_type": "base_pdk", "tags": ["t"], "other_sources": [],
    }  # fmt: skip
    assert ring["default_settings"] is entry["parameter_defaults"] and ring["tags"] is entry["tags"]
    assert graph.nodes["top"]["pdk_type"] == "pdk"
    assert graph.edges[("top", "ring")] == {} and graph.graph == {}


def test_ignored_and_unknown_modules(fake_settings, graph_data, tmp_path):
    data = graph_data({"pdk.keep": function(CELL), "pdk.skip.cell": function(CELL)})
    data["functions"]["lonely"] = function(CELL)
    data["functions"]["pdk.gone.cell2"] = function(CELL)
    fake_settings.ignored = frozenset({Path(source_of(tmp_path, "pdk.skip")).resolve()})
    with logger.capture() as lines:
        graph = reachmap.create_reachmap(data, lib_paths={"pdk": "/d", "lonely": "/l"})
    assert list(graph.nodes) == ["keep"]
    assert ("debug", "Module pdk.gone not found in graph data for function pdk.gone.cell2.") in lines
    assert ("debug", "Module  not found in graph data for function lonely.") in lines


def test_missing_inputs(fake_settings, graph_data, monkeypatch):
    monkeypatch.setattr(reachmap, "default_lib_paths", lambda: {})
    with pytest.raises(ValueError, match=r"^No library paths given to create reachmap from\.$"):
        reachmap.create_reachmap({"functions": {}}, lib_paths={})
    calls = []
    monkeypatch.setattr(reachmap, "generate_call_graph", lambda paths: calls.append(paths) or None)
    libs = {"a": Path("/x/a"), "b": "/y/b"}
    with pytest.raises(ValueError) as caught:
        reachmap.create_reachmap({}, lib_paths=libs)
    assert str(caught.value) == "Could not parse any static call graph data from given lib paths:\n['a', 'b']."
    assert calls == [{"a": "/x/a", "b": "/y/b"}]
    monkeypatch.setattr(reachmap, "generate_call_graph", lambda paths: [])
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        reachmap.create_reachmap(lib_paths=libs)
    monkeypatch.setattr(reachmap, "default_lib_paths", lambda: ("a",))
    with pytest.raises(TypeError, match="^Expected dict, got tuple$"):
        reachmap.create_reachmap()


def test_default_lib_paths_are_used_when_none_given(fake_settings, graph_data, monkeypatch):
    data = graph_data({"pdk.wg": function(CELL)})
    monkeypatch.setattr(reachmap, "default_lib_paths", lambda: {"pdk": Path("/d")})
    monkeypatch.setattr(reachmap, "generate_call_graph", lambda paths: data if paths == {"pdk": "/d"} else None)
    assert list(reachmap.create_reachmap()) == ["wg"]


@pytest.mark.parametrize(
    "args, message",
    [
        (([],), "Argument 'graph_data' has incorrect type (expected dict, got list)"),
        (({},), None),
    ],
)
def test_argument_types(fake_settings, args, message, monkeypatch):
    if message is None:
        with pytest.raises(TypeError, match=r"Argument 'lib_paths' has incorrect type \(expected dict, got tuple\)"):
            reachmap.create_reachmap(*args, lib_paths=())
        return
    with pytest.raises(TypeError) as caught:
        reachmap.create_reachmap(*args)
    assert str(caught.value) == message


def test_required_keys(fake_settings, graph_data):
    data = graph_data({"pdk.wg": function(CELL)})
    del data["functions"]["pdk.wg"]["tags"]
    with pytest.raises(KeyError, match="tags"):
        reachmap.create_reachmap(data, lib_paths={"pdk": "/d"})
    with pytest.raises(TypeError, match=r"Argument 'func_info' has incorrect type \(expected dict, got list\)"):
        reachmap.create_reachmap({"functions": {"pdk.x": []}, "modules": {}}, lib_paths={"pdk": "/d"})
    with pytest.raises(KeyError, match="modules"):
        reachmap.create_reachmap({"functions": {}}, lib_paths={"pdk": "/d"})


@pytest.mark.parametrize(
    "entry, valid",
    [
        ({}, False),
        ({"decorators": ["quillet.cell(...)"]}, True),
        ({"resolved_decorators": ["pdk_device"]}, True),
        ({"resolved_decorators": ["cell", "ql.cell"]}, False),
        ({"resolved_decorators": ("yaml",)}, True),
        ({"resolved_decorators": ["quillet._cell.cell_with_module_name(...)"]}, True),
    ],
)
def test_is_valid_node(entry, valid):
    assert reachmap._is_valid_node(entry) is valid


def test_is_valid_node_refuses_none():
    with pytest.raises(TypeError):
        reachmap._is_valid_node({"decorators": None})


def test_get_errors():
    data = {"modules": {"a": {"errors": ["E: x (line 1)"]}, "b": {}, "c": {"errors": None}, "d": {"errors": "x"}}}
    assert reachmap._get_errors(data, "a") == ["E: x (line 1)"]
    assert reachmap._get_errors(data, "b") == [] and reachmap._get_errors(data, "z") == []
    assert reachmap._get_errors({}, "a") == [] and reachmap._get_errors(data, "c") is None
    with pytest.raises(TypeError, match="^Expected list, got str$"):
        reachmap._get_errors(data, "d")


def test_demo_project_graph(demo):
    """The analyser run on the demo project and the layout library."""
    import quillet

    pics = demo / "demo" / "pics"
    graph = reachmap.create_reachmap(lib_paths={"demo.pics": pics, "quillet": Path(quillet.__file__).parent})
    assert {"mzi", "mzi_yaml", "ring", "splitter_wide", "waveguide_medium", "bend_tight"} <= set(graph.nodes)
    assert set(graph.successors("mzi")) == {"splitter_1x2", "waveguide"}
    assert set(graph.successors("mzi_yaml")) == {"splitter_1x2", "waveguide"}
    assert graph.nodes["mzi"]["pdk_type"] == "pdk" and graph.nodes["waveguide"]["pdk_type"] == "base_pdk"
    assert "sample_loop" not in graph.nodes
