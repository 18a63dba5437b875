"""The schema module's surface: bindings, constants, signatures and argument checks."""

import inspect
import json
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any

import pytest

from vorlane.core import lazy, schema


class Text(str):
    pass


class Table(dict):
    pass


def test_module_namespace_in_binding_order():
    names = [name for name in vars(schema) if not name.startswith("__")]
    assert names == [
        "ast", "inspect", "Path", "suppress", "cache", "NoneType", "UnionType", "Any", "lazy_import",
        "ql", "orjson", "sax", "natsorted", "get_pdk", "CWD", "VLN_DIR", "Schema",
        "get_base_schema", "_load_base_schema", "_create_if_condition", "_get_component_settings",
        "_get_type", "_convert_type", "_callable_inside", "_try_float", "_check_cross_section",
        "linkscan_schema", "_get_component_name", "get_ports",
    ]  # fmt: skip
    assert schema.__doc__ == "Generate netlist schemas."
    assert schema.__all__ == ["get_base_schema", "linkscan_schema", "get_ports"]
    assert schema.Schema == dict[str, Any]


def test_package_directories_follow_the_module_file():
    assert schema.CWD == Path(schema.__file__).resolve().parent
    assert schema.VLN_DIR == schema.CWD.parent


@pytest.mark.parametrize(
    "binding, module_name, function_name",
    [
        ("ql", "quillet", None),
        ("orjson", "orjson", None),
        ("sax", "sax", None),
        ("natsorted", "natsort", "natsorted"),
        ("get_pdk", "vorlane.core.pdk", "get_pdk"),
    ],
)
def test_outside_modules_are_lazy_placeholders(binding, module_name, function_name, lazy_binding):
    assert lazy_binding(vars(schema)[binding], module_name, function_name)


def test_loading_imports_none_of_the_lazy_targets():
    script = textwrap.dedent(
        """
        import json, sys
        import vorlane.core.schema
        print(json.dumps(sorted(sys.modules)))
        """
    )
    loaded = set(json.loads(subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                           check=True).stdout))
    assert not loaded & {"quillet", "orjson", "sax", "natsort", "vorlane.core.pdk", "vorlane.settings"}


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("get_base_schema", "() -> 'Schema'", "Get base netlist schema."),
        ("linkscan_schema", "(netlist: 'dict') -> 'Schema'", "Get the schema for a specific netlist."),
        (
            "get_ports",
            "(comp: 'str', **kwargs: 'Any') -> 'dict[str, str]'",
            "Get the ports from a component.\n\nArgs:\n    comp: Name of the component to get ports from.\n"
            "    **kwargs: Additional keyword arguments.\n\nReturns:\n"
            "    A dictionary mapping port names to their directions.\n",
        ),
        ("_get_component_name", "(component_dict: 'dict | str', default: 'str' = '') -> 'str'", None),
        ("_check_cross_section", "(cross_section: 'Any') -> 'str'", None),
        ("_get_component_settings", "(component: 'str') -> 'dict[str, Any]'", None),
        ("_get_type", "(annot: 'Any', default: 'Any') -> 'Any'", None),
        ("_load_base_schema", "() -> 'Schema'", None),
        ("_create_if_condition", "(component: 'str') -> 'Schema'", None),
        ("_convert_type", "(t: 'Any') -> 'dict[str, Any]'", None),
        ("_callable_inside", "(obj: 'Any') -> 'bool'", None),
        ("_try_float", "(v: 'Any') -> 'Any'", None),
    ],
)
def test_signatures_and_docstrings(name, signature, doc):
    function = getattr(schema, name)
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ == doc
    assert function.__module__ == "vorlane.core.schema"


@pytest.mark.parametrize(
    "name, args, message",
    [
        ("linkscan_schema", (None,), "Argument 'netlist' has incorrect type (expected dict, got NoneType)"),
        ("linkscan_schema", (Table(),), "Argument 'netlist' has incorrect type (expected dict, got Table)"),
        ("get_ports", (None,), "Argument 'comp' has incorrect type (expected str, got NoneType)"),
        ("get_ports", (Text("a"),), "Argument 'comp' has incorrect type (expected str, got Text)"),
        ("_get_component_settings", (1,), "Argument 'component' has incorrect type (expected str, got int)"),
        ("_create_if_condition", (None,), "Argument 'component' has incorrect type (expected str, got NoneType)"),
        ("_get_component_name", ("a", 1), "Argument 'default' has incorrect type (expected str, got int)"),
        ("_get_component_name", ("a", Text("")), "Argument 'default' has incorrect type (expected str, got Text)"),
    ],
)
def test_typed_arguments_refuse_other_types(monkeypatch, name, args, message):
    def no_pdk():
        raise AssertionError("the argument check comes first")

    monkeypatch.setattr(schema, "get_pdk", no_pdk)
    with pytest.raises(TypeError) as caught:
        getattr(schema, name)(*args)
    assert str(caught.value) == message
    # A refused subclass says why: its name alone may not show that it is one.
    notes = getattr(caught.value, "__notes__", [])
    if any(isinstance(arg, (Text, Table)) for arg in args):
        assert len(notes) == 1 and "Subclasses of built-in types are refused" in notes[0]
    else:
        assert notes == []

