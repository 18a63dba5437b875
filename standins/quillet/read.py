"""Schematic files (`.pic.yml`): read, validate and build the component they describe."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import yaml

import tavrix
from quillet._component import Component
from quillet._pdk import get_active_pdk
from quillet.typings import PathType

_SUFFIXES = (".pic.yml", ".pic.yaml", ".yml", ".yaml")


def from_yaml(path: PathType) -> Component:
    """Build the component of a schematic file.

    Instances come from the active PDK; placements are applied; top ports are
    copied from instance ports. Nets, connections and routes are logical only:
    nothing is drawn or moved for them. The validated schematic is attached as
    `component.schematic`.
    """
    path = Path(path)
    schema = tavrix.DSchema.model_validate(yaml.safe_load(path.read_text(encoding="utf-8")))
    pdk = get_active_pdk()

    component = Component()
    refs = {}
    for inst_name, instance in schema.instances.items():
        child = pdk.get_component(instance.component, **instance.settings)
        refs[inst_name] = component.add_ref(child, name=inst_name)
    for inst_name, placement in schema.placements.items():
        _place(refs[inst_name], placement)
    for port_name, ref_text in schema.ports.items():
        inst_name, port = _port_ref(ref_text)
        component.add_port(port_name, port=refs[inst_name][port])
    component.schematic = schema
    component.name = schema.name or schematic_name(path)
    return component


def schematic_name(path: PathType) -> str:
    """The file name without its schematic suffix: `mzi.pic.yml` -> `mzi`."""
    name = Path(path).name
    for suffix in _SUFFIXES:
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return Path(path).stem


def _port_ref(text: str) -> tuple[str, str]:
    inst_name, _, port = text.partition(",")
    return inst_name.strip(), port.strip()


def _place(ref: tavrix.Instance, placement: Any) -> None:
    """Mirror, rotate, then move so that the origin (or the named port) lands at (x, y)."""
    if placement.mirror:
        ref.mirror()
    if placement.rotation:
        ref.rotate(placement.rotation)
    anchor = ref[placement.port].dcplx_trans.disp if placement.port else ref.dcplx_trans.disp
    ref.move((placement.x - anchor.x, placement.y - anchor.y))


__all__ = ["from_yaml", "schematic_name"]
