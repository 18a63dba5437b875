"""The intermediate records built from relevant lines."""

import pytest

from vorlane.core import netreader


def build(lines, component_map=None, **kwargs):
    return netreader._parse_into_ir(list(lines), component_map or {}, **kwargs)


def test_nesting_and_order():
    ir, comments = build([
        ".subckt top a b",
        "X1 a n wg $ first",
        ".subckt inner p q",
        "X2 p q wg",
        ".ends",
        "X3 n b wg",
        ".ends top",
    ])
    assert list(ir) == [2, 4, 3, 6, 1]
    assert comments == {2: "$ first"}
    top, inner = ir[1], ir[3]
    assert (top.parent_id, top.children_ids, top.ports) == (0, (2, 6), ("a", "b"))
    assert (inner.parent_id, inner.children_ids) == (1, (4,))
    assert [ir[i].parent_id for i in (2, 4, 6)] == [1, 3, 1]
    assert ir[2] == netreader.Conn(id=2, name="X1", component="wg", ports=("a", "n"), settings={}, parent_id=1)


def test_comments_of_lines_without_records():
    ir, comments = build(["* title", ".global gnd $ g", "X0 a b wg $ outside", ".subckt t a", ".ends"])
    assert comments == {1: "* title", 2: "$ g", 3: "$ outside"}
    assert list(ir) == [4]


@pytest.mark.parametrize(
    ("line", "component", "ports", "settings"),
    [
        ("r1 a b 10", "10", ("a", "b"), {}),
        ("R1 a b 10", "resistor", ("a", "b", "10"), {}),
        ("C1 a b c=1e-15", "capacitor", ("a", "b"), {"c": 1e-15}),
        ("E1 out 0 VCVS inp inn 2.5 1e-3", "VCVS", ("inn", "inp", "out", "0"),
         {"inp": None, "inn": None, "gain": 2.5, "unknown1": 0.001}),
    ],
)
def test_instance_kinds(line, component, ports, settings):
    ir, _ = build([".subckt top a b", line, ".ends"])
    conn = ir[2]
    assert (conn.component, conn.ports, conn.settings) == (component, ports, settings)


def test_evaluation_values_and_component_map():
    ir, _ = build(
        [".subckt top a w=2", "X1 a wg width='w' gap='g'", "R1 a b", ".ends"],
        {"resistor": "res", "top": "TOP", "wg": "strip"},
        w=1.0,
        g=5,
    )
    assert ir[1].settings == {"w": 2.0}
    assert ir[1].component == "TOP"
    assert ir[2].settings == {"width": 2.0, "gap": 5}
    assert ir[2].component == "strip"
    assert ir[3].component == "res"


@pytest.mark.parametrize(
    ("lines", "message"),
    [
        ([".ends"], r"^\.ends before begin\.$"),
        ([".SUBCKT top a"], r"^Unsupported command: \.SUBCKT\.$"),
        ([".subckt top a", ".param x=1"], r"^Unsupported command: \.param\.$"),
        ([".end"], r"^Unsupported command: \.end\.$"),
    ],
)
def test_command_errors(lines, message):
    with pytest.raises(netreader.ParseError, match=message):
        build(lines)


def test_unclosed_subcircuit_warns():
    with pytest.warns(netreader.ParseWarning, match="'top'") as caught:
        ir, _ = build([".subckt top a b", "X1 a b wg"])
    assert list(ir) == [2]
    assert caught[0].filename == __file__


def test_instance_without_component_and_subckt_without_name():
    with pytest.raises(IndexError):
        build([".subckt top a", "X1 w=1", ".ends"])
    with pytest.raises(IndexError):
        build([".subckt"])


def test_component_map_must_be_exact_dict():
    with pytest.raises(TypeError, match="Argument 'component_map' has incorrect type"):
        netreader._parse_into_ir([], None)
