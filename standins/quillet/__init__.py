"""The layout library: PDKs, cells and components on the `tavrix` cell library.

Importing the package loads `tavrix`, the cell decorator and the schematic
reader. It neither builds nor activates a PDK: `get_active_pdk()` activates the
generic PDK on first use when nothing else was activated.
"""

from __future__ import annotations

import tavrix
import tavrix as tvx

from quillet import _cell, read
from quillet._cell import cell, cell_with_module_name
from quillet._component import Component, import_gds
from quillet._layers import get_layer
from quillet._pdk import Pdk, get_active_pdk, get_component
from quillet.cross_section import CrossSection, Section

__version__ = "9.40.0"

#: The process-wide cell library. It is never replaced, only cleared and refilled.
celldb = tavrix.kcl

__all__ = [
    "Component",
    "CrossSection",
    "Pdk",
    "Section",
    "cell",
    "cell_with_module_name",
    "celldb",
    "get_active_pdk",
    "get_component",
    "get_layer",
    "import_gds",
    "read",
    "tvx",
]
