"""Cells, instances and cell libraries on top of KLayout.

A `KCLayout` owns one KLayout `Layout` and a registry (`tkcells`) of the
cells it manages. Each registered cell has one `TKCell` holding its data
(ports, settings, info, factory name, equivalent ports, schematic); `KCell`
and `DKCell` are views on a `TKCell`, so every view of a cell sees the same
data. The geometry and the hierarchy live in the KLayout layout only.

Locking: a locked cell (KLayout `Cell.locked`) refuses every change through
this module: geometry, instances, ports, its name and its data.
"""

from __future__ import annotations

import copy
import os
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, TypeVar

import klayout.db as kdb

from tavrix import persist
from tavrix.netlist import Netlist, PortArrayRef, PortRef
from tavrix.ports import Port, Ports
from tavrix.schema import DSchema

__all__ = [
    "DKCell",
    "Factory",
    "INSTANCE_NAME_KEY",
    "Instance",
    "Instances",
    "KCLayout",
    "KCell",
    "ProtoTKCell",
    "TKCell",
    "config",
    "fail_next",
    "kcl",
    "reset",
    "show",
    "shown",
]

#: Property key under which an instance keeps its name; GDS and OASIS both keep integer keys.
INSTANCE_NAME_KEY = 0

_META_MODES = ("overwrite", "skip", "drop")

V = TypeVar("V", bound="ProtoTKCell")


class Config:
    """Process-wide settings of the cell library."""

    def __init__(self) -> None:
        #: Replaces `show` for every `cell.show(...)` when set.
        self.show_function: Callable[..., Any] | None = None
        #: Threads that KLayout extractions may use.
        self.n_threads: int = os.cpu_count() or 1


config = Config()


# ---------------------------------------------------------------------------
# show: the library's own way of showing a cell (no viewer here: it records)

shown: list[dict[str, Any]] = []
_next_show_failure: BaseException | None = None


def show(**kwargs: Any) -> None:
    """Show a layout; records the keywords in `shown`. `layout` is required."""
    global _next_show_failure
    if "layout" not in kwargs:
        raise TypeError("show() needs the keyword argument 'layout'")
    shown.append(dict(kwargs))
    if _next_show_failure is not None:
        exc, _next_show_failure = _next_show_failure, None
        raise exc


def fail_next(exc: BaseException) -> None:
    """Make the next `show` call raise `exc` (after recording it)."""
    global _next_show_failure
    _next_show_failure = exc


def reset() -> None:
    """Forget recorded `show` calls and any pending failure."""
    global _next_show_failure
    shown.clear()
    _next_show_failure = None


# ---------------------------------------------------------------------------
# factories


@dataclass
class Factory:
    """A registered cell function and what the LVS check must know about its cells."""

    name: str
    function: Callable[..., Any]
    lvs_equivalent_ports: list[list[str]] | None = None
    tags: tuple[str, ...] = field(default_factory=tuple)


# ---------------------------------------------------------------------------
# cell data


def _port_groups(value: Any) -> list[list[str]] | None:
    if value is None:
        return None
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise TypeError(f"lvs_equivalent_ports must be a list of port-name lists, not {value!r}")
    groups = []
    for group in value:
        if isinstance(group, (str, bytes)) or not isinstance(group, Iterable):
            raise TypeError(f"lvs_equivalent_ports group {group!r} is not a list of port names")
        names = list(group)
        if not all(isinstance(name, str) for name in names):
            raise TypeError(f"lvs_equivalent_ports group {names!r} holds a non-text port name")
        groups.append(names)
    return groups


def _mapping(what: str, value: Any) -> dict[str, Any]:
    if not isinstance(value, Mapping):
        raise TypeError(f"{what} must be a mapping, not {type(value).__name__}")
    return dict(value)


class TKCell:
    """The data of one cell of a library, shared by all its views."""

    def __init__(self, kcl: KCLayout, kdb_cell: kdb.Cell) -> None:
        self.kcl = kcl
        self.kdb_cell = kdb_cell
        self._index = kdb_cell.cell_index()
        self._last_name = kdb_cell.name
        self.ports = Ports()
        self._settings: dict[str, Any] = {}
        self._info: dict[str, Any] = {}
        self._factory_name: str | None = None
        self._lvs_equivalent_ports: list[list[str]] | None = None
        self._schematic: DSchema | None = None

    def _restore(self, *, ports, settings, info, factory_name, lvs_equivalent_ports, schematic) -> None:
        self.ports = ports
        self._settings = settings
        self._info = info
        self._factory_name = factory_name
        self._lvs_equivalent_ports = lvs_equivalent_ports
        self._schematic = schematic

    def __repr__(self) -> str:
        return f"TKCell(name={self.name!r}, index={self._index}, library={self.kcl.name!r})"

    def destroyed(self) -> bool:
        """True once KLayout deleted the cell (or cleared its layout)."""
        return self.kdb_cell._destroyed()

    def check_unlocked(self, action: str) -> None:
        if self.locked:
            raise RuntimeError(f"cell {self.name!r} is locked: cannot {action}")

    @property
    def index(self) -> int:
        return self._index

    @property
    def name(self) -> str:
        if self.destroyed():
            return self._last_name
        return self.kdb_cell.name

    @name.setter
    def name(self, value: str) -> None:
        if not isinstance(value, str) or not value:
            raise TypeError(f"a cell name must be a non-empty text, not {value!r}")
        self.check_unlocked("rename it")
        self.kdb_cell.name = value
        self._last_name = value

    @property
    def locked(self) -> bool:
        return False if self.destroyed() else self.kdb_cell.locked

    @locked.setter
    def locked(self, value: bool) -> None:
        self.kdb_cell.locked = bool(value)

    @property
    def settings(self) -> dict[str, Any]:
        return self._settings

    @settings.setter
    def settings(self, value: Mapping[str, Any]) -> None:
        self.check_unlocked("change its settings")
        self._settings = _mapping("settings", value)

    @property
    def info(self) -> dict[str, Any]:
        return self._info

    @info.setter
    def info(self, value: Mapping[str, Any]) -> None:
        self.check_unlocked("change its info")
        self._info = _mapping("info", value)

    @property
    def factory_name(self) -> str | None:
        return self._factory_name

    @factory_name.setter
    def factory_name(self, value: str | None) -> None:
        if value is not None and not isinstance(value, str):
            raise TypeError(f"a factory name must be a text or None, not {value!r}")
        self.check_unlocked("change its factory name")
        self._factory_name = value

    @property
    def lvs_equivalent_ports(self) -> list[list[str]] | None:
        return self._lvs_equivalent_ports

    @lvs_equivalent_ports.setter
    def lvs_equivalent_ports(self, value: Any) -> None:
        groups = _port_groups(value)
        self.check_unlocked("change its equivalent ports")
        self._lvs_equivalent_ports = groups

    @property
    def schematic(self) -> DSchema | None:
        return self._schematic

    @schematic.setter
    def schematic(self, value: DSchema | None) -> None:
        if value is not None and not isinstance(value, DSchema):
            raise TypeError(f"a schematic must be a DSchema or None, not {type(value).__name__}")
        self.check_unlocked("change its schematic")
        self._schematic = value

    def copy_data_from(self, other: TKCell) -> None:
        """Take over another cell's ports and data (deep copies)."""
        self.ports = other.ports.copy()
        self._settings = copy.deepcopy(other._settings)
        self._info = copy.deepcopy(other._info)
        self._factory_name = other._factory_name
        self._lvs_equivalent_ports = copy.deepcopy(other._lvs_equivalent_ports)
        self._schematic = other._schematic.model_copy(deep=True) if other._schematic is not None else None


# ---------------------------------------------------------------------------
# instances


def _vector(value: Sequence[float]) -> kdb.DVector:
    x, y = value
    return kdb.DVector(float(x), float(y))


class Instance:
    """One placement of a child cell (possibly a regular array) inside a parent cell."""

    def __init__(self, parent: ProtoTKCell, kdb_inst: kdb.Instance) -> None:
        self._parent = parent
        self._inst = kdb_inst

    def __repr__(self) -> str:
        return f"Instance(name={self.name!r}, cell={self.cell.name!r})"

    @property
    def kdb_inst(self) -> kdb.Instance:
        return self._inst

    @property
    def parent(self) -> ProtoTKCell:
        return self._parent

    # names

    def is_named(self) -> bool:
        """True when a name was assigned (and is stored in the layout)."""
        return self._inst.property(INSTANCE_NAME_KEY) is not None

    @property
    def name(self) -> str:
        stored = self._inst.property(INSTANCE_NAME_KEY)
        if stored is not None:
            return str(stored)
        disp = self._inst.dcplx_trans.disp
        x, y = disp.x + 0.0, disp.y + 0.0  # no "-0" in names
        return f"{self.cell.name}_{x:g}_{y:g}"

    @name.setter
    def name(self, value: str) -> None:
        if not isinstance(value, str) or not value:
            raise TypeError(f"an instance name must be a non-empty text, not {value!r}")
        self._parent.base.check_unlocked("rename an instance")
        self._inst.set_property(INSTANCE_NAME_KEY, value)

    # the child and its ports

    @property
    def cell(self) -> ProtoTKCell:
        """The placed cell, as a view of the parent's kind."""
        tkcell = self._parent.celldb._tkcell(self._inst.cell_index)
        return type(self._parent).from_base(tkcell)

    def is_array(self) -> bool:
        return self._inst.is_regular_array() and self.na * self.nb > 1

    @property
    def na(self) -> int:
        return self._inst.na if self._inst.is_regular_array() else 1

    @property
    def nb(self) -> int:
        return self._inst.nb if self._inst.is_regular_array() else 1

    def element_trans(self, ia: int = 0, ib: int = 0) -> kdb.DCplxTrans:
        """The transformation of array element (`ia`, `ib`) in the parent, in µm."""
        if not (0 <= ia < self.na and 0 <= ib < self.nb):
            raise KeyError(f"instance {self.name!r} has no element ({ia}, {ib}); it is {self.na}x{self.nb}")
        base = self._inst.dcplx_trans
        if not self._inst.is_regular_array():
            return base
        shift = self._inst.da * ia + self._inst.db * ib
        return kdb.DCplxTrans(shift) * base

    def elements(self) -> Iterator[tuple[int, int]]:
        for ia in range(self.na):
            for ib in range(self.nb):
                yield ia, ib

    def port(self, name: str, ia: int = 0, ib: int = 0) -> Port:
        child_port = self._parent.celldb._tkcell(self._inst.cell_index).ports[name]
        return child_port.transformed(self.element_trans(ia, ib))

    def __getitem__(self, key: str | tuple[str, int, int]) -> Port:
        if isinstance(key, str):
            return self.port(key)
        if isinstance(key, tuple) and len(key) == 3:
            name, ia, ib = key
            return self.port(name, ia, ib)
        raise KeyError(f"instance ports are looked up by name or (name, ia, ib), not {key!r}")

    @property
    def ports(self) -> Ports:
        """The ports of the first element, in the parent's coordinates."""
        child_ports = self._parent.celldb._tkcell(self._inst.cell_index).ports
        trans = self.element_trans()
        return Ports(port.transformed(trans) for port in child_ports)

    def port_refs(self) -> Iterator[tuple[PortRef, Port]]:
        """Every port of every element with the reference the netlist uses for it."""
        child_ports = list(self._parent.celldb._tkcell(self._inst.cell_index).ports)
        name = self.name
        array = self.is_array()
        for ia, ib in self.elements():
            trans = self.element_trans(ia, ib)
            for port in child_ports:
                if array:
                    ref: PortRef = PortArrayRef(instance=name, port=port.name, ia=ia, ib=ib)
                else:
                    ref = PortRef(instance=name, port=port.name)
                yield ref, port.transformed(trans)

    # geometry

    def dbbox(self) -> kdb.DBox:
        return self._inst.dbbox()

    @property
    def dcplx_trans(self) -> kdb.DCplxTrans:
        return self._inst.dcplx_trans

    @dcplx_trans.setter
    def dcplx_trans(self, trans: kdb.DCplxTrans) -> None:
        self._parent.base.check_unlocked("move an instance")
        self._inst.dcplx_trans = trans

    def transform(self, trans: kdb.DCplxTrans) -> Instance:
        """Apply `trans` (parent coordinates, µm) to the whole instance, array vectors included."""
        self._parent.base.check_unlocked("move an instance")
        self._inst.transform(trans)
        return self

    def move(self, offset: Sequence[float]) -> Instance:
        """Shift by (dx, dy) µm."""
        return self.transform(kdb.DCplxTrans(_vector(offset)))

    def rotate(self, angle: float, center: Sequence[float] | None = None) -> Instance:
        """Turn by `angle` degrees about `center` (µm, parent coordinates); default: the instance origin."""
        pivot = self._inst.dcplx_trans.disp if center is None else _vector(center)
        turn = kdb.DCplxTrans(1.0, float(angle), False, 0.0, 0.0)
        return self.transform(kdb.DCplxTrans(pivot) * turn * kdb.DCplxTrans(-pivot))

    def mirror(self) -> Instance:
        """Mirror at the horizontal axis through the instance origin (y becomes -y)."""
        pivot = self._inst.dcplx_trans.disp
        flip = kdb.DCplxTrans(1.0, 0.0, True, 0.0, 0.0)
        return self.transform(kdb.DCplxTrans(pivot) * flip * kdb.DCplxTrans(-pivot))

    def connect(self, port_name: str, other_port: Port) -> Instance:
        """Place the instance so that its port `port_name` meets `other_port` face to face.

        The instance keeps its mirror state; array vectors turn with it.
        """
        own = self._parent.celldb._tkcell(self._inst.cell_index).ports[port_name].dcplx_trans
        facing = other_port.dcplx_trans * kdb.DCplxTrans(1.0, 180.0, False, 0.0, 0.0)
        target = facing * own.inverted()
        if target.is_mirror() != self._inst.dcplx_trans.is_mirror():
            target = facing * kdb.DCplxTrans(1.0, 0.0, True, 0.0, 0.0) * own.inverted()
        return self.transform(target * self._inst.dcplx_trans.inverted())


class Instances:
    """The instances of a cell, in KLayout order; `insts[name]` finds one by name."""

    def __init__(self, parent: ProtoTKCell) -> None:
        self._parent = parent

    def __iter__(self) -> Iterator[Instance]:
        # Snapshot: renaming an instance while iterating must not skip or repeat any.
        kdb_insts = list(self._parent.kdb_cell.each_inst())
        return iter([Instance(self._parent, inst) for inst in kdb_insts])

    def __len__(self) -> int:
        return self._parent.kdb_cell.child_instances()

    def __getitem__(self, name: str) -> Instance:
        for inst in self:
            if inst.name == name:
                return inst
        raise KeyError(f"cell {self._parent.name!r} has no instance named {name!r}")

    def __contains__(self, name: object) -> bool:
        return any(inst.name == name for inst in self)


# ---------------------------------------------------------------------------
# cell views


class ProtoTKCell:
    """A view on one cell of a library; `KCell` and `DKCell` are its two kinds.

    `ProtoTKCell(base)` views an existing `TKCell`. Without `base` a new,
    unlocked cell is created and registered in `kcl` (the process-wide
    library by default), named `name` or `"Unnamed_<index>"`.
    """

    _base: TKCell

    def __init__(
        self,
        base: TKCell | None = None,
        /,
        *,
        name: str | None = None,
        kcl: KCLayout | None = None,
    ) -> None:
        if base is not None:
            if not isinstance(base, TKCell):
                raise TypeError(f"a cell view needs a TKCell, not {type(base).__name__}")
            if name is not None or kcl is not None:
                raise TypeError("give either an existing TKCell or name/kcl for a new cell, not both")
            self._base = base
            return
        library = _default_kcl() if kcl is None else kcl
        if not isinstance(library, KCLayout):
            raise TypeError(f"kcl must be a KCLayout, not {type(library).__name__}")
        self._base = library._create_tkcell(name)

    @classmethod
    def from_base(cls: type[V], base: TKCell) -> V:
        """A view of this kind on an existing cell, without running a subclass `__init__`."""
        view = cls.__new__(cls)
        view._base = base
        return view

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r}, index={self._base.index})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, ProtoTKCell):
            return NotImplemented
        return self._base is other._base

    def __hash__(self) -> int:
        return id(self._base)

    # identity and data

    @property
    def base(self) -> TKCell:
        return self._base

    @property
    def celldb(self) -> KCLayout:
        return self._base.kcl

    @property
    def kdb_cell(self) -> kdb.Cell:
        return self._base.kdb_cell

    def cell_index(self) -> int:
        return self._base.index

    def called_cells(self) -> list[int]:
        """Every cell below this one, in KLayout's order."""
        return list(self.kdb_cell.called_cells())

    def destroyed(self) -> bool:
        return self._base.destroyed()

    @property
    def name(self) -> str:
        return self._base.name

    @name.setter
    def name(self, value: str) -> None:
        self._base.name = value

    @property
    def locked(self) -> bool:
        return self._base.locked

    @locked.setter
    def locked(self, value: bool) -> None:
        self._base.locked = value

    @property
    def settings(self) -> dict[str, Any]:
        return self._base.settings

    @settings.setter
    def settings(self, value: Mapping[str, Any]) -> None:
        self._base.settings = value

    @property
    def info(self) -> dict[str, Any]:
        return self._base.info

    @info.setter
    def info(self, value: Mapping[str, Any]) -> None:
        self._base.info = value

    def has_factory_name(self) -> bool:
        return self._base.factory_name is not None

    @property
    def factory_name(self) -> str:
        name = self._base.factory_name
        if name is None:
            raise ValueError(f"cell {self.name!r} was not made by a factory")
        return name

    @factory_name.setter
    def factory_name(self, value: str | None) -> None:
        self._base.factory_name = value

    @property
    def lvs_equivalent_ports(self) -> list[list[str]] | None:
        return self._base.lvs_equivalent_ports

    @lvs_equivalent_ports.setter
    def lvs_equivalent_ports(self, value: Any) -> None:
        self._base.lvs_equivalent_ports = value

    @property
    def schematic(self) -> DSchema | None:
        return self._base.schematic

    @schematic.setter
    def schematic(self, value: DSchema | None) -> None:
        self._base.schematic = value

    @property
    def ports(self) -> Ports:
        return self._base.ports

    @property
    def insts(self) -> Instances:
        return Instances(self)

    # geometry

    def begin_shapes_rec(self, layer_index: int) -> kdb.RecursiveShapeIterator:
        return self.kdb_cell.begin_shapes_rec(layer_index)

    def dbbox(self) -> kdb.DBox:
        return self.kdb_cell.dbbox()

    def bbox(self) -> kdb.Box:
        return self.kdb_cell.bbox()

    # copies and files

    def dup(self: V) -> V:
        """A new, unlocked, registered copy named `<name>$<n>` with the same instances and data."""
        library = self.celldb
        copy_base = library._create_tkcell(library._dup_name(self.name))
        copy_base.kdb_cell.copy_shapes(self.kdb_cell)
        copy_base.kdb_cell.copy_instances(self.kdb_cell)
        copy_base.copy_data_from(self._base)
        return type(self).from_base(copy_base)

    def write(self, filename: str | os.PathLike[str], *, with_metadata: bool = True) -> Path:
        """Write this cell and everything below it; the format follows the file suffix."""
        path = _path_text(filename)
        library = self.celldb
        for index in [self.cell_index(), *self.called_cells()]:
            tkcell = library.tkcells.get(index)
            if tkcell is not None:
                persist.store(tkcell)
        options = _save_options(path, with_metadata)
        options.select_cell(self.cell_index())
        self.kdb_cell.layout().write(path, options)
        return Path(path)

    # netlists and checks

    def netlist(
        self,
        *,
        connectivity: Sequence[Sequence[kdb.LayerInfo]] = (),
        equivalent_ports: Mapping[str, list[list[str]]] | None = None,
        ignore_unnamed: bool = False,
    ) -> dict[str, Netlist]:
        """Netlists of this cell and every cell below it, by cell name."""
        from tavrix import extract

        return extract.cell_netlists(
            self,
            connectivity=connectivity,
            equivalent_ports=equivalent_ports,
            ignore_unnamed=ignore_unnamed,
        )

    def connectivity_check(self, *, port_types: Sequence[str] = ("optical", "electrical")) -> Any:
        """A KLayout report database of open ports and width mismatches among the instances."""
        from tavrix import extract

        return extract.connectivity_check(self, port_types=port_types)

    def show(self, **kwargs: Any) -> Any:
        # An installed show hook takes the cell first, as the library's
        # callers pass it; the library's own viewer takes it as `layout`.
        if config.show_function is not None:
            return config.show_function(self, **kwargs)
        return show(layout=self, **kwargs)

    # building cells (used by cell functions)

    def add_ref(
        self,
        cell: ProtoTKCell,
        *,
        name: str | None = None,
        columns: int = 1,
        rows: int = 1,
        column_pitch: float = 0.0,
        row_pitch: float = 0.0,
    ) -> Instance:
        """Place `cell` at the origin; `columns` x `rows` > 1 makes a regular array."""
        if not isinstance(cell, ProtoTKCell):
            raise TypeError(f"only cells can be placed, not {type(cell).__name__}")
        if cell.celldb is not self.celldb:
            raise ValueError(f"cell {cell.name!r} belongs to another library")
        if cell.cell_index() == self.cell_index():
            raise ValueError(f"cell {self.name!r} cannot contain itself")
        self._base.check_unlocked("add an instance")
        index = cell.cell_index()
        if columns * rows > 1:
            array = kdb.DCellInstArray(
                index,
                kdb.DCplxTrans(),
                kdb.DVector(float(column_pitch), 0.0),
                kdb.DVector(0.0, float(row_pitch)),
                int(columns),
                int(rows),
            )
        else:
            array = kdb.DCellInstArray(index, kdb.DCplxTrans())
        inst = Instance(self, self.kdb_cell.insert(array))
        if name is not None:
            inst.name = name
        return inst

    def add_port(
        self,
        name: str,
        *,
        port: Port | None = None,
        center: Sequence[float] | None = None,
        orientation: float | None = None,
        width: float | None = None,
        layer: Any = None,
        port_type: str = "optical",
    ) -> Port:
        """Add a port, either a copy of `port` under `name` or one made from its parts (µm, degrees)."""
        self._base.check_unlocked("add a port")
        if port is not None:
            if not isinstance(port, Port):
                raise TypeError(f"port must be a Port, not {type(port).__name__}")
            new_port = port.renamed(name)
        else:
            missing = [key for key, value in (("center", center), ("orientation", orientation),
                                              ("width", width), ("layer", layer)) if value is None]
            if missing:
                raise TypeError(f"add_port({name!r}) needs {', '.join(missing)} (or port=)")
            new_port = Port.at(
                name,
                center=(center[0], center[1]),
                orientation=orientation,
                width=width,
                layer=self.celldb.layer_index(layer),
                port_type=port_type,
            )
        return self._base.ports._add(new_port)

    def add_polygon(self, points: Any, layer: Any) -> kdb.Shape:
        """Draw a polygon given as (x, y) points in µm, or a KLayout `DPolygon`/`DBox`."""
        self._base.check_unlocked("add a polygon")
        if isinstance(points, (kdb.DPolygon, kdb.DBox)):
            shape = points
        else:
            shape = kdb.DPolygon([kdb.DPoint(float(x), float(y)) for x, y in points])
        return self.kdb_cell.shapes(self.celldb.layer_index(layer)).insert(shape)


class KCell(ProtoTKCell):
    """The view a library hands out (`kcl[index]`, `kcl.kcells`, `top_kcell()`)."""


class DKCell(ProtoTKCell):
    """The view cell functions build with; coordinates in micrometres."""


# ---------------------------------------------------------------------------
# libraries


def _path_text(filename: Any) -> str:
    if not isinstance(filename, (str, os.PathLike)):
        raise TypeError(f"a file name must be a text or a path, not {type(filename).__name__}")
    return os.fspath(filename)


def _save_options(path: str, with_metadata: bool) -> kdb.SaveLayoutOptions:
    options = kdb.SaveLayoutOptions()
    if not options.set_format_from_filename(path):
        raise ValueError(f"cannot tell the layout format from the file name {path!r}")
    options.write_context_info = bool(with_metadata)
    return options


class _KCellsView(Mapping[int, KCell]):
    """Live, read-only mapping of cell index to `KCell` over a library's registry."""

    def __init__(self, kcl: KCLayout) -> None:
        self._kcl = kcl

    def __getitem__(self, index: int) -> KCell:
        return KCell.from_base(self._kcl.tkcells[index])

    def __iter__(self) -> Iterator[int]:
        return iter(list(self._kcl.tkcells))

    def __len__(self) -> int:
        return len(self._kcl.tkcells)


class KCLayout:
    """A cell library: a KLayout layout, the registry of its cells and the cell factories."""

    def __init__(self, name: str, *, dbu: float = 0.001) -> None:
        if not isinstance(name, str):
            raise TypeError(f"a library name must be a text, not {type(name).__name__}")
        if not dbu > 0:
            raise ValueError(f"the database unit must be positive, not {dbu!r}")
        self.name = name
        self.layout = kdb.Layout()
        self.layout.dbu = float(dbu)
        self.tkcells: dict[int, TKCell] = {}
        self.kcells: Mapping[int, KCell] = _KCellsView(self)
        self.factories: dict[str, Factory] = {}

    def __repr__(self) -> str:
        return f"KCLayout({self.name!r}, cells={len(self.tkcells)})"

    @property
    def dbu(self) -> float:
        return self.layout.dbu

    # registry

    def __getitem__(self, key: int | str) -> KCell:
        if isinstance(key, str):
            for tkcell in reversed(list(self.tkcells.values())):
                if tkcell.name == key:
                    return KCell.from_base(tkcell)
            raise KeyError(f"library {self.name!r} has no registered cell named {key!r}")
        try:
            return KCell.from_base(self.tkcells[key])
        except KeyError:
            raise KeyError(f"library {self.name!r} has no registered cell with index {key!r}") from None

    def _register(self, tkcell: TKCell) -> TKCell:
        self.tkcells[tkcell.index] = tkcell
        return tkcell

    def _create_tkcell(self, name: str | None) -> TKCell:
        if name is not None and (not isinstance(name, str) or not name):
            raise TypeError(f"a cell name must be a non-empty text, not {name!r}")
        kdb_cell = self.layout.create_cell(name or "Unnamed")
        # KLayout makes names unique; the library keeps the name asked for, even a repeated one.
        kdb_cell.name = name or f"Unnamed_{kdb_cell.cell_index()}"
        return self._register(TKCell(self, kdb_cell))

    def _tkcell(self, index: int) -> TKCell:
        """The registered cell of `index`, or a transient one restored from the layout's meta info."""
        registered = self.tkcells.get(index)
        if registered is not None:
            return registered
        kdb_cell = self.layout.cell(index)
        if kdb_cell is None:
            raise KeyError(f"library {self.name!r} has no cell with index {index!r}")
        return persist.restore(TKCell(self, kdb_cell))

    def _dup_name(self, name: str) -> str:
        n = 1
        while self.layout.has_cell(f"{name}${n}"):
            n += 1
        return f"{name}${n}"

    # layers

    def layer_indexes(self) -> list[int]:
        return list(self.layout.layer_indexes())

    def get_info(self, index: int) -> kdb.LayerInfo:
        return self.layout.get_info(index)

    def layer(self, layer: int, datatype: int) -> int:
        """The index of layer (`layer`, `datatype`), created when absent."""
        return self.layout.layer(int(layer), int(datatype))

    def layer_index(self, spec: Any) -> int:
        """A layer index from an index, a `(layer, datatype)` pair or a `LayerInfo`."""
        if isinstance(spec, kdb.LayerInfo):
            return self.layout.layer(spec)
        if isinstance(spec, tuple) and len(spec) == 2:
            return self.layer(*spec)
        if isinstance(spec, int) and not isinstance(spec, bool):
            if not self.layout.is_valid_layer(int(spec)):
                raise ValueError(f"library {self.name!r} has no layer with index {int(spec)}")
            return int(spec)
        raise TypeError(f"cannot tell a layer from {spec!r}")

    # whole-library operations

    def top_kcell(self) -> KCell:
        """The single top cell; ValueError when there are none or several."""
        tops = list(self.layout.top_cells())
        if len(tops) != 1:
            names = [cell.name for cell in tops]
            raise ValueError(f"library {self.name!r} has {len(tops)} top cells, not one: {names}")
        return KCell.from_base(self._tkcell(tops[0].cell_index()))

    def clear(self, *, keep_layers: bool = True) -> None:
        """Delete every cell and empty the registry; factories stay (they are code)."""
        layers = list(zip(self.layout.layer_indexes(), self.layout.layer_infos()))
        dbu = self.layout.dbu
        self.tkcells.clear()
        self.layout.clear()
        self.layout.dbu = dbu
        if keep_layers:
            for index, info in layers:
                self.layout.insert_layer_at(index, info)

    def read(
        self,
        filename: str | os.PathLike[str],
        *,
        update_celldb_meta_data: str = "skip",
        register_cells: bool = True,
        test_merge: bool = False,
    ) -> list[int]:
        """Read a GDS or OASIS file (format from the content) and return the new cell indices.

        Cells whose names are taken get new names from KLayout instead of
        merging into the existing cells. `update_celldb_meta_data` decides
        what happens to the library-level meta info of the file: its values
        win ("overwrite"), existing values win ("skip"), or it is ignored ("drop").
        """
        if test_merge:
            raise ValueError("test_merge is not supported")
        if update_celldb_meta_data not in _META_MODES:
            raise ValueError(f"update_celldb_meta_data must be one of {_META_MODES}, not {update_celldb_meta_data!r}")
        path = _path_text(filename)
        if not Path(path).is_file():
            raise FileNotFoundError(f"no layout file at {path!r}")
        before_cells = {cell.cell_index() for cell in self.layout.each_cell()}
        before_meta = self._library_meta()
        options = kdb.LoadLayoutOptions()
        options.cell_conflict_resolution = kdb.LoadLayoutOptions.RenameCell
        self.layout.read(path, options)
        self._settle_library_meta(before_meta, update_celldb_meta_data)
        new_cells = sorted(cell.cell_index() for cell in self.layout.each_cell()
                           if cell.cell_index() not in before_cells)
        if register_cells:
            for index in new_cells:
                self._register(persist.restore(TKCell(self, self.layout.cell(index))))
        return new_cells

    def _library_meta(self) -> dict[str, kdb.LayoutMetaInfo]:
        return {
            info.name: kdb.LayoutMetaInfo(info.name, info.value, info.description, True)
            for info in self.layout.each_meta_info()
            if info.persisted
        }

    def _settle_library_meta(self, before: dict[str, kdb.LayoutMetaInfo], mode: str) -> None:
        if mode == "overwrite":
            return
        for name in list(self._library_meta()):
            if name in before:
                self.layout.add_meta_info(before[name])
            elif mode == "drop":
                self.layout.remove_meta_info(name)

    def write(
        self,
        filename: str | os.PathLike[str],
        *,
        convert_external_cells: bool = False,
        with_metadata: bool = True,
    ) -> Path:
        """Write every cell with its data; the format follows the file suffix.

        `convert_external_cells` is accepted for callers that pass it: this
        library has no external (library-proxy) cells to convert.
        """
        path = _path_text(filename)
        for tkcell in self.tkcells.values():
            if not tkcell.destroyed():
                persist.store(tkcell)
        self.layout.write(path, _save_options(path, with_metadata))
        return Path(path)


kcl = KCLayout("DEFAULT")


def _default_kcl() -> KCLayout:
    return kcl
