"""Cell functions of the build tests; the tests read line numbers from here."""

import functools

import quillet as ql

LAYER = (1, 0)


@ql.cell
def straight(length: float = 10.0) -> ql.Component:
    c = ql.Component()
    c.add_polygon([(0, 0), (length, 0), (length, 1), (0, 1)], LAYER)
    return c


@ql.cell
def broken(width: float = 1.0) -> ql.Component:
    raise ValueError("bad width")  # BROKEN_LINE


def ring() -> ql.Component:
    c = ql.Component()
    c.add_polygon([(0, 0), (5, 0), (5, 5)], LAYER)
    return c


# A schematic cell: the module name marks it.
ring.__module__ = "proj.pics.ring_picyml"
ring = ql.cell(ring)


def made_with_defaults():
    wg = straight(length=3.0)
    bend = straight(length=4.0)

    def with_component_defaults(x=1, wg=wg, name="strip", bend=bend):  # DEFAULTS_LINE
        return straight()

    @functools.wraps(with_component_defaults)
    def wrapper(*args, **kwargs):
        return with_component_defaults(*args, **kwargs)

    return wrapper


class Based:
    """A default with a `base` that is no cell."""

    base = "not a cell"


def plain_defaults(a=1, b="strip", c=Based(), d=None):
    return straight()


def line_of(marker):
    with open(__file__) as source:
        for number, line in enumerate(source, 1):
            if line.rstrip().endswith("# " + marker):
                return number
    raise LookupError(marker)
