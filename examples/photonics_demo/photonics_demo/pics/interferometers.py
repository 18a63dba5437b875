"""Mach-Zehnder interferometers: plain, cascaded and thermally tuned."""

from functools import partial

from quillet import Component, cell
from quillet.components import splitter_1x2, waveguide

from photonics_demo.pics.heaters.heater import heater_pads
from photonics_demo.pics.routing.bends import s_bend
from photonics_demo.pics.routing.straights import straight_route

#: A splitter whose outputs sit 6 µm apart, for arms that need more room.
splitter_wide = partial(splitter_1x2, spacing=6.0)


@cell
def mzi(arm_length: float = 20.0, rise: float = 5.0, radius: float = 10.0) -> Component:
    """An unbalanced Mach-Zehnder interferometer from o1 (west) to o2 (east).

    A splitter feeds two arms that a second, turned splitter combines. The top
    arm climbs through an S-bend, runs `arm_length` µm and comes back down; the
    bottom arm is straight. The top arm is longer by
    2 * rise + (2 * pi - 4) * radius.
    """
    c = Component()
    split = c.add_ref(splitter_1x2(), name="split")

    climb = c.add_ref(s_bend(radius=radius, rise=rise), name="climb")
    climb.connect("o1", split["o2"])
    top = c.add_ref(waveguide(length=arm_length), name="top")
    top.connect("o1", climb["o2"])
    descend = c.add_ref(s_bend(radius=radius, rise=rise), name="descend")
    descend.mirror()
    descend.connect("o1", top["o2"])

    bottom = c.add_ref(waveguide(length=4 * radius + arm_length), name="bottom")
    bottom.connect("o1", split["o3"])

    combine = c.add_ref(splitter_1x2(), name="combine")
    combine.connect("o3", descend["o2"])

    c.add_port("o1", port=split["o1"])
    c.add_port("o2", port=combine["o1"])
    return c


@cell
def mzi_cascade(stages: int = 2, link_length: float = 20.0) -> Component:
    """`stages` interferometers in a row, joined by straight links."""
    if stages < 1:
        raise ValueError(f"a cascade needs at least one stage, not {stages}")
    c = Component()
    previous = None
    for number in range(1, stages + 1):
        stage = c.add_ref(mzi(), name=f"mzi_{number}")
        if previous is not None:
            link = c.add_ref(straight_route(length=link_length), name=f"link_{number - 1}")
            link.connect("o1", previous["o2"])
            stage.connect("o1", link["o2"])
        else:
            c.add_port("o1", port=stage["o1"])
        previous = stage
    c.add_port("o2", port=previous["o2"])
    return c


@cell
def tuned_mzi(arm_length: float = 100.0, rise: float = 5.0) -> Component:
    """An interferometer with a heater over its top arm; optical o1/o2, electrical e1/e2."""
    c = Component()
    interferometer = c.add_ref(mzi(arm_length=arm_length, rise=rise), name="mzi")
    heater = c.add_ref(heater_pads(length=arm_length), name="heater")
    start = interferometer.cell.insts["top"]["o1"].center
    heater.move(start)
    c.add_port("o1", port=interferometer["o1"])
    c.add_port("o2", port=interferometer["o2"])
    c.add_port("e1", port=heater["e1"])
    c.add_port("e2", port=heater["e2"])
    return c
