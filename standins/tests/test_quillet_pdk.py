"""Layout library: PDKs, layers, cross sections and technology data."""

from __future__ import annotations

import copy
import importlib

import klayout.db as kdb
import pytest
import sax
from frozendict import frozendict

import quillet as ql
from quillet import _pdk, generic_tech, qpdk
from quillet import pdk as qlpdk
from quillet import technology as qlt


pytestmark = pytest.mark.usefixtures("clean_library")


def _connections(tech: kdb.Technology) -> list[list[tuple[str, str, str]]]:
    return [
        [(c.layer_a(), c.via_layer(), c.layer_b()) for c in stack.each_connection()]
        for stack in tech.component("connectivity").each()
    ]


# ---------------------------------------------------------------------------
# generic PDKs


@pytest.mark.parametrize(("module", "name"), [(generic_tech, "generic"), (qpdk, "qpdk")])
def test_generic_pdk_is_cached_and_wrapped_builds_anew(module, name):
    cached = module.get_generic_pdk()
    assert cached is module.get_generic_pdk()
    fresh = module.get_generic_pdk.__wrapped__()
    assert isinstance(fresh, ql.Pdk)
    assert fresh is not cached
    assert fresh.cells is not cached.cells
    assert fresh.name == name


def test_generic_pdk_content():
    pdk = generic_tech.get_generic_pdk()
    assert {m.name: (m.layer, m.datatype) for m in pdk.layers} == {
        "WG": (1, 0), "SLAB": (2, 0), "ETCH": (3, 0), "HEATER": (10, 0), "M1": (20, 0),
        "VIA1": (21, 0), "M2": (22, 0), "PAD": (30, 0), "TEXT": (60, 0),
    }  # fmt: skip
    assert all(name == function.__name__ for name, function in pdk.cells.items())
    assert set(pdk.cells) == {"waveguide", "bend", "splitter_1x2", "coupler_2x2", "pad", "metal_wire"}
    assert set(pdk.containers) == {"lengthen_ports"}
    assert pdk.connectivity == [("M1", "VIA1", "M2")]
    assert pdk.cross_sections["metal"]().sections == (ql.Section(width=10.0, layer="M2"),)
    assert qlpdk.get_layer_views() is pdk.layer_views
    assert pdk.layer_views.get_from_tuple((10, 0)).fill_color is None
    etch = pdk.layer_stack.layers["etch"]
    assert isinstance(etch.layer, qlt.DerivedLayer)
    assert etch.derived_layer.layer is pdk.layers.ETCH


@pytest.mark.parametrize("model", ["waveguide", "bend", "splitter_1x2", "coupler_2x2"])
def test_generic_models_are_s_parameter_mappings(model):
    ports = ql.get_active_pdk().get_component(model).ports
    assert set(sax.get_ports(ql.get_active_pdk().models[model]())) == {p.name for p in ports}


def test_reloading_generic_tech_keeps_layer_indices():
    before = {m.name: int(m) for m in generic_tech.LAYER}
    layer_count = ql.celldb.layout.layers()
    reloaded = importlib.reload(generic_tech)
    assert {m.name: int(m) for m in reloaded.LAYER} == before
    assert ql.celldb.layout.layers() == layer_count
    assert reloaded.get_generic_pdk.__wrapped__().cells["waveguide"]().name == "waveguide"


def test_reloading_a_cell_module_replaces_its_factory():
    from quillet.components import waveguides

    reloaded = importlib.reload(waveguides)
    assert ql.celldb.factories["waveguide"].function is reloaded.waveguide
    assert generic_tech.get_generic_pdk.__wrapped__().cells["waveguide"] is reloaded.waveguide


# ---------------------------------------------------------------------------
# the PDK object and the active PDK


def test_active_pdk_defaults_to_generic_and_follows_activate():
    assert ql.get_active_pdk() is generic_tech.get_generic_pdk()
    other = qpdk.get_generic_pdk.__wrapped__()
    assert other.activate() is None
    assert ql.get_active_pdk() is other
    assert "_active" not in vars(other)


def test_get_component_lookups():
    pdk = ql.get_active_pdk()
    assert ql.get_component("waveguide", length=3.0) is pdk.get_component("waveguide", length=3.0)
    lengthened = pdk.get_component("lengthen_ports", component="pad", length=2.0)
    assert [p.center for p in lengthened.ports] == [(-52.0, 0.0), (0.0, 52.0), (52.0, 0.0), (0.0, -52.0)]
    with pytest.raises(ValueError, match="^'ring' is not a cell of PDK 'generic'$"):
        pdk.get_component("ring")


def test_a_frozen_copy_still_builds_and_activates():
    class FrozenPdk(ql.Pdk):
        def __setattr__(self, name, value):
            raise AttributeError("Frozen PDK cannot be modified.")

    pdk = copy.copy(generic_tech.get_generic_pdk.__wrapped__())
    frozen = {k: frozendict(v) if isinstance(v, dict) else tuple(v) if isinstance(v, list) else v
              for k, v in vars(pdk).items()}  # fmt: skip
    pdk.__dict__.update(frozen)
    pdk.__class__ = FrozenPdk

    pdk.activate()
    assert ql.get_active_pdk() is pdk
    assert pdk.get_component("pad").name == "pad"
    assert ql.get_layer("M2") == int(pdk.layers.M2)


def test_pdk_technology_names_connectivity_layers():
    layers = generic_tech.LAYER
    pdk = ql.Pdk("mine", layers=layers, connectivity=[(layers.M1, "VIA1", (22, 0)), ((20, 0), (99, 0), "M2")])
    assert pdk.klayout_technology.connectivity == (("M1", "VIA1", "M2"), ("M1", "99/0", "M2"))


# ---------------------------------------------------------------------------
# layers


@pytest.mark.parametrize(
    ("layer", "info"),
    [
        (generic_tech.LAYER.WG, (1, 0)),
        ("VIA1", (21, 0)),
        ((22, 0), (22, 0)),
        ((77, 5), (77, 5)),
    ],
)
def test_get_layer_forms(layer, info):
    index = ql.get_layer(layer)
    assert type(index) is int
    got = ql.celldb.get_info(index)
    assert (got.layer, got.datatype) == info


@pytest.mark.parametrize(("layer", "error"), [("NOPE", ValueError), (3, TypeError), ((1, 0, 0), TypeError)])
def test_get_layer_refuses(layer, error):
    with pytest.raises(error):
        ql.get_layer(layer)


# ---------------------------------------------------------------------------
# technology


def test_write_tech_loads_in_klayout_with_its_connectivity(tmp_path):
    path = ql.get_active_pdk().klayout_technology.write_tech(tmp_path)
    assert path == tmp_path / "tech.lyt"
    tech = kdb.Technology()
    tech.load(str(path))
    assert tech.name == "generic"
    assert _connections(tech) == [[("M1", "VIA1", "M2")]]


def test_write_tech_without_connectivity_has_no_stack(tmp_path):
    tech = kdb.Technology()
    tech.load(str(ql.Pdk("bare").klayout_technology.write_tech(tmp_path)))
    assert _connections(tech) == []


def test_write_tech_needs_its_directory(tmp_path):
    with pytest.raises(FileNotFoundError):
        ql.get_active_pdk().klayout_technology.write_tech(tmp_path / "missing")


def test_derived_layers_are_drawn_on_a_flat_copy():
    from quillet.components import waveguide

    source = waveguide(cross_section="rib")
    derived = ql.get_active_pdk().layer_stack.get_component_with_derived_layers(source)
    assert not derived.locked
    assert derived.name.startswith("Unnamed_")
    assert list(derived.insts) == []

    def area(layer):
        return kdb.Region(derived.begin_shapes_rec(ql.get_layer(layer))).area()

    assert area("WG") == 10_000 * 500  # in dbu^2
    assert area("ETCH") == 0  # WG lies inside SLAB
    assert [p.name for p in derived.ports] == ["o1", "o2"]


@pytest.mark.parametrize(
    ("value", "hex_text"), [("#ABC", "#aabbcc"), ("#1f77B4", "#1f77b4"), ((255, 0, 16), "#ff0010")]
)
def test_color_forms(value, hex_text):
    assert qlt.Color(value).as_hex() == hex_text


@pytest.mark.parametrize("value", ["red", "#12345", (256, 0, 0), (1, 2)])
def test_color_refuses(value):
    with pytest.raises(ValueError):
        qlt.Color(value)


@pytest.mark.parametrize(("operator", "operation"), [("__and__", "and"), ("__or__", "or"), ("__sub__", "not"),
                                                     ("__xor__", "xor")])  # fmt: skip
def test_layer_operators_derive(operator, operation):
    a, b = qlt.LogicalLayer(generic_tech.LAYER.WG), qlt.LogicalLayer((2, 0))
    derived = getattr(a, operator)(b)
    assert derived == qlt.DerivedLayer(a, b, operation)
    assert not isinstance(derived, qlt.LogicalLayer)


def test_layer_views_lookup():
    views = qlt.LayerViews([qlt.LayerView("WG", (1, 0), qlt.Color("#000"))])
    assert views.get_from_tuple((1, 0)).name == "WG"
    with pytest.raises(KeyError):
        views.get_from_tuple((2, 0))


def test_cross_section_from_a_mapping():
    xs = ql.CrossSection(sections=[{"width": 0.5, "layer": "WG"}, {"width": 3, "layer": [2, 0]}])
    assert xs.sections == (ql.Section(width=0.5, layer="WG"), ql.Section(width=3.0, layer=(2, 0)))
    assert xs == ql.CrossSection(**xs.model_dump())
    assert hash(xs) == hash(ql.CrossSection(**xs.model_dump()))
