"""The active PDK's technology data, for exporters."""

from __future__ import annotations

from quillet._pdk import get_active_pdk
from quillet.technology import LayerStack, LayerViews


def get_layer_views() -> LayerViews | None:
    """The active PDK's layer views, or `None` when it has none."""
    return get_active_pdk().layer_views


def get_layer_stack() -> LayerStack | None:
    """The active PDK's layer stack, or `None` when it has none."""
    return get_active_pdk().layer_stack


__all__ = ["get_layer_stack", "get_layer_views"]
