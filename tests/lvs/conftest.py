"""Fixtures of the LVS tests: the example project in a temporary directory, fake cells."""

from __future__ import annotations

import shutil
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "photonics_demo"


@pytest.fixture
def project(tmp_path, monkeypatch):
    """A copy of the example project as the current project, with fresh libraries and caches.

    Returns its pics directory.
    """
    import norrik
    import quillet as ql
    from quillet.generic_tech import get_generic_pdk
    from vorlane import settings
    from vorlane.core import pdk

    root = tmp_path / "photonics_demo"
    shutil.copytree(EXAMPLE, root, ignore=shutil.ignore_patterns("build", "__pycache__"))
    monkeypatch.syspath_prepend(str(root))
    settings.configure(root, overrides={"paths": {"build": str(tmp_path / "build")}})
    pdk._get_pdk.cache_clear()
    pdk.get_base_pdk.cache_clear()
    ql.celldb.clear()
    get_generic_pdk().activate()
    norrik.reset()
    yield root / "photonics_demo" / "pics"
    for name in [m for m in sys.modules if m == "photonics_demo" or m.startswith("photonics_demo.")]:
        sys.modules.pop(name)
    ql.celldb.clear()
    # The project's factories go with its modules; the library's own stay.
    for name, factory in list(ql.celldb.factories.items()):
        if getattr(factory.function, "__module__", "").startswith("photonics_demo"):
            del ql.celldb.factories[name]
    norrik.reset()
    pdk._get_pdk.cache_clear()
    pdk.get_base_pdk.cache_clear()
    settings.reset()


class FakeLibrary(dict):
    """A cell library: cells by index and a factory registry."""

    def __init__(self):
        super().__init__()
        self.factories = {}


class FakeCell:
    """Just enough of a layout cell for gathering equivalent ports and duplicating."""

    def __init__(self, library, index, name, groups=None, factory=None, called=()):
        self.celldb, self.index, self.name = library, index, name
        self.lvs_equivalent_ports, self.factory, self.called = groups, factory, list(called)
        self.insts, self.schematic, self.duplicates = [], None, 0
        library[index] = self

    def cell_index(self):
        return self.index

    def called_cells(self):
        return self.called

    def has_factory_name(self):
        return self.factory is not None

    @property
    def factory_name(self):
        if self.factory is None:
            raise ValueError("no factory")
        return self.factory

    def dup(self):
        self.duplicates += 1
        return self


@pytest.fixture
def fake_cells():
    """A top cell calling three cells: own groups, groups by factory, neither."""
    library = FakeLibrary()
    library.factories["pads"] = SimpleNamespace(lvs_equivalent_ports=[["e1", "e2"]])
    library.factories["plain"] = SimpleNamespace(lvs_equivalent_ports=None)
    own = FakeCell(library, 1, "own", groups=[["a", "b"]], factory="pads")
    by_factory = FakeCell(library, 2, "pads_1234", factory="pads")
    neither = FakeCell(library, 3, "plain_cell", factory="plain")
    top = FakeCell(library, 0, "top", called=[1, 2, 3])
    return SimpleNamespace(library=library, top=top, own=own, by_factory=by_factory, neither=neither)
