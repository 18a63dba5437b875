"""Fixture projects for the PDK tests, built in tmp_path from tests/fixtures/pdks."""

import shutil
import sys
from pathlib import Path

from vorlane.core import pdk

FIXTURES = Path(__file__).resolve().parent.parent / "fixtures" / "pdks"


def copy_fixture_tree(tmp_path: Path, project: str) -> Path:
    """Copies the project `project` and the PDK packages into tmp_path; returns the project dir."""
    project_dir = tmp_path / project
    shutil.copytree(FIXTURES / "projects" / project, project_dir)
    shutil.copytree(FIXTURES / "packages", tmp_path / "packages")
    return project_dir


def forget_modules_under(root: Path) -> None:
    for name, module in list(sys.modules.items()):
        location = getattr(module, "__file__", None)
        if location and Path(location).resolve().is_relative_to(root.resolve()):
            del sys.modules[name]


def clear_pdk_caches() -> None:
    pdk._get_pdk.cache_clear()
    pdk.get_base_pdk.cache_clear()
    # No fixture PDK stays active in the layout library for later tests.
    from quillet import _pdk

    _pdk._active = None
