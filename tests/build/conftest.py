"""Fixtures of the build tests: a scratch project with its own factory
database, a small PDK of the cells in build_cells.py, and the schema and
static-record services replaced by local fakes."""

import types

import pytest

import quillet as ql
from vorlane import settings
from vorlane.core import build, communication, database
from vorlane.models import FactoryRecord

import build_cells

RING_YAML = """\
instances:
  r1:
    component: straight
  r2: straight
"""


class Project:
    def __init__(self, root):
        self.root = root
        self.gds_dir = root / "build" / "gds"
        self.log_dir = root / "build" / "log"
        self.schemas_dir = root / "build" / "schemas"
        self.ring_yaml = root / "proj" / "pics" / "ring.pic.yml"
        self.cells = {
            "straight": build_cells.straight,
            "broken": build_cells.broken,
            "ring": build_cells.ring,
        }
        self.pdk = ql.Pdk("test", cells=self.cells)
        self.static_records = {}
        self.schema_calls = []

    def store(self, name, source="", status="UNKNOWN"):
        database.add_factories(FactoryRecord(name=name, source=str(source), status=status))

    def status(self, name):
        return database.get_factories_by_name(name)[name].status

    def messages(self):
        return [(type(message).__name__, getattr(message, "cell", None)) for message in communication.sent]

    def fake_schema(self, netlist):
        self.schema_calls.append(netlist)
        if not isinstance(netlist, dict):
            raise TypeError(f"Expected dict, got {type(netlist).__name__}")
        return {"title": "links", "instances": sorted(netlist.get("instances", {})), "odd": object()}


@pytest.fixture
def project(tmp_path, monkeypatch):
    root = tmp_path / "proj"
    (root / "proj" / "pics").mkdir(parents=True)
    (root / "pyproject.toml").write_text('[tool.vorlane]\nname = "proj"\n')
    settings.configure(root)
    database.configure(tmp_path / "factories.sqlite")
    communication.reset()
    env = Project(root)
    env.log_dir.mkdir(parents=True)
    env.ring_yaml.write_text(RING_YAML)
    for name in ("straight", "broken"):
        env.store(name, "proj/pics/cells.py")
    env.store("ring", env.ring_yaml)
    monkeypatch.setattr(build, "pdk", types.SimpleNamespace(get_pdk=lambda: env.pdk))
    monkeypatch.setattr(build, "rmap", types.SimpleNamespace(get_static_records=lambda: env.static_records))
    monkeypatch.setattr(build, "linkscan_schema", env.fake_schema)
    yield env
    communication.reset()
    database.reset()
    settings.reset()
