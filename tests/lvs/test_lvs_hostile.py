"""Hostile inputs: odd factory registries raise clean errors."""

from __future__ import annotations

from types import SimpleNamespace

import pytest

from vorlane.core import lvs


class Registry(dict):
    """A factory registry whose items() yields the given things."""

    def __init__(self, items):
        super().__init__()
        self.odd = items

    def items(self):
        return self.odd


GROUPS = SimpleNamespace(lvs_equivalent_ports=[["a", "b"]])


class Stop(Exception):
    pass


@pytest.mark.parametrize(
    ("items", "error", "message"),
    [
        ([("pads",)], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        ([("pads", GROUPS, "extra")], ValueError, r"too many values to unpack \(expected 2\)"),
        ([5], TypeError, "cannot unpack non-iterable int object"),
        (["ab"], AttributeError, "lvs_equivalent_ports"),  # a text of two letters is a pair, as in Python
    ],
)
def test_factory_registry_items_that_are_no_pairs(monkeypatch, fake_cells, items, error, message):
    def load(ref, cell, equivalent_ports=None):
        raise Stop

    monkeypatch.setattr(lvs, "load_ref_netlist", load)
    monkeypatch.setattr(lvs, "get_pdk", lambda: SimpleNamespace(connectivity=[]))
    monkeypatch.setattr(lvs, "ql", SimpleNamespace(celldb=SimpleNamespace(factories=Registry(items))))
    with pytest.raises(error, match=message):
        lvs.optical_lvs(fake_cells.top, "top.pic.yml")
