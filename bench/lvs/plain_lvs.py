"""The built-in optical LVS in plain Python: the baseline of bench_lvs.py.

`optical_lvs`, `extract_lvs_netlist`, `load_ref_netlist`, the four difference
passes, `_add_net_items` and the two arrows, as `vorlane.core.lvs` implements
them, written the way one would write them in Python: the reference YAML read
with PyYAML's C safe loader where PyYAML has it, and the layout cell's
instances looked up by name through one map per call, as the module does. The
module's argument type checks are left out.
"""

from functools import cache
from pathlib import Path

import klayout.db as kdb
import klayout.rdbcore as rdbcore
import numpy as np
import quillet as ql
import tavrix as tvx
import tavrix.netlist as tvx_netlist
import yaml

lvs_categories = {
    "unknown_instances": "Unknown Instances",
    "missing_instances": "Missing Instances",
    "missing_nets": "Missing Connections or Links",
    "unknown_nets": "Unknown Connections or Links",
}

get_pdk = None  # set by the benchmark, as it sets the module's own binding


def _load_yaml(text):
    loader = getattr(yaml, "CSafeLoader", None) or yaml.SafeLoader
    return yaml.load(text, Loader=loader)


class _InstancesByName:
    """`cell.insts[name]` through one map, made at the first look-up; the first instance of a name wins."""

    def __init__(self, cell):
        self.cell = cell
        self.insts = None
        self.by_name = None

    def __getitem__(self, name):
        if self.by_name is None:
            self.insts = self.cell.insts
            self.by_name = {}
            for inst in self.insts:
                key = inst.name
                if type(key) is str:
                    self.by_name.setdefault(key, inst)
        if type(name) is str and name in self.by_name:
            return self.by_name[name]
        return self.insts[name]  # what the library gives, or raises, for a name the map lacks


# ---------------------------------------------------------------------------
# optical_lvs, extract_lvs_netlist


def _gather_cell_equivalent_ports(cell, mapping):
    for index in [cell.cell_index(), *cell.called_cells()]:
        member = cell.celldb[index]
        groups = member.lvs_equivalent_ports
        if groups is None:
            if not member.has_factory_name():
                continue
            groups = member.celldb.factories[member.factory_name].lvs_equivalent_ports
            if groups is None:
                continue
        mapping[member.name] = groups


def optical_lvs(cell, ref=None, equivalent_ports=None):
    rdb = rdbcore.ReportDatabase(f"LVS Diff - {cell.name}")
    pdk = get_pdk()
    duplicate = cell.dup()
    for inst in duplicate.insts:
        inst.name = inst.name
    if equivalent_ports is None:
        mapping = {}
        for name, factory in ql.celldb.factories.items():
            if factory.lvs_equivalent_ports is not None:
                mapping[name] = factory.lvs_equivalent_ports
        _gather_cell_equivalent_ports(duplicate, mapping)
    else:
        mapping = equivalent_ports
    if ref is not None:
        ref_netlist = load_ref_netlist(ref, duplicate, equivalent_ports=mapping)
    else:
        if duplicate.schematic is None:
            raise ValueError(
                f"Cell used for LVS cell={duplicate.name} does not have an attached schematic. "
                "Either a reference schematic must be provided or a schematic must be attached to the cell."
            )
        ref_netlist = duplicate.schematic.netlist().lvs_equivalent(duplicate.name, equivalent_ports=mapping)
    lvs_netlist = extract_lvs_netlist(duplicate, electrical_layers=pdk.connectivity, equivalent_ports=mapping)
    for check in (find_unknown_nets, find_missing_nets, find_missing_instances, find_unknown_instances):
        check(rdb, duplicate, ref_netlist, lvs_netlist)
    return rdb


def extract_lvs_netlist(cell, electrical_layers=None, equivalent_ports=None):
    connectivity = [
        tuple(cell.celldb.get_info(ql.get_layer(layer)) for layer in spec) for spec in (electrical_layers or [])
    ]
    netlists = cell.netlist(connectivity=connectivity, equivalent_ports=equivalent_ports, ignore_unnamed=True)
    return netlists[cell.name]


# ---------------------------------------------------------------------------
# load_ref_netlist


def load_ref_netlist(ref, cell, equivalent_ports=None):
    data = _load_yaml(Path(ref).resolve().read_text())
    schema = tvx.DSchema.model_validate(data)
    for net in data.get("nets", []):
        i1, p1 = net["p1"].split(",")
        i2, p2 = net["p2"].split(",")
        schema.create_connection(
            tvx_netlist.PortRef(instance=i1, port=p1), tvx_netlist.PortRef(instance=i2, port=p2)
        )
    if equivalent_ports is None:
        equivalent_ports = {}
        _gather_cell_equivalent_ports(cell, equivalent_ports)
    return schema.netlist().lvs_equivalent(cell.name, equivalent_ports=equivalent_ports)


# ---------------------------------------------------------------------------
# The difference passes


def _category(rdb, key):
    name = lvs_categories[key]
    return rdb.category_by_path(name) or rdb.create_category(name)


def _report_cell(rdb, cell):
    return rdb.cell_by_qname(cell.name) or rdb.create_cell(cell.name)


def find_unknown_instances(rdb, cell, ref_netlist, lvs_netlist):
    cat = _category(rdb, "unknown_instances")
    rcell = _report_cell(rdb, cell)
    insts = _InstancesByName(cell)
    for record in lvs_netlist.instances.values():
        if ref_netlist.instances.get(record.name) is None:
            item = rdb.create_item(rcell, cat)
            item.add_value(insts[record.name].dbbox())
            item.add_value(f"Instance {record.name!r} is not present in the reference netlist")


def find_missing_instances(rdb, cell, ref_netlist, lvs_netlist):
    cat = _category(rdb, "missing_instances")
    rcell = _report_cell(rdb, cell)
    for record in ref_netlist.instances.values():
        if lvs_netlist.instances.get(record.name) is None:
            item = rdb.create_item(rcell, cat)
            item.add_value(f"Instance {record.name!r} not found in the netlist")


def find_unknown_nets(rdb, cell, ref_netlist, lvs_netlist):
    cat = _category(rdb, "unknown_nets")
    _add_net_items(cell=cell, rdb=rdb, nets=set(lvs_netlist.nets) - set(ref_netlist.nets), cat=cat, missing=False)


def find_missing_nets(rdb, cell, ref_netlist, lvs_netlist):
    cat = _category(rdb, "missing_nets")
    _add_net_items(cell=cell, rdb=rdb, nets=set(ref_netlist.nets) - set(lvs_netlist.nets), cat=cat, missing=True)


# ---------------------------------------------------------------------------
# Net items and markers


@cache
def double_arrow():
    points = [(0, 0), (2, 2), (2, 1.5), (8, 1.5), (8, -1.5), (2, -1.5), (2, -2),
              (0, 0), (-2, -2), (-2, -1.5), (-8, -1.5), (-8, 1.5), (-2, 1.5), (-2, 2)]  # fmt: skip
    return kdb.DPolygon([kdb.DPoint(x, y) for x, y in points])


@cache
def standard_arrow(length=1.0):
    shaft_length = length + length * -0.3
    shaft_width = length * 0.15
    half_width = shaft_width * 0.5
    points = [(0, -half_width), (shaft_length, -half_width), (shaft_length, -shaft_width), (length, 0),
              (shaft_length, shaft_width), (shaft_length, half_width), (0, half_width)]  # fmt: skip
    return kdb.DPolygon([kdb.DPoint(x, y) for x, y in points])


def _add_net_items(cell, rdb, nets, cat, missing):
    rdb_cell = _report_cell(rdb, cell)
    insts = _InstancesByName(cell)
    for net in nets:
        not_existing_ports = []
        ports = []
        text = "Missing net: " if missing else "Unknown net found: "
        for entry in net.root:
            try:
                if isinstance(entry, tvx_netlist.PortRef):
                    text += f"{entry} "
                    inst = insts[entry.instance]
                    if isinstance(entry, tvx_netlist.PortArrayRef):
                        ports.append(inst[entry.port, entry.ia, entry.ib])
                    else:
                        ports.append(inst[entry.port])
                else:
                    text += f"{cell.name}[{entry.name!r}] "
                    ports.append(cell.ports[entry.name])
            except Exception:
                if isinstance(entry, tvx_netlist.PortRef):
                    not_existing_ports.append(str(entry))
                else:
                    not_existing_ports.append(f"{cell.name}[{entry.name!r}]")
        text = text[:-1]
        item = rdb.create_item(rdb_cell, cat)
        item.add_value(text)
        if not_existing_ports:
            item.add_value(
                "ERROR: Could not find all instances or ports for net "
                + ", ".join(str(member) for member in net)
                + ". Unknown layout instance ports: "
                + ", ".join(not_existing_ports)
            )
            continue
        if len(net.root) == 2 and ports[0].dcplx_trans.disp == ports[1].dcplx_trans.disp:
            item.add_value(double_arrow().transformed(ports[0].dcplx_trans))
            continue
        if not ports:
            continue  # no place to point at
        centre = kdb.DPoint()
        for port in ports:
            centre += port.dcplx_trans.disp
        centre /= len(net.root)
        for port in ports:
            v = port.dcplx_trans.disp
            angle = np.rad2deg(np.arctan2(v.y - centre.y, v.x - centre.x))
            arrow = standard_arrow(length=v.to_p().distance(centre))
            item.add_value(arrow.transformed(kdb.DCplxTrans(mag=1, rot=angle, mirrx=False, u=centre.to_v())))
