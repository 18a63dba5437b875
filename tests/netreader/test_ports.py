"""Port resolution and the renaming of generic ports on subcircuit instances."""

import pytest

from netreader_fakes import Built, two_port_model
from vorlane.core import netreader


def test_builtin_ports_skip_the_pdk(fake_pdk):
    assert netreader._get_ports("vcvs") == ("minus", "plus", "out", "gnd_")
    assert netreader._get_ports("resistor") == ("minus", "plus")
    assert fake_pdk.calls == 0
    assert netreader._get_ports("VCVS") == ()
    assert fake_pdk.calls == 2


@pytest.mark.parametrize(
    ("models", "cells", "expected"),
    [
        ({"strip": lambda: {("in", "out2"): 1}}, {}, ("in", "out2")),
        ({"strip": two_port_model, "wg_strip": lambda: {("e2", "e1"): 1}}, {}, ("e1", "e2")),
        ({"strip": two_port_model}, {"wg_strip": lambda: Built("x")}, ("o1", "o2")),
        ({"wg_strip": lambda: {}}, {"wg_strip": lambda: Built("o2", None, "o1")}, ("", "o1", "o2")),
        ({}, {"strip": lambda: 1 / 0}, ()),
        ({}, {}, ()),
    ],
)
def test_model_then_cell_lookup(fake_pdk, models, cells, expected):
    fake_pdk.models.update(models)
    fake_pdk.cells.update(cells)
    assert netreader._get_ports("wg_strip") == expected


def test_model_failure_propagates_and_results_are_memoised(fake_pdk):
    def broken():
        raise RuntimeError("model")

    fake_pdk.models["bad"] = broken
    with pytest.raises(RuntimeError, match="model"):
        netreader._get_ports("bad")
    fake_pdk.models["good"] = two_port_model
    assert netreader._get_ports("good") == ("o1", "o2")
    calls = fake_pdk.calls
    fake_pdk.models["good"] = lambda: {("x", "y"): 1}
    assert netreader._get_ports("good") == ("o1", "o2")
    assert fake_pdk.calls == calls


@pytest.mark.parametrize(
    ("names", "expected"),
    [
        (["out1", "o2", "o10", "o1", "e1", "in2", "in10", "x"], ("in2", "in10", "out1", "x", "o1", "o2", "o10", "e1")),
        ([], ()),
        (["O1", "optical", "input", "E1", ""], ("input", "", "E1", "O1", "optical")),
    ],
)
def test_sort_ports(names, expected):
    assert netreader._sort_ports(names) == expected


@pytest.mark.parametrize(
    ("ports", "i", "expected"),
    [(("a", "b"), 1, "b"), (("a", "b"), 2, "o3"), ((), 0, "o1"), ((), 5, "o6"), (("a", "b"), 1.0, "b")],
)
def test_get_port(ports, i, expected):
    assert netreader._get_port(ports, i) == expected


def test_get_port_types():
    with pytest.raises(TypeError, match="Argument 'ports' has incorrect type"):
        netreader._get_port(["a"], 0)
    with pytest.raises(TypeError, match="Argument 'i' has incorrect type"):
        netreader._get_port(("a",), "0")


def netlist(instances, connections, ports):
    return {"instances": instances, "connections": connections, "ports": ports}


def test_patch_ports():
    nets = {
        "sub": netlist({"y": {"component": "wg"}}, {}, {"a": "y,o1", "b": "y,o2"}),
        "empty": netlist({}, {}, {}),
        "top": netlist(
            {"x1": {"component": "sub"}, "x2": {"component": "sub"}, "x3": {"component": "empty"},
             "y": {"component": "wg"}},
            {"x1,o2": "y,o1", "x1,o3": "x3,o1", "y,o2": "ghost,o1"},
            {"p": "x2,o1", "q": "y,o2"},
        ),
    }
    assert netreader._patch_ports(nets) is None
    assert nets["top"]["connections"] == {"x1,b": "y,o1", "x1,o3": "x3,o1", "y,o2": "ghost,o1"}
    assert nets["top"]["ports"] == {"p": "x2,a", "q": "y,o2"}
    assert nets["sub"]["ports"] == {"a": "y,o1", "b": "y,o2"}


@pytest.mark.parametrize(
    ("reference", "message"),
    [("a,b,c", r"too many values to unpack \(expected 2\)"), ("abc", "need more than 1 value to unpack")],
)
def test_patch_ports_bad_reference_keeps_the_netlist(reference, message):
    nets = {"top": netlist({}, {"x,o1": "y,o1"}, {"p": reference})}
    with pytest.raises(ValueError, match=message):
        netreader._patch_ports(nets)
    assert nets["top"]["connections"] == {"x,o1": "y,o1"}
    with pytest.raises(KeyError):
        netreader._patch_ports({"top": {"instances": {}, "connections": {}}})


@pytest.mark.parametrize(
    ("connections", "error", "message"),
    [
        # the right reference is split before the left one is rewritten
        ({"x,o1": "y"}, ValueError, "need more than 1 value to unpack"),
        ({"x": "y,o1"}, ValueError, "need more than 1 value to unpack"),
        ({"x,o1": "y,o1,z"}, ValueError, r"too many values to unpack \(expected 2\)"),
        # both split: the missing instances entry is found at the rewrite
        ({"x,o1": "y,o1"}, KeyError, "instances"),
    ],
)
def test_patch_ports_splits_both_references_first(connections, error, message):
    nets = {"top": {"connections": connections, "ports": {}}}
    with pytest.raises(error, match=message):
        netreader._patch_ports(nets)
    assert nets["top"]["connections"] is connections
