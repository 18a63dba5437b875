"""Process technology: layer algebra, layer stack, layer views and the KLayout technology file.

Everything here is an immutable value object, so a PDK can share one instance
between its active and its frozen copy.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal

import klayout.db as kdb

import tavrix
from tavrix import LayerEnum

if TYPE_CHECKING:
    from quillet._component import Component

Operation = Literal["and", "or", "not", "xor"]
_OPERATIONS = ("and", "or", "not", "xor")


class _LayerAlgebra:
    """Boolean operators shared by logical and derived layers."""

    def __and__(self, other: LogicalLayer | DerivedLayer) -> DerivedLayer:
        return DerivedLayer(self, other, "and")

    def __or__(self, other: LogicalLayer | DerivedLayer) -> DerivedLayer:
        return DerivedLayer(self, other, "or")

    def __sub__(self, other: LogicalLayer | DerivedLayer) -> DerivedLayer:
        return DerivedLayer(self, other, "not")

    def __xor__(self, other: LogicalLayer | DerivedLayer) -> DerivedLayer:
        return DerivedLayer(self, other, "xor")


@dataclass(frozen=True)
class LogicalLayer(_LayerAlgebra):
    """A drawn layer: a layer enum member or a bare (layer, datatype) pair."""

    layer: LayerEnum | tuple[int, int]

    def __post_init__(self) -> None:
        if isinstance(self.layer, LayerEnum):
            return
        object.__setattr__(self, "layer", _layer_pair(self.layer))

    def region(self, component: Component) -> kdb.Region:
        """The shapes of this layer in `component` and its hierarchy."""
        index = _find_layer(component, self.layer)
        if index is None:
            return kdb.Region()
        return kdb.Region(component.begin_shapes_rec(index))


@dataclass(frozen=True)
class DerivedLayer(_LayerAlgebra):
    """The boolean combination of two layers; computed, never drawn directly."""

    layer1: LogicalLayer | DerivedLayer
    layer2: LogicalLayer | DerivedLayer
    operation: Operation

    def __post_init__(self) -> None:
        if self.operation not in _OPERATIONS:
            raise ValueError(f"operation must be one of {_OPERATIONS}, got {self.operation!r}")
        for operand in (self.layer1, self.layer2):
            if not isinstance(operand, LogicalLayer | DerivedLayer):
                raise TypeError(
                    f"a derived layer combines LogicalLayer or DerivedLayer objects, got {type(operand).__name__}"
                )

    def region(self, component: Component) -> kdb.Region:
        """The boolean result of both operands in `component`."""
        a = self.layer1.region(component)
        b = self.layer2.region(component)
        match self.operation:
            case "and":
                return a & b
            case "or":
                return a + b
            case "not":
                return a - b
            case _:
                return a ^ b


@dataclass(frozen=True)
class LayerLevel:
    """One level of the process stack; thickness and zmin in µm."""

    layer: LogicalLayer | DerivedLayer
    thickness: float
    zmin: float
    derived_layer: LogicalLayer | None = None
    material: str | None = None

    def __post_init__(self) -> None:
        object.__setattr__(self, "thickness", float(self.thickness))
        object.__setattr__(self, "zmin", float(self.zmin))


@dataclass(frozen=True)
class LayerStack:
    """The levels of a process, by name, in insertion order."""

    layers: dict[str, LayerLevel] = field(default_factory=dict)

    def get_component_with_derived_layers(self, component: Component) -> Component:
        """A new, unlocked, flat copy of `component` with the derived levels drawn.

        Each level whose layer is a `DerivedLayer` and that names a
        `derived_layer` gets the boolean result drawn on that layer.
        """
        from quillet._component import Component
        from quillet._layers import get_layer

        if component.celldb is not tavrix.kcl:
            raise ValueError(f"component {component.name!r} is not in the process-wide cell library")
        flat = Component()
        for index in component.celldb.layer_indexes():
            flat.kdb_cell.shapes(index).insert(component.begin_shapes_rec(index))
        for port in component.ports:
            flat.add_port(port.name, port=port)
        for level in self.layers.values():
            if not isinstance(level.layer, DerivedLayer) or level.derived_layer is None:
                continue
            target = get_layer(_layer_spec(level.derived_layer.layer))
            flat.kdb_cell.shapes(target).insert(level.layer.region(component))
        return flat


@dataclass(frozen=True)
class Color:
    """A display colour, given as "#rgb", "#rrggbb" or an (r, g, b) tuple."""

    value: str | tuple[int, int, int]

    def __post_init__(self) -> None:
        object.__setattr__(self, "value", _normalise_color(self.value))

    def as_hex(self) -> str:
        """Lower-case "#rrggbb"."""
        return self.value


@dataclass(frozen=True)
class LayerView:
    """How one (layer, datatype) is shown; `fill_color=None` means not filled."""

    name: str
    layer: tuple[int, int]
    fill_color: Color | None = None

    def __post_init__(self) -> None:
        object.__setattr__(self, "layer", _layer_pair(self.layer))
        if self.fill_color is not None and not isinstance(self.fill_color, Color):
            raise TypeError(f"fill_color must be a Color or None, got {type(self.fill_color).__name__}")


@dataclass(frozen=True)
class LayerViews:
    """The layer views of a PDK."""

    views: tuple[LayerView, ...] = ()

    def __post_init__(self) -> None:
        views = tuple(self.views.values()) if isinstance(self.views, dict) else tuple(self.views)
        object.__setattr__(self, "views", views)

    def get_from_tuple(self, layer_tuple: tuple[int, int]) -> LayerView:
        """The view of a (layer, datatype) pair; `KeyError` when none is defined."""
        wanted = tuple(layer_tuple)
        for view in self.views:
            if view.layer == wanted:
                return view
        raise KeyError(wanted)


@dataclass(frozen=True)
class KLayoutTechnology:
    """The KLayout technology of a PDK: its name and its connectivity by layer names."""

    name: str
    layer_names: tuple[str, ...] = ()
    connectivity: tuple[tuple[str, str, str], ...] = ()

    def __post_init__(self) -> None:
        object.__setattr__(self, "layer_names", tuple(self.layer_names))
        object.__setattr__(self, "connectivity", tuple(_connection(c) for c in self.connectivity))

    def to_kdb(self) -> kdb.Technology:
        """A KLayout technology holding one connectivity stack, or none without connectivity."""
        tech = kdb.Technology()
        tech.name = self.name
        if not self.connectivity:
            return tech
        stack = kdb.NetTracerConnectivity()
        stack.name = self.name
        for layer_a, via, layer_b in self.connectivity:
            stack.connection(layer_a, via, layer_b)
        tech.component("connectivity").add(stack)
        return tech

    def write_tech(self, tech_dir: Path) -> Path:
        """Write `tech_dir / "tech.lyt"` through KLayout's own writer and return its path."""
        tech_dir = Path(tech_dir)
        if not tech_dir.is_dir():
            raise FileNotFoundError(f"technology directory does not exist: {tech_dir}")
        path = tech_dir / "tech.lyt"
        self.to_kdb().save(str(path))
        return path


def _connection(triple: Any) -> tuple[str, str, str]:
    names = tuple(triple)
    if len(names) != 3 or not all(type(n) is str for n in names):
        raise ValueError(f"a connection is three layer names (a, via, b), got {triple!r}")
    return names  # type: ignore[return-value]


def _layer_pair(value: Any) -> tuple[int, int]:
    pair = tuple(value) if isinstance(value, tuple | list) else None
    if pair is None or len(pair) != 2 or not all(isinstance(v, int) and not isinstance(v, bool) for v in pair):
        raise TypeError(f"expected a (layer, datatype) pair of ints, got {value!r}")
    return (int(pair[0]), int(pair[1]))


def _layer_spec(layer: LayerEnum | tuple[int, int]) -> LayerEnum | tuple[int, int]:
    return layer if isinstance(layer, LayerEnum) else _layer_pair(layer)


def _find_layer(component: Component, layer: LayerEnum | tuple[int, int]) -> int | None:
    """The index of an existing layer; reading a region must not add layers to the library."""
    if isinstance(layer, LayerEnum):
        layer = (layer.layer, layer.datatype)
    return component.celldb.layout.find_layer(layer[0], layer[1])


_HEX = re.compile(r"#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})")


def _normalise_color(value: Any) -> str:
    if isinstance(value, str):
        match = _HEX.fullmatch(value)
        if match is None:
            raise ValueError(f"a colour text is '#rgb' or '#rrggbb', got {value!r}")
        digits = match.group(1)
        if len(digits) == 3:
            digits = "".join(d * 2 for d in digits)
        return "#" + digits.lower()
    if isinstance(value, tuple) and len(value) == 3 and all(isinstance(c, int) and 0 <= c <= 255 for c in value):
        return "#" + "".join(f"{c:02x}" for c in value)
    raise ValueError(f"a colour is '#rgb', '#rrggbb' or an (r, g, b) tuple of 0..255, got {value!r}")


__all__ = [
    "Color",
    "DerivedLayer",
    "KLayoutTechnology",
    "LayerLevel",
    "LayerStack",
    "LayerView",
    "LayerViews",
    "LogicalLayer",
]
