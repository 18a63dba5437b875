"""A project whose simulations directory is the store under test."""

import pytest

from vorlane import settings


@pytest.fixture
def project(tmp_path):
    """A configured project in tmp_path; returns its directory. The store's root
    is `<project>/build/simulations` and does not exist yet."""
    directory = tmp_path / "proj"
    directory.mkdir()
    (directory / "pyproject.toml").write_text('[project]\nname = "proj"\n\n[tool.vorlane]\n')
    settings.configure(directory)
    yield directory
    settings.reset()


@pytest.fixture
def root(project):
    return project / "build" / "simulations"
