"""Straight routing sections, fetched from the active PDK by cell name."""

import quillet as ql


@ql.cell
def straight_route(length: float = 100.0, cross_section: str = "strip") -> ql.Component:
    """A straight waveguide of `length` µm between o1 (west) and o2 (east)."""
    c = ql.Component()
    wg = c.add_ref(ql.get_component("waveguide", length=length, cross_section=cross_section), name="wg")
    c.add_port("o1", port=wg["o1"])
    c.add_port("o2", port=wg["o2"])
    return c


@ql.cell
def rib_route(length: float = 100.0) -> ql.Component:
    """A straight rib waveguide: the strip route on the rib cross-section."""
    return straight_route(length=length, cross_section="rib")
