"""Settings conditions: which parameters are settings, their defaults and their types."""

import inspect
import math
import os
import subprocess
import sys
from pathlib import Path
from types import NoneType, SimpleNamespace

import pytest

from vorlane.core import schema

from schema_fakes import strip

EMPTY = inspect.Parameter.empty


def settings_of(use_pdk, function, **pdk):
    use_pdk(cells={"c": function}, **pdk)
    return schema._get_component_settings("c")


# One setting per function: (function, (default, type) of "x").
def int_default_int(x: int = 10): ...
def int_default_bare(x=10): ...
def float_default_int(x: int = 2.5): ...
def bool_default_bool(x: bool = True): ...
def number_text_str(x: str = "2"): ...
def text_str(x: str = "abc"): ...
def none_str_or_none(x: str | None = None): ...
def none_float_or_none(x: float | None = None): ...
def none_bool_or_none(x: bool | None = None): ...
def none_bare(x=None): ...
def tuple_default(x=(1, 0)): ...
def path_default(x=Path("a/b.gds")): ...
def text_annotation_float(x: "float" = 0.5): ...
def text_annotation_union(x: "int | None" = None): ...
def set_default(x=frozenset({1})): ...


@pytest.mark.parametrize(
    "function, expected",
    [
        (int_default_int, (10, int)),
        (int_default_bare, (10.0, float)),
        (float_default_int, (2, int)),
        (bool_default_bool, (True, bool)),
        (number_text_str, (2.0, float)),
        (text_str, ("abc", str)),
        # A default of None publishes no default, whatever the annotation.
        (none_str_or_none, (None, str)),
        (none_float_or_none, (None, float)),
        (none_bool_or_none, (None, bool)),
        (none_bare, (None, EMPTY)),
        (tuple_default, ((1, 0), tuple)),
        (path_default, ("a/b.gds", str)),
        (text_annotation_float, (0.5, float)),
        (text_annotation_union, (None, None)),
        (set_default, (frozenset({1}), frozenset)),
    ],
)
def test_default_and_type_of_a_setting(use_pdk, function, expected):
    value, type_ = settings_of(use_pdk, function)["x"]
    assert (value, type_) == expected
    assert type(value) is type(expected[0])


def everything_skipped(
    required,
    *args,
    info={},
    post_process=None,
    callback=print,
    in_tuple=(1, len),
    in_mapping={"a": {"b": len}},
    kept=1,
    **kwargs,
): ...


def test_only_plain_defaults_are_settings(use_pdk):
    assert list(settings_of(use_pdk, everything_skipped)) == ["kept"]


def natural(w10=1, w2=1, w1=1): ...


def test_settings_in_natural_order(use_pdk):
    assert list(settings_of(use_pdk, natural)) == ["w1", "w2", "w10"]


def small_cell(length: float = 1, label: str | None = None, flag: bool = False): ...


def test_condition_of_a_cell(use_pdk):
    use_pdk(cells={"small": small_cell})
    condition = schema._create_if_condition("small")
    assert condition == {
        "if": {"properties": {"component": {"const": "small"}}},
        "then": {
            "properties": {
                "settings": {
                    "type": "object",
                    "additionalProperties": False,
                    "properties": {
                        "flag": {"description": "flag", "default": False, "type": "boolean"},
                        "label": {"description": "label", "type": "string"},
                        "length": {"description": "length", "default": 1.0, "type": "number"},
                    },
                }
            }
        },
    }
    assert list(condition) == ["if", "then"]
    assert list(condition["then"]["properties"]["settings"]) == ["type", "additionalProperties", "properties"]
    assert list(condition["then"]["properties"]["settings"]["properties"]["flag"]) == ["description", "default", "type"]


def test_unknown_cell_allows_no_setting(use_pdk):
    use_pdk()
    assert schema._get_component_settings("missing") == {}
    settings = schema._create_if_condition("missing")["then"]["properties"]["settings"]
    assert settings["properties"] == {} and settings["additionalProperties"] is False


def test_unreadable_signature_propagates(use_pdk):
    use_pdk(cells={"c": type})  # a builtin without a signature
    with pytest.raises(ValueError):
        schema._get_component_settings("c")


@pytest.mark.parametrize(
    "t, fragment",
    [
        (float, {"type": "number"}),
        (int, {"type": "number"}),
        (bool, {"type": "boolean"}),
        (str, {"type": "string"}),
        (None, {"anyOf": [{"type": "number"}, {"type": "string"}]}),
        (tuple, {"anyOf": [{"type": "number"}, {"type": "string"}]}),
    ],
)
def test_convert_type(t, fragment):
    assert schema._convert_type(t) == fragment


@pytest.mark.parametrize(
    "value, expected",
    [(" 2 ", 2.0), ("inf", math.inf), (True, 1.0), (3, 3.0), (None, None), ("abc", "abc"), ((1,), (1,))],
)
def test_try_float(value, expected):
    assert schema._try_float(value) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        ({}, False),
        ([], False),
        ((1, [2, {"a": 3}]), False),
        ({"a": {"b": len}}, True),
        ((1, len), True),
        ([[[print]]], True),
        ({len}, False),  # sets are not searched
        (len, True),
    ],
)
def test_callable_inside(value, expected):
    assert schema._callable_inside(value) is expected


def test_callable_inside_a_container_holding_itself_is_a_recursion_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        schema._callable_inside(loop)


# Each builds `value`, a container that holds itself somewhere inside.
SELF_HOLDING = {
    "list": "value = []; value.append(value)",
    "dict": "value = {}; value['me'] = value",
    "dict in a list": "value = []; value.append({'list': value})",
    "list in a tuple in a dict": "inner = []; value = {'t': (1, inner)}; inner.append(value)",
}


@pytest.mark.skipif("san" in os.environ.get("LD_PRELOAD", ""), reason="sanitizers enlarge every stack frame")
@pytest.mark.parametrize("build", SELF_HOLDING.values(), ids=SELF_HOLDING.keys())
def test_callable_inside_a_self_holding_container_fails_cleanly_on_a_smaller_stack(build):
    # A thread's stack smaller than the main thread's still holds the search until RecursionError.
    code = (
        "import threading\n"
        "from vorlane.core import schema\n"
        f"{build}\n"
        "outcome = []\n"
        "def search():\n"
        "    try:\n"
        "        schema._callable_inside(value)\n"
        "    except RecursionError:\n"
        "        outcome.append('RecursionError')\n"
        "threading.stack_size(6 * 1024 * 1024)\n"
        "thread = threading.Thread(target=search)\n"
        "thread.start()\n"
        "thread.join()\n"
        "print(outcome)\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout) == (0, "['RecursionError']\n"), run.stderr[-2000:]


@pytest.mark.parametrize(
    "annot, default, expected",
    [
        (int | None, None, int),
        (str | float, None, str),
        ("float", 0.5, float),
        ("3", None, 3),  # a literal text annotation becomes its value
        (object, None, None),
        (EMPTY, "a", str),
    ],
)
def test_get_type(annot, default, expected):
    assert schema._get_type(annot, default) == expected


def test_get_type_text_annotation_that_is_not_syntax_propagates():
    with pytest.raises(SyntaxError):
        schema._get_type("1 +", None)


# ---------------------------------------------------------------------------
# Cross-section defaults


def cross_sections():
    return {"rib": strip(0.9), "strip": strip(0.5), "also_strip": lambda: strip(0.5)}


def cs_name(cross_section="strip"): ...
def cs_unknown(cross_section="nowhere"): ...
def cs_object(cross_section=strip(0.5)): ...
def cs_factory_match(cross_section=strip(0.9)): ...
def cs_mapping(cross_section={"sections": [{"width": 0.5, "layer": "WG"}]}): ...
def cs_mapping_unmatched(cross_section={"sections": [{"width": 7.0, "layer": "WG"}]}): ...
def cs_mapping_invalid(cross_section={"colour": "red"}): ...


@pytest.mark.parametrize(
    "function, expected",
    [
        (cs_name, "strip"),
        (cs_unknown, "nowhere"),
        (cs_object, "strip"),  # the first entry with equal sections
        (cs_factory_match, "rib"),
        (cs_mapping, "strip"),
        (cs_mapping_unmatched, {"sections": [{"width": 7.0, "layer": "WG"}]}),
        (cs_mapping_invalid, {"colour": "red"}),
    ],
)
def test_cross_section_default_becomes_the_pdk_name(use_pdk, function, expected):
    default, type_ = settings_of(use_pdk, function, cross_sections=cross_sections())["cross_section"]
    assert default == expected
    assert type_ is type(expected)


def test_cross_section_factories_are_called(use_pdk):
    made = []

    def factory():
        made.append(1)
        return strip(0.7)

    use_pdk(cross_sections={"first": strip(0.1), "made": factory})
    assert schema._check_cross_section(strip(0.7)) == "made"
    assert made == [1]


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("nowhere", ValueError, "Invalid cross section: nowhere"),
        (3, TypeError, "Invalid cross section: 3"),
        (strip(4.0), ValueError, f"Invalid cross section: {strip(4.0)}"),
        ({"sections": [{"width": 4.0, "layer": "WG"}]}, ValueError, f"Invalid cross section: {strip(4.0)}"),
    ],
)
def test_check_cross_section_errors(use_pdk, value, error, message):
    use_pdk(cross_sections=cross_sections())
    with pytest.raises(error) as caught:
        schema._check_cross_section(value)
    assert str(caught.value) == message
    assert schema._check_cross_section.cache_info().currsize == 0


def test_kind_of_value_is_decided_before_the_pdk_cross_sections_are_read(monkeypatch):
    monkeypatch.setattr(schema, "get_pdk", lambda: SimpleNamespace(name="no cross-sections"))
    with pytest.raises(TypeError, match="^Invalid cross section: 3$"):
        schema._check_cross_section(3)


class Text(str):
    pass


def test_check_cross_section_result_must_be_text(use_pdk):
    use_pdk(cross_sections={1: strip(0.5), "x": strip(0.6)})
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        schema._check_cross_section(strip(0.5))
    with pytest.raises(TypeError, match="^Expected str, got Text$"):
        schema._check_cross_section(Text("x"))


def shared_a(cross_section="strip"): ...
def shared_b(cross_section="strip"): ...
def shared_c(cross_section="strip"): ...


def test_shared_cross_section_default_is_checked_once(use_pdk):
    pdk = use_pdk(cells={"a": shared_a, "b": shared_b, "c": shared_c}, cross_sections=cross_sections())
    for name in ("a", "b", "c"):
        assert schema._get_component_settings(name)["cross_section"] == ("strip", str)
    # One get_pdk per cell read, and one for the single check that missed the memo.
    assert pdk.get_pdk_calls == 4
    assert schema._check_cross_section.cache_info().currsize == 1


def test_mapping_bypasses_the_memo(use_pdk):
    pdk = use_pdk(cross_sections=cross_sections())
    mapping = {"sections": [{"width": 0.5, "layer": "WG"}]}
    assert schema._check_cross_section(mapping) == schema._check_cross_section(mapping) == "strip"
    assert pdk.get_pdk_calls == 2
    assert schema._check_cross_section.cache_info().currsize == 0
    assert schema._check_cross_section.__wrapped__.__wrapped__(mapping) == "strip"
