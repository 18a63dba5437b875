"""Hostile inputs: odd mappings and names where the PDK builders assume texts and pairs."""

import re
import types

import pytest

from vorlane.core import pdk


class OddMapping:
    """A mapping whose items() gives whatever it was made with."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return list(self._items)

    def update(self, other):
        pass


class OddAttributes:
    """A built PDK whose __dict__ is an odd mapping."""

    def __init__(self, items):
        object.__setattr__(self, "_odd", OddMapping(items))

    @property
    def __dict__(self):
        return self._odd


@pytest.mark.parametrize(
    "items, error, message",
    [
        ([1], TypeError, "cannot unpack non-iterable int object"),
        ([("name",)], ValueError, "not enough values to unpack (expected 2, got 1)"),
        ([("name", 1, 2)], ValueError, "too many values to unpack (expected 2)"),
        ([None], TypeError, "cannot unpack non-iterable NoneType object"),
    ],
)
def test_freezing_a_build_whose_attributes_are_no_pairs(monkeypatch, items, error, message):
    active = types.SimpleNamespace(activate=lambda: None, name="active")

    def builder():
        return active

    builder.__wrapped__ = lambda: OddAttributes(items)
    monkeypatch.setattr(pdk, "_get_pdk", builder)
    monkeypatch.setattr(pdk, "settings", types.SimpleNamespace(is_a_pdk=lambda: False))
    with pytest.raises(error, match=re.escape(message)):
        pdk.get_base_pdk.__wrapped__()


class Named:
    """A PDK name that is no text."""

    def lower(self):
        return "named"

    def __str__(self):
        return "named-pdk"


@pytest.mark.parametrize("pdk_name, shown", [(Named(), "named-pdk"), (b"bytes_pdk", "b'bytes_pdk'")])
def test_a_package_without_pdk_named_by_no_text(monkeypatch, pdk_name, shown):
    empty = types.ModuleType("empty")
    fake_importlib = types.SimpleNamespace(import_module=lambda name: empty, reload=lambda module: module)
    monkeypatch.setattr(pdk, "importlib", fake_importlib)
    monkeypatch.setattr(
        pdk, "settings", types.SimpleNamespace(get_pdk_name=lambda: pdk_name, get_project_name=lambda: "project")
    )
    with pytest.raises(ImportError, match=re.escape(f"Module '{shown}' does not expose a PDK")):
        pdk._get_pdk.__wrapped__()
