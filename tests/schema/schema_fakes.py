"""Stand-in PDK members and cells for the netlist schema tests."""

import types
from pathlib import Path

import quillet

REPO_TEMPLATE = Path(__file__).resolve().parents[2] / "assets" / "json" / "base_schema.json"


class FakePdk:
    """The members of a PDK that the schema reads, with a counter of get_pdk() calls."""

    def __init__(self, cells=None, cross_sections=None):
        self.name = "fake"
        self.cells = dict(cells or {})
        self.cross_sections = dict(cross_sections or {})
        self.get_pdk_calls = 0
        self.component_calls = []

    def get_component(self, name, **settings):
        self.component_calls.append((name, settings))
        return self.cells[name](**settings)


def port(name, orientation):
    return types.SimpleNamespace(name=name, orientation=orientation)


def cell_with_ports(*ports):
    """A cell function whose component has these (name, orientation) ports."""

    def cell(width: float = 0.5):
        return types.SimpleNamespace(ports=[port(n, o) for n, o in ports])

    return cell


def strip(width=0.5):
    return quillet.CrossSection(sections=(quillet.Section(width=width, layer="WG"),))
