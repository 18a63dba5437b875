"""Geometry shared by the generic cells; coordinates in µm."""

from __future__ import annotations

import math
from collections.abc import Sequence

import klayout.db as kdb

from quillet._layers import get_layer
from quillet.cross_section import CrossSection

Point = tuple[float, float]


def straight(component, length: float, xs: CrossSection) -> None:
    """Draw every section of `xs` as a straight band from x=0 to x=length."""
    for section in xs.sections:
        y0 = section.offset - section.width / 2
        y1 = section.offset + section.width / 2
        component.add_polygon([(0.0, y0), (length, y0), (length, y1), (0.0, y1)], get_layer(section.layer))


def arc(component, radius: float, angle: float, xs: CrossSection) -> Point:
    """Draw every section of `xs` along a circular arc starting at the origin heading east.

    A positive angle turns left. Returns the end point of the centre line.
    """
    turn = 1.0 if angle >= 0 else -1.0
    sweep = math.radians(abs(angle))
    steps = max(8, math.ceil(abs(angle) / 2.0))
    for section in xs.sections:
        # The section's offset is measured to the left of the direction of travel.
        centre_radius = radius - turn * section.offset
        inner = _arc_points(radius, centre_radius - section.width / 2, sweep, steps, turn)
        outer = _arc_points(radius, centre_radius + section.width / 2, sweep, steps, turn)
        component.add_polygon(outer + inner[::-1], get_layer(section.layer))
    x, y = _arc_point(radius, radius, sweep, turn)
    return (_clean(x), _clean(y))


def path(component, points: Sequence[Point], xs: CrossSection) -> None:
    """Draw every section of `xs` along a polyline (offsets ignored: used for short tapers)."""
    for section in xs.sections:
        polygon = kdb.DPath([kdb.DPoint(x, y) for x, y in points], section.width).polygon()
        component.add_polygon([(p.x, p.y) for p in polygon.each_point_hull()], get_layer(section.layer))


def rectangle(component, size: tuple[float, float], layer: int) -> None:
    """Draw a rectangle of `size` centred on the origin."""
    w, h = size[0] / 2, size[1] / 2
    component.add_polygon([(-w, -h), (w, -h), (w, h), (-w, h)], layer)


def extension(center: Point, orientation: float, width: float, length: float) -> list[Point]:
    """The rectangle that prolongs a port of `width` by `length` in its own direction."""
    dx, dy = math.cos(math.radians(orientation)), math.sin(math.radians(orientation))
    nx, ny = -dy * width / 2, dx * width / 2
    x, y = center
    ex, ey = x + dx * length, y + dy * length
    corners = [(x + nx, y + ny), (ex + nx, ey + ny), (ex - nx, ey - ny), (x - nx, y - ny)]
    return [(_clean(px), _clean(py)) for px, py in corners]


def _clean(value: float) -> float:
    # cos(90°) is 6e-17, not 0: keep such noise out of port positions.
    return round(value, 9) + 0.0


def _arc_points(radius: float, r: float, sweep: float, steps: int, turn: float) -> list[Point]:
    return [_arc_point(radius, r, sweep * i / steps, turn) for i in range(steps + 1)]


def _arc_point(radius: float, r: float, t: float, turn: float) -> Point:
    return (r * math.sin(t), turn * (radius - r * math.cos(t)))
