"""3D export of generated GDS files against two flat walks of the same files.

Layouts, each written once as a GDS file:
- "flat": every shape in the top cell;
- "hier": leaf cells placed in arrays and in rotated, mirrored and
  magnified groups, the groups placed again by the top cell;
- "arrays": leaf cells placed in large regular arrays;
of 1,000, 10,000 and 100,000 shapes once flattened, plus one array reference
whose pitch is off the database grid, which the reader splits into about
6,300 sub-arrays (202,500 placements).

Each case is timed from the GDS file on: the module reads the file into a
KLayout layout and runs the conversion `to_3D_viewer` drives (the parser, the
layer export with combining, the viewer tree and its mapping form). The
baselines read the same file and collect the points of every polygon,
flattened: a KLayout `RecursiveShapeIterator` walk (each polygon transformed
into the top cell, in micrometres) and gdstk (read, then `get_polygons` of the
top cell). The off-grid file also goes through `to_3D_viewer` itself, which
adds the layout library's part (reading the file, a flat copy with the
derived layers, writing the temporary file).

Goals: flat at most 1.5x the KLayout walk; hier and arrays at most 0.5x the
walk; the off-grid array under 5 s.
"""

import math
import random
import struct
import sys
import tempfile
import time
from pathlib import Path

import klayout.db as pya

from vorlane.core import solidview as sv

try:
    import gdstk
except ImportError:  # a benchmark-only peer: the walk still runs without it
    gdstk = None

LAYERS = [(1, 0), (2, 0), (3, 0)]
TABLE = {
    (1, 0): sv.PdkLayer(name="WG", thickness=0.22, zmin=0.0, color="#ff0000"),
    (2, 0): sv.PdkLayer(name="SLAB", thickness=0.09, zmin=0.0, color="#00ff00"),
    (3, 0): sv.PdkLayer(name="ETCH", thickness=0.13, zmin=0.09, color="#0000ff"),
}
SIZES = (1_000, 10_000, 100_000)
LEAF_SHAPES = 10


# ---------------------------------------------------------------------------
# Layouts


def polygon(rng, x, y):
    """A star-shaped polygon of 6 to 24 points on the grid."""
    count = rng.randint(6, 24)
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(count))
    radius = rng.uniform(200, 3000)
    return pya.Polygon([pya.Point(round(x + radius * rng.uniform(0.5, 1) * math.cos(a)),
                                  round(y + radius * rng.uniform(0.5, 1) * math.sin(a))) for a in angles])


def add_shapes(rng, layout, cell, count, spread):
    indices = [layout.layer(*spec) for spec in LAYERS]
    for _ in range(count):
        shapes = cell.shapes(rng.choice(indices))
        x, y = rng.randint(-spread, spread), rng.randint(-spread, spread)
        kind = rng.random()
        if kind < 0.5:
            shapes.insert(pya.Box(x, y, x + rng.randint(100, 5000), y + rng.randint(100, 5000)))
        elif kind < 0.85:
            shapes.insert(polygon(rng, x, y))
        else:
            points = [pya.Point(x + rng.randint(-4000, 4000), y + rng.randint(-4000, 4000)) for _ in range(3)]
            shapes.insert(pya.Path(points, rng.randint(100, 500)))


def flat_layout(shapes, rng):
    layout = pya.Layout()
    add_shapes(rng, layout, layout.create_cell("TOP"), shapes, int(30 * math.sqrt(shapes)) * 1000)
    return layout


def leaves(layout, rng, count):
    cells = []
    for i in range(count):
        cell = layout.create_cell(f"LEAF{i}")
        add_shapes(rng, layout, cell, LEAF_SHAPES, 5000)
        cells.append(cell)
    return cells


GROUP_PLACEMENTS = [
    pya.Trans(0, False, 0, 0),
    pya.Trans(1, False, 20000, 0),
    pya.Trans(2, True, 0, 20000),
    pya.Trans(3, False, 20000, 20000),
    pya.ICplxTrans(1.0, 30.0, False, 40000, 0),
    pya.ICplxTrans(2.0, 0.0, True, 40000, 20000),
]


def hier_layout(shapes, rng):
    """Groups of leaves (one array and six rotated, mirrored or magnified
    placements each), placed by the top cell in arrays and rotated."""
    layout = pya.Layout()
    cells = leaves(layout, rng, 8)
    groups = []
    for g in range(4):
        group = layout.create_cell(f"GROUP{g}")
        for k, trans in enumerate(GROUP_PLACEMENTS):
            group.insert(pya.CellInstArray(cells[(g + k) % len(cells)].cell_index(), trans))
        group.insert(pya.CellInstArray(cells[g].cell_index(), pya.Trans(0, -20000), pya.Vector(8000, 0),
                                       pya.Vector(0, 8000), 2, 2))
        groups.append(group)
    per_group = (len(GROUP_PLACEMENTS) + 4) * LEAF_SHAPES
    placements = max(1, shapes // per_group)
    top = layout.create_cell("TOP")
    placed = 0
    g = 0
    while placed < placements:
        side = min(4, max(1, int(math.sqrt(placements - placed))))
        rows = min(side, max(1, (placements - placed) // side))
        trans = pya.Trans(g % 4, g % 3 == 0, g * 400000, 0)
        top.insert(pya.CellInstArray(groups[g % len(groups)].cell_index(), trans, pya.Vector(100000, 0),
                                     pya.Vector(0, 100000), side, rows))
        placed += side * rows
        g += 1
    return layout


def arrays_layout(shapes, rng):
    layout = pya.Layout()
    cells = leaves(layout, rng, 4)
    top = layout.create_cell("TOP")
    side = max(1, round(math.sqrt(shapes / (LEAF_SHAPES * len(cells)))))
    for i, cell in enumerate(cells):
        trans = pya.Trans(i % 4, False, 0, i * side * 12000)
        top.insert(pya.CellInstArray(cell.cell_index(), trans, pya.Vector(12000, 0), pya.Vector(0, 12000),
                                     side, side))
    return layout


def gds_record(kind, data=b""):
    if len(data) % 2:
        data += b"\0"
    return struct.pack(">HH", len(data) + 4, kind) + data


def gds_real(value):
    """An eight-byte GDS real (excess-64, base 16)."""
    exponent = 64
    while value >= 1:
        value /= 16
        exponent += 1
    while value < 1 / 16:
        value *= 16
        exponent -= 1
    return bytes([exponent]) + int(round(value * (1 << 56))).to_bytes(7, "big")


def write_offgrid(path, columns=450, rows=450):
    """One AREF of a two-box cell whose lattice vectors are not whole database units."""
    date = struct.pack(">12h", *([2024, 1, 1, 0, 0, 0] * 2))
    ints = lambda kind, fmt, *values: gds_record(kind, struct.pack(">" + fmt, *values))  # noqa: E731
    parts = [ints(0x0002, "h", 600), gds_record(0x0102, date), gds_record(0x0206, b"LIB"),
             gds_record(0x0305, gds_real(0.001) + gds_real(1e-9)), gds_record(0x0502, date),
             gds_record(0x0606, b"LEAF")]
    for layer, (x1, y1) in ((1, (500, 500)), (2, (800, 100))):
        parts += [gds_record(0x0800), ints(0x0D02, "h", layer), ints(0x0E02, "h", 0),
                  ints(0x1003, "10i", 0, 0, 0, y1, x1, y1, x1, 0, 0, 0), gds_record(0x1100)]
    parts += [gds_record(0x0700), gds_record(0x0502, date), gds_record(0x0606, b"TOP"), gds_record(0x0B00),
              gds_record(0x1206, b"LEAF"), ints(0x1302, "2h", columns, rows),
              ints(0x1003, "6i", 0, 0, columns * 1000 + 77, 0, 0, rows * 1000 + 80), gds_record(0x1100),
              gds_record(0x0700), gds_record(0x0400)]
    Path(path).write_bytes(b"".join(parts))


# ---------------------------------------------------------------------------
# The three conversions


def read(path):
    layout = pya.Layout()
    layout.read(str(path))
    return layout


def module_conversion(path):
    parser = sv.ParseGDS(read(path), dict(TABLE))
    parser.export_layers(combine=True)
    return parser.asdict(parser.to_viewer(sv.Output.LAYER))


def klayout_walk(path):
    layout = read(path)
    indices = [i for i in layout.layer_indices() if (layout.get_info(i).layer, layout.get_info(i).datatype) in TABLE]
    outlines = []
    for top in layout.top_cells():
        for index in indices:
            it = top.begin_shapes_rec(index)
            while not it.at_end():
                shape = it.shape()
                if not shape.is_text():
                    outline = shape.dpolygon.transformed(it.dtrans())
                    outlines.append([(p.x, p.y) for p in outline.each_point_hull()])
                it.next()
    return outlines


def gdstk_flatten(path):
    library = gdstk.read_gds(str(path))
    return [p.points for top in library.top_level() for p in top.get_polygons()]


def best(action, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    rng = random.Random(11)
    work = Path(tempfile.mkdtemp(prefix="bench_solidview_"))
    sizes = tuple(int(arg) for arg in sys.argv[1:]) or SIZES
    cases = []
    for kind, make in (("flat", flat_layout), ("hier", hier_layout), ("arrays", arrays_layout)):
        for size in sizes:
            path = work / f"{kind}_{size}.gds"
            make(size, rng).write(str(path))
            cases.append((f"{kind} {size:,}", path, 5 if size < 100_000 else 3))
    offgrid = work / "offgrid.gds"
    write_offgrid(offgrid)
    cases.append(("off-grid array", offgrid, 3))

    print(f"{'layout':16s} {'shapes':>8s} {'module':>10s} {'walk':>10s} {'gdstk':>10s} {'/walk':>7s} {'/gdstk':>7s}")
    for label, path, repeat in cases:
        shapes = len(klayout_walk(path))
        module = best(lambda: module_conversion(path), repeat)
        walk = best(lambda: klayout_walk(path), repeat)
        peer = best(lambda: gdstk_flatten(path), repeat) if gdstk else math.nan
        print(f"{label:16s} {shapes:8,d} {module * 1e3:8.1f}ms {walk * 1e3:8.1f}ms {peer * 1e3:8.1f}ms "
              f"{module / walk:6.2f}x {module / peer:6.2f}x", flush=True)

    import quillet as ql
    from quillet.generic_tech import get_generic_pdk

    pdk = get_generic_pdk()
    pdk.activate()
    start = time.perf_counter()
    sv.to_3D_viewer(str(offgrid), sv.Output.LAYER, as_dict=True)
    total = time.perf_counter() - start
    start = time.perf_counter()
    flat = pdk.layer_stack.get_component_with_derived_layers(ql.import_gds(str(offgrid)))
    flat.write_gds(str(work / "flat.gds"))
    library = time.perf_counter() - start
    print(f"to_3D_viewer of the off-grid array file: {total:.2f} s, of which the layout library's reading, "
          f"flat copy with derived layers and writing {library:.2f} s")
    for path in work.iterdir():
        path.unlink()
    work.rmdir()


if __name__ == "__main__":
    sys.exit(main())
