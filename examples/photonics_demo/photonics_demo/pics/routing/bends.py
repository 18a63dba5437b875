"""Bent routing sections built from the PDK's bend and waveguide cells."""

from quillet import Component, cell
from quillet.components import bend, waveguide


@cell
def s_bend(radius: float = 10.0, rise: float = 5.0) -> Component:
    """A left-then-right S-bend from o1 (west) to o2 (east), raised by 2 * radius + rise µm."""
    c = Component()
    up = c.add_ref(bend(radius=radius, angle=90.0), name="up")
    riser = c.add_ref(waveguide(length=rise), name="riser")
    riser.connect("o1", up["o2"])
    down = c.add_ref(bend(radius=radius, angle=-90.0), name="down")
    down.connect("o1", riser["o2"])
    c.add_port("o1", port=up["o1"])
    c.add_port("o2", port=down["o2"])
    return c
