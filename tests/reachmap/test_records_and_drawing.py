"""Factory records from the graph, and the graph's drawing."""

import inspect
import json
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import networkx as nx  # noqa: E402
import pytest  # noqa: E402

from graphdata import CELL, function, source_of  # noqa: E402
from vorlane.core import reachmap  # noqa: E402
from vorlane.models import FactoryRecord  # noqa: E402


@pytest.fixture
def graph(fake_settings, graph_data, tmp_path):
    data = graph_data({
        "proj.cells.top": function(CELL, calls=["proj.cells.left", "proj.cells.right"]),
        "proj.cells.left": function(CELL, calls=["pdk.leaf"]),
        "proj.cells.right": function(CELL, calls=["pdk.leaf"]),
        "pdk.leaf": function(CELL),
        "pdk.taper": function(CELL),
        "proj.other.taper": function(CELL),
        "proj.alone": function(CELL),
    })  # fmt: skip
    return reachmap.create_reachmap(data, lib_paths={"proj": "/p", "pdk": "/d"})


def test_signature_and_doc():
    assert str(inspect.signature(reachmap.get_static_records)) == (
        "(G=None, /, *, paths=()) -> 'dict[str, m.FactoryRecord]'"
    )
    assert reachmap.get_static_records.__doc__.splitlines()[0] == "Get static records from a call graph."


def test_children_come_first(graph, tmp_path):
    records = reachmap.get_static_records(graph)
    order = list(records)
    assert sorted(order) == sorted(graph.nodes)
    for parent, child in graph.edges:
        assert order.index(child) < order.index(parent)
    assert records["leaf"] == FactoryRecord.from_reachmap(graph, "leaf")
    assert json.loads(records["taper"].ignored_sources) == [source_of(tmp_path, "pdk")]


def test_graph_without_edges_keeps_node_order():
    graph = nx.DiGraph()
    for name in ["c", "a", "b"]:
        graph.add_node(name, source="/x.py", other_sources=[], pdk_type="pdk")
    assert list(reachmap.get_static_records(graph)) == ["c", "a", "b"]


@pytest.mark.parametrize(
    "paths, expected",
    [
        ((), None),
        ([], None),
        ([Path("/nowhere.py")], []),
        (iter([]), []),
        (["proj/cells.py"], ["top", "left", "right"]),
        (["pdk.py"], ["leaf", "taper"]),  # the loser's source keeps the node
        (["proj/other.py"], ["taper"]),
    ],
)
def test_source_filter(graph, tmp_path, monkeypatch, paths, expected):
    monkeypatch.chdir(tmp_path / "src")
    records = reachmap.get_static_records(graph, paths=paths)
    if expected is None:
        assert list(records) == list(reachmap.get_static_records(graph))
    else:
        assert sorted(records) == sorted(expected)


def test_filter_through_a_symlink(graph, tmp_path):
    link = tmp_path / "link"
    link.symlink_to(tmp_path / "src")
    assert sorted(reachmap.get_static_records(graph, paths=[str(link / "proj" / "cells.py")])) == [
        "left", "right", "top"]  # fmt: skip


def test_graph_is_built_when_none_is_given(graph, monkeypatch):
    monkeypatch.setattr(reachmap, "create_reachmap", lambda: graph)
    assert len(reachmap.get_static_records()) == len(graph)
    empty = nx.DiGraph()
    monkeypatch.setattr(reachmap, "create_reachmap", lambda: pytest.fail("built a graph"))
    assert reachmap.get_static_records(empty) == {}


def test_record_failures(graph):
    cyclic = nx.DiGraph([("a", "b"), ("b", "a")])
    for node in cyclic:
        cyclic.nodes[node].update(source="/x.py", other_sources=[], pdk_type="pdk")
    with pytest.raises(nx.NetworkXUnfeasible):
        reachmap.get_static_records(cyclic)
    bare = nx.DiGraph()
    bare.add_node("x")
    with pytest.raises(KeyError):
        reachmap.get_static_records(bare)
    with pytest.raises(TypeError):
        reachmap.get_static_records(graph, paths=None)


# ---------------------------------------------------------------------------
# Drawing


@pytest.mark.parametrize("text, value", [("ab", 6), ("a1", 8), ("12", 3), ("7", 7), ("00", 0), ("\u0663", 3),
                                         ("a", 7), ("", 0), ("demo.pics", 7)])  # fmt: skip
def test_int_hash(text, value):
    assert reachmap._int_hash(text) == value


def test_int_hash_wants_text():
    with pytest.raises(TypeError, match=r"Argument 's' has incorrect type \(expected str, got int\)"):
        reachmap._int_hash(5)


def graph_of(*packages):
    g = nx.DiGraph()
    for i, package in enumerate(packages):
        g.add_node(f"n{i}", package=package, short_name=f"n{i}")
    return g


@pytest.mark.parametrize(
    "packages, colours",
    [
        (["ab", "ba", "xy"], {"ab": "C6", "ba": "C7", "xy": "C8"}),
        (["9", "18"], {"9": "C9", "18": "C10"}),
        (["ab", "ab", "ab"], {"ab": "C6"}),
        ([], {}),
        ([str(i) for i in range(9)] + ["00"], {**{str(i): f"C{i}" for i in range(9)}, "00": "C0"}),
    ],
)
def test_color_map(packages, colours):
    assert reachmap._color_map(graph_of(*packages)) == colours


def test_plot_checks_its_arguments():
    with pytest.raises(TypeError, match=r"Argument 'prog' has incorrect type \(expected str, got NoneType\)"):
        reachmap.plot_reachmap(graph_of("a"), prog=None)
    with pytest.raises(TypeError):
        reachmap.plot_reachmap(graph_of("a"), "dot")
    no_package = nx.DiGraph()
    no_package.add_node("x")
    with pytest.raises(KeyError):
        reachmap.plot_reachmap(no_package, show=False)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("prog", ["neato", "dot"])
def test_plot_to_png(demo, tmp_path, prog):
    import quillet

    pics = demo / "demo" / "pics"
    graph = reachmap.create_reachmap(lib_paths={"demo.pics": pics, "quillet": Path(quillet.__file__).parent})
    del graph.nodes["tagged"]["short_name"]
    plt.figure(figsize=(10, 7))
    try:
        assert reachmap.plot_reachmap(graph, prog=prog, show=False) is None
        axes = plt.gca()
        legend = [text.get_text() for text in axes.get_legend().get_texts()]
        assert legend == ["demo.pics", "quillet"]
        labels = {text.get_text() for text in axes.texts}
        assert "mzi" in labels and "tagged" not in labels
        out = tmp_path / "reachmap_demo.png"
        plt.savefig(out, dpi=150)
        assert out.stat().st_size > 10_000
    finally:
        plt.close("all")


def test_plot_shows_when_asked(monkeypatch):
    shown = []
    monkeypatch.setattr(plt, "show", lambda: shown.append(True))
    try:
        reachmap.plot_reachmap(graph_of("a", "b"))
    finally:
        plt.close("all")
    assert shown == [True]


def test_sources_keep_their_text(graph, tmp_path):
    assert graph.nodes["leaf"]["source"] == source_of(tmp_path, "pdk")
