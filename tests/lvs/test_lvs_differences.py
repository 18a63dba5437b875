"""The four difference passes between a layout netlist and its reference."""

from __future__ import annotations

from types import SimpleNamespace

import klayout.db as kdb
import klayout.rdb as rdb
import pytest
from layout_fakes import Instances
from tavrix.netlist import Net, Netlist, NetlistInstance, PortRef

from vorlane.core import lvs

CATEGORIES = {"Unknown Instances", "Missing Instances", "Missing Connections or Links", "Unknown Connections or Links"}


def netlist(names, links=()):
    instances = {name: NetlistInstance(name=name, component="waveguide", settings={}) for name in names}
    nets = [Net([PortRef(instance=a, port=p), PortRef(instance=b, port=q)]) for (a, p), (b, q) in links]
    return Netlist(instances, nets)


class Inst(dict):
    def __init__(self, x):
        super().__init__(o1=SimpleNamespace(dcplx_trans=kdb.DCplxTrans(1, 0, False, x, 0)),
                         o2=SimpleNamespace(dcplx_trans=kdb.DCplxTrans(1, 0, False, x + 5, 0)))  # fmt: skip
        self.x = x

    def dbbox(self):
        return kdb.DBox(self.x, -1, self.x + 5, 1)


CELL = SimpleNamespace(name="top", insts=Instances({"a": Inst(0), "b": Inst(5), "c": Inst(20)}), ports={})


def run_all(report, ref, layout):
    for name in ("find_unknown_nets", "find_missing_nets", "find_missing_instances", "find_unknown_instances"):
        getattr(lvs, name)(report, CELL, ref, layout)


def items(report):
    return [
        (report.category_by_id(item.category_id()).name(), [v.to_s() for v in item.each_value()])
        for item in report.each_item()
    ]


def test_equal_netlists_leave_the_categories_and_no_items():
    report = rdb.ReportDatabase("r")
    link = [(("a", "o2"), ("b", "o1"))]
    run_all(report, netlist("ab", link), netlist("ba", link))
    assert {c.name() for c in report.each_category()} == CATEGORIES
    assert report.num_items() == 0
    assert [c.name() for c in report.each_cell()] == ["top"]


def test_renamed_instance_is_one_unknown_and_one_missing():
    report = rdb.ReportDatabase("r")
    run_all(report, netlist(["a", "x"]), netlist(["a", "c"]))
    assert items(report) == [
        ("Missing Instances", ["text: 'Instance \\'x\\' not found in the netlist'"]),
        ("Unknown Instances", ["box: (20,-1;25,1)", "text: 'Instance \\'c\\' is not present in the reference netlist'"]),
    ]


def test_nets_differing_on_each_side():
    report = rdb.ReportDatabase("r")
    ref = netlist("abc", [(("a", "o2"), ("b", "o1"))])
    layout = netlist("abc", [(("b", "o2"), ("c", "o1"))])
    run_all(report, ref, layout)
    texts = [values[0] for _, values in items(report)]
    assert texts == ["text: 'Unknown net found: b,o2 c,o1'", "text: 'Missing net: a,o2 b,o1'"]


def test_a_second_run_reuses_category_and_cell():
    report = rdb.ReportDatabase("r")
    for _ in range(2):
        lvs.find_missing_instances(report, CELL, netlist(["z"]), netlist([]))
    assert [c.name() for c in report.each_category()] == ["Missing Instances"]
    assert [c.name() for c in report.each_cell()] == ["top"]
    assert report.num_items() == 2


def test_unknown_instance_absent_from_the_layout_cell_fails_after_its_item():
    report = rdb.ReportDatabase("r")
    with pytest.raises(KeyError, match="cell has no instance named 'nowhere'"):  # the library's own error
        lvs.find_unknown_instances(report, CELL, netlist([]), netlist(["nowhere"]))
    [item] = report.each_item()
    assert list(item.each_value()) == []


def test_unknown_instances_are_found_in_one_pass_over_the_layout_cell():
    insts = Instances({name: Inst(5 * n) for n, name in enumerate("abcdefgh")})
    cell = SimpleNamespace(name="top", insts=insts)
    report = rdb.ReportDatabase("r")
    lvs.find_unknown_instances(report, cell, netlist([]), netlist("hgfedcba"))
    assert [values[0] for _, values in items(report)] == [f"box: ({x},-1;{x + 5},1)" for x in range(35, -5, -5)]
    assert insts.scans == 1


class Name(str):
    """An instance name that is a text of its own type."""


@pytest.mark.parametrize(
    "named, x",
    [
        pytest.param([("a", Inst(0)), ("a", Inst(20))], 0, id="the-first-of-two-instances-of-one-name"),
        pytest.param([(Name("a"), Inst(0)), ("a", Inst(20))], 0, id="a-name-that-equals-the-text"),
    ],
)
def test_an_unknown_instance_is_the_one_the_library_finds(named, x):
    report = rdb.ReportDatabase("r")
    lvs.find_unknown_instances(report, SimpleNamespace(name="top", insts=Instances(named)), netlist([]), netlist("a"))
    [(_, [box, _])] = items(report)
    assert box == f"box: ({x},-1;{x + 5},1)"
