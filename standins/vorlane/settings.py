"""Project settings of the host package (development stand-in).

The settings live in the ``[tool.vorlane]`` table of the project's
``pyproject.toml``, with one sub-table per section (``[tool.vorlane.drc]``,
``[tool.vorlane.paths]``, ...). The project is the directory given to
``configure()``; without it, the nearest directory at or above the current
directory whose ``pyproject.toml`` holds a ``[tool.vorlane]`` table.

The file is parsed with ``tomllib``; the parse is kept until the file's
modification time changes. No function here creates a directory.
"""

from __future__ import annotations

import copy
import os
import threading
import tomllib
from pathlib import Path
from typing import Any

__all__ = [
    "ABSENT",
    "configure",
    "get_build_dir",
    "get_gds_dir",
    "get_log_dir",
    "get_pdk_name",
    "get_pics_dir",
    "get_project_dir",
    "get_project_name",
    "get_settings",
    "get_simulations_dir",
    "ignored_paths",
    "is_a_pdk",
    "reset",
]


class _Absent:
    """Marker for an override that removes a key or a whole section."""

    _instance: _Absent | None = None

    def __new__(cls) -> _Absent:
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "ABSENT"

    def __bool__(self) -> bool:
        return False

    def __copy__(self) -> _Absent:
        return self

    def __deepcopy__(self, memo: dict) -> _Absent:
        return self

    def __reduce__(self) -> str:
        return "ABSENT"


ABSENT = _Absent()

_PYPROJECT = "pyproject.toml"

# Expected type of every known key, as (types, wording). Sections are
# sub-tables; a key missing here is kept as written and not checked.
_TEXT = ((str,), "a text")
_TOP_KEYS: dict[str, tuple[tuple[type, ...], str]] = {
    "name": _TEXT,
    "is_pdk": ((bool,), "a bool"),
}
_SECTION_KEYS: dict[str, dict[str, tuple[tuple[type, ...], str]]] = {
    "paths": {k: _TEXT for k in ("pics", "build", "gds", "log", "simulations")},
    "pdk": {"name": _TEXT},
    "lvs": {"engine": _TEXT},
    "drc": {"pdk": _TEXT, "process": _TEXT, "timeout": ((int,), "an int"), "host": _TEXT},
    "api": {"key": _TEXT, "host": _TEXT},
}

# Defaults filled in for keys the file does not set. ``paths.pics``, ``name``
# and ``is_pdk`` are derived; ``api.host`` has no default on purpose.
_SECTION_DEFAULTS: dict[str, dict[str, Any]] = {
    "paths": {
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

_lock = threading.RLock()
_configured_dir: Path | None = None
_overrides: dict[str, Any] | None = None
# pyproject path -> (mtime_ns, parsed document)
_parsed: dict[Path, tuple[int, dict[str, Any]]] = {}
# (pyproject path, mtime_ns) -> (project dir, settings, [project] table)
_loaded: tuple[tuple[Path, int], tuple[Path, dict[str, Any], dict[str, Any]]] | None = None
# Values derived from the current parse (see _derived_value).
_derived: dict[str, Any] = {}


# ---------------------------------------------------------------------------
# Test hooks


def configure(
    project_dir: str | os.PathLike[str], *, overrides: dict[str, Any] | None = None
) -> None:
    """Use the project in ``project_dir``; deep-merge ``overrides`` over its file.

    In ``overrides`` a value ``None`` sets None and ``ABSENT`` removes the key
    or section. Override values are not type-checked, so a test can hand the
    callers a value of a wrong type on purpose.
    """
    global _configured_dir, _overrides, _loaded
    if overrides is not None and type(overrides) is not dict:
        raise TypeError(f"overrides must be a dict or None, not {type(overrides).__name__}")
    directory = Path(project_dir).resolve()
    if not (directory / _PYPROJECT).is_file():
        raise FileNotFoundError(f"no {_PYPROJECT} in {directory}")
    with _lock:
        _configured_dir = directory
        _overrides = copy.deepcopy(overrides) if overrides else None
        _parsed.clear()
        _loaded = None
        _derived.clear()


def reset() -> None:
    """Forget the configured project, the overrides and every cached parse."""
    global _configured_dir, _overrides, _loaded
    with _lock:
        _configured_dir = None
        _overrides = None
        _parsed.clear()
        _loaded = None


# ---------------------------------------------------------------------------
# Reading the project file


def _read(path: Path) -> dict[str, Any]:
    mtime = path.stat().st_mtime_ns
    hit = _parsed.get(path)
    if hit is not None and hit[0] == mtime:
        return hit[1]
    with path.open("rb") as fh:
        document = tomllib.load(fh)
    _parsed[path] = (mtime, document)
    return document


def _has_vorlane_table(document: dict[str, Any]) -> bool:
    tool = document.get("tool")
    return isinstance(tool, dict) and "vorlane" in tool


def _find_pyproject() -> Path:
    if _configured_dir is not None:
        return _configured_dir / _PYPROJECT
    start = Path.cwd()
    for directory in (start, *start.parents):
        candidate = directory / _PYPROJECT
        if candidate.is_file() and _has_vorlane_table(_read(candidate)):
            return candidate
    raise RuntimeError("no vorlane project found")


def _check_type(key: str, value: Any, expected: tuple[tuple[type, ...], str]) -> None:
    types, wording = expected
    if type(value) not in types:
        raise TypeError(
            f"[tool.vorlane] key {key!r} must be {wording}, not {type(value).__name__}"
        )


def _validate(table: dict[str, Any]) -> None:
    """Check the types of the known keys of the file's table."""
    for key, expected in _TOP_KEYS.items():
        if key in table:
            _check_type(key, table[key], expected)
    if "ignore" in table:
        ignore = table["ignore"]
        if type(ignore) is not list or any(type(p) is not str for p in ignore):
            raise TypeError("[tool.vorlane] key 'ignore' must be a list of texts")
    for section, keys in _SECTION_KEYS.items():
        if section not in table:
            continue
        body = table[section]
        if type(body) is not dict:
            raise TypeError(
                f"[tool.vorlane] key {section!r} must be a table, not {type(body).__name__}"
            )
        for key, expected in keys.items():
            if key in body:
                _check_type(f"{section}.{key}", body[key], expected)


def _merge(base: dict[str, Any], overrides: dict[str, Any]) -> None:
    """Deep-merge ``overrides`` into ``base``; ``ABSENT`` stays as a marker."""
    for key, value in overrides.items():
        if type(value) is dict:
            target = base.get(key)
            if type(target) is not dict:
                target = {}
                base[key] = target
            _merge(target, value)
        else:
            base[key] = copy.deepcopy(value)


def _strip_absent(mapping: dict[str, Any]) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for key, value in mapping.items():
        if value is ABSENT:
            continue
        out[key] = _strip_absent(value) if type(value) is dict else value
    return out


def _derived_name(table: dict[str, Any], project: dict[str, Any]) -> str | None:
    name = table.get("name")
    if type(name) is str:
        return name
    name = project.get("name")
    if type(name) is str:
        return name.replace("-", "_")
    return None


def _pdk_name_of(table: dict[str, Any]) -> str:
    pdk = table.get("pdk")
    name = pdk.get("name") if type(pdk) is dict else None
    return name if type(name) is str and name else "generic"


def _build(document: dict[str, Any]) -> tuple[dict[str, Any], dict[str, Any]]:
    tool = document.get("tool", {})
    table = tool.get("vorlane", {}) if type(tool) is dict else {}
    if type(table) is not dict:
        raise TypeError("[tool.vorlane] must be a table")
    project = document.get("project", {})
    project = project if type(project) is dict else {}
    _validate(table)

    merged = copy.deepcopy(table)
    if _overrides:
        _merge(merged, _overrides)

    name = _derived_name(merged, project)
    if name is not None and "name" not in merged:
        merged["name"] = name
    merged.setdefault("ignore", [])
    for section, defaults in _SECTION_DEFAULTS.items():
        body = merged.setdefault(section, {})
        if type(body) is not dict:
            continue  # removed (ABSENT) or replaced by an override
        for key, value in defaults.items():
            body.setdefault(key, value)
        if section == "paths" and name is not None:
            body.setdefault("pics", f"{name}/pics")
    if name is not None and "is_pdk" not in merged:
        merged["is_pdk"] = _pdk_name_of(merged) == name
    return _strip_absent(merged), project


def _load() -> tuple[Path, dict[str, Any], dict[str, Any]]:
    """Return (project dir, settings, ``[project]`` table), re-read on mtime change."""
    global _loaded
    with _lock:
        pyproject = _find_pyproject()
        key = (pyproject, pyproject.stat().st_mtime_ns)
        if _loaded is not None and _loaded[0] == key:
            return _loaded[1]
        settings, project = _build(_read(pyproject))
        value = (pyproject.parent.resolve(), settings, project)
        _loaded = (key, value)
        _derived.clear()
        return value


def _derived_value(name: str, compute):
    """A value derived from the current parse, computed once per parse.

    The graph builder asks for the cells directory and the ignored paths once
    per function it reads; resolving them each time would dominate it.
    """
    _load()
    with _lock:
        if name not in _derived:
            _derived[name] = compute()
        return _derived[name]


def _section_value(section: str, key: str, default: Any) -> Any:
    body = _load()[1].get(section)
    if type(body) is not dict or body.get(key) is None:
        return default
    return body[key]


# ---------------------------------------------------------------------------
# Public functions


def get_settings() -> dict[str, Any]:
    """Return the project's settings as a new nested plain dict."""
    return _plain_copy(_load()[1])


def _plain_copy(value: Any) -> Any:
    """A deep copy of parsed TOML data (dicts, lists and immutable scalars),
    several times cheaper than copy.deepcopy; callers read the settings once
    per file they import."""
    if type(value) is dict:
        return {key: _plain_copy(item) for key, item in value.items()}
    if type(value) is list:
        return [_plain_copy(item) for item in value]
    return value


def get_project_dir() -> Path:
    """Return the resolved directory that holds the project's pyproject.toml."""
    return _load()[0]


def get_project_name() -> str:
    """Return ``[tool.vorlane].name``, else ``[project].name`` with ``-`` as ``_``."""
    _, settings, project = _load()
    name = settings.get("name")
    if type(name) is str:
        return name
    name = project.get("name")
    if type(name) is str:
        return name.replace("-", "_")
    raise ValueError(
        "the project has no name: set [tool.vorlane].name or [project].name in pyproject.toml"
    )


def get_pdk_name() -> str:
    """Return ``pdk.name``, or ``"generic"`` when it is unset."""
    return _pdk_name_of(_load()[1])


def is_a_pdk() -> bool:
    """Return ``is_pdk`` when given, else whether the PDK is the project itself."""
    value = _load()[1].get("is_pdk")
    if type(value) is bool:
        return value
    return get_pdk_name() == get_project_name()


def get_pics_dir() -> Path:
    """Return the resolved cells directory, whether or not it exists."""

    def resolve() -> Path:
        pics = _section_value("paths", "pics", None)
        if pics is None:
            pics = f"{get_project_name()}/pics"
        return (get_project_dir() / pics).resolve()

    return _derived_value("pics", resolve)


def ignored_paths() -> frozenset[Path]:
    """Return the resolved paths of the ``ignore`` entries, below the cells directory."""

    def resolve() -> frozenset[Path]:
        entries = _load()[1].get("ignore") or []
        pics = get_pics_dir()
        return frozenset((pics / entry).resolve() for entry in entries)

    return _derived_value("ignored", resolve)


def get_build_dir() -> Path:
    """Return ``project_dir / paths.build``."""
    return get_project_dir() / _section_value("paths", "build", "build")


def get_gds_dir() -> Path:
    """Return ``project_dir / paths.gds``."""
    return get_project_dir() / _section_value("paths", "gds", "build/gds")


def get_log_dir() -> Path:
    """Return ``project_dir / paths.log``."""
    return get_project_dir() / _section_value("paths", "log", "build/log")


def get_simulations_dir() -> Path:
    """Return ``project_dir / paths.simulations``."""
    return get_project_dir() / _section_value("paths", "simulations", "build/simulations")
