"""Layer look-up in the process-wide cell library."""

from __future__ import annotations

from typing import Any

from tavrix import LayerEnum, kcl


def get_layer(spec: Any) -> int:
    """The layer index in the cell library for a layer enum member, a PDK layer name or (layer, datatype).

    A (layer, datatype) pair that the library does not know yet is created, so
    cells may draw on layers their PDK does not name.
    """
    if isinstance(spec, LayerEnum):
        return int(spec)
    if isinstance(spec, str):
        return int(_pdk_layer(spec))
    if isinstance(spec, tuple | list) and len(spec) == 2 and all(_is_int(v) for v in spec):
        return kcl.layout.layer(int(spec[0]), int(spec[1]))
    raise TypeError(f"a layer is a LayerEnum member, a layer name or a (layer, datatype) pair, got {spec!r}")


def _pdk_layer(name: str) -> LayerEnum:
    from quillet._pdk import get_active_pdk

    pdk = get_active_pdk()
    layers = pdk.layers
    if layers is None or name not in layers.__members__:
        raise ValueError(f"{name!r} is not a layer of PDK {pdk.name!r}")
    return layers[name]


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


__all__ = ["get_layer"]
