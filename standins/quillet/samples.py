"""A sample cell module, kept as an example of writing cells; no PDK registers it."""

from __future__ import annotations

from quillet._cell import cell
from quillet._component import Component
from quillet.components.waveguides import bend, waveguide


@cell
def sample_loop(length: float = 20.0, radius: float = 10.0) -> Component:
    """A straight waveguide followed by a U-turn of two bends."""
    c = Component()
    straight = c.add_ref(waveguide(length=length), name="straight")
    first = c.add_ref(bend(radius=radius), name="bend1")
    first.connect("o1", straight["o2"])
    second = c.add_ref(bend(radius=radius), name="bend2")
    second.connect("o1", first["o2"])
    c.add_port("o1", port=straight["o1"])
    c.add_port("o2", port=second["o2"])
    return c
