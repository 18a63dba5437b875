"""Project settings: discovery, defaults, overrides, type checks, re-reading."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from vorlane import settings


@pytest.fixture(autouse=True)
def _clean_settings():
    settings.reset()
    yield
    settings.reset()


def write_project(directory: Path, body: str) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / "pyproject.toml"
    path.write_text(body, encoding="utf-8")
    return path


DEMO = '[tool.vorlane]\nname = "demo"\n'


# ---------------------------------------------------------------------------
# Discovery


def test_discovery_walks_up_to_the_nearest_vorlane_table(tmp_path, monkeypatch):
    write_project(tmp_path / "outer", DEMO)
    # A pyproject.toml without [tool.vorlane] on the way up is passed over.
    write_project(tmp_path / "outer" / "inner", '[project]\nname = "other"\n')
    deep = tmp_path / "outer" / "inner" / "a" / "b"
    deep.mkdir(parents=True)
    monkeypatch.chdir(deep)
    assert settings.get_project_dir() == (tmp_path / "outer").resolve()
    assert settings.get_project_name() == "demo"

    # The nearest table wins.
    write_project(tmp_path / "outer" / "inner" / "a", '[tool.vorlane]\nname = "near"\n')
    assert settings.get_project_name() == "near"


def test_no_project_found(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match="^no vorlane project found$"):
        settings.get_settings()


def test_configure_takes_precedence_and_reset_forgets_it(tmp_path, monkeypatch):
    write_project(tmp_path / "cwd", '[tool.vorlane]\nname = "found"\n')
    write_project(tmp_path / "chosen", '[tool.vorlane]\nname = "chosen"\n')
    monkeypatch.chdir(tmp_path / "cwd")
    settings.configure(tmp_path / "chosen")
    assert settings.get_project_name() == "chosen"
    settings.reset()
    assert settings.get_project_name() == "found"


@pytest.mark.parametrize(
    ("args", "kwargs", "error"),
    [
        (("missing",), {}, FileNotFoundError),
        ((".",), {"overrides": [("a", 1)]}, TypeError),
    ],
)
def test_configure_misuse(tmp_path, monkeypatch, args, kwargs, error):
    write_project(tmp_path, DEMO)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        settings.configure(*args, **kwargs)


# ---------------------------------------------------------------------------
# Defaults and results


def test_defaults_are_filled_in_except_api_host(tmp_path):
    write_project(tmp_path, DEMO)
    settings.configure(tmp_path)
    got = settings.get_settings()
    assert got == {
        "name": "demo",
        "is_pdk": False,
        "ignore": [],
        "paths": {
            "pics": "demo/pics",
            "build": "build",
            "gds": "build/gds",
            "log": "build/log",
            "simulations": "build/simulations",
        },
        "pdk": {"name": "generic"},
        "lvs": {"engine": None},
        "drc": {"pdk": None, "process": "", "timeout": 600, "host": "http://localhost"},
        "api": {"key": ""},
    }
    assert type(got) is dict
    assert all(type(got[section]) is dict for section in ("paths", "pdk", "lvs", "drc", "api"))


def test_get_settings_returns_a_new_dict_every_call(tmp_path):
    write_project(tmp_path, DEMO)
    settings.configure(tmp_path)
    first = settings.get_settings()
    first["drc"]["timeout"] = 1
    first["ignore"].append("x.py")
    second = settings.get_settings()
    assert second["drc"]["timeout"] == 600
    assert second["ignore"] == []
    assert second is not first


CUSTOM_PATHS = """
[tool.vorlane]
name = "demo"
[tool.vorlane.paths]
pics = "cells"
build = "out"
gds = "out/layouts"
log = "logs"
simulations = "sims"
"""


@pytest.mark.parametrize(
    ("body", "function", "relative"),
    [
        (DEMO, settings.get_pics_dir, "demo/pics"),
        (DEMO, settings.get_build_dir, "build"),
        (DEMO, settings.get_gds_dir, "build/gds"),
        (DEMO, settings.get_log_dir, "build/log"),
        (DEMO, settings.get_simulations_dir, "build/simulations"),
        (CUSTOM_PATHS, settings.get_pics_dir, "cells"),
        (CUSTOM_PATHS, settings.get_build_dir, "out"),
        (CUSTOM_PATHS, settings.get_gds_dir, "out/layouts"),
        (CUSTOM_PATHS, settings.get_log_dir, "logs"),
        (CUSTOM_PATHS, settings.get_simulations_dir, "sims"),
    ],
)
def test_directories_are_absolute_and_never_created(tmp_path, body, function, relative):
    write_project(tmp_path, body)
    settings.configure(tmp_path)
    got = function()
    assert isinstance(got, Path) and got.is_absolute()
    assert got == tmp_path.resolve() / relative
    assert not got.exists()


def test_pics_dir_follows_symbolic_links(tmp_path):
    write_project(tmp_path, '[tool.vorlane]\nname = "demo"\npaths.pics = "link"\n')
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    settings.configure(tmp_path)
    assert settings.get_pics_dir() == (tmp_path / "real").resolve()


@pytest.mark.parametrize(
    ("body", "name", "pdk", "is_pdk"),
    [
        (DEMO, "demo", "generic", False),
        ('[project]\nname = "my-proj"\n[tool.vorlane]\n', "my_proj", "generic", False),
        ('[project]\nname = "x"\n[tool.vorlane]\nname = "mine"\n', "mine", "generic", False),
        ('[tool.vorlane]\nname = "mypdk"\npdk.name = "mypdk"\n', "mypdk", "mypdk", True),
        ('[tool.vorlane]\nname = "a"\nis_pdk = true\n', "a", "generic", True),
        ('[tool.vorlane]\nname = "a"\nis_pdk = false\npdk.name = "a"\n', "a", "a", False),
    ],
)
def test_names_and_is_a_pdk(tmp_path, body, name, pdk, is_pdk):
    write_project(tmp_path, body)
    settings.configure(tmp_path)
    assert settings.get_project_name() == name
    assert settings.get_pdk_name() == pdk
    assert settings.is_a_pdk() is is_pdk


def test_project_without_a_name(tmp_path):
    write_project(tmp_path, "[tool.vorlane]\n")
    settings.configure(tmp_path)
    with pytest.raises(ValueError, match="name"):
        settings.get_project_name()
    assert "name" not in settings.get_settings()


def test_ignored_paths_are_resolved_below_the_pics_dir(tmp_path):
    write_project(tmp_path, DEMO + 'ignore = ["ignored.py", "sub/../other.py"]\n')
    settings.configure(tmp_path)
    pics = settings.get_pics_dir()
    got = settings.ignored_paths()
    assert type(got) is frozenset
    assert got == {pics / "ignored.py", pics / "other.py"}
    assert (pics / "ignored.py").resolve() in got


def test_empty_ignore(tmp_path):
    write_project(tmp_path, DEMO)
    settings.configure(tmp_path)
    assert settings.ignored_paths() == frozenset()


# ---------------------------------------------------------------------------
# Type checks of the file


@pytest.mark.parametrize(
    ("snippet", "key"),
    [
        ("name = 3", "'name'"),
        ('is_pdk = "yes"', "'is_pdk'"),
        ('ignore = "a.py"', "'ignore'"),
        ("ignore = [1]", "'ignore'"),
        ("paths.build = 1", "'paths.build'"),
        ("pdk.name = false", "'pdk.name'"),
        ("lvs.engine = 1", "'lvs.engine'"),
        ('drc.timeout = "600"', "'drc.timeout'"),
        ("drc.timeout = true", "'drc.timeout'"),
        ("drc.timeout = 1.5", "'drc.timeout'"),
        ("drc.host = 1", "'drc.host'"),
        ("api.key = 1", "'api.key'"),
        ('api = "x"', "'api'"),
    ],
)
def test_wrong_types_name_the_key(tmp_path, snippet, key):
    base = "[tool.vorlane]\n" if snippet.startswith("name") else DEMO
    write_project(tmp_path, base + snippet + "\n")
    settings.configure(tmp_path)
    with pytest.raises(TypeError, match=key):
        settings.get_settings()


# ---------------------------------------------------------------------------
# Overrides


@pytest.mark.parametrize(
    ("overrides", "check"),
    [
        ({"api": settings.ABSENT}, lambda s: "api" not in s),
        ({"lvs": {"engine": settings.ABSENT}}, lambda s: s["lvs"] == {}),
        ({"ignore": settings.ABSENT}, lambda s: "ignore" not in s),
        ({"drc": {"pdk": None}}, lambda s: s["drc"]["pdk"] is None),
        ({"drc": {"pdk": ""}}, lambda s: s["drc"]["pdk"] == ""),
        ({"lvs": {"engine": "norrik"}}, lambda s: s["lvs"]["engine"] == "norrik"),
        ({"api": {"host": "http://h"}}, lambda s: s["api"] == {"key": "k", "host": "http://h"}),
        ({"drc": {"timeout": 5}}, lambda s: s["drc"] == {**s["drc"], "timeout": 5, "process": "p"}),
        # Overrides are not type-checked, so callers' own checks can be exercised.
        ({"lvs": {"engine": 42}}, lambda s: s["lvs"]["engine"] == 42),
        ({"name": "other"}, lambda s: s["paths"]["pics"] == "other/pics"),
    ],
)
def test_overrides_are_deep_merged(tmp_path, overrides, check):
    write_project(tmp_path, DEMO + 'drc.process = "p"\napi.key = "k"\n')
    settings.configure(tmp_path, overrides=overrides)
    assert check(settings.get_settings())


def test_overrides_are_copied_at_configure(tmp_path):
    write_project(tmp_path, DEMO)
    overrides = {"drc": {"timeout": 5}}
    settings.configure(tmp_path, overrides=overrides)
    overrides["drc"]["timeout"] = 9
    assert settings.get_settings()["drc"]["timeout"] == 5


# ---------------------------------------------------------------------------
# Cache keyed on the file's modification time


def test_file_is_read_again_when_its_mtime_changes(tmp_path):
    path = write_project(tmp_path, DEMO + "drc.timeout = 1\n")
    settings.configure(tmp_path)
    assert settings.get_settings()["drc"]["timeout"] == 1
    stamp = path.stat().st_mtime_ns

    # Same modification time: the cached parse is kept.
    path.write_text(DEMO + "drc.timeout = 2\n", encoding="utf-8")
    os.utime(path, ns=(stamp, stamp))
    assert settings.get_settings()["drc"]["timeout"] == 1

    # New modification time: the file is read again.
    os.utime(path, ns=(stamp + 10**9, stamp + 10**9))
    assert settings.get_settings()["drc"]["timeout"] == 2
