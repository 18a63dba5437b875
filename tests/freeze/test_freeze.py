"""Freezing cells defined in code into netlist mappings."""

import inspect
import os
import subprocess
import sys
from types import MappingProxyType, SimpleNamespace

import pytest

import quillet as ql
from quillet.components import splitter_1x2, waveguide
from quillet.generic_tech import get_generic_pdk
from vorlane import logger
from vorlane.core import freeze, lazy

FLAT_KEYS = ["instances", "connections", "ports", "placements", "routes", "nets"]


@ql.cell
def frozen_arm(length: float = 10.0) -> ql.Component:
    c = ql.Component()
    sp = c.add_ref(splitter_1x2(), name="sp")
    wg = c.add_ref(waveguide(length=length), name="wg")
    wg.connect("o1", sp["o2"])
    c.add_port("o1", port=sp["o1"])
    c.add_port("o2", port=wg["o2"])
    return c


class FakeComponent:
    """A built cell whose netlist method records its options and answers `netlist`."""

    def __init__(self, netlist, calls):
        self.netlist = netlist
        self.calls = calls

    def linkscan(self, **options):
        self.calls.append(options)
        return self.netlist


def fake_cell(netlist, module="project.pics.cells"):
    calls, built = [], []

    def cell_func(**kwargs):
        built.append(kwargs)
        return FakeComponent(netlist, calls)

    cell_func.__module__ = module
    cell_func.calls, cell_func.built = calls, built
    return cell_func


@pytest.fixture
def pdk(monkeypatch):
    """A PDK of test cells, handed out by the module's get_pdk binding."""
    generic = get_generic_pdk()
    generic.activate()
    pdk = SimpleNamespace(name="testpdk", cells={"frozen_arm": frozen_arm, "waveguide": waveguide})
    monkeypatch.setattr(freeze, "get_pdk", lambda: pdk)
    return pdk


@pytest.fixture
def version(monkeypatch):
    def set_version(text):
        monkeypatch.setattr(ql, "__version__", text)

    return set_version


# ---------------------------------------------------------------------------
# The layout library's version


@pytest.mark.parametrize(
    "text, expected",
    [
        ("9.34.0", (9, 34, 0)),
        ("9.35", (9, 35, 0)),
        ("9", (9, 0, 0)),
        ("9.34.1+local", (9, 34, 1)),
        ("9.34.1-beta", (9, 34, 1)),
        ("9.34.0.dev2", (9, 34, 0)),
        ("9.34.0rc1", (0, 0, 0)),
        ("10.x.0", (0, 0, 0)),
        ("", (0, 0, 0)),
        (None, (0, 0, 0)),
        (b"9.34.0", (0, 0, 0)),
    ],
)
def test_version(version, text, expected):
    version(text)
    assert freeze._get_quillet_version() == expected


def test_version_without_attribute(monkeypatch):
    monkeypatch.delattr(ql, "__version__")
    assert freeze._get_quillet_version() == (0, 0, 0)


def test_unimportable_layout_library_fails_after_the_build(pdk, monkeypatch):
    cell = fake_cell({"instances": {"a": {}}})
    pdk.cells["fake"] = cell
    monkeypatch.setitem(sys.modules, "quillet", None)
    with pytest.raises(ImportError):
        freeze.freeze("fake")
    assert cell.built == [{}] and cell.calls == []


# ---------------------------------------------------------------------------
# freeze and freeze_recursive on controlled netlists


@pytest.mark.parametrize(
    "text, flat_options, recursive_options",
    [
        ("9.33.9", {}, {"recursive": True}),
        ("9.34.0", {"on_multi_connect": "ignore"},
         {"recursive": True, "on_multi_connect": "ignore", "on_dangling_port": "ignore"}),
        ("9.34.0rc1", {}, {"recursive": True}),
    ],
)
def test_netlist_options_follow_the_version(pdk, version, text, flat_options, recursive_options):
    version(text)
    cell = fake_cell({"instances": {"a": {}}})
    pdk.cells["fake"] = cell
    freeze.freeze("fake")
    freeze.freeze_recursive("fake")
    assert cell.calls == [flat_options, recursive_options]
    assert list(cell.calls[1]) == list(recursive_options)


def test_flat_mapping_keeps_six_keys_in_order(pdk):
    instances, ports = {"a": {"component": "x"}}, {"o1": "a,o1"}
    netlist = {"ports": ports, "instances": instances, "warnings": {}, "name": "cellname", "connections": {}}
    pdk.cells["fake"] = fake_cell(netlist)
    frozen = freeze.freeze("fake")
    assert list(frozen) == FLAT_KEYS and type(frozen) is dict
    assert frozen["instances"] is instances and frozen["ports"] is ports
    assert frozen["routes"] == {} and frozen["nets"] == {} and frozen["placements"] == {}
    assert frozen["routes"] is not frozen["nets"]


@pytest.mark.parametrize("netlist", [{"instances": {}}, {"ports": {}}, {"instances": None}])
def test_flat_freeze_refuses_a_cell_without_instances(pdk, netlist):
    netlist = dict(netlist, warnings={"w": "not logged"})
    pdk.cells["fake"] = fake_cell(netlist)
    with logger.capture() as lines, pytest.raises(RuntimeError) as info:
        freeze.freeze("fake")
    assert str(info.value) == "Cell fake has no instances."
    assert lines == []
    # The hierarchical form has no such check.
    assert freeze.freeze_recursive("fake") is netlist


@pytest.mark.parametrize("function", [freeze.freeze, freeze.freeze_recursive])
@pytest.mark.parametrize(
    "warnings, expected",
    [
        ({"a": {"b": 1}}, ["a b: 1"]),
        ({"x": {"y": {"z": [1, 2]}}, "top": "plain"}, ["x y z: [1, 2]", "top: plain"]),
        (None, []),
    ],
)
def test_warnings_are_logged_one_line_each(pdk, function, warnings, expected):
    netlist = {"instances": {"a": {}}}
    if warnings is not None:
        netlist["warnings"] = warnings
    pdk.cells["fake"] = fake_cell(netlist)
    with logger.capture() as lines:
        function("fake")
    assert lines == [("warning", text) for text in expected]


@pytest.mark.parametrize(
    "result",
    [type("Netlist", (dict,), {})(instances={}), MappingProxyType({"instances": {}})],
    ids=["dict-subclass", "mappingproxy"],
)
def test_recursive_result_must_be_a_plain_dict(pdk, result):
    pdk.cells["fake"] = fake_cell(result)
    with pytest.raises(TypeError) as info:
        freeze.freeze_recursive("fake")
    assert str(info.value) == f"Expected dict, got {type(result).__name__}"


def test_keywords_reach_the_cell_but_cell_name_binds_the_parameter(pdk):
    cell = fake_cell({"instances": {"a": {}}})
    pdk.cells["fake"] = cell
    freeze.freeze(cell_name="fake", length=3, width=0.5)
    freeze.freeze_recursive("fake", length=4)
    assert cell.built == [{"length": 3, "width": 0.5}, {"length": 4}]


# ---------------------------------------------------------------------------
# Refusals


@pytest.mark.parametrize(
    "function, message",
    [
        (freeze.freeze, "Cell schematic is alreay a YAML cell."),
        (freeze.freeze_recursive, "Cell schematic is already a YAML cell."),
    ],
)
def test_schematic_cells_are_refused_unbuilt(pdk, function, message):
    cell = fake_cell({"instances": {"a": {}}}, module="project.pics.schematic_picyml")
    pdk.cells["schematic"] = cell
    with pytest.raises(RuntimeError) as info:
        function("schematic")
    assert str(info.value) == message and cell.built == []


@pytest.mark.parametrize("function", [freeze.freeze, freeze.freeze_recursive])
def test_unknown_cell(pdk, function):
    with pytest.raises(FileNotFoundError) as info:
        function("nowhere")
    assert str(info.value) == "Cell nowhere not found in PDK testpdk"


class Text(str):
    pass


@pytest.mark.parametrize("function", [freeze.freeze, freeze.freeze_recursive])
@pytest.mark.parametrize(
    "value, got, refused_subclass",
    [(None, "NoneType", False), (3, "int", False), (Text("frozen_arm"), "Text", True)],
)
def test_cell_name_must_be_text(monkeypatch, function, value, got, refused_subclass):
    monkeypatch.setattr(freeze, "get_pdk", lambda: pytest.fail("nothing runs before the type check"))
    with pytest.raises(TypeError) as info:
        function(value)
    assert str(info.value) == f"Argument 'cell_name' has incorrect type (expected str, got {got})"
    # Only a refused subclass of text says why it was refused.
    notes = getattr(info.value, "__notes__", [])
    assert any("Subclasses of built-in types are refused" in note for note in notes) == refused_subclass


def test_cell_failures_propagate(pdk):
    def failing(**kwargs):
        raise ValueError("bad setting")

    pdk.cells["failing"] = failing
    with pytest.raises(ValueError, match="bad setting"):
        freeze.freeze("failing")


# ---------------------------------------------------------------------------
# Real cells of the layout library


def test_freeze_of_a_real_cell(pdk):
    frozen = freeze.freeze("frozen_arm", length=20.0)
    assert list(frozen) == FLAT_KEYS
    assert set(frozen["instances"]) == {"sp", "wg"}
    assert set(frozen["ports"]) == {"o1", "o2"}


def test_freeze_recursive_of_a_real_cell(pdk):
    netlist = freeze.freeze_recursive("frozen_arm")
    assert type(netlist) is dict
    top = next(iter(netlist.values()))
    assert set(top["instances"]) == {"sp", "wg"}


def test_real_cell_without_instances(pdk):
    with pytest.raises(RuntimeError, match="Cell waveguide has no instances."):
        freeze.freeze("waveguide")


# ---------------------------------------------------------------------------
# Surface


def test_surface():
    assert not hasattr(freeze, "__all__")
    assert freeze.__doc__ == "Freeze a python cell as schematic netlist."
    for function in (freeze.freeze, freeze.freeze_recursive):
        assert str(inspect.signature(function)) == "(cell_name, **kwargs) -> 'dict'"
    assert freeze.freeze.__doc__.startswith("Freeze a python cell as schematic netlist.\n")
    assert "cell_name: name of the cell to freeze." in freeze.freeze.__doc__
    assert freeze.freeze_recursive.__doc__ == "Freeze a python cell as a recursive (hierarchical) netlist."
    assert freeze._get_quillet_version.__doc__ == "Get the quillet version as a tuple (major, minor, patch)."
    assert str(inspect.signature(freeze._get_quillet_version)) == "() -> 'tuple[int, int, int]'"
    assert isinstance(vars(freeze)["sax"], lazy.LazyModule) and freeze.sax.module_name == "sax"
    for name, module_name, function_name in [("get_pdk", "vorlane.core.pdk", "get_pdk"),
                                             ("log", "vorlane.logger", "get_logger")]:
        placeholder = vars(freeze)[name]
        assert isinstance(placeholder, lazy.LazyCallable)
        assert (placeholder.module_name, placeholder.function_name) == (module_name, function_name)


def test_loading_imports_no_outside_module():
    code = (
        "import sys; import vorlane.core.freeze; "
        "print([m for m in ('sax', 'vorlane.core.pdk', 'vorlane.logger', 'quillet') if m in sys.modules])"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=os.environ)
    assert out.stdout.strip() == "[]"
