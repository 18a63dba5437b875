"""Electrical cells: bond pads and metal wires."""

from __future__ import annotations

from quillet._cell import cell
from quillet._component import Component
from quillet._layers import get_layer
from quillet.components import _draw
from quillet.cross_section import CrossSectionSpec, get_cross_section


@cell(lvs_equivalent_ports=[["e1", "e2", "e3", "e4"]])
def pad(size: tuple[float, float] = (100.0, 100.0)) -> Component:
    """A square pad on M2 with its passivation opening; e1..e4 sit on the west, north, east and south edges."""
    c = Component()
    m2 = get_layer("M2")
    _draw.rectangle(c, size, m2)
    _draw.rectangle(c, size, get_layer("PAD"))
    w, h = size[0] / 2, size[1] / 2
    edges = (("e1", (-w, 0.0), 180.0, size[1]), ("e2", (0.0, h), 90.0, size[0]))
    edges += (("e3", (w, 0.0), 0.0, size[1]), ("e4", (0.0, -h), 270.0, size[0]))
    for name, center, orientation, width in edges:
        c.add_port(name, center=center, orientation=orientation, width=width, layer=m2, port_type="electrical")
    return c


@cell
def metal_wire(length: float = 10.0, cross_section: CrossSectionSpec = "metal") -> Component:
    """A straight metal wire from e1 (west) to e2 (east)."""
    xs = get_cross_section(cross_section)
    c = Component()
    _draw.straight(c, length, xs)
    layer = get_layer(xs.layer)
    for name, x, orientation in (("e1", 0.0, 180.0), ("e2", length, 0.0)):
        c.add_port(name, center=(x, 0.0), orientation=orientation, width=xs.width, layer=layer, port_type="electrical")
    return c
