"""Ports of cells: where a waveguide or a wire may attach, and which way it faces.

A port is held in micrometres as a KLayout `DCplxTrans`: its displacement is
the port position and its rotation the direction the port faces. Placing a
cell transforms its ports with the instance transformation.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, replace
from typing import Any

import klayout.db as kdb

__all__ = ["Port", "Ports", "normalize_angle"]


def normalize_angle(angle: float) -> float:
    """Degrees in [0, 360), with float noise around whole turns removed."""
    value = round(float(angle) % 360.0, 9)
    return 0.0 if value >= 360.0 else value


@dataclass(frozen=True)
class Port:
    """A named attachment point: position and direction (`dcplx_trans`), width in µm, layer index, type."""

    name: str
    dcplx_trans: kdb.DCplxTrans
    width: float
    layer: int
    port_type: str = "optical"

    @classmethod
    def at(
        cls,
        name: str,
        *,
        center: tuple[float, float],
        orientation: float,
        width: float,
        layer: int,
        port_type: str = "optical",
    ) -> Port:
        """A port at `center` (µm) facing `orientation` degrees."""
        if not isinstance(name, str):
            raise TypeError(f"port name must be a text, not {type(name).__name__}")
        if not isinstance(port_type, str):
            raise TypeError(f"port type must be a text, not {type(port_type).__name__}")
        x, y = center
        trans = kdb.DCplxTrans(1.0, float(orientation), False, float(x), float(y))
        return cls(name, trans, float(width), int(layer), port_type)

    @property
    def orientation(self) -> float:
        """The direction the port faces, in degrees in [0, 360)."""
        direction = self.dcplx_trans * kdb.DVector(1.0, 0.0)
        return normalize_angle(math.degrees(math.atan2(direction.y, direction.x)))

    @property
    def center(self) -> tuple[float, float]:
        disp = self.dcplx_trans.disp
        return (disp.x, disp.y)

    def transformed(self, trans: kdb.DCplxTrans) -> Port:
        """This port as seen through an instance placed with `trans`."""
        return replace(self, dcplx_trans=trans * self.dcplx_trans, width=self.width * trans.mag)

    def renamed(self, name: str) -> Port:
        return replace(self, name=name)

    def to_json(self, layer_info: kdb.LayerInfo) -> dict[str, Any]:
        t = self.dcplx_trans
        return {
            "name": self.name,
            "x": t.disp.x,
            "y": t.disp.y,
            "angle": t.angle,
            "mirror": t.is_mirror(),
            "mag": t.mag,
            "width": self.width,
            "layer": [layer_info.layer, layer_info.datatype],
            "port_type": self.port_type,
        }

    @classmethod
    def from_json(cls, data: dict[str, Any], layer: int) -> Port:
        trans = kdb.DCplxTrans(data["mag"], data["angle"], data["mirror"], data["x"], data["y"])
        return cls(data["name"], trans, float(data["width"]), layer, data["port_type"])


class Ports:
    """The ports of one cell, in insertion order, looked up by name."""

    def __init__(self, ports: Iterable[Port] = ()) -> None:
        self._ports: dict[str, Port] = {}
        for port in ports:
            self._add(port)

    def _add(self, port: Port) -> Port:
        if port.name in self._ports:
            raise ValueError(f"a port named {port.name!r} already exists")
        self._ports[port.name] = port
        return port

    def __getitem__(self, name: str) -> Port:
        try:
            return self._ports[name]
        except KeyError:
            raise KeyError(f"no port named {name!r}; ports are {list(self._ports)}") from None

    def __iter__(self) -> Iterator[Port]:
        return iter(list(self._ports.values()))

    def __len__(self) -> int:
        return len(self._ports)

    def __contains__(self, name: object) -> bool:
        return name in self._ports

    def names(self) -> list[str]:
        return list(self._ports)

    def copy(self) -> Ports:
        return Ports(self._ports.values())

    def __repr__(self) -> str:
        return f"Ports({list(self._ports)})"
