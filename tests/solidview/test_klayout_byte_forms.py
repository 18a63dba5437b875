"""The export reads KLayout's polygon byte form only where it says what the documented calls say.

Polygons may be read through `to_bytes` as a shortcut. The form is read only
after it gave exactly what the documented calls give on test polygons, once
per process for each `to_bytes` method met; a missing method, a raising
call, a difference there, or a polygon whose point count or bounding box
disagrees with it later, leaves the export exactly what the documented calls
give, and the form unread from then on.
"""

import math
import struct

import klayout.db as pya
import pytest

from vorlane.core import solidview as sv

from sv_layouts import SLAB, WG

needs_byte_form = pytest.mark.skipif(not hasattr(pya.Polygon, "to_bytes"),
                                     reason="this KLayout's polygons have no byte form")


def hull(*points):
    return [pya.Point(x, y) for x, y in points]


def star(points, radius, x, y):
    angles = [2 * math.pi * (k + 0.25 * (k % 2)) / points for k in range(points)]
    return hull(*((x + round(radius * math.cos(a)), y + round(radius * math.sin(a))) for a in angles))


def byte_form_layout():
    """Polygons of every kind the test polygons stand for, placed in two levels.

    A three-point polygon first, then polygons with negative and with large
    coordinates, one of many points, one with a hole that has as many points
    as its hull, and a path; boxes too, which are read from their corners.
    """
    layout = pya.Layout()
    wg, slab = layout.layer(*WG), layout.layer(*SLAB)
    top, group, leaf = (layout.create_cell(name) for name in ("TOP", "GROUP", "LEAF"))
    leaf.shapes(wg).insert(pya.Polygon(hull((0, 0), (0, 3000), (4000, 1000))))
    leaf.shapes(wg).insert(pya.Polygon(hull((-3000, -100), (-2500, 3000), (1000, 4000), (4000, -1000))))
    leaf.shapes(wg).insert(pya.Polygon(star(120, 5000, 9000, 9000)))
    leaf.shapes(slab).insert(pya.Polygon(star(5, 7000, 1_500_000_000, -1_600_000_000)))
    holed = pya.Polygon(hull((0, 0), (0, 6000), (6000, 6000), (6000, 0)))
    holed.insert_hole(hull((2000, 2000), (2000, 3000), (3000, 3000), (3000, 2000)))
    leaf.shapes(wg).insert(holed)
    leaf.shapes(wg).insert(pya.Path(hull((0, 0), (5000, 0), (5000, 3000)), 400))
    for x in range(3):
        leaf.shapes(slab).insert(pya.Box(x * 1000, -700, x * 1000 + 500, -100 + x * 300))
    top.shapes(slab).insert(pya.Polygon(hull((-900, -900), (-900, 500), (300, -200), (100, -800))))
    group.insert(pya.CellInstArray(leaf.cell_index(), pya.Trans(1, False, 700, 300)))
    group.insert(pya.CellInstArray(leaf.cell_index(), pya.Trans(2, True, -5000, 900), pya.Vector(9000, 0),
                                   pya.Vector(0, 11000), 2, 3))
    top.insert(pya.CellInstArray(group.cell_index(), pya.Trans(3, True, 20000, -4000)))
    return layout


def export(table, organisation=sv.Output.CELL):
    parser = sv.ParseGDS(byte_form_layout(), table, curve_tolerance=None)
    if organisation is sv.Output.CELL:
        parser.export_cells(combine=True)
    else:
        parser.export_layers(combine=True)
    viewer = sv.numpy_to_buffer_json(parser.asdict(parser.to_viewer(organisation)))
    return parser.instances, viewer


@pytest.fixture
def documented(table, monkeypatch):
    """What the export gives through the documented calls alone."""
    with monkeypatch.context() as without:
        without.delattr(pya.Polygon, "to_bytes", raising=False)
        return {organisation: export(table, organisation) for organisation in sv.Output}


# ---------------------------------------------------------------------------
# Byte forms that differ from the real one


def contours(data):
    """The contours of a polygon's byte form: a list of [x0, y0, x1, y1, ...], the hull first."""
    (count,) = struct.unpack_from("<Q", data, 2)
    at, found = 10, []
    for _ in range(count):
        (n,) = struct.unpack_from("<Q", data, at)
        found.append(list(struct.unpack_from(f"<{2 * n}q", data, at + 8)))
        at += 8 + 16 * n
    return found


def polygon_form(parts):
    return b"\x01\x00" + struct.pack("<Q", len(parts)) + b"".join(
        struct.pack("<Q", len(p) // 2) + struct.pack(f"<{len(p)}q", *p) for p in parts)


def hull_moved(data):
    """Every x of the hull one unit further: the bounding box tells."""
    first, *holes = contours(data)
    first[0::2] = [x + 1 for x in first[0::2]]
    return polygon_form([first] + holes)


def hull_point_dropped(data):
    """The hull's last point left out: the point count tells."""
    first, *holes = contours(data)
    return polygon_form([first[:-2]] + holes)


def started_one_point_later(data):
    """Every contour starting at its second point: same count, same bounding box."""
    return polygon_form([c[2:] + c[:2] for c in contours(data)])


def holes_first(data):
    parts = contours(data)
    return polygon_form(parts[1:] + parts[:1])


def install(monkeypatch, change):
    """`to_bytes` as `change(n, real form)` makes it for the n-th call (from 0); returns the calls made."""
    original = pya.Polygon.to_bytes
    calls = []

    def to_bytes(self):
        calls.append(None)
        return change(len(calls) - 1, original(self))

    monkeypatch.setattr(pya.Polygon, "to_bytes", to_bytes)
    return calls


def wrong_from(first_wrong, change):
    return lambda n, data: data if n < first_wrong else change(data)


def wrong_where(kind, change=started_one_point_later):
    return lambda n, data: change(data) if kind(contours(data)) else data


def negative(parts):
    return min(min(c) for c in parts) < 0


def large(parts):
    return max(abs(v) for c in parts for v in c) >= 2**30


def many_points(parts):
    return len(parts[0]) // 2 > 100


def three_points(parts):
    return len(parts[0]) // 2 == 3


def with_holes(parts):
    return len(parts) > 1


def forms_read_by_a_second_export(table, calls):
    calls.clear()
    export(table)
    return len(calls)


@needs_byte_form
def test_a_sound_form_is_read(table, documented, monkeypatch):
    calls = install(monkeypatch, lambda n, data: data)
    assert export(table) == documented[sv.Output.CELL]
    assert forms_read_by_a_second_export(table, calls) > 0


@needs_byte_form
@pytest.mark.parametrize("change", [hull_moved, hull_point_dropped])
def test_a_form_right_on_the_first_polygons_and_wrong_later_is_caught(table, documented, monkeypatch, change):
    """Wrong from every call on in turn: among the test polygons or, after them, among the layout's."""
    calls = install(monkeypatch, lambda n, data: data)
    export(table)
    total = len(calls)
    for first_wrong in range(total):
        calls = install(monkeypatch, wrong_from(first_wrong, change))
        assert export(table) == documented[sv.Output.CELL], first_wrong
        assert forms_read_by_a_second_export(table, calls) == 0, first_wrong


@needs_byte_form
@pytest.mark.parametrize("organisation", list(sv.Output))
@pytest.mark.parametrize(
    "change",
    [
        wrong_where(negative),
        wrong_where(large),
        wrong_where(many_points),
        wrong_where(three_points),
        wrong_where(with_holes),
        wrong_where(with_holes, holes_first),
    ],
    ids=["negative coordinates", "large coordinates", "many points", "three points", "holes", "holes first"],
)
def test_a_form_wrong_on_some_test_polygons_is_not_read(table, documented, monkeypatch, organisation, change):
    """Each form is right except on polygons of one kind; a contour started one point later keeps their point
    count and bounding box."""
    calls = install(monkeypatch, change)
    assert export(table, organisation) == documented[organisation]
    assert forms_read_by_a_second_export(table, calls) == 0


def raising_after_the_first(n, data):
    if n:
        raise RuntimeError("no byte form")
    return data


@needs_byte_form
@pytest.mark.parametrize("change", [lambda n, data: data[:-1], raising_after_the_first], ids=["truncated", "raising"])
def test_a_form_that_cannot_be_read_is_not_read(table, documented, monkeypatch, change):
    calls = install(monkeypatch, change)
    assert export(table) == documented[sv.Output.CELL]
    assert forms_read_by_a_second_export(table, calls) == 0


@needs_byte_form
def test_a_holed_polygon_keeps_its_hull_under_a_holes_first_form(table, monkeypatch):
    install(monkeypatch, lambda n, data: holes_first(data))
    instances, _ = export(table)
    assert [(0.0, 0.0), (0.0, 6.0), (6.0, 6.0), (6.0, 0.0)] in instances
    assert [(2.0, 2.0), (2.0, 3.0), (3.0, 3.0), (3.0, 2.0)] not in instances
