"""The `use_project` fixture: a fixture project as the active one, caches cleared."""

import importlib

import pytest

from vorlane import settings

from pdk_projects import clear_pdk_caches, copy_fixture_tree, forget_modules_under


@pytest.fixture
def use_project(tmp_path, monkeypatch):
    """Returns `use(project, pdk_name=None, project_name=None) -> project dir`.

    The project's settings become the active ones, the project dir and the
    fixture PDK packages are importable, and both PDK caches start empty.
    Everything is undone afterwards.
    """

    def use(project, pdk_name=None, project_name=None):
        project_dir = copy_fixture_tree(tmp_path, project)
        monkeypatch.syspath_prepend(str(tmp_path / "packages"))
        monkeypatch.syspath_prepend(str(project_dir))
        importlib.invalidate_caches()
        overrides = {}
        if pdk_name is not None:
            overrides["pdk"] = {"name": pdk_name}
        if project_name is not None:
            overrides["name"] = project_name
        settings.configure(project_dir, overrides=overrides or None)
        clear_pdk_caches()
        return project_dir

    yield use
    clear_pdk_caches()
    settings.reset()
    forget_modules_under(tmp_path)

