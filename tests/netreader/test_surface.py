"""The module's public face: names, records, errors and lazy bindings."""

import dataclasses
import inspect
import subprocess
import sys

import pytest

from vorlane.core import netreader


def test_public_names_and_docs():
    assert netreader.__all__ == ["parse_oc_spice"]
    assert netreader.__doc__.startswith("Parse OC Spice.")
    assert netreader.parse_oc_spice.__doc__ == "Parse OC spice."


@pytest.mark.parametrize(
    ("function", "expected"),
    [
        (
            lambda: netreader.parse_oc_spice,
            "(path_or_buf: 'str | Path', settings_keymap: 'dict[str, Any] | None' = None,"
            " component_map: 'dict[str, Any] | None' = None, **kwargs: 'Any') -> 'dict[str, Any]'",
        ),
        (
            lambda: netreader._netlist_from_subckt,
            "(ir: 'dict[int, Any]', subckt: 'Subckt', settings_keymap: 'dict[str, Any]',"
            " comments: 'dict[int, Any] | None' = None) -> 'dict[str, Any]'",
        ),
        (
            lambda: netreader._is_probably_um,
            "(val: 'float', low: 'float' = 1e-10, high: 'float' = 0.01) -> 'bool'",
        ),
        (lambda: netreader._eval, "(key_or_value: 'str', **kwargs) -> 'Any'"),
        # the memo's wrapper shows the function it wraps
        (lambda: netreader._get_ports, "(component: 'str') -> 'tuple[str, ...]'"),
        # the function `_chain` makes is annotated too, with texts as the others
        (lambda: netreader._chain(), "(x: 'Any') -> 'Any'"),
    ],
    ids=["parse_oc_spice", "_netlist_from_subckt", "_is_probably_um", "_eval", "_get_ports", "_chain result"],
)
def test_signatures(function, expected):
    assert str(inspect.signature(function())) == expected


@pytest.mark.parametrize(
    ("cls", "base", "doc"),
    [
        (netreader.ParseError, RuntimeError, "Error while parsing spice."),
        (netreader.ParseWarning, Warning, "Warning while parsing spice."),
        (netreader.Subckt, object, "Subcircuit."),
        (netreader.Conn, object, "Connection."),
    ],
)
def test_classes(cls, base, doc):
    assert issubclass(cls, base)
    assert cls.__doc__ == doc
    assert cls.__module__ == "vorlane.core.netreader"
    assert cls.__qualname__ == cls.__name__


def test_records_are_plain_mutable_dataclasses():
    fields = [(f.name, f.type) for f in dataclasses.fields(netreader.Subckt)]
    assert fields == [
        ("id", "int"),
        ("component", "str"),
        ("ports", "tuple[str, ...]"),
        ("settings", "dict[str, float | str]"),
        ("parent_id", "int"),
        ("children_ids", "tuple[int, ...]"),
    ]
    assert [f.name for f in dataclasses.fields(netreader.Conn)] == [
        "id", "name", "component", "ports", "settings", "parent_id",
    ]
    a = netreader.Conn(id=1, name="X1", component="wg", ports=("a",), settings={}, parent_id=2)
    b = netreader.Conn(id=1, name="X1", component="wg", ports=("a",), settings={}, parent_id=2)
    assert a == b
    assert "name='X1'" in repr(a)
    a.parent_id = 3
    assert a != b
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        netreader.Conn(1, "X1")


def test_loading_imports_no_lazy_target():
    code = (
        "import sys; import vorlane.core.netreader as nr; "
        "assert type(nr.sax).__name__ == 'LazyModule'; "
        "bad = [m for m in ('sax', 'natsort', 'vorlane.core.pdk') if m in sys.modules]; "
        "assert not bad, bad"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_port_memo_is_an_lru_cache():
    assert netreader._get_ports.cache_info().maxsize == 128
    assert netreader._get_ports.__wrapped__ is not netreader._get_ports


def test_module_body_order():
    names = list(vars(netreader))
    expected = [
        "ast", "re", "warnings", "suppress", "dataclass", "lru_cache", "Path",
        "sax", "vln_pdk", "natsorted", "__all__", "ParseError", "ParseWarning", "Subckt", "Conn",
        "parse_oc_spice", "_recursive_netlist_from_ir", "_netlist_from_subckt", "_parse_oc_spice_into_ir",
        "_split_comments", "_split_words", "_parse_into_ir", "_handle_sources", "_parse_value", "_eval",
        "_chain", "_strip_lines", "_join_continuations", "_standardize_spaces", "_filter_empty",
        "_get_parent_id", "_get_ir_ports", "_get_ir_settings",
        "_get_ports_from_model", "_get_ports_from_component", "_get_ports", "_sort_ports", "_get_port",
        "_map_settings_keys", "_convert_um", "_is_probably_um", "_patch_settings",
        "_iter_relevant_lines", "_parse_location_comment", "_patch_ports",
    ]
    assert [n for n in names if n in expected] == expected
    # the io module itself is not bound, only names taken from it
    assert "io" not in names
