"""The content shared by the generic PDKs: layers, cross sections, models and technology."""

from __future__ import annotations

import cmath
import math
from collections.abc import Callable

from tavrix import LayerEnum

from quillet._pdk import Pdk
from quillet.cross_section import CrossSection, Section
from quillet.technology import Color, LayerLevel, LayerStack, LayerView, LayerViews, LogicalLayer

SDict = dict[tuple[str, str], complex]

LAYER_TABLE: dict[str, tuple[int, int]] = {
    "WG": (1, 0),
    "SLAB": (2, 0),
    "ETCH": (3, 0),
    "HEATER": (10, 0),
    "M1": (20, 0),
    "VIA1": (21, 0),
    "M2": (22, 0),
    "PAD": (30, 0),
    "TEXT": (60, 0),
}

_FILL_COLORS: dict[str, str | None] = {
    "WG": "#1f77b4",
    "SLAB": "#aec7e8",
    "ETCH": "#7f7f7f",
    "HEATER": None,
    "M1": "#ff7f0e",
    "VIA1": "#2ca02c",
    "M2": "#d62728",
    "PAD": "#9467bd",
    "TEXT": "#000000",
}

CONNECTIVITY = [("M1", "VIA1", "M2")]


def make_layers() -> type[LayerEnum]:
    """A fresh layer enum; its members find the library's existing layers again."""

    class LAYER(LayerEnum):
        WG = LAYER_TABLE["WG"]
        SLAB = LAYER_TABLE["SLAB"]
        ETCH = LAYER_TABLE["ETCH"]
        HEATER = LAYER_TABLE["HEATER"]
        M1 = LAYER_TABLE["M1"]
        VIA1 = LAYER_TABLE["VIA1"]
        M2 = LAYER_TABLE["M2"]
        PAD = LAYER_TABLE["PAD"]
        TEXT = LAYER_TABLE["TEXT"]

    return LAYER


def strip() -> CrossSection:
    return CrossSection(sections=(Section(width=0.5, layer="WG"),))


def rib() -> CrossSection:
    return CrossSection(sections=(Section(width=0.5, layer="WG"), Section(width=3.0, layer="SLAB", name="slab")))


def metal() -> CrossSection:
    return CrossSection(sections=(Section(width=10.0, layer="M2"),), radius=10.0)


def cross_sections() -> dict[str, CrossSection | Callable[[], CrossSection]]:
    return {"strip": strip(), "rib": rib(), "metal": metal}


def layer_stack(layers: type[LayerEnum]) -> LayerStack:
    def level(name: str) -> LogicalLayer:
        return LogicalLayer(layers[name])

    return LayerStack(
        layers={
            "core": LayerLevel(level("WG"), thickness=0.22, zmin=0.0, material="si"),
            "slab": LayerLevel(level("SLAB"), thickness=0.09, zmin=0.0, material="si"),
            "etch": LayerLevel(
                level("WG") - level("SLAB"), thickness=0.13, zmin=0.09, derived_layer=level("ETCH"), material="si"
            ),
            "heater": LayerLevel(level("HEATER"), thickness=0.75, zmin=1.1, material="tin"),
            "metal1": LayerLevel(level("M1"), thickness=0.5, zmin=1.9, material="al"),
            "via1": LayerLevel(level("VIA1"), thickness=0.6, zmin=2.4, material="al"),
            "metal2": LayerLevel(level("M2"), thickness=0.7, zmin=3.0, material="al"),
        }
    )


def layer_views() -> LayerViews:
    return LayerViews(
        tuple(
            LayerView(name, LAYER_TABLE[name], None if color is None else Color(color))
            for name, color in _FILL_COLORS.items()
        )
    )


def _transmission(ports: tuple[str, str], amplitude: complex) -> SDict:
    a, b = ports
    return {(a, b): amplitude, (b, a): amplitude}


def waveguide_model(wl: float = 1.55, length: float = 10.0, neff: float = 2.4, loss_db_cm: float = 2.0) -> SDict:
    """A lossy straight waveguide."""
    loss = 10 ** (-loss_db_cm * length * 1e-4 / 20)
    return _transmission(("o1", "o2"), loss * cmath.exp(2j * math.pi * neff * length / wl))


def bend_model(wl: float = 1.55, radius: float = 10.0, neff: float = 2.4) -> SDict:
    """A quarter-circle bend."""
    length = math.pi * radius / 2
    return _transmission(("o1", "o2"), 0.99 * cmath.exp(2j * math.pi * neff * length / wl))


def splitter_1x2_model() -> SDict:
    """An ideal 50/50 Y splitter."""
    t = 2**-0.5
    return {**_transmission(("o1", "o2"), t), **_transmission(("o1", "o3"), t)}


def coupler_2x2_model(coupling: float = 0.5) -> SDict:
    """An ideal directional coupler."""
    through, cross = math.sqrt(1 - coupling), 1j * math.sqrt(coupling)
    return {
        **_transmission(("o1", "o4"), through),
        **_transmission(("o2", "o3"), through),
        **_transmission(("o1", "o3"), cross),
        **_transmission(("o2", "o4"), cross),
    }


def build_pdk(name: str, layers: type[LayerEnum]) -> Pdk:
    """A new generic PDK named `name` on `layers`."""
    # Looked up on every build, so a reloaded cell module contributes its new cells.
    from quillet.components import containers, pads, splitters, waveguides

    cells = (
        waveguides.waveguide,
        waveguides.bend,
        splitters.splitter_1x2,
        splitters.coupler_2x2,
        pads.pad,
        pads.metal_wire,
    )
    return Pdk(
        name,
        cells={c.__name__: c for c in cells},
        containers={containers.lengthen_ports.__name__: containers.lengthen_ports},
        cross_sections=cross_sections(),
        models={
            "waveguide": waveguide_model,
            "bend": bend_model,
            "splitter_1x2": splitter_1x2_model,
            "coupler_2x2": coupler_2x2_model,
        },
        layers=layers,
        layer_stack=layer_stack(layers),
        layer_views=layer_views(),
        connectivity=list(CONNECTIVITY),
    )
