"""Fixtures of the netlist schema tests: a stand-in PDK and the schema template."""

import os
import shutil
from pathlib import Path

import pytest

from vorlane import settings
from vorlane.core import pdk, schema

from schema_fakes import REPO_TEMPLATE, FakePdk

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "photonics_demo"


@pytest.fixture(scope="session", autouse=True)
def staged_template():
    """Puts the repository's template where a locally staged build of the module looks for it.

    An installed build ships the template itself; a build staged under
    build/<dir>/stage/ carries only the extension modules.
    """
    target = Path(schema.VLN_DIR) / "assets" / "json" / "base_schema.json"
    if "stage" in target.parts:
        target.parent.mkdir(parents=True, exist_ok=True)
        # Each worker of a parallel run puts it there while others read it:
        # a copy beside it, renamed over it, so that a reader meets it whole.
        copy = target.with_name(f"{target.name}.{os.getpid()}")
        shutil.copyfile(REPO_TEMPLATE, copy)
        copy.replace(target)
    return target


@pytest.fixture(autouse=True)
def fresh_cross_section_memo():
    schema._check_cross_section.cache_clear()
    yield
    schema._check_cross_section.cache_clear()


@pytest.fixture
def template_dir(tmp_path, monkeypatch):
    """A package directory holding a copy of the repository's template, as the module's VLN_DIR.

    Returns the template file; a test may rewrite it.
    """
    package = tmp_path / "package"
    template = package / "assets" / "json" / "base_schema.json"
    template.parent.mkdir(parents=True)
    shutil.copyfile(REPO_TEMPLATE, template)
    monkeypatch.setattr(schema, "VLN_DIR", package)
    return template


@pytest.fixture
def use_pdk(monkeypatch, template_dir):
    """Returns `use(cells=None, cross_sections=None) -> FakePdk`, made the module's active PDK."""

    def use(cells=None, cross_sections=None):
        pdk = FakePdk(cells, cross_sections)

        def get_pdk():
            pdk.get_pdk_calls += 1
            return pdk

        monkeypatch.setattr(schema, "get_pdk", get_pdk)
        return pdk

    return use


@pytest.fixture
def example_project(tmp_path, template_dir):
    """A copy of the example project, configured, with its real PDK active."""
    project = tmp_path / "photonics_demo"
    shutil.copytree(EXAMPLE, project, ignore=shutil.ignore_patterns("build"))
    settings.configure(project)
    pdk._get_pdk.cache_clear()
    pdk.get_base_pdk.cache_clear()
    yield project
    pdk._get_pdk.cache_clear()
    pdk.get_base_pdk.cache_clear()
    settings.reset()
