"""The export is the same whether KLayout's undocumented byte forms are there, fail or say something else.

Boxes, polygons and placements may be read through `to_bytes` as a shortcut;
where that method is missing (older KLayout), raises, or writes a form that
differs for some objects, the export must fall back to the documented calls
and give exactly what it gives otherwise.
"""

import struct

import klayout.db as pya
import pytest

from vorlane.core import solidview as sv

from sv_layouts import SLAB, WG


def hull(*points):
    return [pya.Point(x, y) for x, y in points]


def byte_form_layout():
    """Every kind of object that has a byte form, several of each, placed in two levels.

    The first polygon read has no hole; a later one has a hole with as many
    points as its hull. Placements are rotated and mirrored, with
    displacements whose coordinates differ, in arrays and nested, so that
    they are composed as well as turned into matrices.
    """
    layout = pya.Layout()
    wg, slab = layout.layer(*WG), layout.layer(*SLAB)
    top, group, leaf = (layout.create_cell(name) for name in ("TOP", "GROUP", "LEAF"))
    leaf.shapes(wg).insert(pya.Polygon(hull((0, 0), (0, 3000), (1000, 4000), (4000, 1000))))
    holed = pya.Polygon(hull((0, 0), (0, 6000), (6000, 6000), (6000, 0)))
    holed.insert_hole(hull((2000, 2000), (2000, 3000), (3000, 3000), (3000, 2000)))
    leaf.shapes(wg).insert(holed)
    leaf.shapes(wg).insert(pya.Path(hull((0, 0), (5000, 0), (5000, 3000)), 400))
    for x in range(3):
        leaf.shapes(slab).insert(pya.Box(x * 1000, -700, x * 1000 + 500, -100 + x * 300))
    top.shapes(slab).insert(pya.Polygon(hull((-900, -900), (-900, 500), (300, -200))))
    group.insert(pya.CellInstArray(leaf.cell_index(), pya.Trans(1, False, 700, 300)))
    group.insert(pya.CellInstArray(leaf.cell_index(), pya.Trans(2, True, -5000, 900), pya.Vector(9000, 0),
                                   pya.Vector(0, 11000), 2, 3))
    group.insert(pya.CellInstArray(leaf.cell_index(), pya.ICplxTrans(1.5, 30.0, False, -7000, 3000)))
    # An unmirrored placement first: a form that differs only for mirrored ones agrees with it.
    top.insert(pya.CellInstArray(group.cell_index(), pya.Trans(0, False, -30000, 12000), pya.Vector(40000, 0),
                                 pya.Vector(0, 50000), 2, 1))
    top.insert(pya.CellInstArray(group.cell_index(), pya.Trans(3, True, 20000, -4000)))
    return layout


def export(table, organisation):
    parser = sv.ParseGDS(byte_form_layout(), table, curve_tolerance=None)
    if organisation is sv.Output.CELL:
        parser.export_cells(combine=True)
    else:
        parser.export_layers(combine=True)
    viewer = sv.numpy_to_buffer_json(parser.asdict(parser.to_viewer(organisation)))
    return parser.instances, viewer


# ---------------------------------------------------------------------------
# Byte forms that differ from the real one, each from a given object on


def contours(data):
    """The contours of a polygon's byte form: (point count, point bytes) each."""
    (count,) = struct.unpack_from("<Q", data, 2)
    at, found = 10, []
    for _ in range(count):
        (n,) = struct.unpack_from("<Q", data, at)
        found.append((n, data[at + 8:at + 8 + 16 * n]))
        at += 8 + 16 * n
    return found


def polygon_form(parts):
    return b"\x01\x00" + struct.pack("<Q", len(parts)) + b"".join(struct.pack("<Q", n) + p for n, p in parts)


def holes_first(data):
    parts = contours(data)
    return polygon_form(parts[1:] + parts[:1])


def hull_moved(data):
    """Every x of the hull one unit further."""
    (n, points), *holes = contours(data)
    values = list(struct.unpack(f"<{2 * n}q", points))
    values[0::2] = [x + 1 for x in values[0::2]]
    return polygon_form([(n, struct.pack(f"<{2 * n}q", *values))] + holes)


def box_turned(data):
    """x and y of both corners swapped."""
    left, bottom, right, top = struct.unpack_from("<4q", data, 2)
    return data[:2] + struct.pack("<4q", bottom, left, top, right)


def mirror_dropped(data):
    """A mirrored placement written as the same turn without the mirror."""
    (code,) = struct.unpack_from("<H", data, 2)
    return data[:2] + struct.pack("<H", code % 4) + data[4:]


def differing_from(count, change):
    """A byte form that is the real one for the first `count` calls, then `change` of it."""

    def patch(cls, monkeypatch):
        original = cls.to_bytes
        calls = []

        def to_bytes(self):
            calls.append(None)
            data = original(self)
            return data if len(calls) <= count else change(data)

        monkeypatch.setattr(cls, "to_bytes", to_bytes)

    return patch


def missing(cls, monkeypatch):
    monkeypatch.delattr(cls, "to_bytes")


def raising_after_first(cls, monkeypatch):
    def fail(_):
        raise RuntimeError("no byte form")

    differing_from(1, fail)(cls, monkeypatch)


@pytest.mark.parametrize("organisation", [sv.Output.CELL, sv.Output.LAYER])
@pytest.mark.parametrize(
    "cls, patch",
    [
        (pya.Polygon, missing),
        (pya.Box, missing),
        (pya.Trans, missing),
        (pya.Polygon, raising_after_first),
        (pya.Box, raising_after_first),
        (pya.Trans, raising_after_first),
        # The first polygon read has no hole, so writing holes first changes nothing for it.
        (pya.Polygon, differing_from(0, holes_first)),
        (pya.Polygon, differing_from(1, hull_moved)),
        (pya.Box, differing_from(1, box_turned)),
        # Only mirrored placements are written differently.
        (pya.Trans, differing_from(0, mirror_dropped)),
    ],
    ids=["polygon missing", "box missing", "trans missing", "polygon raising", "box raising", "trans raising",
         "polygon holes first", "polygon hull moved", "box turned", "trans unmirrored"],
)
def test_export_is_the_same_without_a_sound_byte_form(table, monkeypatch, organisation, cls, patch):
    normal = export(table, organisation)
    patch(cls, monkeypatch)
    assert export(table, organisation) == normal


def test_a_holed_polygon_keeps_its_hull_under_a_holes_first_form(table, monkeypatch):
    differing_from(0, holes_first)(pya.Polygon, monkeypatch)
    instances, _ = export(table, sv.Output.CELL)
    assert [(0.0, 0.0), (0.0, 6.0), (6.0, 6.0), (6.0, 0.0)] in instances
    assert [(2.0, 2.0), (2.0, 3.0), (3.0, 3.0), (3.0, 2.0)] not in instances
