"""The export of a nested layout against a flat KLayout walk of the same file.

Every leaf shape is one that simplification leaves as it is (boxes and
convex polygons whose points lie far from their neighbours' chords), so the
viewer's outlines, placed by their matrices, must give the walk's polygons
point for point, layer by layer.
"""

import klayout.db as pya
import numpy as np
import pytest

from vorlane.core import solidview as sv

from sv_layouts import SLAB, WG

# Outline and matrix numbers travel as float32: a few millionths of a
# micrometre at these coordinates.
TOLERANCE = 1e-4


def nested_layout():
    """A leaf placed rotated, mirrored, in arrays and at 30 degrees with magnification, three levels deep."""
    layout = pya.Layout()
    wg, slab = layout.layer(*WG), layout.layer(*SLAB)
    top, group, block, leaf = (layout.create_cell(name) for name in ("TOP", "GROUP", "BLOCK", "LEAF"))
    leaf.shapes(wg).insert(pya.Box(0, 0, 2000, 500))
    leaf.shapes(slab).insert(pya.Polygon([pya.Point(0, 0), pya.Point(1500, 3000), pya.Point(4000, 1000)]))
    leaf.shapes(wg).insert(pya.Text("pin", 0, 0))
    block.shapes(slab).insert(pya.Box(-3000, -3000, -1000, -2000))
    block.insert(pya.CellInstArray(leaf.cell_index(), pya.Trans(1, False, 100, 200)))
    block.insert(pya.CellInstArray(leaf.cell_index(), pya.Trans(2, True, -5000, 700)))
    block.insert(pya.CellInstArray(leaf.cell_index(), pya.Trans(0, True, 0, 9000), pya.Vector(6000, 0),
                                   pya.Vector(0, 4000), 3, 2))
    group.insert(pya.CellInstArray(block.cell_index(), pya.Trans(3, False, 20000, 0), pya.Vector(0, 30000),
                                   pya.Vector(30000, 0), 2, 1))
    group.insert(pya.CellInstArray(leaf.cell_index(), pya.ICplxTrans(1.5, 30.0, False, -7000, 3000)))
    top.insert(pya.CellInstArray(group.cell_index(), pya.Trans(1, True, 1000, -2000)))
    top.insert(pya.CellInstArray(group.cell_index(), pya.ICplxTrans(0.5, 45.0, True, 90000, 10000)))
    top.insert(pya.CellInstArray(block.cell_index(), pya.Trans(2, False, -40000, 0), pya.Vector(0, 15000),
                                 pya.Vector(15000, 0), 2, 2))
    top.insert(pya.CellInstArray(leaf.cell_index(), pya.ICplxTrans(1.0, 117.0, True, 3000, 3000)))
    top.shapes(wg).insert(pya.Box(50000, 50000, 52000, 51000))
    return layout


@pytest.fixture
def gds_file(tmp_path):
    path = tmp_path / "nested.gds"
    nested_layout().write(str(path))
    return path


def read(path):
    layout = pya.Layout()
    layout.read(str(path))
    return layout


def flat_walk(layout, spec):
    """Every polygon of one layer in top-cell micrometres, by KLayout's own recursive iterator."""
    index = layout.find_layer(*spec)
    polygons = []
    shapes = layout.top_cell().begin_shapes_rec(index)
    while not shapes.at_end():
        shape = shapes.shape()
        if not shape.is_text():
            outline = shape.dpolygon.transformed(shapes.dtrans())
            polygons.append(np.array([(p.x, p.y) for p in outline.each_point_hull()]))
        shapes.next()
    return polygons


def placed(data, part):
    """The polygons one viewer part stands for, its outlines under each of its matrices."""
    matrices = part.shape.matrices.reshape(-1, 2, 3).astype(float)
    if not len(matrices):
        matrices = np.array([[[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]])
    polygons = []
    for ref in part.shape.refs:
        points = data.instances[ref].reshape(-1, 2).astype(float)
        for matrix in matrices:
            polygons.append(points @ matrix[:, :2].T + matrix[:, 2])
    return polygons


def parts_of(node):
    if isinstance(node, sv.Part):
        return [node]
    return [part for child in node.parts for part in parts_of(child)]


def same_polygon(a, b):
    """The same points, whatever point the outline starts at and whichever way it runs."""
    if a.shape != b.shape:
        return False
    for points in (b, b[::-1]):
        for start in range(len(points)):
            if np.abs(np.roll(points, -start, axis=0) - a).max() < TOLERANCE:
                return True
    return False


def assert_same_polygons(exported, walked):
    assert len(exported) == len(walked)
    unmatched = list(walked)
    for polygon in exported:
        match = next((i for i, other in enumerate(unmatched) if same_polygon(polygon, other)), None)
        assert match is not None, f"no polygon of the walk matches {polygon.tolist()}"
        unmatched.pop(match)


@pytest.mark.parametrize("organisation", [sv.Output.CELL, sv.Output.LAYER])
def test_every_exported_polygon_matches_the_flat_walk(gds_file, table, organisation):
    layout = read(gds_file)
    parser = sv.ParseGDS(layout, table)
    if organisation is sv.Output.CELL:
        parser.export_cells()
    else:
        parser.export_layers()
    data = parser.to_viewer(organisation)
    by_layer = {}
    for part in parts_of(data):
        label = part.name if organisation is sv.Output.CELL else part.id.split("/")[2]
        by_layer.setdefault(label, []).extend(placed(data, part))
    assert sorted(by_layer) == ["SLAB (2, 0)", "WG (1, 0)"]
    for spec in (WG, SLAB):
        walked = flat_walk(layout, spec)
        assert len(walked) > 30
        assert_same_polygons(by_layer[parser.get_name(spec)], walked)
