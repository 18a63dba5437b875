"""The generic cells of the layout library."""

from quillet.components.containers import lengthen_ports
from quillet.components.pads import metal_wire, pad
from quillet.components.splitters import coupler_2x2, splitter_1x2
from quillet.components.waveguides import bend, waveguide

__all__ = ["bend", "coupler_2x2", "lengthen_ports", "metal_wire", "pad", "splitter_1x2", "waveguide"]
