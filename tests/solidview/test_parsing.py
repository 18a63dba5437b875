"""Walking a layout into cell trees, the exports and the combining of references."""

import math
import types

import klayout.db as pya
import pytest
import shapely
import shapely.geometry as sg

from vorlane.core import solidview as sv

from sv_layouts import SLAB, WG, hierarchy, placements


def test_construction_checks(layout, table):
    parser = sv.ParseGDS(layout, table, z_scale=2, curve_tolerance=1)
    assert (parser.z_scale, parser.curve_tolerance, parser.exclude_layers) == (2.0, 1.0, [])
    patterns = ["wg*"]
    assert sv.ParseGDS(layout, table, exclude_layers=patterns).exclude_layers is patterns
    for kwargs, text in [
        ({"layers": dict.items}, "Argument 'layers' has incorrect type (expected dict, got method_descriptor)"),
        ({"curve_tolerance": "0.1"}, "Argument 'curve_tolerance' has incorrect type (expected float, got str)"),
        ({"exclude_layers": ("wg",)}, "Argument 'exclude_layers' has incorrect type (expected list, got tuple)"),
    ]:
        with pytest.raises(TypeError) as info:
            sv.ParseGDS(layout, **{"layers": table, **kwargs})
        assert str(info.value) == text


@pytest.mark.parametrize("z_scale, expected", [("2", 2.0), (" 1e-1 ", 0.1), (True, 1.0)])
def test_z_scale_is_converted_as_float_does(layout, table, z_scale, expected):
    assert sv.ParseGDS(layout, table, z_scale=z_scale).z_scale == expected


@pytest.mark.parametrize("dbu", [0.0, -0.001])
def test_a_database_unit_that_is_not_positive_is_named(layout, table, dbu):
    parser = sv.ParseGDS(layout, table)
    parser.layout = types.SimpleNamespace(dbu=dbu)
    with pytest.raises(ValueError) as info:
        parser.extract_dpolygon(pya.Polygon(pya.Box(0, 0, 10, 10)))
    assert str(info.value) == f"layout database unit must be positive, got {dbu!r}"


def test_layer_getters(layout, table):
    parser = sv.ParseGDS(layout, table, z_scale=2.0)
    assert [parser.get_name(WG), parser.get_height(WG), parser.get_zmin(WG), parser.get_color(WG)] == [
        "WG (1, 0)", 0.44, 0.0, "#ff0000"
    ]
    assert [parser.get_name((9, 0)), parser.get_height((9, 0)), parser.get_zmin((9, 0)), parser.get_color((9, 0))] == [
        "(9, 0)", 0.1, -2.0, "#000000"
    ]


def test_parse_extracts_each_shape_once(layout, table):
    parser = sv.ParseGDS(layout, table, curve_tolerance=None)
    wg, slab = layout.layer(*WG), layout.layer(*SLAB)
    assert parser.layer_map == {wg: WG, slab: SLAB}
    assert parser.reverse_layer_map == {WG: wg, SLAB: slab}
    top = parser.parse_cells(layout.top_cell())
    # The text on WG gives no outline: the box of T, the box of A and the box of B.
    assert parser.instances == [
        [(0.0, 0.0), (0.0, 0.5), (1.0, 0.5), (1.0, 0.0)],
        [(0.0, 0.0), (0.0, 2.0), (2.0, 2.0), (2.0, 0.0)],
        [(0.0, 0.0), (0.0, 0.1), (0.1, 0.1), (0.1, 0.0)],
    ]
    assert parser.instance_index == 3 and all(key[2] in (0, 1) for key in parser.instance_mapping)
    assert top.polygons == {str(wg): [0]}
    a1, a2 = top.references
    assert a1.polygons == a2.polygons == {str(slab): [1]}
    assert placements(a1) == ["r0 0,0"] and a1.trans_count == 1
    assert [b.polygons for b in a1.references] == [{str(wg): [2]}] * 3
    again = parser.parse_cells(layout.top_cell())
    assert shape_of(again) == shape_of(top) and len(parser.instances) == 3


def shape_of(node):
    """A tree as plain values: KTrans objects are new on every parse."""
    return (node.cell_index, node.name, node.polygons, placements(node) if isinstance(node, sv.Reference) else None,
            [shape_of(child) for child in node.references])


def test_array_instance_and_holes(table):
    layout = pya.Layout()
    wg = layout.layer(*WG)
    top, child = layout.create_cell("T"), layout.create_cell("C")
    ring = pya.Polygon(pya.Box(0, 0, 3000, 3000))
    ring.insert_hole(pya.Box(1000, 1000, 2000, 2000))
    child.shapes(wg).insert(ring)
    top.insert(pya.CellInstArray(child.cell_index(), pya.Trans(), pya.Vector(5000, 0), pya.Vector(0, 5000), 2, 3))
    parser = sv.ParseGDS(layout, table, curve_tolerance=None)
    (ref,) = parser.parse_cells(top).references
    assert ref.trans_count == 6 and len(ref.trans) == 6
    assert parser.instances == [[(0.0, 0.0), (0.0, 3.0), (3.0, 3.0), (3.0, 0.0)]]


@pytest.mark.parametrize("replaced", ["constructor", "class"])
def test_placements_are_made_by_the_ktrans_in_place(layout, table, monkeypatch, replaced):
    made = []
    if replaced == "constructor":
        original = sv.KTrans.__init__

        def init(self, trans):
            made.append(trans)
            original(self, trans)

        monkeypatch.setattr(sv.KTrans, "__init__", init)
        cls = sv.KTrans
    else:

        class cls(sv.KTrans):
            def __init__(self, trans):
                made.append(trans)
                super().__init__(trans)

        monkeypatch.setattr(sv, "KTrans", cls)
    parser = sv.ParseGDS(layout, table)
    parser.export_cells(combine=True)
    placed = [k for a in parser.parsed_cells.cells[0].references for r in [a, *a.references] for k in r.trans]
    assert len(placed) == 8 and all(type(k) is cls for k in placed)
    # The parse wraps each placement, the combining each product.
    assert {id(k.trans) for k in placed} <= {id(t) for t in made}


def test_simplification(table):
    layout = pya.Layout()
    wg = layout.layer(*WG)
    top = layout.create_cell("T")
    # A square with a point 1 nm off its edge, and a sliver thinner than the tolerance.
    top.shapes(wg).insert(pya.Polygon([pya.Point(0, 0), pya.Point(0, 1000), pya.Point(500, 1001),
                                        pya.Point(1000, 1000), pya.Point(1000, 0)]))
    top.shapes(wg).insert(pya.Polygon([pya.Point(0, 0), pya.Point(5000, 1), pya.Point(10000, 0)]))
    outlines = {}
    for tolerance in (None, 0.0, 5.0):
        parser = sv.ParseGDS(layout, table, curve_tolerance=tolerance)
        parser.parse_cells(top)
        outlines[tolerance] = parser.instances
    assert len(outlines[None][0]) == 5
    assert outlines[0.0] == outlines[5.0]
    assert outlines[0.0][0] == [(0.0, 0.0), (0.0, 1.0), (1.0, 1.0), (1.0, 0.0)]
    # The sliver would simplify to nothing: its outline is kept as it was.
    assert outlines[0.0][1] == outlines[None][1] == [(0.0, 0.0), (5.0, 0.001), (10.0, 0.0)]


def test_database_unit_is_respected(table):
    parser = sv.ParseGDS(hierarchy(dbu=0.0005), table, curve_tolerance=None)
    top = parser.parse_cells(parser.layout.top_cell())
    assert parser.instances[0] == [(0.0, 0.0), (0.0, 0.25), (0.5, 0.25), (0.5, 0.0)]
    assert [t.to_dict()["displacement"] for t in top.references[1].trans] == [[5.0, 0.0]]


def test_rotated_and_magnified_instance_keeps_its_transformation(table):
    layout = pya.Layout()
    top, child = layout.create_cell("T"), layout.create_cell("C")
    child.shapes(layout.layer(*WG)).insert(pya.Box(0, 0, 1000, 1000))
    top.insert(pya.CellInstArray(child.cell_index(), pya.ICplxTrans(2.0, 30.0, False, 1000, 0)))
    top.insert(pya.CellInstArray(child.cell_index(), pya.Trans(1, False, 0, 0)))
    parser = sv.ParseGDS(layout, table)
    complex_ref, plain_ref = parser.parse_cells(top).references
    d = complex_ref.trans[0].to_dict()
    assert (d["angle"], d["magnification"], d["displacement"]) == (pytest.approx(30.0), 2.0, [1.0, 0.0])
    assert isinstance(plain_ref.trans[0].trans, pya.Trans)
    assert plain_ref.trans[0].to_dict() == {"mirror": False, "angle": 90, "displacement": [0.0, 0.0]}


# ---------------------------------------------------------------------------
# Exports and combining


def test_combining_merges_siblings_and_composes_placements(layout, table):
    parser = sv.ParseGDS(layout, table)
    parsed = parser.export_cells(combine=False)
    (top,) = parsed.cells
    original_trans = top.references[0].trans
    parser.combine_references(sv.Output.CELL)
    (a,) = top.references
    assert placements(a) == ["r0 0,0", "r0 10000,0"] and a.trans_count == 2
    (b,) = a.references
    # b applied first, then a: child placement by child placement.
    assert placements(b) == ["r0 0,0", "r0 10000,0", "r0 0,1000", "r0 10000,1000", "r0 0,2000", "r0 10000,2000"]
    assert b.trans_count == 6
    assert [str(t.trans) for t in original_trans] == ["r0 0,0"]
    assert parser.cell_combined and not parser.layer_combined
    assert parser.combine_references("CELL") is None


def test_combining_keeps_first_seen_order_and_separate_parents(table):
    layout = pya.Layout()
    wg = layout.layer(*WG)
    top, a, b = (layout.create_cell(n) for n in "TAB")
    for cell in (a, b):
        cell.shapes(wg).insert(pya.Box(0, 0, 10, 10))
    top.insert(pya.CellInstArray(a.cell_index(), pya.Trans(0, 0)))
    top.insert(pya.CellInstArray(b.cell_index(), pya.Trans(5, 0)))
    top.insert(pya.CellInstArray(a.cell_index(), pya.Trans(7, 0)))
    a.insert(pya.CellInstArray(b.cell_index(), pya.Trans(0, 3)))
    parser = sv.ParseGDS(layout, table)
    (tree,) = parser.export_cells().cells
    assert [r.name for r in tree.references] == ["A", "B"]
    assert placements(tree.references[1]) == ["r0 5,0"]
    assert placements(tree.references[0].references[0]) == ["r0 0,3", "r0 7,3"]


def test_combining_refuses_a_tuple_of_references(layout, table):
    parser = sv.ParseGDS(layout, table)
    parsed = parser.export_cells(combine=False)
    parsed.cells[0].references = tuple(parsed.cells[0].references)
    with pytest.raises(TypeError, match=r"^Argument 'references' has incorrect type \(expected list, got tuple\)$"):
        parser.combine_references(sv.Output.CELL)


def test_layer_export_filters_branches(layout, table):
    parser = sv.ParseGDS(layout, table)
    parsed = parser.export_layers(combine=False)
    assert not parser.cell_combined
    wg, slab = (str(layout.layer(*spec)) for spec in (WG, SLAB))
    (mapping,) = parsed.layers
    assert list(mapping) == [wg, slab]
    wg_tree = mapping[wg]
    # A holds nothing on WG itself but leads to B, which does.
    assert [r.polygons for r in wg_tree.references] == [{}, {}]
    assert wg_tree.references[0].references[0].polygons == {wg: [2]}
    assert all(not r.references for r in mapping[slab].references)
    source = parser.parsed_cells.cells[0].references[0]
    assert mapping[slab].references[0].trans is source.trans
    assert mapping[slab].references[0].polygons[slab] is source.polygons[slab]


def test_top_cell_without_content_gets_an_empty_mapping(layout, table):
    layout.create_cell("EMPTY")
    parser = sv.ParseGDS(layout, table)
    parsed = parser.export_layers()
    assert len(parsed.layers) == 2 and {} in parsed.layers


def test_reexport_does_not_leave_combined_flags_on_fresh_trees(layout, table):
    parser = sv.ParseGDS(layout, table)
    parser.export_cells(combine=True)
    parser.export_layers(combine=True)
    # The layer export re-parsed the cell trees; the cell view must combine them again.
    assert not parser.cell_combined
    data = parser.to_viewer(sv.Output.CELL)
    b_node = data.parts[0].parts[-1].parts[-1]
    assert b_node.id == "/Cells/T/A/B"
    assert len(b_node.parts[0].shape.matrices) == 6 * 6


def test_layer_reexport_leaves_fresh_layer_trees_uncombined(layout, table):
    parser = sv.ParseGDS(layout, table)
    parser.export_layers(combine=True)
    parser.export_layers(combine=False)
    # New, uncombined layer trees: the viewer must combine them before use.
    assert not parser.layer_combined
    data = parser.to_viewer(sv.Output.LAYER)
    b_part = data.parts[0].parts[0].parts[1].parts[0].parts[0]
    assert b_part.id == "/Layers/WG (1, 0)/T/A/B/components"
    assert len(b_part.shape.matrices) == 6 * 6


def test_unloadable_geometry_library_is_reported(layout, table, monkeypatch):
    # Only a failed simplification keeps the outline; a missing library is an error.
    monkeypatch.setattr(sv, "sg", object())
    parser = sv.ParseGDS(layout, table)
    with pytest.raises(AttributeError, match="Polygon"):
        parser.parse_cells(layout.top_cell())
    assert sv.ParseGDS(layout, table, curve_tolerance=None).parse_cells(layout.top_cell()).name == "T"


# ---------------------------------------------------------------------------
# Outlines of many shapes at once


def regular(n, radius, x=0, y=0):
    """A regular n-gon on the grid; its points lie radius * (1 - cos(pi / n)) from their neighbours' chords."""
    return [pya.Point(x + round(radius * math.cos(2 * math.pi * k / n)), y + round(radius * math.sin(2 * math.pi * k / n)))
            for k in range(n)]


def raw(*points):
    return pya.Polygon([pya.Point(x, y) for x, y in points], True)


def assorted_shapes():
    """Shapes simplification keeps, changes or cannot handle, all in one cell."""
    ring = pya.Polygon(pya.Box(0, 0, 3000, 3000))
    ring.insert_hole(pya.Box(1000, 1000, 2000, 2000))
    return [
        pya.Box(0, 0, 1000, 500),
        pya.Box(0, 0, 3, 2),  # smaller than the tolerance
        pya.Box(0, 0, 0, 10),  # flat
        pya.Box(),  # empty
        ring,
        raw((0, 0), (0, 1000), (500, 1004), (1000, 1000), (1000, 0), (500, -9)),  # points within the tolerance
        raw((0, 0), (5000, 1), (10000, 0)),  # a sliver that would vanish
        raw((0, 0), (1000, 0), (2000, 0)),  # no area
        raw((0, 0), (0, 10), (10, 10), (10, 20), (20, 20), (20, 10), (10, 10), (10, 0)),  # touches itself
        raw((0, 0), (100, 100), (100, 0), (0, 100)),  # crosses itself
        raw((0, 0), (0, 0), (0, 500), (500, 500), (500, 500), (500, 0)),  # repeated points
        raw((0, 0), (10, 0)),  # too few points for a ring
        pya.Polygon(),
        pya.Polygon(regular(64, 200000)),  # convex, points 241 nm off their chords: kept
        pya.Polygon(regular(64, 8000)),  # convex, points 9.6 nm off: simplified
        pya.Polygon(regular(32, 2026)),  # convex, points about 9.8 nm off
        pya.Polygon(regular(32, 2080)),  # and about 10.02 nm
        pya.Polygon(regular(40, 3245)),  # and about 10.00 nm
        pya.Polygon(regular(5, 3000)),
        pya.Polygon(regular(5, 3000, 10**9, -10**9)),  # far from the origin
        pya.Path([pya.Point(0, 0), pya.Point(5000, 0), pya.Point(5000, 5000)], 400, 0, 0, True),
        pya.Polygon.ellipse(pya.Box(0, 0, 2000, 1500), 64),
        raw((0, 0), (10, 10), (0, 20), (20, 10)),  # not convex
    ]


def reference_outline(polygon, dbu, simplify):
    """One outline as the parser defines it, made one polygon at a time."""
    points = [(p.x / (1 / dbu), p.y / (1 / dbu)) for p in polygon.to_dtype().each_point_hull()]
    if not simplify:
        return points
    try:
        result = sg.Polygon(points).simplify(tolerance=0.01, preserve_topology=True)
        ring = list(result.exterior.coords) if isinstance(result, sg.Polygon) else []
    except Exception:
        ring = []
    if len(ring) < 4:
        return points
    return ring[:-1] if ring[0] == ring[-1] else ring


@pytest.fixture
def assorted(table):
    def make(dbu=0.001):
        layout = pya.Layout()
        layout.dbu = dbu
        top = layout.create_cell("T")
        for shape in assorted_shapes():
            top.shapes(layout.layer(*WG)).insert(shape)
        return layout, top

    return make


@pytest.mark.parametrize("tolerance", [None, 0.01])
@pytest.mark.parametrize("dbu", [0.001, 0.0005])
def test_outlines_of_a_cell_match_the_one_by_one_definition(assorted, table, tolerance, dbu):
    layout, top = assorted(dbu)
    parser = sv.ParseGDS(layout, table, curve_tolerance=tolerance)
    parser.parse_cells(top)
    shapes = list(top.shapes(layout.layer(*WG)).each())
    assert parser.instances == [reference_outline(s.polygon, dbu, tolerance is not None) for s in shapes]
    assert parser.instance_index == len(shapes)


def failing(*_, **__):
    raise RuntimeError("geometry library failure")


@pytest.mark.parametrize(
    "broken, simplified",
    [
        # Only the call on many polygons at once fails: one at a time still works.
        ([(shapely, "get_type_id")], True),
        # Every simplification fails, many at once and one at a time: every
        # outline stays as read.
        ([(shapely, "simplify"), (sg.Polygon, "simplify")], False),
    ],
)
def test_failed_simplification_keeps_what_it_can(assorted, table, monkeypatch, broken, simplified):
    layout, top = assorted()
    for owner, name in broken:
        monkeypatch.setattr(owner, name, failing)
    parser = sv.ParseGDS(layout, table)
    parser.parse_cells(top)
    shapes = list(top.shapes(layout.layer(*WG)).each())
    assert parser.instances == [reference_outline(s.polygon, 0.001, simplified) for s in shapes]


def test_a_replaced_geometry_binding_is_used(assorted, table, monkeypatch):
    class Polygon:
        """Simplifies everything to one triangle."""

        exterior = types.SimpleNamespace(coords=[(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 0.0)])

        def __init__(self, points):
            pass

        def simplify(self, tolerance, preserve_topology):
            return self

    layout, top = assorted()
    monkeypatch.setattr(sv, "sg", types.SimpleNamespace(Polygon=Polygon))
    parser = sv.ParseGDS(layout, table)
    parser.parse_cells(top)
    assert parser.instances == [[(0.0, 0.0), (1.0, 0.0), (1.0, 1.0)]] * len(assorted_shapes())


def test_an_overriding_extract_dpolygon_is_called_for_each_new_shape(layout, table):
    class Parser(sv.ParseGDS):
        def extract_dpolygon(self, polygon):
            return [("outline", len(self.instances), polygon.bbox().width())]

    parser = Parser(layout, table)
    parser.parse_cells(layout.top_cell())
    assert parser.instances == [[("outline", 0, 1000)], [("outline", 1, 2000)], [("outline", 2, 100)]]


def test_shapes_read_before_a_failure_stay_registered(table):
    layout = pya.Layout()
    top = layout.create_cell("T")
    shapes = top.shapes(layout.layer(*WG))
    # KLayout lists polygons before edges.
    shapes.insert(pya.Polygon(pya.Box(0, 0, 1000, 1000)))
    shapes.insert(pya.Edge(0, 0, 1000, 0))  # no polygon form
    assert [s.is_polygon() for s in shapes.each()] == [True, False]
    parser = sv.ParseGDS(layout, table)
    with pytest.raises(AttributeError, match="to_dtype"):
        parser.parse_cells(top)
    key = (top.cell_index(), layout.layer(*WG), 0)
    assert parser.instances == [[(0.0, 0.0), (0.0, 1.0), (1.0, 1.0), (1.0, 0.0)]]
    assert parser.instance_mapping == {key: 0} and parser.instance_index == 1
