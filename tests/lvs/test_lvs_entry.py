"""The LVS entry: which engine runs, from the argument or the settings."""

from __future__ import annotations

from pathlib import Path

import pytest

import vorlane.settings
from vorlane.core import lvs


@pytest.fixture
def engines(monkeypatch):
    """Both engines replaced by recorders; returns the list of (engine, keywords) calls."""
    calls = []
    monkeypatch.setattr(lvs, "optical_lvs", lambda **kw: calls.append(("optical", kw)) or "optical report")
    monkeypatch.setattr(lvs, "_run_norrik_lvs", lambda **kw: calls.append(("norrik", kw)) or "norrik report")
    return calls


def use_settings(monkeypatch, settings):
    monkeypatch.setattr(vorlane.settings, "get_settings", lambda: settings)


@pytest.mark.parametrize(
    ("engine", "setting", "chosen"),
    [
        (None, "norrik", "norrik"),
        (None, None, "optical"),
        (None, "tavrix", "optical"),
        ("norrik", "tavrix", "norrik"),
        ("tavrix", "norrik", "optical"),
        ("Norrik", None, "optical"),
        ("norrik ", None, "optical"),
        ("", "norrik", "optical"),
    ],
)
def test_engine_choice(engines, monkeypatch, engine, setting, chosen):
    use_settings(monkeypatch, {"lvs": {"engine": setting}})
    assert lvs.run_lvs("cell", "top.pic.yml", {"c": [["a", "b"]]}, engine=engine) == f"{chosen} report"
    expected = {"cell": "cell", "ref": "top.pic.yml"}
    if chosen == "optical":
        expected["equivalent_ports"] = {"c": [["a", "b"]]}
    assert engines == [(chosen, expected)]


def test_explicit_engine_reads_no_settings(engines, monkeypatch):
    monkeypatch.setattr(vorlane.settings, "get_settings", lambda: pytest.fail("settings read"))
    lvs.run_lvs("cell", engine="tavrix")
    assert engines == [("optical", {"cell": "cell", "ref": None, "equivalent_ports": None})]


@pytest.mark.parametrize("configured", [False, True])
def test_outside_engine_needs_a_reference(engines, monkeypatch, configured):
    use_settings(monkeypatch, {"lvs": {"engine": "norrik"}})
    with pytest.raises(ValueError, match=r"^The 'norrik' engine requires a reference netlist path\.$"):
        lvs.run_lvs("cell", equivalent_ports={}, engine=None if configured else "norrik")
    assert engines == []


@pytest.mark.parametrize(
    ("settings", "error", "message"),
    [
        ({}, KeyError, "lvs"),
        ({"lvs": {}}, KeyError, "engine"),
        ({"lvs": {"engine": 3}}, TypeError, "Expected str, got int"),
    ],
)
def test_bad_settings(engines, monkeypatch, settings, error, message):
    use_settings(monkeypatch, settings)
    with pytest.raises(error, match=message):
        lvs.run_lvs("cell")
    assert engines == []


class Text(str):
    pass


@pytest.mark.parametrize(
    ("kwargs", "name", "expected"),
    [
        ({"ref": Path("top.pic.yml")}, "ref", "str"),
        ({"ref": Text("top.pic.yml")}, "ref", "str"),
        ({"equivalent_ports": []}, "equivalent_ports", "dict"),
        ({"engine": b"norrik"}, "engine", "str"),
    ],
)
def test_argument_types(engines, kwargs, name, expected):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected {expected}, got "):
        lvs.run_lvs("cell", **kwargs)
    assert engines == []
