"""The example project: its cells as the analyser sees them, its schematics, its LVS and the demo."""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
from pathlib import Path

import klayout.db as kdb
import pytest
import yaml

import norrik
import quillet as ql
import tavrix
from quillet.generic_tech import get_generic_pdk
from tavrix.netlist import NetPort, PortRef
from vorlane import settings
from vorlane.core import database
from vorlane.vorlane import generate_call_graph

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
PROJECT = EXAMPLES / "photonics_demo"
PACKAGE = PROJECT / "photonics_demo"
PICS = PACKAGE / "pics"
CLEAN, FAULTY = PICS / "mzi_schematic.pic.yml", PICS / "tap_coupler.pic.yml"
METAL_STACK = [(kdb.LayerInfo(20, 0), kdb.LayerInfo(21, 0), kdb.LayerInfo(22, 0))]  # M1, VIA1, M2


@pytest.fixture(autouse=True)
def example_project(tmp_path, monkeypatch):
    """The example project as the current project, building into tmp_path, with fresh libraries."""
    settings.configure(PROJECT, overrides={"paths": {"build": str(tmp_path)}})
    monkeypatch.syspath_prepend(str(PROJECT))
    ql.celldb.clear()
    get_generic_pdk().activate()
    norrik.reset()
    yield
    for name in [m for m in sys.modules if m == "photonics_demo" or m.startswith("photonics_demo.")]:
        sys.modules.pop(name)
    ql.celldb.clear()
    norrik.reset()
    tavrix.kcell.reset()
    database.reset()
    settings.reset()


@pytest.fixture(scope="module")
def graph():
    return generate_call_graph({"photonics_demo": str(PACKAGE)})


def _nets(pairs) -> set[frozenset[str]]:
    return {frozenset(pair) for pair in pairs}


# ---------------------------------------------------------------------------
# The static analyser's view


def test_analyser_reads_every_module_without_errors(graph):
    modules = graph["modules"]
    assert {name: entry["errors"] for name, entry in modules.items() if entry["errors"]} == {}
    assert modules["photonics_demo.pics.mzi_schematic_picyml"]["path"] == str(CLEAN)
    cells = {name for name, entry in graph["functions"].items() if entry["decorators"] or entry["is_partial"]}
    prefix = "photonics_demo.pics."
    assert cells == {
        prefix + name
        for name in (
            "heaters.heater.heater_pads",
            "interferometers.splitter_wide",
            "interferometers.mzi",
            "interferometers.mzi_cascade",
            "interferometers.tuned_mzi",
            "routing.bends.s_bend",
            "routing.straights.straight_route",
            "routing.straights.rib_route",
            "mzi_schematic_picyml.mzi_schematic",
            "tap_coupler_picyml.tap_coupler",
        )
    }


@pytest.mark.parametrize(
    ("function", "decorators", "resolved", "children", "is_partial", "tags"),
    [
        (
            "interferometers.mzi",
            ["cell"],
            ["quillet.cell"],
            {"photonics_demo.pics.routing.bends.s_bend", "quillet.components.splitter_1x2", "quillet.components.waveguide"},
            False,
            [],
        ),
        (
            "interferometers.tuned_mzi",
            ["cell"],
            ["quillet.cell"],
            {"photonics_demo.pics.interferometers.mzi", "photonics_demo.pics.heaters.heater.heater_pads"},
            False,
            [],
        ),
        (
            "heaters.heater.heater_pads",
            ["cell(lvs_equivalent_ports=[['e1', 'e2']], tags=['thermal'])"],
            ["quillet.cell(...)"],
            {"quillet.components.pad", "quillet.components.metal_wire", "quillet.get_layer"},
            False,
            ["thermal"],
        ),
        ("routing.straights.straight_route", ["ql.cell"], ["quillet.cell"], {"quillet.get_component"}, False, []),
        ("interferometers.splitter_wide", [], [], {"quillet.components.splitter_1x2"}, True, []),
        ("mzi_schematic_picyml.mzi_schematic", ["yaml"], ["yaml"], set(), False, []),
    ],
)
def test_analyser_entries(graph, function, decorators, resolved, children, is_partial, tags):
    entry = graph["functions"][f"photonics_demo.pics.{function}"]
    assert entry["decorators"] == decorators
    assert entry["resolved_decorators"] == resolved
    assert children <= set(entry["resolved_calls"])
    assert entry["is_partial"] is is_partial
    assert entry["tags"] == tags


def test_partial_keeps_its_bound_setting(graph):
    entry = graph["functions"]["photonics_demo.pics.interferometers.splitter_wide"]
    assert entry["resolved_parameter_defaults"] == {"spacing": 6.0}


# ---------------------------------------------------------------------------
# The cells


def _cells():
    from photonics_demo.pics import interferometers
    from photonics_demo.pics.heaters import heater
    from photonics_demo.pics.routing import bends, straights

    return {
        "mzi": interferometers.mzi,
        "mzi_cascade": interferometers.mzi_cascade,
        "tuned_mzi": interferometers.tuned_mzi,
        "s_bend": bends.s_bend,
        "straight_route": straights.straight_route,
        "rib_route": straights.rib_route,
        "heater_pads": heater.heater_pads,
    }


@pytest.mark.parametrize(
    ("cell", "ports"),
    [
        ("mzi", ["o1", "o2"]),
        ("mzi_cascade", ["o1", "o2"]),
        ("tuned_mzi", ["o1", "o2", "e1", "e2"]),
        ("s_bend", ["o1", "o2"]),
        ("straight_route", ["o1", "o2"]),
        ("rib_route", ["o1", "o2"]),
    ],
)
def test_optical_cells_have_no_open_ports(cell, ports):
    component = _cells()[cell]()
    assert [port.name for port in component.ports] == ports
    scan = component.linkscan()
    assert scan["warnings"] == {}
    assert len(scan["ports"]) == len(ports)


def test_mzi_arms_meet_their_neighbours():
    component = _cells()["mzi"]()
    assert _nets((net["p1"], net["p2"]) for net in component.linkscan()["nets"]) == _nets(
        [
            ("split,o2", "climb,o1"),
            ("climb,o2", "top,o1"),
            ("top,o2", "descend,o1"),
            ("descend,o2", "combine,o3"),
            ("split,o3", "bottom,o1"),
            ("bottom,o2", "combine,o2"),
        ]
    )
    assert component.ports["o2"].center == pytest.approx((80.0, 0.0))


@pytest.mark.parametrize(
    ("connectivity", "pad_nets"),
    [
        # Through the M1 strip and the vias both pads are one net.
        (METAL_STACK, 1),
        # Without the metal stack only the ports that touch are joined.
        ((), 2),
    ],
)
def test_heater_pads_join_through_the_metal_stack(connectivity, pad_nets):
    component = _cells()["heater_pads"]()
    nets = component.netlist(connectivity=connectivity)[component.name].nets
    with_top_ports = [net for net in nets if any(isinstance(entry, NetPort) for entry in net)]
    assert len(with_top_ports) == pad_nets
    assert component.lvs_equivalent_ports == [["e1", "e2"]]


def test_cascade_refuses_zero_stages():
    with pytest.raises(ValueError, match="at least one stage"):
        _cells()["mzi_cascade"](stages=0)


# ---------------------------------------------------------------------------
# The schematics


def _schematic_links(path: Path) -> set[frozenset[str]]:
    data = yaml.safe_load(path.read_text(encoding="utf-8"))
    pairs = [(net["p1"], net["p2"]) for net in data.get("nets", [])]
    return _nets(pairs + list(data.get("connections", {}).items()))


@pytest.mark.parametrize(
    ("path", "instances", "ports", "apart"),
    [
        (
            CLEAN,
            {"split": "splitter_1x2", "arm_top": "waveguide", "arm_bot": "waveguide", "combine": "splitter_1x2"},
            {"o1": "split,o1", "o2": "combine,o1"},
            set(),
        ),
        (
            FAULTY,
            {"feed": "waveguide", "tap": "coupler_2x2", "through": "waveguide", "drop": "waveguide"},
            {"o1": "feed,o1", "o2": "through,o2", "o3": "drop,o2"},
            {frozenset({"tap,o3", "drop,o1"})},
        ),
    ],
)
def test_schematic_builds_its_instances_and_links(path, instances, ports, apart):
    component = ql.read.from_yaml(path)
    assert component.name == path.name.removesuffix(".pic.yml")
    scan = component.linkscan()
    assert {name: inst["component"] for name, inst in scan["instances"].items()} == instances
    assert scan["ports"] == ports
    links = _schematic_links(path)
    assert apart <= links
    assert _nets((net["p1"], net["p2"]) for net in scan["nets"]) == links - apart


@pytest.mark.parametrize(
    ("path", "differences"),
    [
        (CLEAN, []),
        (FAULTY, ["nets: net missing from the layout: drop,o1 tap,o3"]),
    ],
)
def test_lvs_of_the_schematics(path, differences):
    component = ql.read.from_yaml(path)
    gds = component.write_gds(settings.get_build_dir() / f"{component.name}.gds")
    schematic = yaml.safe_load(path.read_text(encoding="utf-8"))
    report = norrik.lvs_rdb(str(gds), {component.name: schematic}, top_cell=component.name)
    texts = [
        f"{report.category_by_id(item.category_id()).name()}: {value.string()}"
        for item in report.each_item()
        for value in item.each_value()
    ]
    assert texts == differences
    assert gds.parent == settings.get_build_dir()


# ---------------------------------------------------------------------------
# The SPICE netlist


def _spice_instances(text: str) -> dict[str, tuple[str, list[str], dict[str, str]]]:
    """Instance name -> (component, nets, parameters) of the one subcircuit of `text`."""
    logical: list[str] = []
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("+"):
            logical[-1] += " " + line[1:].strip()
        elif line:
            logical.append(line)
    code = [re.split(r"[$*]", line, maxsplit=1)[0].split() for line in logical]
    code = [words for words in code if words]
    assert [words[0] for words in code if words[0].startswith(".")] == [".subckt", ".ends"]
    result = {}
    for words in code:
        if words[0].startswith("X"):
            positional = [word for word in words[1:] if "=" not in word]
            parameters = dict(word.split("=") for word in words[1:] if "=" in word)
            result[words[0][1:]] = (positional[-1], positional[:-1], parameters)
    return result


def test_spice_netlist_describes_the_clean_schematic():
    text = (PACKAGE / "netlists" / "mzi.sp").read_text(encoding="utf-8")
    instances = _spice_instances(text)
    schematic = tavrix.DSchema.model_validate(yaml.safe_load(CLEAN.read_text(encoding="utf-8")))
    assert {name: component for name, (component, _, _) in instances.items()} == {
        name: inst.component for name, inst in schematic.instances.items()
    }
    # Nets by position: each instance's nets follow its cell's port names in order.
    members: dict[str, set] = {}
    for name, (component, nets, _) in instances.items():
        port_names = [port.name for port in ql.get_component(component).ports]
        assert len(nets) == len(port_names)
        for net, port in zip(nets, port_names):
            members.setdefault(net, set()).add(PortRef(instance=name, port=port))
    subckt_ports = re.search(r"^\.subckt \S+ (.*)$", text, re.MULTILINE).group(1).split()
    for port in subckt_ports:
        members[port].add(NetPort(port))
    assert {frozenset(group) for group in members.values()} == {frozenset(net) for net in schematic.netlist().nets}
    assert instances["arm_top"][2] == {"length": "40u"}


# ---------------------------------------------------------------------------
# The demo


@pytest.mark.slow
def test_demo_runs_end_to_end(tmp_path):
    """The demo runs from any directory; a copy of the examples keeps its build output in tmp_path."""
    examples = tmp_path / "examples"
    shutil.copytree(EXAMPLES, examples, ignore=shutil.ignore_patterns("build", "__pycache__"))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    done = subprocess.run(
        [sys.executable, str(examples / "demo.py")],
        cwd=elsewhere,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert f"project:   photonics_demo in {examples / 'photonics_demo'}" in out
    assert "interferometers.splitter_wide  [partial]" in out
    assert "mzi_schematic.pic.yml: 4 instances, build/demo/mzi_schematic.gds: clean" in out
    assert "tap_coupler.pic.yml: 4 instances, build/demo/tap_coupler.gds: 1 difference(s)" in out
    build = examples / "photonics_demo" / "build" / "demo"
    assert sorted(path.name for path in build.iterdir()) == ["mzi_schematic.gds", "tap_coupler.gds"]
