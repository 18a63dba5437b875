"""Hostile inputs: objects of unexpected types where the placeholders read names and queues."""

import importlib
import re
import types

import pytest

from vorlane.core import lazy


class OddItems(dict):
    """A queue entry whose items() gives no pairs."""

    def items(self):
        return [1]


@pytest.mark.parametrize("module_name, shown", [(5, "5"), (("a", "b"), "('a', 'b')"), (b"x", "b'x'")])
def test_queue_of_a_renamed_placeholder_whose_items_are_no_pairs(monkeypatch, module_name, shown):
    loaded = types.ModuleType("loaded")
    monkeypatch.setattr(importlib, "import_module", lambda name: loaded)
    monkeypatch.setattr(lazy, "CACHE", {})
    monkeypatch.setattr(lazy, "SETATTR_CACHE", {module_name: OddItems()})
    placeholder = lazy.LazyModule("anything")
    placeholder.module_name = module_name
    with pytest.raises(TypeError, match=re.escape(f"queued assignments of '{shown}' must map attribute paths")):
        placeholder.unlazy()
