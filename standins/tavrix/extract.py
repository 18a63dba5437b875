"""Netlist extraction and the connectivity check of a cell.

Ports join by where they are, not by what was declared:
- two instance ports join when they lie within half a database unit of each
  other and face opposite ways (180 degrees apart);
- a top-level port joins the instance port at its position that faces the
  same way;
- electrical ports also join when they touch one cluster of connected shapes
  on the given connectivity layers (shapes of one layer that touch, and shapes
  of consecutive layers of a connectivity tuple that overlap or touch).

Width and port type never prevent a join; the connectivity check reports
joined ports whose widths differ.
"""

from __future__ import annotations

import math
from collections import defaultdict
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import klayout.db as kdb
import klayout.rdb as rdb
from networkx.utils import UnionFind

from tavrix.netlist import Netlist, NetlistInstance, NetPort, merge_nets
from tavrix.ports import Port

if TYPE_CHECKING:
    from tavrix.kcell import ProtoTKCell

__all__ = ["cell_netlist", "cell_netlists", "connectivity_check"]

ANGLE_TOLERANCE = 1e-6
_FLOAT_SLACK = 1e-12


@dataclass(frozen=True)
class Endpoint:
    """A port as the parent cell sees it, with the netlist entry that names it."""

    entry: Any
    port: Port


@dataclass(frozen=True)
class _Cluster:
    """A connected group of shapes; only used as a union-find node."""

    layer: int
    number: int


def _angle_gap(a: float, b: float) -> float:
    return (a - b) % 360.0


def facing(a: Port, b: Port) -> bool:
    return abs(_angle_gap(a.orientation, b.orientation) - 180.0) <= ANGLE_TOLERANCE


def aligned(a: Port, b: Port) -> bool:
    gap = _angle_gap(a.orientation, b.orientation)
    return gap <= ANGLE_TOLERANCE or gap >= 360.0 - ANGLE_TOLERANCE


class _PositionIndex:
    """Endpoints bucketed on the database grid, for finding ports within half a unit."""

    def __init__(self, endpoints: Sequence[Endpoint], dbu: float) -> None:
        self._dbu = dbu
        self._tolerance = 0.5 * dbu + _FLOAT_SLACK
        self._endpoints = endpoints
        self._buckets: dict[tuple[int, int], list[int]] = defaultdict(list)
        for number, endpoint in enumerate(endpoints):
            self._buckets[self._cell_of(endpoint.port)].append(number)

    def _cell_of(self, port: Port) -> tuple[int, int]:
        x, y = port.center
        return (math.floor(x / self._dbu), math.floor(y / self._dbu))

    def near(self, port: Port) -> Iterator[int]:
        """Indices of the endpoints within half a database unit of `port`, per axis."""
        gx, gy = self._cell_of(port)
        x, y = port.center
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                for number in self._buckets.get((gx + dx, gy + dy), ()):
                    ox, oy = self._endpoints[number].port.center
                    if abs(ox - x) <= self._tolerance and abs(oy - y) <= self._tolerance:
                        yield number


def instance_endpoints(cell: ProtoTKCell, *, named_only: bool) -> tuple[dict[str, NetlistInstance], list[Endpoint]]:
    """The instances of `cell` and every port of every element, in the parent's coordinates."""
    instances: dict[str, NetlistInstance] = {}
    endpoints: list[Endpoint] = []
    for inst in cell.insts:
        if named_only and not inst.is_named():
            continue
        child = inst.cell
        instances[inst.name] = NetlistInstance(name=inst.name, component=child.name, settings=dict(child.settings))
        endpoints += [Endpoint(ref, port) for ref, port in inst.port_refs()]
    return instances, endpoints


def top_endpoints(cell: ProtoTKCell) -> list[Endpoint]:
    return [Endpoint(NetPort(port.name), port) for port in cell.ports]


def facing_pairs(endpoints: Sequence[Endpoint], dbu: float) -> Iterator[tuple[int, int]]:
    """Pairs of instance endpoints that meet face to face."""
    index = _PositionIndex(endpoints, dbu)
    for number, endpoint in enumerate(endpoints):
        for other in index.near(endpoint.port):
            if other > number and facing(endpoint.port, endpoints[other].port):
                yield number, other


def export_pairs(tops: Sequence[Endpoint], endpoints: Sequence[Endpoint], dbu: float) -> Iterator[tuple[int, int]]:
    """(top, instance) endpoint pairs where a top port exports an instance port."""
    index = _PositionIndex(endpoints, dbu)
    for number, top in enumerate(tops):
        for other in index.near(top.port):
            if aligned(top.port, endpoints[other].port):
                yield number, other


class _ShapeClusters:
    """Connected shapes of the connectivity layers, flattened below one cell."""

    def __init__(self, cell: ProtoTKCell, connectivity: Sequence[Sequence[kdb.LayerInfo]]) -> None:
        layout = cell.kdb_cell.layout()
        self._dbu = layout.dbu
        self._union = UnionFind()
        self._polygons: dict[int, list[kdb.Polygon]] = {}
        for layers in _connectivity_indexes(layout, connectivity):
            for index in layers:
                if index is not None:
                    self._load_layer(cell, index)
            for lower, upper in zip(layers, layers[1:]):
                # A layer the layout lacks has no shapes, so nothing connects through it.
                if lower is not None and upper is not None:
                    self._join_layers(lower, upper)

    def _load_layer(self, cell: ProtoTKCell, index: int) -> None:
        if index in self._polygons:
            return
        region = kdb.Region(cell.begin_shapes_rec(index))
        region.merge()
        self._polygons[index] = list(region.each())
        for number in range(len(self._polygons[index])):
            self._union[_Cluster(index, number)]

    def _join_layers(self, lower: int, upper: int) -> None:
        for number_a, polygon_a in enumerate(self._polygons[lower]):
            box_a = polygon_a.bbox()
            region_a = kdb.Region(polygon_a)
            for number_b, polygon_b in enumerate(self._polygons[upper]):
                if not box_a.touches(polygon_b.bbox()):
                    continue
                if not region_a.interacting(kdb.Region(polygon_b)).is_empty():
                    self._union.union(_Cluster(lower, number_a), _Cluster(upper, number_b))

    def cluster_of(self, port: Port) -> _Cluster | None:
        """The cluster under the port position on the port's own layer, if any."""
        x, y = port.center
        point = kdb.Point(round(x / self._dbu), round(y / self._dbu))
        for number, polygon in enumerate(self._polygons.get(port.layer, ())):
            if polygon.bbox().contains(point) and polygon.inside(point):
                return self._union[_Cluster(port.layer, number)]
        return None


def _connectivity_indexes(
    layout: kdb.Layout, connectivity: Sequence[Sequence[kdb.LayerInfo]]
) -> list[list[int | None]]:
    """Layer indexes of each connectivity tuple; None for a layer the layout lacks."""
    result = []
    for spec in connectivity:
        layers = tuple(spec)
        if not 1 <= len(layers) <= 3:
            raise ValueError(f"a connectivity entry holds 1 to 3 layers, not {len(layers)}: {spec!r}")
        for info in layers:
            if not isinstance(info, kdb.LayerInfo):
                raise TypeError(f"connectivity layers are klayout.db.LayerInfo values, not {type(info).__name__}")
        result.append([layout.find_layer(info) for info in layers])
    return result


def cell_netlist(
    cell: ProtoTKCell,
    *,
    connectivity: Sequence[Sequence[kdb.LayerInfo]] = (),
    ignore_unnamed: bool = False,
) -> Netlist:
    """The netlist of one cell from the positions of its ports and its connected shapes."""
    instances, endpoints = instance_endpoints(cell, named_only=ignore_unnamed)
    tops = top_endpoints(cell)
    dbu = cell.kdb_cell.layout().dbu
    union = UnionFind()
    for endpoint in (*tops, *endpoints):
        union[endpoint.entry]
    for a, b in facing_pairs(endpoints, dbu):
        union.union(endpoints[a].entry, endpoints[b].entry)
    for top, other in export_pairs(tops, endpoints, dbu):
        union.union(tops[top].entry, endpoints[other].entry)
    if connectivity:
        clusters = _ShapeClusters(cell, connectivity)
        for endpoint in (*tops, *endpoints):
            if endpoint.port.port_type != "electrical":
                continue
            cluster = clusters.cluster_of(endpoint.port)
            if cluster is not None:
                union.union(endpoint.entry, cluster)
    groups = []
    for members in union.to_sets():
        entries = [member for member in members if not isinstance(member, _Cluster)]
        # A lone instance port is an open port, not a net; a lone top port is a net of its own.
        if len(entries) > 1 or any(isinstance(entry, NetPort) for entry in entries):
            groups.append(entries)
    return Netlist(instances, merge_nets(groups))


def cell_netlists(
    cell: ProtoTKCell,
    *,
    connectivity: Sequence[Sequence[kdb.LayerInfo]] = (),
    equivalent_ports: Mapping[str, list[list[str]]] | None = None,
    ignore_unnamed: bool = False,
) -> dict[str, Netlist]:
    """Netlists of `cell` and every cell below it, keyed by cell name."""
    if equivalent_ports is not None and not isinstance(equivalent_ports, Mapping):
        raise TypeError(f"equivalent_ports must be a mapping or None, not {type(equivalent_ports).__name__}")
    connectivity = [tuple(spec) for spec in connectivity]
    library = cell.celldb
    view = type(cell)
    cells = [view.from_base(library._tkcell(index)) for index in cell.called_cells()]
    result: dict[str, Netlist] = {}
    for each in [*cells, cell]:  # the cell itself last, so its name always maps to it
        netlist = cell_netlist(each, connectivity=connectivity, ignore_unnamed=ignore_unnamed)
        if equivalent_ports:
            netlist = netlist.lvs_equivalent(each.name, equivalent_ports=equivalent_ports)
        result[each.name] = netlist
    return result


# ---------------------------------------------------------------------------
# connectivity check


def _marker(port: Port) -> kdb.DBox:
    x, y = port.center
    half = max(port.width, 0.0) / 2.0
    return kdb.DBox(x - half, y - half, x + half, y + half)


def connectivity_check(cell: ProtoTKCell, *, port_types: Sequence[str] = ("optical", "electrical")) -> rdb.ReportDatabase:
    """Report open instance ports and joined ports of different widths, one category per port type."""
    if isinstance(port_types, str) or not all(isinstance(kind, str) for kind in port_types):
        raise TypeError(f"port_types must be a sequence of texts, not {port_types!r}")
    report = rdb.ReportDatabase("Connectivity Check")
    report.top_cell_name = cell.name
    report_cell = report.create_cell(cell.name)
    categories = {kind: report.create_category(kind) for kind in dict.fromkeys(port_types)}

    _, everything = instance_endpoints(cell, named_only=False)
    endpoints = [endpoint for endpoint in everything if endpoint.port.port_type in categories]
    tops = top_endpoints(cell)
    dbu = cell.kdb_cell.layout().dbu
    used: set[int] = set()

    for a, b in facing_pairs(endpoints, dbu):
        used.update((a, b))
        port_a, port_b = endpoints[a].port, endpoints[b].port
        if abs(port_a.width - port_b.width) <= 0.5 * dbu:
            continue
        item = report.create_item(report_cell, categories[port_a.port_type])
        item.add_value(
            f"width mismatch {endpoints[a].entry} ({port_a.width:g} um) "
            f"{endpoints[b].entry} ({port_b.width:g} um)"
        )
        item.add_value(_marker(port_a) + _marker(port_b))
    used.update(other for _, other in export_pairs(tops, endpoints, dbu))

    for number, endpoint in enumerate(endpoints):
        if number in used:
            continue
        item = report.create_item(report_cell, categories[endpoint.port.port_type])
        item.add_value(f"open port {endpoint.entry}")
        item.add_value(_marker(endpoint.port))
    return report
