"""Fixtures of the check tests: the fake check service and the `check` module loaded against a test project."""

import importlib
import sys

import pytest

from vorlane import settings

from check_service_fake import FakeService


@pytest.fixture
def service():
    fake = FakeService()
    fake.thread.start()
    yield fake
    fake.server.shutdown()
    fake.server.server_close()
    fake.thread.join(5)


@pytest.fixture(scope="session")
def check(tmp_path_factory):
    """The `check` module. It reads the settings once when it loads, so a project is configured first."""
    if "vorlane.core.check" not in sys.modules:
        project = tmp_path_factory.mktemp("check-project")
        (project / "pyproject.toml").write_text('[project]\nname = "proj"\n\n[tool.vorlane]\n')
        settings.configure(project)
        try:
            importlib.import_module("vorlane.core.check")
        finally:
            settings.reset()
    return sys.modules["vorlane.core.check"]


@pytest.fixture
def calls(check, monkeypatch):
    """Records every call the module makes to the HTTP client, passing it on unchanged."""
    import httpx

    made = []

    def recorder(name):
        def call(url, **kwargs):
            made.append((name, url, kwargs))
            return getattr(httpx, name)(url, **kwargs)

        return call

    monkeypatch.setattr(check, "httpx", type("httpx", (), {"get": recorder("get"), "post": recorder("post")}))
    return made
