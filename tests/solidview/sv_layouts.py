"""Layouts for the 3D export tests."""

import klayout.db as pya

from vorlane.core import solidview as sv

WG = (1, 0)
SLAB = (2, 0)


def box(cell, layer, x0, y0, x1, y1):
    cell.shapes(layer).insert(pya.Box(x0, y0, x1, y1))


def hierarchy(dbu=0.001):
    """T places A at (0, 0) and (10 µm, 0); A places B three times; B sits on WG.

    A also has a SLAB box; T has a WG box and a text before it on WG, and a
    shape on a layer outside the table.
    """
    layout = pya.Layout()
    layout.dbu = dbu
    wg = layout.layer(*WG)
    slab = layout.layer(*SLAB)
    other = layout.layer(5, 0)
    top, a, b = (layout.create_cell(name) for name in "TAB")
    top.shapes(wg).insert(pya.Text("label", 0, 0))
    box(top, wg, 0, 0, 1000, 500)
    box(top, other, 0, 0, 10, 10)
    box(a, slab, 0, 0, 2000, 2000)
    box(b, wg, 0, 0, 100, 100)
    for x in (0, 10000):
        top.insert(pya.CellInstArray(a.cell_index(), pya.Trans(x, 0)))
    for y in (0, 1000, 2000):
        a.insert(pya.CellInstArray(b.cell_index(), pya.Trans(0, y)))
    return layout


def placements(reference):
    return [str(k.trans) for k in reference.trans]
