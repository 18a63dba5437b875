"""Record, message and simulation types; model registration."""

from __future__ import annotations

import copy
import json
from pathlib import Path

import networkx as nx
import pytest
from pydantic import ValidationError

from vorlane import models as m
from vorlane import settings
from vorlane.core import models as core_models


@pytest.fixture
def project(tmp_path):
    (tmp_path / "pyproject.toml").write_text('[tool.vorlane]\nname = "demo"\n', encoding="utf-8")
    settings.configure(tmp_path)
    yield tmp_path.resolve()
    settings.reset()


# ---------------------------------------------------------------------------
# FactoryRecord


def test_record_defaults_and_repr():
    record = m.FactoryRecord(name="mzi")
    assert record.model_dump() == {
        "name": "mzi",
        "source": "",
        "status": "UNKNOWN",
        "message": "",
        "ignored_sources": "[]",
        "pdk_type": "pdk",
    }
    assert repr(record).startswith("FactoryRecord(name='mzi', source=''")


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"name": "a", "status": "DONE"},
        {"name": "a", "pdk_type": "other"},
        {"name": "a", "colour": "red"},
        {"name": "a", "source": Path("/x.py")},
        {"name": 1},
    ],
)
def test_record_construction_validates(kwargs):
    with pytest.raises(ValidationError):
        m.FactoryRecord(**kwargs)


def test_record_value_semantics():
    record = m.FactoryRecord(name="a", source="/x.py", status="ERROR", message="bad")
    twin = record.model_copy()
    deep = copy.deepcopy(record)
    assert twin == record == deep and twin is not record
    twin.status = "SUCCESS"
    deep.message = "other"
    assert twin != record and deep != record
    moved = record.model_copy(update={"source": "y.py", "pdk_type": "base_pdk"})
    assert (moved.name, moved.source, moved.pdk_type) == ("a", "y.py", "base_pdk")
    # Assignment is not validated.
    record.name = "renamed"
    assert record.name == "renamed"


def test_from_reachmap():
    graph = nx.DiGraph()
    graph.add_node(
        "mzi",
        source="/p/demo/pics/mzi.py",
        other_sources=[Path("/p/b.py"), "c.py"],
        pdk_type="base_pdk",
    )
    graph.add_node("partial", source=Path("/p/x.py"), other_sources=[], pdk_type="pdk")
    graph.add_node("bare", source="/p/y.py")
    record = m.FactoryRecord.from_reachmap(graph, "mzi")
    assert record == m.FactoryRecord(
        name="mzi",
        source="/p/demo/pics/mzi.py",
        ignored_sources='["/p/b.py", "c.py"]',
        pdk_type="base_pdk",
    )
    assert m.FactoryRecord.from_reachmap(graph, "partial").source == "/p/x.py"
    with pytest.raises(KeyError):
        m.FactoryRecord.from_reachmap(graph, "bare")


@pytest.mark.parametrize(
    ("source", "relative"),
    [
        ("demo/pics/mzi.py", "demo/pics/mzi.py"),
        ("demo/pics/../other.py", "demo/other.py"),
        ("../outside.py", "../outside.py"),
    ],
)
def test_absolute_source(project, source, relative):
    record = m.FactoryRecord(name="a", source=source)
    assert record.absolute_source() == (project / relative).resolve()
    absolute = m.FactoryRecord(name="a", source=str(project / relative))
    assert absolute.absolute_source() == record.absolute_source()


def test_absolute_source_follows_links_and_empty_is_none(project):
    (project / "real").mkdir()
    (project / "link").symlink_to(project / "real")
    linked = m.FactoryRecord(name="a", source="link/c.py")
    assert linked.absolute_source() == project / "real" / "c.py"
    assert m.FactoryRecord(name="a").absolute_source() is None


def test_ignored_sources_lists(project):
    record = m.FactoryRecord(name="a", ignored_sources=json.dumps(["x/../b.py", "/abs/c.py"]))
    assert record.ignored_sources_list() == ["x/../b.py", "/abs/c.py"]
    assert record.absolute_ignored_sources_list() == [project / "b.py", Path("/abs/c.py")]
    assert m.FactoryRecord(name="a").absolute_ignored_sources_list() == []


# ---------------------------------------------------------------------------
# IDE messages


@pytest.mark.parametrize(
    ("cls", "kwargs", "kind"),
    [
        (m.ReloadFactoriesMessage, {}, "reloadFactories"),
        (m.ReloadLayoutMessage, {"cell": "mzi"}, "reloadLayout"),
        (m.ShowGdsMessage, {"gds": "/b/mzi.gds", "lyrdb": ""}, "showGds"),
        (m.SolidviewMessage, {"content": "{}"}, "solidview"),
    ],
)
def test_messages(cls, kwargs, kind):
    message = cls(**kwargs)
    assert message.model_dump() == kwargs
    assert cls.kind == message.kind == kind
    assert "kind" not in cls.model_fields
    with pytest.raises(ValidationError):
        message.anything = 1  # frozen


@pytest.mark.parametrize(
    ("cls", "kwargs"),
    [
        (m.ReloadFactoriesMessage, {"cell": "x"}),
        (m.ReloadLayoutMessage, {}),
        (m.ReloadLayoutMessage, {"cell": 1}),
        (m.ShowGdsMessage, {"gds": Path("/b/mzi.gds"), "lyrdb": ""}),
        (m.ShowGdsMessage, {"gds": "/b/mzi.gds"}),
        (m.SolidviewMessage, {"content": b"{}"}),
    ],
)
def test_messages_are_strict(cls, kwargs):
    with pytest.raises(ValidationError):
        cls(**kwargs)


# ---------------------------------------------------------------------------
# Simulation records


def stored(**changes):
    values = {
        "component_name": "mzi",
        "factory_name": "mzi",
        "component_settings": {"length": 10.0},
        "model_parameters": {},
        "hyperparameters": m.SimulationHyperparameters(wl=[1.5, 1.6], mode="te"),
        "simulation_type": "sax",
        "simulation_id": "0123456789abcdef",
        "pdk_name": "generic",
        "pdk_version": "",
        "simulation_date": "2024-01-02T03:04:05.000006+00:00",
        "vorlane_version": "0.1.0.dev0",
        "result": {"s21": [0.5]},
        "wavelengths": [1.55],
        "execution_time_seconds": 0.25,
        "status": "success",
        "error_message": "",
    }
    values.update(changes)
    return m.StoredSimulationResult(**values)


def test_hyperparameters_dump_exactly_the_keywords():
    dumped = m.SimulationHyperparameters(b=1, a={"x": None}).model_dump()
    assert type(dumped) is dict and dumped == {"b": 1, "a": {"x": None}}
    assert list(dumped) == ["b", "a"]
    assert m.SimulationHyperparameters().model_dump() == {}


def test_stored_result_round_trip_keeps_field_order():
    record = stored()
    dumped = record.model_dump()
    assert list(dumped) == [
        "component_name", "factory_name", "component_settings", "model_parameters",
        "hyperparameters", "simulation_type", "simulation_id", "pdk_name", "pdk_version",
        "simulation_date", "vorlane_version", "result", "wavelengths",
        "execution_time_seconds", "status", "error_message",
    ]  # fmt: skip
    assert dumped["hyperparameters"] == {"wl": [1.5, 1.6], "mode": "te"}
    back = m.StoredSimulationResult.model_validate(json.loads(json.dumps(dumped)))
    assert back == record
    assert back.simulation_date == "2024-01-02T03:04:05.000006+00:00"


@pytest.mark.parametrize(
    "changes",
    [
        {"simulation_id": "0123456789ABCDEF"},
        {"simulation_id": "0123"},
        {"simulation_type": "fdtd"},
        {"status": "ok"},
        {"wavelengths": ["x"]},
        {"extra": 1},
    ],
)
def test_stored_result_rejects_bad_values(changes):
    with pytest.raises(ValidationError):
        stored(**changes)


def test_stored_result_needs_all_fields():
    with pytest.raises(ValidationError):
        m.StoredSimulationResult.model_validate({"component_name": "mzi"})


# ---------------------------------------------------------------------------
# Model registration


def test_register_models_records_calls():
    core_models.reset()
    graph = nx.DiGraph([("a", "b")])
    assert core_models.register_models(graph, reload=True) is None
    core_models.register_models(graph, reload=False)
    assert core_models.calls == [(("a", "b"), True), (("a", "b"), False)]
    core_models.reset()
    assert core_models.calls == []


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((["a"],), {}),
        ((nx.DiGraph(),), {"reload": 1}),
        ((), {"graph": nx.DiGraph()}),
        ((nx.DiGraph(), True), {}),
    ],
)
def test_register_models_misuse(args, kwargs):
    core_models.reset()
    with pytest.raises(TypeError):
        core_models.register_models(*args, **kwargs)
    assert core_models.calls == []
