"""Layout library: cells, the cell decorator, files, port netlists and schematics."""

from __future__ import annotations

import hashlib
import inspect
from collections import Counter

import klayout.db as kdb
import pydantic
import pytest
import yaml

import quillet as ql
from quillet.components import bend, pad, splitter_1x2, waveguide


pytestmark = pytest.mark.usefixtures("clean_library")


@ql.cell
def two_stage() -> ql.Component:
    """A splitter feeding a straight waveguide; one splitter output stays open."""
    c = ql.Component()
    split = c.add_ref(splitter_1x2(), name="split")
    wg = c.add_ref(waveguide(length=5.0), name="wg")
    wg.connect("o1", split["o2"])
    c.add_port("o1", port=split["o1"])
    c.add_port("o2", port=wg["o2"])
    return c


@ql.cell
def nested() -> ql.Component:
    """`two_stage` placed once more, so the recursive netlist has two levels."""
    c = ql.Component()
    inner = c.add_ref(two_stage(), name="inner")
    tail = c.add_ref(waveguide(), name="tail")
    tail.connect("o1", inner["o2"])
    return c


def _shape_counts(layout: kdb.Layout) -> Counter:
    counts = Counter()
    for cell in layout.each_cell():
        for index in layout.layer_indexes():
            info = layout.get_info(index)
            counts[(cell.name, info.layer, info.datatype)] += cell.shapes(index).size()
    return +counts


def _has_meta_info(layout: kdb.Layout) -> bool:
    return any(True for cell in layout.each_cell() for _ in cell.each_meta_info())


# ---------------------------------------------------------------------------
# files


@pytest.mark.parametrize("suffix", [".gds", ".oas"])
@pytest.mark.parametrize("with_metadata", [True, False])
def test_write_gds_reads_back_in_klayout(tmp_path, suffix, with_metadata):
    component = two_stage()
    path = component.write_gds(tmp_path / f"two_stage{suffix}", with_metadata=with_metadata)

    layout = kdb.Layout()
    layout.read(str(path))
    assert {c.name for c in layout.each_cell()} == {"two_stage", "splitter_1x2", waveguide(length=5.0).name}
    assert _shape_counts(layout) == _shape_counts(ql.celldb.layout)
    assert _has_meta_info(layout) is with_metadata


def test_write_gds_refuses_a_missing_directory(tmp_path):
    with pytest.raises(FileNotFoundError):
        waveguide().write_gds(tmp_path / "missing" / "wg.gds")


def test_import_gds_returns_the_top_cell_with_its_data(tmp_path):
    path = two_stage().write_gds(tmp_path / "two_stage.gds")
    imported = ql.import_gds(path)  # every name clashes with the cells still in the library

    assert isinstance(imported, ql.Component)
    assert imported.name.startswith("two_stage$")
    assert imported.factory_name == "two_stage"
    assert [p.name for p in imported.ports] == ["o1", "o2"]
    assert sorted(i.name for i in imported.insts) == ["split", "wg"]


def test_import_gds_with_several_top_cells(tmp_path):
    path = tmp_path / "tops.gds"
    waveguide()
    bend()
    ql.celldb.write(path)
    ql.celldb.clear()

    with pytest.raises(ValueError, match="2 top cells"):
        ql.import_gds(path)
    assert ql.import_gds(path, cellname="bend").name.startswith("bend")
    with pytest.raises(ValueError, match="no cell named 'ring'"):
        ql.import_gds(path, cellname="ring")


# ---------------------------------------------------------------------------
# cell decorator


def _hashed(name: str, settings_text: str) -> str:
    return f"{name}_{hashlib.sha1(settings_text.encode()).hexdigest()[:8]}"


@pytest.mark.parametrize(
    ("call", "expected_name"),
    [
        (lambda: waveguide(), "waveguide"),
        (lambda: waveguide(length=10.0), "waveguide"),
        (lambda: waveguide(10.0, "strip"), "waveguide"),
        (lambda: waveguide(length=20.0), _hashed("waveguide", '{"cross_section":"strip","length":20.0}')),
        (lambda: waveguide(cross_section="rib"), _hashed("waveguide", '{"cross_section":"rib","length":10.0}')),
        (lambda: pad(size=(50.0, 50.0)), _hashed("pad", '{"size":[50.0,50.0]}')),
    ],
)
def test_cell_names_are_deterministic(call, expected_name):
    component = call()
    assert component.name == expected_name
    assert call() is component  # cached per settings
    assert component.locked


def test_cell_records_settings_factory_and_equivalent_ports():
    component = pad(size=[40, 40])
    assert component.settings == {"size": [40, 40]}
    assert component.factory_name == "pad"
    assert component.lvs_equivalent_ports == [["e1", "e2", "e3", "e4"]]
    factory = ql.celldb.factories["pad"]
    assert factory.function is pad
    assert factory.lvs_equivalent_ports == [["e1", "e2", "e3", "e4"]]
    with pytest.raises(RuntimeError):
        component.add_polygon([(0, 0), (1, 0), (1, 1)], ql.get_layer("WG"))


def test_cell_keeps_the_wrapped_function_visible():
    assert waveguide.__name__ == "waveguide"
    assert waveguide.__module__ == "quillet.components.waveguides"
    assert waveguide.__wrapped__.__doc__ == waveguide.__doc__
    assert list(inspect.signature(waveguide).parameters) == ["length", "cross_section"]


def test_cell_rebuilds_once_the_library_dropped_its_cell():
    first = waveguide()
    ql.celldb.clear()
    second = waveguide()
    assert second is not first
    assert second.cell_index() in ql.celldb.tkcells
    assert not second.destroyed()


def test_cell_duplicates_a_finished_cell_of_another_factory():
    @ql.cell
    def alias() -> ql.Component:
        return waveguide()

    original = waveguide()
    copy = alias()
    assert copy.name == "alias"
    assert copy.factory_name == "alias"
    assert original.name == "waveguide"
    assert original.factory_name == "waveguide"


def test_cell_refuses_a_result_that_is_not_a_component():
    @ql.cell
    def broken():
        return "not a cell"

    with pytest.raises(TypeError, match="must return a Component"):
        broken()


def test_cell_with_module_name_prefixes_the_cell_name_only():
    def ring(radius: float = 5.0) -> ql.Component:
        c = ql.Component()
        c.add_polygon([(0, 0), (radius, 0), (radius, radius)], ql.get_layer("WG"))
        return c

    ring.__module__ = "demo.pics.rings"
    ring = ql.cell_with_module_name(ring)
    assert ring().name == "rings_ring"
    assert ring().factory_name == "ring"
    assert ring(radius=7.0).name == "rings_" + _hashed("ring", '{"radius":7.0}')


# ---------------------------------------------------------------------------
# port netlist


def test_linkscan_of_two_instances():
    netlist = two_stage().linkscan()
    assert netlist == {
        "name": "two_stage",
        "instances": {
            "split": {
                "component": "splitter_1x2",
                "settings": {"length": 10.0, "spacing": 2.0, "cross_section": "strip"},
            },
            "wg": {"component": "waveguide", "settings": {"length": 5.0, "cross_section": "strip"}},
        },
        "placements": {
            "split": {"x": 0.0, "y": 0.0, "rotation": 0.0, "mirror": False},
            "wg": {"x": 10.0, "y": 1.0, "rotation": 0.0, "mirror": False},
        },
        "ports": {"o1": "split,o1", "o2": "wg,o2"},
        "nets": [{"p1": "split,o2", "p2": "wg,o1"}],
        "warnings": {"optical": {"unconnected_ports": ["split,o3"]}},
    }


@pytest.mark.parametrize(
    ("options", "warnings"),
    [
        ({"on_dangling_port": "ignore"}, {}),
        ({"on_multi_connect": "ignore"}, {"optical": {"unconnected_ports": ["split,o3"]}}),
    ],
)
def test_linkscan_policies(options, warnings):
    assert two_stage().linkscan(**options)["warnings"] == warnings


def test_linkscan_errors_on_request():
    with pytest.raises(ValueError, match="split,o3"):
        two_stage().linkscan(on_dangling_port="error")
    with pytest.raises(ValueError, match="on_multi_connect"):
        two_stage().linkscan(on_multi_connect="loud")


def test_linkscan_reports_three_ports_at_one_place():
    c = ql.Component()
    left = c.add_ref(waveguide(), name="left")
    right = c.add_ref(waveguide(), name="right")
    right.connect("o1", left["o2"])
    extra = c.add_ref(waveguide(), name="extra")
    extra.connect("o1", left["o2"])

    netlist = c.linkscan(on_dangling_port="ignore")
    assert netlist["warnings"] == {
        "optical": {"multiple_connections": [["extra,o1", "left,o2", "right,o1"]]},
    }
    with pytest.raises(ValueError, match="multiple connections"):
        c.linkscan(on_multi_connect="error")


def test_linkscan_recursive_names_children_by_cell_when_they_are_keys():
    netlists = nested().linkscan(recursive=True)
    assert type(netlists) is dict
    assert list(netlists) == ["nested", "two_stage"]
    assert netlists["nested"]["instances"]["inner"]["component"] == "two_stage"
    assert netlists["nested"]["instances"]["tail"]["component"] == "waveguide"
    assert netlists["nested"]["nets"] == [{"p1": "inner,o2", "p2": "tail,o1"}]
    assert netlists["two_stage"] == two_stage().linkscan()


# ---------------------------------------------------------------------------
# schematics

SCHEMATIC = """
instances:
  sp: splitter_1x2
  wg:
    component: waveguide
    settings: {length: 5}
  b: {component: bend}
placements:
  wg: {x: 10, y: 1}
  b: {port: o1, x: 15, y: 1, rotation: 0}
nets:
  - {p1: "sp,o2", p2: "wg,o1"}
ports:
  in: sp,o1
  out: b,o2
"""


def test_from_yaml_builds_instances_placements_and_ports(tmp_path):
    path = tmp_path / "chain.pic.yml"
    path.write_text(SCHEMATIC, encoding="utf-8")

    component = ql.read.from_yaml(path)
    assert component.name == "chain"
    assert isinstance(component.schematic, ql.tvx.DSchema)
    placed = {inst.name: (inst.cell.name, inst.dcplx_trans.disp.x, inst.dcplx_trans.disp.y) for inst in component.insts}
    assert placed == {
        "sp": ("splitter_1x2", 0.0, 0.0),
        "wg": (waveguide(length=5).name, 10.0, 1.0),
        "b": ("bend", 15.0, 1.0),
    }
    assert [(p.name, p.center, p.orientation) for p in component.ports] == [
        ("in", (0.0, 0.0), 180.0),
        ("out", (25.0, 11.0), 90.0),
    ]
    # Nets are logical: the open splitter port stays open in the layout.
    assert component.linkscan()["warnings"] == {"optical": {"unconnected_ports": ["sp,o3"]}}


def test_from_yaml_as_a_decorated_cell_takes_the_schematic_name(tmp_path):
    path = tmp_path / "chain.pic.yml"
    path.write_text(SCHEMATIC.replace("instances:", "name: renamed\ninstances:"), encoding="utf-8")

    def chain() -> ql.Component:
        return ql.read.from_yaml(path)

    cell = ql.cell(chain)
    assert ql.read.from_yaml(path).name == "renamed"
    assert cell().name == "chain"


@pytest.mark.parametrize(
    ("text", "error"),
    [
        ("instances: {a: !!python/object:builtins.object {}}\n", yaml.constructor.ConstructorError),
        ("instances: {}\nwires: {}\n", pydantic.ValidationError),
        ("instances: {a: waveguide}\nports: {o1: 'b,o1'}\n", pydantic.ValidationError),
    ],
)
def test_from_yaml_errors_come_through(tmp_path, text, error):
    path = tmp_path / "bad.pic.yml"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(error):
        ql.read.from_yaml(path)


def test_from_yaml_unknown_component(tmp_path):
    path = tmp_path / "ring.pic.yml"
    path.write_text("instances: {r: ring}\n", encoding="utf-8")
    with pytest.raises(ValueError, match="'ring' is not a cell of PDK 'generic'"):
        ql.read.from_yaml(path)


def test_a_cell_module_executed_again_reuses_its_cells(tmp_path, monkeypatch):
    (tmp_path / "reloaded_cells.py").write_text(
        "import quillet as ql\n\n\n@ql.cell\ndef stub(length: float = 1.0) -> ql.Component:\n"
        "    return ql.Component()\n"
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    import importlib

    module = importlib.import_module("reloaded_cells")
    try:
        first = module.stub(length=2.0)
        module = importlib.reload(module)
        again = module.stub(length=2.0)
        assert again.base is first.base
        names = [tkcell.name for tkcell in ql.celldb.tkcells.values()]
        assert names.count(first.name) == 1
    finally:
        import sys

        sys.modules.pop("reloaded_cells", None)
