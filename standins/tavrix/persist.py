"""Per-cell data kept in the layout file as persisted KLayout meta info.

Every key starts with `tavrix:` and holds a JSON text, so GDS context info
and OASIS files carry it unchanged. `store` writes a cell's data into its
KLayout cell just before the layout is written; `restore` reads it back into
a cell that was read from a file. Instance names are not kept here: they
are instance properties, which both formats keep even without meta info.
"""

from __future__ import annotations

import json
from typing import TYPE_CHECKING, Any

import klayout.db as kdb

from tavrix.ports import Port, Ports
from tavrix.schema import DSchema

if TYPE_CHECKING:
    from tavrix.kcell import TKCell

__all__ = ["META_PREFIX", "restore", "store"]

META_PREFIX = "tavrix:"
_PORTS = META_PREFIX + "ports"
_SETTINGS = META_PREFIX + "settings"
_INFO = META_PREFIX + "info"
_FACTORY = META_PREFIX + "factory_name"
_LVS_PORTS = META_PREFIX + "lvs_equivalent_ports"
_SCHEMATIC = META_PREFIX + "schematic"


def _json_default(value: Any) -> Any:
    # numpy scalars and arrays appear in cell info; anything else would not come back as it went in.
    for method in ("item", "tolist"):
        convert = getattr(value, method, None)
        if callable(convert):
            return convert()
    if isinstance(value, (tuple, set, frozenset)):
        return list(value)
    raise TypeError(f"{type(value).__name__} value {value!r} cannot be stored in the layout file")


def _dumps(cell_name: str, key: str, value: Any) -> str:
    try:
        return json.dumps(value, default=_json_default, sort_keys=False)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"cell {cell_name!r}: {key.removeprefix(META_PREFIX)} {exc}") from exc


def _put(cell: kdb.Cell, key: str, text: str | None) -> None:
    if text is None:
        cell.remove_meta_info(key)
        return
    cell.add_meta_info(kdb.LayoutMetaInfo(key, text, None, True))


def store(tkcell: TKCell) -> None:
    """Write the cell's data into its KLayout cell as persisted meta info."""
    cell = tkcell.kdb_cell
    layout = cell.layout()
    name = tkcell.name
    ports = [port.to_json(layout.get_info(port.layer)) for port in tkcell.ports]
    _put(cell, _PORTS, _dumps(name, _PORTS, ports) if ports else None)
    _put(cell, _SETTINGS, _dumps(name, _SETTINGS, tkcell.settings) if tkcell.settings else None)
    _put(cell, _INFO, _dumps(name, _INFO, tkcell.info) if tkcell.info else None)
    factory = tkcell.factory_name
    _put(cell, _FACTORY, json.dumps(factory) if factory is not None else None)
    lvs_ports = tkcell.lvs_equivalent_ports
    _put(cell, _LVS_PORTS, json.dumps(lvs_ports) if lvs_ports is not None else None)
    schematic = tkcell.schematic
    _put(cell, _SCHEMATIC, schematic.model_dump_json() if schematic is not None else None)


def _load(cell: kdb.Cell, key: str) -> Any:
    text = cell.meta_info_value(key)
    if text is None:
        return None
    try:
        return json.loads(text)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"cell {cell.name!r}: stored {key} is not valid JSON") from exc


def restore(tkcell: TKCell) -> TKCell:
    """Fill a cell read from a file with the data stored in its meta info."""
    cell = tkcell.kdb_cell
    layout = cell.layout()
    ports = Ports()
    for data in _load(cell, _PORTS) or []:
        layer, datatype = data["layer"]
        ports._add(Port.from_json(data, layout.layer(layer, datatype)))
    schematic = _load(cell, _SCHEMATIC)
    tkcell._restore(
        ports=ports,
        settings=_load(cell, _SETTINGS) or {},
        info=_load(cell, _INFO) or {},
        factory_name=_load(cell, _FACTORY),
        lvs_equivalent_ports=_load(cell, _LVS_PORTS),
        schematic=DSchema.model_validate(schematic) if schematic is not None else None,
    )
    return tkcell
