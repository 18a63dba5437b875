"""Containers: cells that wrap another cell."""

from __future__ import annotations

from quillet._cell import cell
from quillet._component import Component
from quillet.components import _draw


@cell
def lengthen_ports(component: Component | str, length: float = 5.0) -> Component:
    """`component` with every port prolonged by `length` on the port's own layer and width."""
    if isinstance(component, str):
        from quillet._pdk import get_component

        component = get_component(component)
    c = Component()
    ref = c.add_ref(component)
    for port in ref.ports:
        center = port.center
        c.add_polygon(_draw.extension(center, port.orientation, port.width, length), port.layer)
        end = _draw.extension(center, port.orientation, 0.0, length)[1]
        c.add_port(
            port.name,
            center=end,
            orientation=port.orientation,
            width=port.width,
            layer=port.layer,
            port_type=port.port_type,
        )
    return c
