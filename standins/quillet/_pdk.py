"""The PDK object and the process-wide active PDK.

`Pdk` is deliberately a plain class whose whole state lives in `__dict__` as
plain dicts and lists: a caller may copy it, convert those values to immutable
ones in place and switch its `__class__`. So no method ever assigns an
attribute after construction, and the active PDK is kept in this module.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping
from typing import Any

from tavrix import LayerEnum

from quillet.technology import KLayoutTechnology, LayerStack, LayerViews

_active: Pdk | None = None


class Pdk:
    """A process design kit: cells, containers, cross sections, models and layers."""

    def __init__(
        self,
        name: str,
        *,
        cells: Mapping[str, Any] | None = None,
        containers: Mapping[str, Callable[..., Any]] | None = None,
        cross_sections: Mapping[str, Any] | None = None,
        models: Mapping[str, Callable[[], Any]] | None = None,
        layers: type[LayerEnum] | None = None,
        layer_stack: LayerStack | None = None,
        layer_views: LayerViews | None = None,
        connectivity: Iterable[tuple[Any, Any, Any]] | None = None,
    ) -> None:
        if type(name) is not str:
            raise TypeError(f"PDK name must be a str, got {type(name).__name__}")
        if layers is not None and not (isinstance(layers, type) and issubclass(layers, LayerEnum)):
            raise TypeError(f"layers must be a LayerEnum subclass, got {layers!r}")
        _check_optional(layer_stack, LayerStack, "layer_stack")
        _check_optional(layer_views, LayerViews, "layer_views")
        self.name = name
        self.cells = dict(cells or {})
        self.containers = dict(containers or {})
        self.cross_sections = dict(cross_sections or {})
        self.models = dict(models or {})
        self.layers = layers
        self.layer_stack = layer_stack
        self.layer_views = layer_views
        self.connectivity = [tuple(c) for c in connectivity or ()]
        self.klayout_technology = KLayoutTechnology(
            name=name,
            layer_names=tuple(member.name for member in layers or ()),
            connectivity=tuple(tuple(_layer_name(spec, layers) for spec in c) for c in self.connectivity),
        )

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r})"

    def activate(self) -> None:
        """Make this PDK the one `get_active_pdk()` returns."""
        global _active
        _active = self

    def get_component(self, name: str, **settings: Any) -> Any:
        """Build the cell or container `name` with `settings`; cached per distinct settings."""
        if type(name) is not str:
            raise TypeError(f"component name must be a str, got {type(name).__name__}")
        if name in self.cells:
            factory = self.cells[name]
        elif name in self.containers:
            factory = self.containers[name]
        else:
            raise ValueError(f"{name!r} is not a cell of PDK {self.name!r}")
        if not callable(factory):
            raise TypeError(f"cell {name!r} of PDK {self.name!r} is not callable")
        return _checked_component(factory(**settings), name)


def get_active_pdk() -> Pdk:
    """The active PDK; the generic PDK is activated when none was."""
    if _active is not None:
        return _active
    from quillet.generic_tech import get_generic_pdk

    pdk = get_generic_pdk()
    pdk.activate()
    return pdk


def get_component(name: str, **settings: Any) -> Any:
    """Build `name` with `settings` through the active PDK."""
    return get_active_pdk().get_component(name, **settings)


def _checked_component(result: Any, name: str) -> Any:
    from quillet._component import Component

    if not isinstance(result, Component):
        raise TypeError(f"cell {name!r} returned {type(result).__name__}, not a Component")
    return result


def _check_optional(value: Any, cls: type, argument: str) -> None:
    if value is not None and not isinstance(value, cls):
        raise TypeError(f"{argument} must be a {cls.__name__} or None, got {type(value).__name__}")


def _layer_name(spec: Any, layers: type[LayerEnum] | None) -> str:
    """The technology file names layers; a bare pair falls back to KLayout's "l/d" form."""
    if isinstance(spec, LayerEnum):
        return spec.name
    if isinstance(spec, str):
        return spec
    pair = tuple(spec)
    for member in layers or ():
        if (member.layer, member.datatype) == pair:
            return member.name
    return f"{pair[0]}/{pair[1]}"


__all__ = ["Pdk", "get_active_pdk", "get_component"]
