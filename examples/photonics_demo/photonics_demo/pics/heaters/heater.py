"""A thermal phase shifter: a resistive M1 strip fed from M2 leads and pads through VIA1."""

from quillet import Component, cell, get_layer
from quillet.components import metal_wire, pad


def _box(component: Component, center: tuple[float, float], size: tuple[float, float], layer: int) -> None:
    x, y = center
    w, h = size[0] / 2, size[1] / 2
    component.add_polygon([(x - w, y - h), (x + w, y - h), (x + w, y + h), (x - w, y + h)], layer)


@cell(lvs_equivalent_ports=[["e1", "e2"]], tags=["thermal"])
def heater_pads(
    length: float = 100.0,
    strip_width: float = 2.0,
    lead_length: float = 50.0,
    pad_size: tuple[float, float] = (80.0, 80.0),
    via_size: float = 4.0,
) -> Component:
    """A heater strip from (0, 0) to (length, 0) with a bond pad at each end.

    The strip is drawn on M1. At each end a VIA1 square, with an M1 landing
    around it, takes the current up to an M2 lead that ends in a pad. Both
    pads are one net through the strip, so e1 and e2 are LVS-equivalent.
    """
    c = Component()
    m1, via1 = get_layer("M1"), get_layer("VIA1")
    landing = via_size / 2 + 1.0
    _box(c, (length / 2, 0.0), (length, strip_width), m1)
    for x in (0.0, length):
        _box(c, (x, 0.0), (2 * landing, 2 * landing), m1)
        _box(c, (x, 0.0), (via_size, via_size), via1)

    lead_w = c.add_ref(metal_wire(length=lead_length), name="lead_w")
    lead_w.move((landing - lead_length, 0.0))
    lead_e = c.add_ref(metal_wire(length=lead_length), name="lead_e")
    lead_e.move((length - landing, 0.0))
    pad_w = c.add_ref(pad(size=pad_size), name="pad_w")
    pad_w.connect("e3", lead_w["e1"])
    pad_e = c.add_ref(pad(size=pad_size), name="pad_e")
    pad_e.connect("e1", lead_e["e2"])

    c.add_port("e1", port=pad_w["e1"])
    c.add_port("e2", port=pad_e["e3"])
    return c
