"""Fixtures of the layout-cache tests: a scratch project, its own factory
database and an empty process-wide cell library."""

import contextlib
import shutil
import tempfile
from pathlib import Path

import pytest

import quillet
from vorlane import settings
from vorlane.core import database
from vorlane.models import FactoryRecord


@contextlib.contextmanager
def configured(root, database_file):
    """The project `root` (made here) configured, with an empty library."""
    root.mkdir()
    (root / "pyproject.toml").write_text('[tool.vorlane]\nname = "proj"\n')
    settings.configure(root)
    database.configure(database_file)
    layers = snapshot_layers()
    quillet.celldb.clear()
    try:
        yield root
    finally:
        restore_layers(layers)
        database.reset()
        settings.reset()


@pytest.fixture
def project(tmp_path):
    """A project in tmp_path whose build directory does not exist yet."""
    with configured(tmp_path / "proj", tmp_path / "factories.sqlite") as root:
        yield root


@pytest.fixture
def open_project(tmp_path):
    """A project as above that other users can reach (tmp_path lies in a
    directory of root's alone): in a directory of its own, mode 0755, under
    the system's temporary directory."""
    parent = Path(tempfile.mkdtemp())
    parent.chmod(0o755)
    try:
        with configured(parent / "proj", tmp_path / "factories.sqlite") as root:
            # Whatever the umask, the other users read the project.
            root.chmod(0o755)
            (root / "pyproject.toml").chmod(0o644)
            yield root
    finally:
        shutil.rmtree(parent)


def snapshot_layers():
    layout = quillet.celldb.layout
    return [(index, layout.get_info(index)) for index in layout.layer_indexes()]


def restore_layers(layers):
    """An empty library with the layer table it had: a cache load drops the
    layers, and the PDKs' layer enumerations hold the old indices."""
    quillet.celldb.clear(keep_layers=False)
    layout = quillet.celldb.layout
    for index, info in layers:
        layout.insert_layer_at(index, info)


class Library:
    """Builds cells in the process-wide library, with factories and records."""

    def cell(self, name, factory=None, *, uses=()):
        component = quillet.Component(name)
        if factory is not None:
            component.base.factory_name = factory
            if not database.get_factories_by_name(factory):
                database.add_factories(FactoryRecord(name=factory, status="SUCCESS"))
        for child in uses:
            component.add_ref(child)
        return component

    @staticmethod
    def statuses():
        return {name: record.status for name, record in database.get_all_factories().items()}

    @staticmethod
    def registered():
        return {index: tkcell.name for index, tkcell in quillet.celldb.tkcells.items()}


@pytest.fixture
def library(project):
    return Library()


class RecordingDatabase:
    """Stands in front of the factory database and records the pruning calls."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        real = getattr(database, name)

        def record(*args, **kwargs):
            self.calls.append((name, args))
            return real(*args, **kwargs)

        return record


@pytest.fixture
def recording_db(monkeypatch, project):
    from vorlane.core import celldb

    recorder = RecordingDatabase()
    monkeypatch.setattr(celldb, "db", recorder)
    return recorder

