"""The generic PDK "generic": a small silicon-photonics process with two metals."""

from __future__ import annotations

import functools

from quillet import _generic
from quillet._pdk import Pdk

LAYER = _generic.make_layers()


@functools.cache
def get_generic_pdk() -> Pdk:
    """The generic PDK; `get_generic_pdk.__wrapped__()` builds a new one on every call."""
    return _generic.build_pdk("generic", LAYER)


__all__ = ["LAYER", "get_generic_pdk"]
