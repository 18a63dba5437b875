"""Waveguide cells: straight waveguides and circular bends."""

from __future__ import annotations

from quillet._cell import cell
from quillet._component import Component
from quillet._layers import get_layer
from quillet.components import _draw
from quillet.cross_section import CrossSectionSpec, get_cross_section


@cell
def waveguide(length: float = 10.0, cross_section: CrossSectionSpec = "strip") -> Component:
    """A straight waveguide from o1 (west) to o2 (east)."""
    xs = get_cross_section(cross_section)
    c = Component()
    _draw.straight(c, length, xs)
    layer = get_layer(xs.layer)
    c.add_port("o1", center=(0.0, 0.0), orientation=180.0, width=xs.width, layer=layer)
    c.add_port("o2", center=(length, 0.0), orientation=0.0, width=xs.width, layer=layer)
    return c


@cell
def bend(radius: float = 10.0, angle: float = 90.0, cross_section: CrossSectionSpec = "strip") -> Component:
    """A circular bend from o1 (west); a positive angle turns left."""
    xs = get_cross_section(cross_section)
    c = Component()
    end = _draw.arc(c, radius, angle, xs)
    layer = get_layer(xs.layer)
    c.add_port("o1", center=(0.0, 0.0), orientation=180.0, width=xs.width, layer=layer)
    c.add_port("o2", center=end, orientation=angle % 360.0, width=xs.width, layer=layer)
    return c
