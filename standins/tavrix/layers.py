"""`LayerEnum`: named layers whose values are layer indices of the process-wide library.

A PDK declares its layers as `class LAYER(LayerEnum): WG = (1, 0)`. Each
member is an `int` (the index of layer 1/0 in `kcl.layout`) that also
carries `.layer`, `.datatype` and `.name`. The index is found, or created,
by (layer, datatype), so declaring the class again, for example after a
module reload, gives members with the same indices.
"""

from __future__ import annotations

from enum import IntEnum

import klayout.db as kdb

__all__ = ["LayerEnum"]


class LayerEnum(IntEnum):
    """Base class of a PDK's layer table."""

    layer: int
    datatype: int

    def __new__(cls, layer: int, datatype: int) -> LayerEnum:
        from tavrix.kcell import kcl

        index = kcl.layer(layer, datatype)
        member = int.__new__(cls, index)
        member._value_ = index
        member.layer = int(layer)
        member.datatype = int(datatype)
        return member

    @property
    def info(self) -> kdb.LayerInfo:
        return kdb.LayerInfo(self.layer, self.datatype)
