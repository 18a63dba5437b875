"""Cross sections: the layered profile that waveguides and wires are drawn with."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from pydantic import BaseModel, ConfigDict


class Section(BaseModel):
    """One band of a cross section; `layer` is a PDK layer name or (layer, datatype)."""

    model_config = ConfigDict(frozen=True, extra="forbid")

    width: float
    layer: str | tuple[int, int]
    offset: float = 0.0
    name: str | None = None


class CrossSection(BaseModel):
    """The sections of a cross section, the first one carrying the ports."""

    model_config = ConfigDict(frozen=True, extra="forbid")

    sections: tuple[Section, ...]
    radius: float = 10.0

    @property
    def width(self) -> float:
        """The width of the port-carrying (first) section."""
        return self.sections[0].width

    @property
    def layer(self) -> str | tuple[int, int]:
        """The layer of the port-carrying (first) section."""
        return self.sections[0].layer


CrossSectionSpec = CrossSection | str | Mapping[str, Any]


def get_cross_section(spec: CrossSectionSpec) -> CrossSection:
    """Resolve a cross section given by object, by the active PDK's name, or as a mapping."""
    if isinstance(spec, CrossSection):
        return spec
    if isinstance(spec, str):
        return _from_active_pdk(spec)
    if isinstance(spec, Mapping):
        return CrossSection(**spec)
    raise TypeError(f"a cross section is a CrossSection, a name or a mapping, got {type(spec).__name__}")


def _from_active_pdk(name: str) -> CrossSection:
    from quillet._pdk import get_active_pdk

    pdk = get_active_pdk()
    if name not in pdk.cross_sections:
        raise ValueError(f"{name!r} is not a cross section of PDK {pdk.name!r}")
    value = pdk.cross_sections[name]
    xs = value() if callable(value) else value
    if not isinstance(xs, CrossSection):
        raise TypeError(f"cross section {name!r} of PDK {pdk.name!r} is a {type(xs).__name__}, not a CrossSection")
    return xs


__all__ = ["CrossSection", "CrossSectionSpec", "Section", "get_cross_section"]
