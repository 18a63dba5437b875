"""Fixtures of the dependency-graph tests: project copies and analyser data."""

import shutil
import sys
import types
from pathlib import Path

import pytest

from vorlane import settings
from vorlane.core import reachmap

PROJECTS = Path(__file__).resolve().parents[1] / "fixtures" / "projects"


@pytest.fixture
def demo(tmp_path):
    """The demo project copied into tmp_path and configured."""
    root = tmp_path / "demo"
    shutil.copytree(PROJECTS / "demo", root)
    settings.configure(root)
    reachmap.default_lib_paths.cache_clear()
    yield root
    reachmap.default_lib_paths.cache_clear()
    settings.reset()
    for name, module in list(sys.modules.items()):
        file = getattr(module, "__file__", None)
        if isinstance(file, str) and file.startswith(str(tmp_path)):
            del sys.modules[name]


@pytest.fixture
def fake_settings(tmp_path, monkeypatch):
    """Replaces the module's settings binding: pics directory tmp_path/pics, no ignored paths."""
    state = types.SimpleNamespace(pics=tmp_path / "pics", ignored=frozenset())
    fake = types.SimpleNamespace(get_pics_dir=lambda: state.pics, ignored_paths=lambda: state.ignored)
    monkeypatch.setattr(reachmap, "settings", fake)
    return state


@pytest.fixture
def graph_data(tmp_path):
    """Builds analyser data: `make({full_name: entry})`, modules derived from the names."""

    def make(functions):
        """Analyser data for `functions`, with a source file per module."""
        modules = {}
        for full_name in functions:
            module = full_name.rpartition(".")[0]
            path = tmp_path / "src" / (module.replace(".", "/") + ".py")
            path.parent.mkdir(parents=True, exist_ok=True)
            path.touch()
            modules[module] = {"path": str(path), "errors": []}
        return {"functions": dict(functions), "modules": modules}

    return make


