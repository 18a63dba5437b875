"""Splitting cells: a 1x2 Y splitter and a 2x2 directional coupler."""

from __future__ import annotations

from quillet._cell import cell
from quillet._component import Component
from quillet._layers import get_layer
from quillet.components import _draw
from quillet.cross_section import CrossSectionSpec, get_cross_section


@cell
def splitter_1x2(length: float = 10.0, spacing: float = 2.0, cross_section: CrossSectionSpec = "strip") -> Component:
    """A Y splitter: o1 (west) feeds o2 (east, upper) and o3 (east, lower)."""
    xs = get_cross_section(cross_section)
    c = Component()
    half = spacing / 2
    for y in (half, -half):
        _draw.path(c, [(0.0, 0.0), (length / 3, 0.0), (length, y)], xs)
    layer = get_layer(xs.layer)
    c.add_port("o1", center=(0.0, 0.0), orientation=180.0, width=xs.width, layer=layer)
    c.add_port("o2", center=(length, half), orientation=0.0, width=xs.width, layer=layer)
    c.add_port("o3", center=(length, -half), orientation=0.0, width=xs.width, layer=layer)
    return c


@cell
def coupler_2x2(
    length: float = 20.0, gap: float = 0.2, spacing: float = 4.0, cross_section: CrossSectionSpec = "strip"
) -> Component:
    """A directional coupler: o1 (lower) and o2 (upper) west, o3 (upper) and o4 (lower) east."""
    xs = get_cross_section(cross_section)
    c = Component()
    near = (gap + xs.width) / 2
    far = spacing / 2
    for sign in (1.0, -1.0):
        points = [(0.0, sign * far), (length / 3, sign * near), (2 * length / 3, sign * near), (length, sign * far)]
        _draw.path(c, points, xs)
    layer = get_layer(xs.layer)
    c.add_port("o1", center=(0.0, -far), orientation=180.0, width=xs.width, layer=layer)
    c.add_port("o2", center=(0.0, far), orientation=180.0, width=xs.width, layer=layer)
    c.add_port("o3", center=(length, far), orientation=0.0, width=xs.width, layer=layer)
    c.add_port("o4", center=(length, -far), orientation=0.0, width=xs.width, layer=layer)
    return c
