"""Type aliases of the layout library, for annotations."""

from __future__ import annotations

import os
from typing import TypeAlias

from tavrix import LayerEnum

PathType: TypeAlias = str | os.PathLike[str]

#: A layer by enum member, by the active PDK's layer name, or by (layer, datatype).
LayerSpec: TypeAlias = LayerEnum | str | tuple[int, int]

#: One connection of a PDK's electrical connectivity: (layer_a, via, layer_b).
ConnectivitySpec: TypeAlias = tuple[LayerSpec, LayerSpec, LayerSpec]

__all__ = ["ConnectivitySpec", "LayerSpec", "PathType"]
