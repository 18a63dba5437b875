"""The schema template and the base schema filled in for the active PDK."""

import copy
import json

import orjson
import pytest

from vorlane.core import schema

from schema_fakes import REPO_TEMPLATE


def refs(node):
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "$ref":
                yield value
            else:
                yield from refs(value)
    elif isinstance(node, list):
        for value in node:
            yield from refs(value)


def test_template_holds_the_places_the_module_fills():
    template = json.loads(REPO_TEMPLATE.read_text())
    definitions = template["definitions"]
    for name in ("component", "cross_section", "instanceport"):
        assert isinstance(definitions[name]["anyOf"][0], dict)
    assert isinstance(definitions["instance"]["allOf"], list)
    assert isinstance(definitions["links"], dict)
    # Every reference, the ones the module writes included, names a definition.
    for ref in [*refs(template), "#/definitions/instanceport"]:
        assert ref.startswith("#/definitions/") and ref.removeprefix("#/definitions/") in definitions


def test_template_is_read_beside_the_package():
    assert schema._load_base_schema() == orjson.loads(REPO_TEMPLATE.read_bytes())


def cell(length: float = 1.0):
    pass


def test_names_in_natural_order_and_only_callable_cells(use_pdk):
    use_pdk(
        cells={"c10": cell, "c2": cell, "c1": cell, "broken": "not a function"},
        cross_sections={"x10": object(), "x2": cell, "x1": None},
    )
    result = schema.get_base_schema()
    definitions = result["definitions"]
    assert definitions["component"]["anyOf"][0]["enum"] == ["c1", "c2", "c10"]
    assert definitions["cross_section"]["anyOf"][0]["enum"] == ["x1", "x2", "x10"]
    conditions = definitions["instance"]["allOf"]
    assert [c["if"]["properties"]["component"]["const"] for c in conditions] == ["c1", "c2", "c10"]


def test_pdk_is_asked_once_and_once_more_per_component(use_pdk):
    pdk = use_pdk(cells={"a": cell, "b": cell, "skipped": 1})
    schema.get_base_schema()
    assert pdk.get_pdk_calls == 3


def test_filled_places_replace_and_append(use_pdk, template_dir):
    template = json.loads(template_dir.read_text())
    template["definitions"]["component"]["anyOf"][0]["enum"] = ["stale"]
    template["definitions"]["instance"]["allOf"] = [{"required": ["component"]}]
    template_dir.write_text(json.dumps(template))
    use_pdk(cells={"a": cell})

    definitions = schema.get_base_schema()["definitions"]
    assert definitions["component"]["anyOf"] == [{"enum": ["a"]}]
    assert definitions["instance"]["allOf"] == [{"required": ["component"]}, schema._create_if_condition("a")]
    # Everything the module does not fill passes through unchanged.
    assert definitions["placement"] == template["definitions"]["placement"]


def test_pdk_without_cells_leaves_the_template_conditions(use_pdk):
    use_pdk()
    result = schema.get_base_schema()
    assert result["definitions"]["component"]["anyOf"][0]["enum"] == []
    assert result["definitions"]["instance"]["allOf"] == json.loads(REPO_TEMPLATE.read_text())["definitions"][
        "instance"
    ]["allOf"]


def test_every_call_returns_a_new_document_from_the_current_template(use_pdk, template_dir):
    use_pdk(cells={"a": cell})
    first = schema.get_base_schema()
    kept = copy.deepcopy(first)
    second = schema.get_base_schema()
    assert first == second and first is not second
    second["definitions"]["component"]["anyOf"][0]["enum"].append("b")
    assert first == kept == schema.get_base_schema()

    template = json.loads(template_dir.read_text())
    template["title"] = "Changed"
    template_dir.write_text(json.dumps(template))
    assert schema.get_base_schema()["title"] == "Changed"


def without(path):
    def edit(template):
        *parents, last = path
        node = template
        for key in parents:
            node = node[key]
        del node[last]

    return edit


def emptied_component_choices(template):
    template["definitions"]["component"]["anyOf"] = []


@pytest.mark.parametrize(
    "edit, error",
    [
        (None, FileNotFoundError),
        ("{not json", orjson.JSONDecodeError),
        (without(["definitions"]), KeyError),
        (without(["definitions", "cross_section"]), KeyError),
        (emptied_component_choices, IndexError),
    ],
)
def test_broken_template_fails_before_any_condition(use_pdk, template_dir, monkeypatch, edit, error):
    if edit is None:
        template_dir.unlink()
    elif isinstance(edit, str):
        template_dir.write_text(edit)
    else:
        template = json.loads(template_dir.read_text())
        edit(template)
        template_dir.write_text(json.dumps(template))
    use_pdk(cells={"a": cell})
    made = []
    monkeypatch.setattr(schema, "_create_if_condition", made.append)
    with pytest.raises(error):
        schema.get_base_schema()
    assert made == []


def test_failing_condition_returns_no_document(use_pdk, monkeypatch):
    use_pdk(cells={"a": cell})

    def fail(name):
        raise RuntimeError(name)

    monkeypatch.setattr(schema, "_create_if_condition", fail)
    with pytest.raises(RuntimeError, match="^a$"):
        schema.get_base_schema()
