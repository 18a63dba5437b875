"""`Component`: a cell of the process-wide library, with file output and a port netlist."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any, Literal

import tavrix
from quillet.typings import PathType

Policy = Literal["ignore", "warn", "error"]
_POLICIES = ("ignore", "warn", "error")
_ANGLE_TOLERANCE = 1e-6


class Component(tavrix.DKCell):
    """A cell in µm, created unlocked in the process-wide library and registered there."""

    def __init__(self, name: str | None = None) -> None:
        super().__init__(name=name)

    def write_gds(self, path: PathType, *, with_metadata: bool = True) -> Path:
        """Write this cell and its hierarchy; GDS or OASIS by suffix.

        `with_metadata=False` writes no context info, so no cell data travels
        with the file.
        """
        path = Path(path)
        if not path.parent.is_dir():
            raise FileNotFoundError(f"directory of {str(path)!r} does not exist")
        return self.write(path, with_metadata=with_metadata)

    def linkscan(
        self,
        *,
        recursive: bool = False,
        on_multi_connect: Policy = "warn",
        on_dangling_port: Policy = "warn",
    ) -> dict[str, Any]:
        """The netlist of ports that meet, flat or, with `recursive`, by cell name.

        The recursive form holds this cell and every cell below it that has
        instances.
        """
        _check_policy("on_multi_connect", on_multi_connect)
        _check_policy("on_dangling_port", on_dangling_port)
        if not recursive:
            return _cell_netlist(self, set(), on_multi_connect, on_dangling_port)
        cells = [self] + [c for c in _descendants(self) if len(c.insts) > 0]
        keys = {c.name for c in cells}
        return {c.name: _cell_netlist(c, keys, on_multi_connect, on_dangling_port) for c in cells}


def import_gds(path: PathType, *, cellname: str | None = None) -> Component:
    """Read a GDS/OASIS file into the process-wide library and return its top cell.

    Cells whose names are taken are renamed by KLayout (`name$1`, ...), so
    `cellname` also finds its renamed cell. With several top cells,
    `cellname` is required.
    """
    library = tavrix.kcl
    new_cells = library.read(path)
    if cellname is not None:
        return Component.from_base(library.tkcells[_find_cell(library, new_cells, cellname, path)])
    tops = [index for index in new_cells if library.layout.cell(index).is_top()]
    if len(tops) != 1:
        names = [library.layout.cell(index).name for index in tops]
        raise ValueError(f"{str(path)!r} has {len(tops)} top cells {names}; pass cellname to choose one")
    return Component.from_base(library.tkcells[tops[0]])


def _descendants(cell: Component) -> list[Component]:
    """Every cell below `cell`, each once, parents before their children."""
    seen = {cell.cell_index()}
    found: list[Component] = []
    pending = [cell]
    while pending:
        for inst in pending.pop(0).insts:
            child = inst.cell
            if child.cell_index() not in seen:
                seen.add(child.cell_index())
                found.append(child)
                pending.append(child)
    return found


def _find_cell(library: tavrix.KCLayout, new_cells: list[int], cellname: str, path: PathType) -> int:
    renamed = re.compile(re.escape(cellname) + r"\$\d+")
    names = {index: library.layout.cell(index).name for index in new_cells}
    for index, name in names.items():
        if name == cellname:
            return index
    for index, name in names.items():
        if renamed.fullmatch(name):
            return index
    raise ValueError(f"{str(path)!r} has no cell named {cellname!r}")


def _check_policy(option: str, value: str) -> None:
    if value not in _POLICIES:
        raise ValueError(f"{option} must be one of {_POLICIES}, got {value!r}")


def _cell_netlist(cell: Component, keys: set[str], on_multi_connect: Policy, on_dangling_port: Policy) -> dict[str, Any]:
    instances, placements, endpoints = {}, {}, []
    for inst in cell.insts:
        child = inst.cell
        instances[inst.name] = {"component": _component_name(child, keys), "settings": dict(child.settings)}
        placements[inst.name] = _placement(inst)
        endpoints += [(str(ref), port) for ref, port in inst.port_refs()]
    tolerance = 0.5 * cell.celldb.dbu + 1e-12

    pairs = [
        (a, b)
        for i, a in enumerate(endpoints)
        for b in endpoints[i + 1 :]
        if _coincide(a[1], b[1], tolerance) and _facing(a[1], b[1])
    ]
    ports = {}
    for top in cell.ports:
        match = next(
            (ref for ref, port in endpoints if _coincide(top, port, tolerance) and _aligned(top, port)), None
        )
        if match is not None:
            ports[top.name] = match

    warnings = _warnings(endpoints, pairs, set(ports.values()), on_multi_connect, on_dangling_port, cell.name)
    nets = sorted(
        ({"p1": p1, "p2": p2} for p1, p2 in (sorted((a[0], b[0])) for a, b in pairs)),
        key=lambda net: (net["p1"], net["p2"]),
    )
    return {
        "name": cell.name,
        "instances": instances,
        "placements": placements,
        "ports": ports,
        "nets": nets,
        "warnings": warnings,
    }


def _warnings(endpoints, pairs, exported, on_multi_connect, on_dangling_port, cell_name) -> dict[str, Any]:
    joined: dict[str, list[str]] = {}
    for a, b in pairs:
        joined.setdefault(a[0], []).append(b[0])
        joined.setdefault(b[0], []).append(a[0])
    port_types = {ref: port.port_type for ref, port in endpoints}
    dangling = [ref for ref, _ in endpoints if ref not in joined and ref not in exported]
    multiple = [sorted([ref, *others]) for ref, others in joined.items() if len(others) > 1]
    if dangling and on_dangling_port == "error":
        raise ValueError(f"cell {cell_name!r} has unconnected ports: {dangling}")
    if multiple and on_multi_connect == "error":
        raise ValueError(f"cell {cell_name!r} has ports with multiple connections: {multiple}")
    warnings: dict[str, dict[str, list[Any]]] = {}
    if on_dangling_port == "warn":
        for ref in dangling:
            warnings.setdefault(port_types[ref], {}).setdefault("unconnected_ports", []).append(ref)
    if on_multi_connect == "warn":
        for group in multiple:
            warnings.setdefault(port_types[group[0]], {}).setdefault("multiple_connections", []).append(group)
    return warnings


def _component_name(child: tavrix.ProtoTKCell, keys: set[str]) -> str:
    if child.name in keys or not child.has_factory_name():
        return child.name
    return child.factory_name


def _placement(inst: tavrix.Instance) -> dict[str, Any]:
    trans = inst.dcplx_trans
    return {
        "x": trans.disp.x,
        "y": trans.disp.y,
        "rotation": trans.angle % 360.0,
        "mirror": trans.is_mirror(),
    }


def _coincide(a: tavrix.Port, b: tavrix.Port, tolerance: float) -> bool:
    (ax, ay), (bx, by) = a.center, b.center
    return abs(ax - bx) <= tolerance and abs(ay - by) <= tolerance


def _facing(a: tavrix.Port, b: tavrix.Port) -> bool:
    return abs((a.orientation - b.orientation) % 360.0 - 180.0) <= _ANGLE_TOLERANCE


def _aligned(a: tavrix.Port, b: tavrix.Port) -> bool:
    gap = (a.orientation - b.orientation) % 360.0
    return gap <= _ANGLE_TOLERANCE or gap >= 360.0 - _ANGLE_TOLERANCE


__all__ = ["Component", "import_gds"]
