"""The built-in optical check on the example project's schematics."""

from __future__ import annotations

from pathlib import Path
from types import SimpleNamespace

import klayout.db as kdb
import pytest

from vorlane.core import lvs

CATEGORIES = ["Unknown Connections or Links", "Missing Connections or Links", "Missing Instances", "Unknown Instances"]


def report_items(report):
    return [
        (report.category_by_id(item.category_id()).name(), [v.to_s() for v in item.each_value()])
        for item in report.each_item()
    ]


def schematic_cell(pics, name):
    import quillet as ql

    return ql.read.from_yaml(pics / f"{name}.pic.yml")


@pytest.mark.parametrize("with_ref", [True, False])
def test_clean_schematic(project, with_ref):
    cell = schematic_cell(project, "mzi_schematic")
    ref = str(project / "mzi_schematic.pic.yml") if with_ref else None
    report = lvs.optical_lvs(cell, ref)
    assert report.name() == "LVS Diff - mzi_schematic"
    assert [c.name() for c in report.each_category()] == CATEGORIES
    assert report.num_items() == 0
    # The caller's cell is left as it was; the report refers to the duplicate.
    assert cell.name == "mzi_schematic"
    [report_cell] = report.each_cell()
    assert report_cell.name() != cell.name and report_cell.name().startswith("mzi_schematic")


def test_faulty_schematic_reports_the_missing_link(project):
    cell = schematic_cell(project, "tap_coupler")
    report = lvs.run_lvs(cell, str(project / "tap_coupler.pic.yml"), engine="tavrix")
    [(category, values)] = report_items(report)
    assert category == "Missing Connections or Links"
    assert values[0] == "text: 'Missing net: drop,o1 tap,o3'"
    # The two ports lie 2 um apart: one arrow to each from their middle.
    assert len(values) == 3 and all(v.startswith("polygon: ") for v in values[1:])


def test_cell_without_schematic_and_without_reference(project, monkeypatch):
    import quillet as ql

    cell = ql.get_component("waveguide")
    monkeypatch.setattr(lvs, "extract_lvs_netlist", lambda *a, **k: pytest.fail("extracted"))
    with pytest.raises(ValueError) as raised:
        lvs.optical_lvs(cell)
    assert str(raised.value).startswith("Cell used for LVS cell=waveguide")
    assert str(raised.value).endswith(
        " does not have an attached schematic. "
        "Either a reference schematic must be provided or a schematic must be attached to the cell."
    )


class Stop(Exception):
    pass


@pytest.fixture
def captured(monkeypatch):
    """Runs the optical check up to the extraction and records what the steps receive."""
    seen = {}

    def load(ref, cell, equivalent_ports=None):
        seen["reference"] = (ref, cell, equivalent_ports)
        return "reference netlist"

    def extract(cell, electrical_layers=None, equivalent_ports=None):
        seen["extraction"] = (cell, electrical_layers, equivalent_ports)
        raise Stop

    monkeypatch.setattr(lvs, "load_ref_netlist", load)
    monkeypatch.setattr(lvs, "extract_lvs_netlist", extract)
    monkeypatch.setattr(lvs, "get_pdk", lambda: SimpleNamespace(connectivity=[("M1", "VIA1", "M2")]))
    return seen


def test_default_equivalent_ports(captured, monkeypatch, fake_cells):
    registry = {
        "pads": SimpleNamespace(lvs_equivalent_ports=[["x", "y"]]),
        "own": SimpleNamespace(lvs_equivalent_ports=[["p", "q"]]),
        "plain": SimpleNamespace(lvs_equivalent_ports=None),
    }
    monkeypatch.setattr(lvs, "ql", SimpleNamespace(celldb=SimpleNamespace(factories=registry)))
    with pytest.raises(Stop):
        lvs.optical_lvs(fake_cells.top, "top.pic.yml")
    mapping = captured["reference"][2]
    # Factories by their name, then the cells by theirs; a cell's own groups win.
    assert mapping == {"pads": [["x", "y"]], "own": [["a", "b"]], "pads_1234": [["e1", "e2"]]}
    assert captured["extraction"] == (fake_cells.top, [("M1", "VIA1", "M2")], mapping)
    assert captured["extraction"][2] is mapping


def test_given_equivalent_ports_are_used_unchanged(captured, fake_cells):
    given = {}
    with pytest.raises(Stop):
        lvs.optical_lvs(fake_cells.top, "top.pic.yml", equivalent_ports=given)
    assert captured["reference"][2] is given and captured["extraction"][2] is given
    assert given == {}
    assert fake_cells.top.duplicates == 1


@pytest.mark.parametrize(("kwargs", "name"), [({"ref": Path("x")}, "ref"), ({"equivalent_ports": [[]]}, "equivalent_ports")])
def test_argument_types(kwargs, name):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type"):
        lvs.optical_lvs(object(), **kwargs)


@pytest.mark.parametrize(("layers", "nets_with_pads"), [([("M1", "VIA1", "M2")], 1), ([], 2), (None, 2)])
def test_extraction_uses_the_electrical_layers(project, layers, nets_with_pads):
    from photonics_demo.pics.heaters.heater import heater_pads
    from tavrix.netlist import NetPort

    cell = heater_pads()
    netlist = lvs.extract_lvs_netlist(cell, electrical_layers=layers, equivalent_ports={})
    assert len([net for net in netlist.nets if any(isinstance(e, NetPort) for e in net)]) == nets_with_pads


def test_extraction_passes_layer_descriptions(monkeypatch):
    calls = []

    class Cell:
        name = "top"
        celldb = SimpleNamespace(get_info=lambda index: kdb.LayerInfo(index, 0))

        def netlist(self, **kwargs):
            calls.append(kwargs)
            return {"top": "netlist"}

    monkeypatch.setattr(lvs, "ql", SimpleNamespace(get_layer=lambda spec: {"A": 1, "B": 2, "C": 3}[spec]))
    assert lvs.extract_lvs_netlist(Cell(), [("A", "B", "C"), ("A",)]) == "netlist"
    assert calls == [
        {
            "connectivity": [(kdb.LayerInfo(1, 0), kdb.LayerInfo(2, 0), kdb.LayerInfo(3, 0)), (kdb.LayerInfo(1, 0),)],
            "equivalent_ports": None,
            "ignore_unnamed": True,
        }
    ]
