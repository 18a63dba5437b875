"""norrik: layout-versus-schematic comparison of a GDS file with schematic netlists.

`lvs_rdb(gds_path, netlist, top_cell=...)` reads the file into a fresh cell
library, extracts the netlist of `top_cell` from its port positions and
compares it with the reference built from the first schematic of `netlist`.
Every difference becomes one text item of a KLayout report database with
the categories "instances" and "nets".

Test hooks: `calls` (one `Call` per invocation), `fail_next(exc)`, `reset()`.
"""

from __future__ import annotations

from collections.abc import Mapping
from pathlib import Path
from typing import Any, NamedTuple

import klayout.rdb as rdb

import tavrix
from tavrix import DSchema
from tavrix.netlist import Netlist

__all__ = ["Call", "calls", "fail_next", "lvs_rdb", "reset"]


class Call(NamedTuple):
    """The arguments of one `lvs_rdb` call."""

    gds_path: str
    netlist: dict[str, Any]
    top_cell: str


calls: list[Call] = []
_next_failure: BaseException | None = None


def fail_next(exc: BaseException) -> None:
    """Make the next `lvs_rdb` call raise `exc` once its arguments are recorded."""
    global _next_failure
    _next_failure = exc


def reset() -> None:
    """Forget recorded calls and any pending failure."""
    global _next_failure
    calls.clear()
    _next_failure = None


def _require(name: str, value: Any, expected: type) -> None:
    if type(value) is not expected:
        raise TypeError(f"{name} must be {expected.__name__}, not {type(value).__name__}")


def _pdk_cell_names() -> set[str]:
    """Cell names of the active PDK, or none when no layout library is installed."""
    try:
        import quillet
    except ImportError:
        return set()
    return set(quillet.get_active_pdk().cells)


def _layout_component(cell: tavrix.KCell, instance: str) -> set[str]:
    """The names under which a layout instance's cell may appear in a schematic."""
    child = cell.insts[instance].cell
    names = {child.name}
    if child.has_factory_name():
        names.add(child.factory_name)
    return names


def _instance_differences(cell: tavrix.KCell, layout: Netlist, reference: Netlist, known: set[str]) -> list[str]:
    texts = []
    for name, inst in reference.instances.items():
        if inst.component not in known:
            texts.append(f"instance {name!r} uses unknown component {inst.component!r}")
        if name not in layout.instances:
            texts.append(f"instance {name!r} is missing from the layout")
        elif inst.component not in _layout_component(cell, name):
            texts.append(
                f"instance {name!r} places {layout.instances[name].component!r} "
                f"but the reference expects {inst.component!r}"
            )
    for name in layout.instances:
        if name not in reference.instances:
            texts.append(f"instance {name!r} is not in the reference")
    return texts


def _net_text(net: Any) -> str:
    return " ".join(str(entry) for entry in net)


def _net_differences(layout: Netlist, reference: Netlist) -> list[str]:
    layout_nets, reference_nets = set(layout.nets), set(reference.nets)
    only_layout = sorted(_net_text(net) for net in layout_nets - reference_nets)
    only_reference = sorted(_net_text(net) for net in reference_nets - layout_nets)
    return [f"net only in the layout: {text}" for text in only_layout] + [
        f"net missing from the layout: {text}" for text in only_reference
    ]


def lvs_rdb(gds_path: str, netlist: dict, /, *, top_cell: str) -> rdb.ReportDatabase:
    """Compare `top_cell` of the GDS file with the first schematic of `netlist`."""
    global _next_failure
    _require("gds_path", gds_path, str)
    _require("netlist", netlist, dict)
    _require("top_cell", top_cell, str)
    calls.append(Call(gds_path, netlist, top_cell))
    if _next_failure is not None:
        exc, _next_failure = _next_failure, None
        raise exc
    if not Path(gds_path).is_file():
        raise FileNotFoundError(f"no GDS file at {gds_path!r}")
    if not netlist:
        raise ValueError("the netlist mapping holds no schematic")

    library = tavrix.KCLayout("norrik")
    library.read(gds_path)
    cell = library[top_cell]
    layout = cell.netlist(ignore_unnamed=False)[top_cell]

    top_schematic = next(iter(netlist.values()))
    if not isinstance(top_schematic, Mapping):
        raise TypeError(f"the top schematic must be a mapping, not {type(top_schematic).__name__}")
    reference = DSchema.model_validate(top_schematic).netlist()
    known = set(netlist) | _pdk_cell_names()

    report = rdb.ReportDatabase("norrik LVS")
    report.top_cell_name = top_cell
    report_cell = report.create_cell(top_cell)
    for category_name, texts in (
        ("instances", _instance_differences(cell, layout, reference, known)),
        ("nets", _net_differences(layout, reference)),
    ):
        category = report.create_category(category_name)
        for text in texts:
            report.create_item(report_cell, category).add_value(text)
    return report
