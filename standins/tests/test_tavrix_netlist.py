"""Netlists of the cell library: port coincidence, electrical clusters, schematics, checks."""

from __future__ import annotations

import klayout.db as kdb
import klayout.rdb as rdb
import pydantic
import pytest

from tavrix import DKCell, DSchema, KCLayout
from tavrix.netlist import Net, NetlistInstance, NetPort, Netlist, PortArrayRef, PortRef

DBU = 0.001


@pytest.fixture
def lib() -> KCLayout:
    return KCLayout("netlist-test", dbu=DBU)


def make_waveguide(lib: KCLayout, width: float = 0.5, name: str = "waveguide") -> DKCell:
    wg = lib.layer(1, 0)
    cell = DKCell(name=name, kcl=lib)
    cell.add_polygon(kdb.DBox(0, -width / 2, 10, width / 2), wg)
    cell.add_port("o1", center=(0, 0), orientation=180, width=width, layer=wg)
    cell.add_port("o2", center=(10, 0), orientation=0, width=width, layer=wg)
    cell.locked = True
    return cell


def net_texts(netlist: Netlist) -> set[frozenset[str]]:
    return {frozenset(str(entry) for entry in net) for net in netlist.nets}


def ref(text: str) -> PortRef:
    instance, port = text.split(",")
    return PortRef(instance=instance, port=port)


# --- port coincidence ------------------------------------------------------------------


def _pair_abutting(top, wg):
    a = top.add_ref(wg, name="a")
    top.add_ref(wg, name="b").connect("o1", a["o2"])


def _pair_same_direction(top, wg):
    # stacked copies: each port of b lies on the port of a that faces the same way
    top.add_ref(wg, name="a")
    top.add_ref(wg, name="b")


def _pair_offset(dbu_fraction):
    def place(top, wg):
        top.add_ref(wg, name="a")
        top.add_ref(wg, name="b").move((10 + dbu_fraction * DBU, 0))

    return place


def _array_in_a_row(top, wg):
    top.add_ref(wg, name="arr", columns=3, column_pitch=10.0)


def _exported_port(top, wg):
    a = top.add_ref(wg, name="a")
    top.add_port("in", port=a["o1"])


def _reversed_top_port(top, wg):
    top.add_ref(wg, name="a")
    top.add_port("in", center=(0, 0), orientation=0, width=0.5, layer=0)


@pytest.mark.parametrize(
    ("place", "expected"),
    [
        pytest.param(_pair_abutting, {frozenset({"a,o2", "b,o1"})}, id="opposite-orientation-joins"),
        pytest.param(_pair_same_direction, set(), id="equal-orientation-stays-open"),
        pytest.param(_pair_offset(0.4), {frozenset({"a,o2", "b,o1"})}, id="offset-below-half-dbu-joins"),
        pytest.param(_pair_offset(0.6), set(), id="offset-above-half-dbu-stays-open"),
        pytest.param(
            _array_in_a_row,
            {frozenset({"arr<0.0>,o2", "arr<1.0>,o1"}), frozenset({"arr<1.0>,o2", "arr<2.0>,o1"})},
            id="array-elements",
        ),
        pytest.param(_exported_port, {frozenset({"in", "a,o1"})}, id="top-port-same-orientation-joins"),
        pytest.param(_reversed_top_port, {frozenset({"in"})}, id="top-port-facing-inward-stays-alone"),
    ],
)
def test_ports_join_by_position_and_orientation(lib, place, expected):
    top = DKCell(name="top", kcl=lib)
    place(top, make_waveguide(lib))
    assert net_texts(top.netlist()["top"]) == expected


def test_netlist_covers_called_cells_and_can_skip_unnamed_instances(lib):
    wg = make_waveguide(lib)
    top = DKCell(name="top", kcl=lib)
    a = top.add_ref(wg, name="a")
    top.add_ref(wg).connect("o1", a["o2"])

    everything = top.netlist()
    named_only = top.netlist(ignore_unnamed=True)

    assert type(everything) is dict and list(everything) == ["waveguide", "top"]
    assert set(everything["top"].instances) == {"a", "waveguide_10_0"}
    assert net_texts(everything["top"]) == {frozenset({"a,o2", "waveguide_10_0,o1"})}
    assert net_texts(everything["waveguide"]) == {frozenset({"o1"}), frozenset({"o2"})}
    assert list(named_only["top"].instances) == ["a"] and named_only["top"].nets == []
    assert named_only["top"].instances["a"] == NetlistInstance("a", "waveguide", {})


# --- electrical connectivity ---------------------------------------------------------------

M1, VIA1, M2 = (20, 0), (21, 0), (22, 0)


def make_contact(lib: KCLayout, layer: tuple[int, int], port_type: str = "electrical") -> DKCell:
    """A cell that only marks where a wire is to be contacted."""
    cell = DKCell(name=f"contact_{layer[0]}_{port_type}", kcl=lib)
    cell.add_port("e1", center=(0, 0), orientation=0, width=2, layer=lib.layer(*layer), port_type=port_type)
    return cell


def wired_cell(lib: KCLayout, *, with_via: bool, port_type: str = "electrical") -> DKCell:
    """M1 wire from x=0 to 10, M2 wire from 9 to 30, contacts at both far ends."""
    top = DKCell(name="wired", kcl=lib)
    top.add_polygon(kdb.DBox(0, 0, 10, 2), M1)
    top.add_polygon(kdb.DBox(9, 0, 30, 2), M2)
    if with_via:
        top.add_polygon(kdb.DBox(9.2, 0.2, 9.8, 1.8), VIA1)
    top.add_ref(make_contact(lib, M1, port_type), name="left").move((0, 1))
    top.add_ref(make_contact(lib, M2, port_type), name="right").move((30, 1))
    return top


@pytest.mark.parametrize(
    ("with_via", "connectivity", "port_type", "joined"),
    [
        pytest.param(True, [(M1, VIA1, M2)], "electrical", True, id="through-via"),
        pytest.param(False, [(M1, VIA1, M2)], "electrical", False, id="no-via-shape"),
        pytest.param(True, [], "electrical", False, id="no-connectivity"),
        pytest.param(True, [(M1,), (M2,)], "electrical", False, id="layers-not-stacked"),
        pytest.param(True, [(M1, VIA1, M2)], "optical", False, id="optical-ports-ignore-metal"),
    ],
)
def test_electrical_ports_join_through_connected_shapes(lib, with_via, connectivity, port_type, joined):
    top = wired_cell(lib, with_via=with_via, port_type=port_type)
    infos = [tuple(kdb.LayerInfo(*layer) for layer in spec) for spec in connectivity]

    nets = net_texts(top.netlist(connectivity=infos)["wired"])

    assert nets == ({frozenset({"left,e1", "right,e1"})} if joined else set())


def test_connectivity_takes_layer_infos(lib):
    top = wired_cell(lib, with_via=True)
    with pytest.raises(TypeError, match="LayerInfo"):
        top.netlist(connectivity=[(20, 21, 22)])


# --- equivalent ports and nets ---------------------------------------------------------------


def pad_netlist() -> Netlist:
    instances = {
        "pad": NetlistInstance("pad", "pad"),
        "w1": NetlistInstance("w1", "wire"),
        "w2": NetlistInstance("w2", "wire"),
    }
    nets = [
        Net([ref("pad,e1"), ref("w1,e1")]),
        Net([ref("pad,e3"), ref("w2,e1")]),
        Net([NetPort("top_a"), ref("w1,e2")]),
        Net([NetPort("top_b"), ref("w2,e2")]),
    ]
    return Netlist(instances, nets)


@pytest.mark.parametrize(
    ("equivalent_ports", "expected"),
    [
        pytest.param(
            None,
            {frozenset({"pad,e1", "w1,e1"}), frozenset({"pad,e3", "w2,e1"}),
             frozenset({"top_a", "w1,e2"}), frozenset({"top_b", "w2,e2"})},
            id="none-copies",
        ),
        pytest.param(
            {"pad": [["e1", "e2", "e3", "e4"]]},
            {frozenset({"pad,e1", "w1,e1", "w2,e1"}), frozenset({"top_a", "w1,e2"}), frozenset({"top_b", "w2,e2"})},
            id="instance-ports-merge",
        ),
        pytest.param(
            {"cell": [["top_a", "top_b"]]},
            {frozenset({"pad,e1", "w1,e1"}), frozenset({"pad,e3", "w2,e1"}),
             frozenset({"top_a", "w1,e2", "w2,e2"})},
            id="top-ports-of-the-cell-merge",
        ),
        pytest.param(
            {"wire": [["e2", "e1"]]},
            {frozenset({"pad,e1", "w1,e2", "top_a"}), frozenset({"pad,e3", "w2,e2", "top_b"})},
            id="group-first-name-wins",
        ),
    ],
)
def test_lvs_equivalent_renames_and_merges(equivalent_ports, expected):
    netlist = pad_netlist()
    before = net_texts(netlist)

    result = netlist.lvs_equivalent("cell", equivalent_ports=equivalent_ports)

    assert net_texts(result) == expected
    assert net_texts(netlist) == before and result is not netlist


@pytest.mark.parametrize(
    ("a", "b", "equal"),
    [
        ([ref("a,o1"), ref("b,o2"), NetPort("x")], [NetPort("x"), ref("b,o2"), ref("a,o1")], True),
        ([ref("a,o1")], [PortArrayRef(instance="a", port="o1", ia=0, ib=0)], False),
        ([PortArrayRef(instance="a", port="o1", ia=0, ib=1)], [PortArrayRef(instance="a", port="o1", ia=1, ib=0)], False),
        ([NetPort("a,o1")], [ref("a,o1")], False),
    ],
)
def test_net_equality_is_set_equality(a, b, equal):
    assert (Net(a) == Net(b)) is equal
    if equal:
        assert hash(Net(a)) == hash(Net(b))
    assert Net(a).root == Net(list(reversed(a))).root


def test_reference_texts():
    assert str(PortRef(instance="mmi", port="o2")) == "mmi,o2"
    assert str(PortArrayRef(instance="arr", port="o1", ia=2, ib=0)) == "arr<2.0>,o1"
    assert str(NetPort("in")) == "in"
    with pytest.raises(TypeError):
        PortRef("mmi", "o2")  # keywords only


# --- schematics ------------------------------------------------------------------------------

SCHEMATIC = {
    "name": "mzi",
    "instances": {"split": "splitter_1x2", "arm": {"component": "waveguide", "settings": {"length": 5}},
                  "join": {"component": "splitter_1x2"}},
    "placements": {"arm": {"x": 20, "y": 0}},
    "nets": [{"p1": "split,o2", "p2": "arm,o1"}],
    "connections": {"arm,o2": "join,o2"},
    "routes": {"r1": {"links": {"split,o3": "join,o3"}}},
    "ports": {"in": "split,o1", "out": "join,o1"},
}


def test_reference_built_twice_from_the_same_connections_is_unchanged():
    once = DSchema.model_validate(SCHEMATIC)
    twice = DSchema.model_validate(SCHEMATIC)
    for entry in SCHEMATIC["nets"]:
        twice.create_connection(ref(entry["p1"]), ref(entry["p2"]))
        twice.create_connection(ref(entry["p2"]), ref(entry["p1"]))

    assert len(twice.nets) == 1
    assert twice.netlist() == once.netlist()
    assert net_texts(once.netlist()) == {
        frozenset({"in", "split,o1"}), frozenset({"split,o2", "arm,o1"}),
        frozenset({"arm,o2", "join,o2"}), frozenset({"split,o3", "join,o3"}), frozenset({"out", "join,o1"}),
    }
    assert once.netlist().instances["arm"] == NetlistInstance("arm", "waveguide", {"length": 5})


def test_created_connections_join_existing_nets():
    schema = DSchema.model_validate(SCHEMATIC)
    schema.create_connection(ref("arm,o2"), ref("split,o3"))
    assert frozenset({"arm,o2", "join,o2", "split,o3", "join,o3"}) in net_texts(schema.netlist())
    with pytest.raises(ValueError, match="unknown instance 'ghost'"):
        schema.create_connection(ref("ghost,o1"), ref("arm,o1"))


@pytest.mark.parametrize(
    "change",
    [
        pytest.param({"comment": "x"}, id="unknown-key"),
        pytest.param({"instances": {"a": {"settings": {}}}}, id="instance-without-component"),
        pytest.param({"instances": {"a": {"component": "c", "info": {}}}}, id="unknown-instance-key"),
        pytest.param({"nets": [{"p1": "split,o2", "p2": "ghost,o1"}]}, id="net-to-unknown-instance"),
        pytest.param({"connections": {"ghost,o1": "arm,o1"}}, id="connection-to-unknown-instance"),
        pytest.param({"ports": {"in": "ghost,o1"}}, id="port-of-unknown-instance"),
        pytest.param({"routes": {"r": {"links": {"split,o2": "ghost,o1"}}}}, id="route-to-unknown-instance"),
        pytest.param({"placements": {"ghost": {"x": 1}}}, id="placement-of-unknown-instance"),
        pytest.param({"ports": {"in": "split,o1,extra"}}, id="reference-with-two-commas"),
    ],
)
def test_schematic_validation_refuses(change):
    with pytest.raises(pydantic.ValidationError):
        DSchema.model_validate({**SCHEMATIC, **change})


def test_frozen_netlist_form_is_a_valid_schematic():
    frozen = {"instances": {"a": {"component": "waveguide", "settings": {}}}, "connections": {},
              "ports": {}, "placements": {"a": {"x": 0, "y": 0, "rotation": 0, "mirror": False}},
              "routes": {}, "nets": {}}
    assert DSchema.model_validate(frozen).netlist().nets == []


# --- connectivity check ----------------------------------------------------------------------


def items_by_category(report: rdb.ReportDatabase) -> dict[str, list[str]]:
    found: dict[str, list[str]] = {category.name(): [] for category in report.each_category()}
    for item in report.each_item():
        texts = [value.string() for value in item.each_value() if value.is_string()]
        boxes = [value for value in item.each_value() if value.is_box()]
        assert boxes, "every item carries a marker"
        found[report.category_by_id(item.category_id()).name()] += texts
    return found


def test_connectivity_check_reports_open_ports_and_width_mismatches(lib, tmp_path):
    top = DKCell(name="checked", kcl=lib)
    a = top.add_ref(make_waveguide(lib), name="a")
    b = top.add_ref(make_waveguide(lib, width=0.8, name="wide"), name="b")
    b.connect("o1", a["o2"])
    top.add_port("in", port=a["o1"])
    top.add_ref(make_contact(lib, M1), name="pin").move((50, 50))

    top.connectivity_check(port_types=["optical", "electrical"]).save(str(tmp_path / "check.lyrdb"))
    report = rdb.ReportDatabase("loaded")
    report.load(str(tmp_path / "check.lyrdb"))

    assert report.top_cell_name == "checked"
    assert items_by_category(report) == {
        "optical": ["width mismatch a,o2 (0.5 um) b,o1 (0.8 um)", "open port b,o2"],
        "electrical": ["open port pin,e1"],
    }


def test_connectivity_check_of_a_clean_cell_has_categories_only(lib):
    top = DKCell(name="clean", kcl=lib)
    a = top.add_ref(make_waveguide(lib), name="a")
    top.add_port("in", port=a["o1"])
    top.add_port("out", port=a["o2"])

    report = top.connectivity_check()

    assert [c.name() for c in report.each_category()] == ["optical", "electrical"]
    assert report.num_items() == 0
