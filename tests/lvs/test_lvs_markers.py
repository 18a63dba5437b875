"""Report items of nets found on one side only: their texts and arrow markers."""

from __future__ import annotations

from types import SimpleNamespace

import klayout.db as kdb
import klayout.rdb as rdb
import pytest
from layout_fakes import Instances
from tavrix.netlist import Net, NetPort, PortArrayRef, PortRef

from vorlane.core import lvs


def port(x, y, angle=0):
    return SimpleNamespace(dcplx_trans=kdb.DCplxTrans(1, angle, False, kdb.DVector(x, y)))


class Instance(dict):
    """Ports by name, or by (name, ia, ib) for array elements."""


@pytest.fixture
def cell():
    """A layout cell "top": instances a (o1 at 0,0), b (o1 at 10,0; o2 at 0,0), an array c, a top port o1."""
    array = Instance({("o1", 1, 0): port(0, 5)})
    return SimpleNamespace(
        name="top",
        insts=Instances({"a": Instance(o1=port(0, 0)), "b": Instance(o1=port(10, 0), o2=port(0, 0, 180)), "c": array}),
        ports={"o1": port(0, 0)},
    )


def add(cell, nets, missing=True):
    report = rdb.ReportDatabase("test")
    category = report.create_category("nets")
    lvs._add_net_items(cell, report, set(nets), category, missing)
    items = list(report.each_item())
    return report, [[value for value in item.each_value()] for item in items]


def texts(values):
    return [v.string() for v in values if v.is_string()]


def polygons(values):
    return [v.polygon() for v in values if v.is_polygon()]


def arrow(length, angle, at):
    return lvs.standard_arrow(length=length).transformed(kdb.DCplxTrans(1, angle, False, kdb.DVector(*at)))


@pytest.mark.parametrize(("missing", "prefix"), [(True, "Missing net: "), (False, "Unknown net found: ")])
def test_two_ports_apart_get_an_arrow_each_from_their_middle(cell, missing, prefix):
    report, [values] = add(cell, [Net([PortRef(instance="a", port="o1"), PortRef(instance="b", port="o1")])], missing)
    assert texts(values) == [prefix + "a,o1 b,o1"]
    assert polygons(values) == [arrow(5.0, 180, (5, 0)), arrow(5.0, 0, (5, 0))]
    assert report.cell_by_qname("top") is not None


def test_two_ports_on_one_point_get_one_double_arrow(cell):
    _, [values] = add(cell, [Net([PortRef(instance="a", port="o1"), PortRef(instance="b", port="o2")])])
    assert polygons(values) == [lvs.double_arrow().transformed(kdb.DCplxTrans(1, 0, False, 0, 0))]


def test_three_ports_two_on_one_point_get_three_arrows(cell):
    entries = [PortRef(instance="a", port="o1"), PortRef(instance="b", port="o2"), PortRef(instance="b", port="o1")]
    _, [values] = add(cell, [Net(entries)])
    centre = (10 / 3, 0)
    assert len(polygons(values)) == 3
    assert arrow(10 - 10 / 3, 0, centre) in polygons(values)
    assert polygons(values).count(arrow(10 / 3, 180, centre)) == 2


@pytest.mark.parametrize(
    "positions",
    [
        [(0, 0), (1, 0), (13, 0)],  # a centre whose x is not exact in binary
        [(0, 0), (0, 1), (0, 13)],
        [(0.1, 0.7), (3, -2.2), (13, 0.3), (-4.4, 9)],
    ],
)
def test_arrows_start_at_the_centre_as_klayout_computes_it(positions):
    import numpy as np

    names = [f"i{n}" for n in range(len(positions))]
    layout = SimpleNamespace(
        name="top", insts=Instances({n: Instance(o1=port(x, y)) for n, (x, y) in zip(names, positions)})
    )
    net = Net([PortRef(instance=n, port="o1") for n in names])
    _, [values] = add(layout, [net])
    disps = [layout.insts[entry.instance]["o1"].dcplx_trans.disp for entry in net.root]
    centre = kdb.DPoint()
    for v in disps:
        centre += v
    centre /= len(net.root)
    expected = [
        lvs.standard_arrow(length=v.to_p().distance(centre)).transformed(
            kdb.DCplxTrans(mag=1, rot=np.rad2deg(np.arctan2(v.y - centre.y, v.x - centre.x)), mirrx=False, u=centre.to_v())
        )
        for v in disps
    ]

    def exact(polygon):
        return [(p.x, p.y) for p in polygon.each_point_hull()]

    assert [exact(p) for p in polygons(values)] == [exact(p) for p in expected]


@pytest.mark.parametrize(
    ("entries", "text", "tip"),
    [
        ([NetPort("o1")], "Missing net: top['o1']", (0, 0)),
        ([PortArrayRef(instance="c", port="o1", ia=1, ib=0)], "Missing net: c<1.0>,o1", (0, 5)),
        ([PortRef(instance="b", port="o1"), NetPort("o1")], "Missing net: top['o1'] b,o1", None),
    ],
)
def test_entry_texts(cell, entries, text, tip):
    _, [values] = add(cell, [Net(entries)])
    assert texts(values) == [text]
    if tip is not None:
        # A single port: an arrow of length 0 on the port itself.
        assert polygons(values) == [arrow(0.0, 0, tip)]


def test_unresolved_entry_gives_an_error_text_and_no_marker(cell):
    net = Net([PortRef(instance="a", port="o1"), PortRef(instance="gone", port="o1"), NetPort("nope")])
    _, [values] = add(cell, [net], missing=False)
    assert texts(values) == [
        "Unknown net found: top['nope'] a,o1 gone,o1",
        "ERROR: Could not find all instances or ports for net nope, a,o1, gone,o1. "
        "Unknown layout instance ports: top['nope'], gone,o1",
    ]
    assert polygons(values) == []


def test_the_nets_find_their_instances_in_one_pass_over_the_layout_cell():
    insts = Instances({f"i{n}": Instance(o1=port(10 * n, 0), o2=port(10 * n + 5, 0)) for n in range(8)})
    layout = SimpleNamespace(name="top", insts=insts)
    links = [Net([PortRef(instance=f"i{n}", port="o2"), PortRef(instance=f"i{n + 1}", port="o1")]) for n in range(7)]
    _, items = add(layout, links)
    assert [len(polygons(values)) for values in items] == [2] * 7
    assert insts.scans == 1


def test_empty_net_gets_its_text_and_no_marker(cell):
    _, [values] = add(cell, [Net([])])
    assert [v.string() for v in values] == ["Missing net:"]


class RootOnly:
    """A net-like object whose entry has neither a text form of a port nor a name."""

    def __init__(self, root):
        self.root = root

    def __iter__(self):
        return iter(self.root)


def test_entry_whose_text_cannot_be_made_again_ends_the_call(cell):
    with pytest.raises(AttributeError) as raised:
        lvs._add_net_items(cell, rdb.ReportDatabase("t"), {RootOnly([object()])}, None, True)
    assert isinstance(raised.value.__context__, AttributeError)


@pytest.mark.parametrize("nets", [[], frozenset(), None, type("SubSet", (set,), {})()])
def test_nets_must_be_exactly_a_set(cell, nets):
    with pytest.raises(TypeError, match=r"Argument 'nets' has incorrect type \(expected set, got "):
        lvs._add_net_items(cell, rdb.ReportDatabase("t"), nets, None, True)
