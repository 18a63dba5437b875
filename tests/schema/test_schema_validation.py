"""The generated schemas as JSON Schema documents, and the example project's netlists checked against them."""

import copy

import jsonschema
import pytest
import yaml

from vorlane.core import schema


def schematic(project, name):
    return yaml.safe_load((project / "photonics_demo" / "pics" / f"{name}.pic.yml").read_text())


def validator(document):
    cls = jsonschema.validators.validator_for(document)
    cls.check_schema(document)
    return cls(document)


@pytest.mark.parametrize("name", [None, "mzi_schematic", "tap_coupler"])
def test_generated_schemas_follow_the_meta_schema(example_project, name):
    document = schema.get_base_schema() if name is None else schema.linkscan_schema(schematic(example_project, name))
    assert jsonschema.validators.validator_for(document) is jsonschema.Draft7Validator
    validator(document)


def base_or_narrowed(document, netlist):
    return schema.get_base_schema() if document == "base" else schema.linkscan_schema(netlist)


@pytest.mark.parametrize("document", ["base", "narrowed"])
@pytest.mark.parametrize("name", ["mzi_schematic", "tap_coupler"])
def test_example_netlists_are_valid(example_project, name, document):
    netlist = schematic(example_project, name)
    assert list(validator(base_or_narrowed(document, netlist)).iter_errors(netlist)) == []


TWO_WAVEGUIDES = {"a": "waveguide", "b": "waveguide"}


WELL_FORMED = "é-1.x_2"  # no comma, no blank: a name like any other


@pytest.mark.parametrize(
    "parts, base_accepts, narrowed_accepts",
    [
        pytest.param({"connections": {"a,o2": "b,o1"}}, True, True, id="connection"),
        pytest.param({"routes": {"r": {"links": {"a,o2": "b,o1"}}}}, True, True, id="route"),
        pytest.param(
            {"instances": {WELL_FORMED: "waveguide", "b": "waveguide"}, "connections": {f"{WELL_FORMED},o2": "b,o1"},
             "ports": {"o1": f"{WELL_FORMED},o1"}},  # fmt: skip
            True,
            True,
            id="names-of-any-other-characters",
        ),
        pytest.param({"connections": {"a,o2": "b,o9"}}, True, False, id="to-a-port-the-netlist-lacks"),
        pytest.param({"connections": {"c,o1": "b,o1"}}, True, False, id="from-an-instance-the-netlist-lacks"),
        pytest.param({"connections": {"a": "b,o1"}}, False, False, id="source-without-a-port"),
        pytest.param({"connections": {"a,o2": "b,o1,x"}}, False, False, id="target-with-two-commas"),
        pytest.param({"connections": {"a,o2": ["b,o1"]}}, False, False, id="target-not-text"),
        pytest.param({"connections": {"a,o2": "b,o1\n"}}, False, False, id="target-ending-in-a-newline"),
        pytest.param({"instances": {**TWO_WAVEGUIDES, "c\n": "waveguide"}}, False, False, id="instance-ending-in-a-newline"),
        pytest.param({"ports": {"o1": "a,o1\n"}}, False, False, id="port-ending-in-a-newline"),
    ],
)
def test_names_and_links_of_the_base_and_the_narrowed_schema(example_project, parts, base_accepts, narrowed_accepts):
    netlist = {"instances": TWO_WAVEGUIDES, **parts}
    for document, accepts in [("base", base_accepts), ("narrowed", narrowed_accepts)]:
        errors = list(validator(base_or_narrowed(document, netlist)).iter_errors(netlist))
        assert (errors == []) == accepts, (document, errors)


def set_link(netlist, source, target):
    netlist["connections"] = {**netlist["connections"], source: target}


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda n: set_link(n, "tap,o9", "drop,o1"), id="link-from-a-missing-port"),
        pytest.param(lambda n: set_link(n, "tap,o3", "drop,o9"), id="link-to-a-missing-port"),
        pytest.param(lambda n: set_link(n, "ghost,o1", "tap,o1"), id="link-from-a-missing-instance"),
        pytest.param(lambda n: n.update(routes={"r": {"links": {"tap,o9": "drop,o1"}}}), id="routed-missing-port"),
        pytest.param(lambda n: n["instances"].update(tap="no_such_cell"), id="unknown-component"),
        pytest.param(lambda n: n["instances"]["feed"].update(settings={"lenght": 20}), id="unknown-setting"),
        pytest.param(lambda n: n["instances"]["feed"].update(settings={"length": "long"}), id="setting-of-wrong-type"),
    ],
)
def test_faulty_netlists_are_rejected(example_project, change):
    netlist = schematic(example_project, "tap_coupler")
    document = schema.linkscan_schema(copy.deepcopy(netlist))
    change(netlist)
    with pytest.raises(jsonschema.ValidationError):
        validator(document).validate(netlist)
