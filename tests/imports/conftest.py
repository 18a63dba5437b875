"""Fixture projects for the project-import tests, copied into tmp_path."""

import shutil
import sys
from pathlib import Path

import pytest

from vorlane import settings
from vorlane.core import imports

PROJECTS = Path(__file__).resolve().parents[1] / "fixtures" / "projects"


def forget_modules_under(directory):
    """Drops every module loaded from a file below `directory` (and the schematic modules)."""
    prefix = str(directory)
    for name, module in list(sys.modules.items()):
        file = getattr(module, "__file__", None)
        if isinstance(file, str) and file.startswith(prefix):
            del sys.modules[name]


@pytest.fixture
def project_copy(tmp_path):
    """Returns `copy(name) -> project directory`, configured as the current project."""

    def copy(name="demo"):
        root = tmp_path / name
        shutil.copytree(PROJECTS / name, root)
        settings.configure(root)
        return root

    imports._find_partial_definition_in_base_pdk.cache_clear()
    yield copy
    forget_modules_under(tmp_path)
    imports._find_partial_definition_in_base_pdk.cache_clear()
    settings.reset()


@pytest.fixture
def demo(project_copy):
    return project_copy("demo")


@pytest.fixture
def pics(demo):
    return demo / "demo" / "pics"
