"""Reference netlists from schematic files."""

from __future__ import annotations

from pathlib import Path
from types import SimpleNamespace

import pytest
import yaml
from tavrix.netlist import PortRef

from vorlane.core import lvs

SCHEMATIC = {
    "instances": {"a": "waveguide", "b": "waveguide", "c": "waveguide"},
    "nets": [{"p1": "a,o2", "p2": "b,o1"}, {"p1": "b,o2", "p2": "c, o1"}],
}


def write(tmp_path, document, name="ref.pic.yml"):
    path = tmp_path / name
    path.write_text(yaml.safe_dump(document))
    return path


@pytest.fixture
def recording_schema(monkeypatch):
    """The schematic model replaced by a recorder of its calls."""
    calls = []

    class Netlist:
        def lvs_equivalent(self, *args, **kwargs):
            calls.append(("lvs_equivalent", args, kwargs))
            return "reference"

    class Schema:
        @classmethod
        def model_validate(cls, data):
            calls.append(("model_validate", data))
            return cls()

        def create_connection(self, *refs):
            calls.append(("create_connection", refs))

        def netlist(self, *args):
            calls.append(("netlist", args))
            return Netlist()

    monkeypatch.setattr(lvs, "tvx", SimpleNamespace(DSchema=Schema))
    return calls


def test_nets_become_connections_in_file_order(tmp_path, recording_schema, fake_cells):
    mapping = {}
    result = lvs.load_ref_netlist(str(write(tmp_path, SCHEMATIC)), fake_cells.top, equivalent_ports=mapping)
    assert result == "reference"
    assert recording_schema == [
        ("model_validate", SCHEMATIC),
        ("create_connection", (PortRef(instance="a", port="o2"), PortRef(instance="b", port="o1"))),
        ("create_connection", (PortRef(instance="b", port="o2"), PortRef(instance="c", port=" o1"))),
        ("netlist", ()),
        ("lvs_equivalent", ("top",), {"equivalent_ports": {}}),
    ]
    assert recording_schema[-1][2]["equivalent_ports"] is mapping


def test_default_equivalent_ports_come_from_the_cell_and_its_callees(tmp_path, recording_schema, fake_cells):
    lvs.load_ref_netlist(str(write(tmp_path, {"instances": {}})), fake_cells.top)
    assert recording_schema[-1] == (
        "lvs_equivalent",
        ("top",),
        {"equivalent_ports": {"own": [["a", "b"]], "pads_1234": [["e1", "e2"]]}},
    )


@pytest.mark.parametrize(
    ("text", "error"),
    [("a.o2", ValueError), ("a,o2,x", ValueError), (5, AttributeError), (None, AttributeError)],
)
def test_bad_port_reference(tmp_path, recording_schema, fake_cells, text, error):
    path = write(tmp_path, {"instances": {"a": "w"}, "nets": [{"p1": text, "p2": "a,o1"}]})
    with pytest.raises(error):
        lvs.load_ref_netlist(str(path), fake_cells.top, {})


def test_net_without_p2(tmp_path, recording_schema, fake_cells):
    path = write(tmp_path, {"nets": [{"p1": "a,o1"}]})
    with pytest.raises(KeyError, match="p2"):
        lvs.load_ref_netlist(str(path), fake_cells.top, {})


# PyYAML built without its C loader reads schematics all the same.
@pytest.mark.parametrize("with_c_loader", [True, False])
def test_schematic_read_with_or_without_the_c_safe_loader(tmp_path, monkeypatch, recording_schema, with_c_loader):
    if with_c_loader and not hasattr(yaml, "CSafeLoader"):
        pytest.skip("PyYAML built without its C loader")
    c_loader = {"CSafeLoader": yaml.CSafeLoader} if with_c_loader else {}
    monkeypatch.setattr(lvs, "yaml", SimpleNamespace(load=yaml.load, SafeLoader=yaml.SafeLoader, **c_loader))
    lvs.load_ref_netlist(str(write(tmp_path, SCHEMATIC)), SimpleNamespace(name="top"), {})
    assert recording_schema[0] == ("model_validate", SCHEMATIC)


def test_real_schematic_model(tmp_path):
    path = write(tmp_path, SCHEMATIC)
    cell = SimpleNamespace(name="top")
    netlist = lvs.load_ref_netlist(str(path), cell, equivalent_ports={})
    assert sorted(netlist.instances) == ["a", "b", "c"]
    assert {frozenset(map(str, net)) for net in netlist.nets} == {
        frozenset({"a,o2", "b,o1"}),
        frozenset({"b,o2", "c, o1"}),
    }


@pytest.mark.parametrize(("ref", "cls"), [(Path("ref.pic.yml"), "PosixPath"), (None, "NoneType")])
def test_ref_must_be_text(fake_cells, ref, cls):
    with pytest.raises(TypeError, match=rf"Argument 'ref' has incorrect type \(expected str, got {cls}\)"):
        lvs.load_ref_netlist(ref, fake_cells.top)
