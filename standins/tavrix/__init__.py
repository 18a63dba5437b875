"""tavrix: a cell library on KLayout (cells, ports, instances, netlists, schematics).

What a layout library built on top may rely on:

Libraries
    `kcl` is the process-wide `KCLayout`; `KCLayout(name, *, dbu=0.001)` makes
    an independent one. Members: `name`, `dbu`, `layout` (the klayout.db.Layout),
    `tkcells` (index -> TKCell, the registry), `kcells` (live read-only index ->
    KCell), `factories` (name -> Factory), `lib[index or name] -> KCell`,
    `clear(keep_layers=True)`, `read(filename, ...) -> list[int]`,
    `write(filename, ...)`, `top_kcell()`, `layer_indexes()`, `get_info(i)`,
    `layer(layer, datatype) -> int` (found or created) and `layer_index(spec)`
    for an index, a `(layer, datatype)` pair or a LayerInfo.

Factories
    `Factory(name, function, lvs_equivalent_ports=None, tags=())`, a dataclass;
    register with `kcl.factories[name] = Factory(...)`.

Cells
    `TKCell` holds one cell's data; `KCell` and `DKCell` (both `ProtoTKCell`)
    are views on it and share everything.
    - `DKCell(name=None, kcl=None)` creates a new, unlocked cell, registered in
      `kcl` (default: the process-wide library), named `name` or
      `"Unnamed_<index>"`. A subclass may define its own `__init__` and call
      `super().__init__(name=..., kcl=...)`.
    - `DKCell(tkcell)` or `Cls.from_base(tkcell)` views an existing cell;
      `from_base` skips the subclass `__init__`, and it is how `dup()`,
      `Instance.cell` and the library make views. Keep per-cell state on the
      TKCell (`cell.base`), not on the view.
    - Data, assignable while unlocked: `name`, `settings` (dict), `info`
      (dict), `factory_name` (text; reading raises ValueError when unset,
      `has_factory_name()` tests), `lvs_equivalent_ports` (list of port-name
      lists or None), `schematic` (DSchema or None).
    - `locked = True` locks the cell (KLayout `Cell.locked` too); a locked cell
      refuses changes of geometry, instances, ports, name and data with
      RuntimeError. `destroyed()` tells whether KLayout deleted the cell.
    - `ports` (iterable in order, `ports[name]`), `insts` (iterable,
      `insts[name]`), `cell_index()`, `called_cells()`, `dup()`,
      `write(path, with_metadata=True)`, `begin_shapes_rec(i)`, `dbbox()`,
      `bbox()`, `kdb_cell`, `netlist(...)`, `connectivity_check(...)`, `show(...)`.
    - Building, in µm and degrees: `add_ref(cell, name=None, columns=1,
      rows=1, column_pitch=0, row_pitch=0) -> Instance`, `add_port(name,
      center=(x, y), orientation=deg, width=w, layer=spec,
      port_type="optical")` or `add_port(name, port=other_port)`,
      `add_polygon(points or DPolygon/DBox, layer)`.

Instances
    `name` (stored as instance property 0; unset names read as
    `"<child>_<x:g>_<y:g>"`), `is_named()`, `cell`, `inst[port]`,
    `inst[(port, ia, ib)]`, `ports`, `port_refs()`, `dbbox()`, `dcplx_trans`,
    `na`, `nb`, `is_array()`, `transform(dcplx_trans)`, `move((dx, dy))`,
    `rotate(deg, center=None)`
    (about the instance origin by default), `mirror()` (y -> -y about the
    instance origin), `connect(port_name, other_port)`.

Ports
    `Port(name, dcplx_trans, width, layer, port_type)` with `orientation`,
    `center`; `Port.at(name, center=, orientation=, width=, layer=)`.

Netlists and schematics
    `cell.netlist(connectivity=(), equivalent_ports=None, ignore_unnamed=False)`
    gives {cell name: Netlist} for the cell and all cells below it: nets of
    coinciding ports (`tavrix.netlist.PortRef`, `PortArrayRef`, `NetPort`);
    with `connectivity` (tuples of LayerInfo) electrical ports also join
    through connected shapes on their own port layer. A port in no net is
    open; a net of more than two entries is a multiple connection.
    `DSchema` validates the schematic mapping.

Persistence
    Per-cell data travels in the file as persisted meta info under "tavrix:";
    instance names as instance properties.
"""

from __future__ import annotations

import klayout.db as kdb
import klayout.rdb as rdb

from tavrix import kcell, netlist
from tavrix.kcell import (
    DKCell,
    Factory,
    Instance,
    KCell,
    KCLayout,
    ProtoTKCell,
    TKCell,
    config,
    kcl,
)
from tavrix.layers import LayerEnum
from tavrix.ports import Port
from tavrix.schema import DSchema

__all__ = [
    "DKCell",
    "DSchema",
    "Factory",
    "Instance",
    "KCLayout",
    "KCell",
    "LayerEnum",
    "Port",
    "ProtoTKCell",
    "TKCell",
    "config",
    "kcell",
    "kcl",
    "kdb",
    "netlist",
    "rdb",
]
