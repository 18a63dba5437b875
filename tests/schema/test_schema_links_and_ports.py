"""The schema of one netlist's links, and the port directions of a component."""

import natsort
import orjson
import pytest
import yaml

from vorlane.core import pdk as pdk_module
from vorlane.core import schema

from schema_fakes import cell_with_ports, port

REF = {"$ref": "#/definitions/instanceport"}


def links_of(document):
    definitions = document["definitions"]
    return definitions["instanceport"]["anyOf"][0]["enum"], definitions["links"]["properties"]


# ---------------------------------------------------------------------------
# linkscan_schema


def test_links_of_every_instance_port_in_natural_order(use_pdk):
    use_pdk(cells={"two": cell_with_ports(("o10", 0), ("o1", 180), ("o2", 90)), "none": cell_with_ports()})
    netlist = {"instances": {"i10": "two", "i2": "two", "i1": {"component": "two"}, "empty": "none"}}
    enum, properties = links_of(schema.linkscan_schema(netlist))
    expected = [f"{i},{p}" for i in ("i1", "i2", "i10") for p in ("o1", "o2", "o10")]
    assert enum == expected
    assert list(properties) == expected
    assert all(value == REF for value in properties.values())
    assert len({id(value) for value in properties.values()}) == len(properties)


def test_instance_settings_play_no_part(use_pdk):
    pdk = use_pdk(cells={"wg": cell_with_ports(("o1", 180), ("o2", 0))})
    bare = links_of(schema.linkscan_schema({"instances": {"a": "wg"}}))
    pdk.component_calls.clear()
    with_settings = links_of(schema.linkscan_schema({"instances": {"a": {"component": "wg", "settings": {"width": 3}}}}))
    assert with_settings == bare
    assert pdk.component_calls == [("wg", {})]


def test_empty_instances_give_no_links(use_pdk):
    use_pdk(cells={"wg": cell_with_ports(("o1", 0))})
    document = schema.linkscan_schema({"instances": {}})
    assert links_of(document) == ([], {})
    # The rest is the base schema.
    assert document["definitions"]["instance"] == schema.get_base_schema()["definitions"]["instance"]


@pytest.mark.parametrize(
    "netlist, error, message",
    [
        ({}, KeyError, "'instances'"),
        ({"instances": None}, AttributeError, "'NoneType' object has no attribute 'items'"),
        ({"instances": 3}, AttributeError, "'int' object has no attribute 'items'"),
        ({"instances": {"a": ["wg"]}}, AttributeError, None),
        ({"instances": {"a": {"component": None}}}, TypeError, "Argument 'comp' has incorrect type"),
        ({"instances": {"a": {"component": 3}}}, TypeError, "Expected str, got int"),
        ({"instances": {"a": {"settings": {}}}}, KeyError, "''"),
    ],
)
def test_bad_netlists(use_pdk, netlist, error, message):
    use_pdk(cells={"wg": cell_with_ports(("o1", 0))})
    with pytest.raises(error) as caught:
        schema.linkscan_schema(netlist)
    if message is not None:
        assert str(caught.value).startswith(message)


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, expected",
    [
        (("wg",), "wg"),
        (({"component": "wg", "settings": {}},), "wg"),
        (({},), ""),
        (({}, "fallback"), "fallback"),
        (({"component": None},), None),
    ],
)
def test_get_component_name(args, expected):
    assert schema._get_component_name(*args) == expected


def test_get_component_name_refuses_text_subclass_result():
    with pytest.raises(TypeError, match="^Expected str, got Text$"):
        schema._get_component_name(Text("wg"))


# ---------------------------------------------------------------------------
# get_ports


@pytest.mark.parametrize(
    "orientation, letter",
    [
        (0, "e"), (90, "n"), (180, "w"), (270, "s"),
        (45, "e"), (135, "e"), (225, "e"), (315, "e"),
        (45.5, "n"), (134.5, "n"), (135.5, "w"), (314.5, "s"), (315.5, "e"),
        (360, "e"), (450, "n"), (-90, "s"),
    ],
)  # fmt: skip
def test_port_direction(use_pdk, orientation, letter):
    use_pdk(cells={"c": cell_with_ports(("p", orientation))})
    assert schema.get_ports("c") == {"p": letter}


def test_unnamed_ports_are_left_out_and_repeated_names_keep_their_place(use_pdk):
    use_pdk(cells={"c": cell_with_ports((None, "not a number"), ("a", 0), (None, 90), ("b", 90), ("a", 180))})
    result = schema.get_ports("c")
    assert result == {"a": "w", "b": "n"}
    assert list(result) == ["a", "b"]


def test_component_without_ports(use_pdk):
    use_pdk(cells={"c": cell_with_ports()})
    assert schema.get_ports("c") == {}


def test_settings_go_to_the_pdk_as_a_copy(use_pdk):
    pdk = use_pdk(cells={"c": cell_with_ports(("o1", 0))})
    settings_given = {"width": 2.0}
    schema.get_ports("c", **settings_given)
    assert pdk.component_calls == [("c", {"width": 2.0})]
    assert pdk.component_calls[0][1] is not settings_given


def test_port_without_orientation_fails(use_pdk):
    use_pdk(cells={"c": cell_with_ports(("o1", None))})
    with pytest.raises(TypeError):
        schema.get_ports("c")


# ---------------------------------------------------------------------------
# Through the project's real PDK


def test_schematic_of_the_example_project(example_project):
    active = pdk_module.get_pdk()
    netlist = yaml.safe_load((example_project / "photonics_demo" / "pics" / "mzi_schematic.pic.yml").read_text())
    document = schema.linkscan_schema(netlist)

    definitions = document["definitions"]
    assert definitions["component"]["anyOf"][0]["enum"] == natsort.natsorted(active.cells)
    assert definitions["cross_section"]["anyOf"][0]["enum"] == natsort.natsorted(active.cross_sections)
    enum, properties = links_of(document)
    assert enum == [f"{i},{p}" for i in ("arm_bot", "arm_top") for p in ("o1", "o2")] + [
        f"{i},o{n}" for i in ("combine", "split") for n in (1, 2, 3)
    ]
    assert list(properties) == enum
    assert schema.get_ports("splitter_1x2") == {"o1": "w", "o2": "e", "o3": "e"}
    # The build writes the document as JSON.
    assert orjson.loads(orjson.dumps(document, default=lambda _: None))["definitions"]["links"]["properties"]
