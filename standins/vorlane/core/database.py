"""Factory database of the host package (development stand-in).

A real SQLite file, by default ``<build dir>/factories.sqlite``, opened on
first use (its directory is created then). Two tables:

- ``factories``: one ``FactoryRecord`` per cell name;
- ``components``: the cells of the process-wide cell library, by index, with
  the factory that made each one (NULL when none).

One connection, guarded by a lock; each operation is one transaction. Reads
return new ``FactoryRecord`` objects, so changing one never changes the store.
"""

from __future__ import annotations

import contextlib
import os
import sqlite3
import threading
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import get_args

from vorlane.models import FactoryRecord, FactoryStatus

__all__ = [
    "add_factories",
    "configure",
    "get_all_factories",
    "get_factories_by_idxs",
    "get_factories_by_name",
    "get_factories_by_source",
    "remove_components_by_factories",
    "reset",
    "set_factories_status_by_names",
    "sync_from_celldb",
    "update_factories",
]

_FILE_NAME = "factories.sqlite"
_FIELDS = ("name", "source", "status", "message", "ignored_sources", "pdk_type")
_STATUSES = frozenset(get_args(FactoryStatus))
# Stay well below SQLite's limit on bound parameters per statement.
_CHUNK = 500

_SCHEMA = """
CREATE TABLE IF NOT EXISTS factories (
    name TEXT PRIMARY KEY,
    source TEXT NOT NULL,
    status TEXT NOT NULL,
    message TEXT NOT NULL,
    ignored_sources TEXT NOT NULL,
    pdk_type TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS components (
    cell_index INTEGER PRIMARY KEY,
    cell_name TEXT NOT NULL,
    factory_name TEXT NULL
);
CREATE INDEX IF NOT EXISTS components_by_factory ON components(factory_name);
"""

_SELECT = f"SELECT {', '.join(_FIELDS)} FROM factories"
_UPSERT = (
    f"INSERT INTO factories ({', '.join(_FIELDS)}) VALUES ({', '.join('?' * len(_FIELDS))}) "
    "ON CONFLICT(name) DO UPDATE SET "
    + ", ".join(f"{f} = excluded.{f}" for f in _FIELDS[1:])
)

_lock = threading.RLock()
_path: Path | None = None
_conn: sqlite3.Connection | None = None


# ---------------------------------------------------------------------------
# Connection and transactions


def _open(path: Path) -> sqlite3.Connection:
    path.parent.mkdir(parents=True, exist_ok=True)
    conn = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
    conn.executescript(_SCHEMA)
    return conn


def configure(path: str | os.PathLike[str]) -> None:
    """Use the SQLite file at ``path`` (created with its directory if needed)."""
    global _path, _conn
    target = Path(path).absolute()
    with _lock:
        _close()
        _conn = _open(target)
        _path = target


def reset() -> None:
    """Close the connection and forget the configured file."""
    global _path
    with _lock:
        _close()
        _path = None


def _close() -> None:
    global _conn
    if _conn is not None:
        _conn.close()
        _conn = None


@contextlib.contextmanager
def _transaction() -> Iterator[sqlite3.Connection]:
    """Hold the lock and run the block as one transaction."""
    global _path, _conn
    with _lock:
        if _conn is None:
            if _path is None:
                from vorlane import settings

                _path = settings.get_build_dir() / _FILE_NAME
            _conn = _open(_path)
        conn = _conn
        conn.execute("BEGIN IMMEDIATE")
        try:
            yield conn
        except BaseException:
            conn.execute("ROLLBACK")
            raise
        conn.execute("COMMIT")


# ---------------------------------------------------------------------------
# Argument checks and row conversion


def _texts(values: Iterable[object], what: str) -> list[str]:
    values = list(values)
    for value in values:
        if type(value) is not str:
            raise TypeError(f"{what} must be str, not {type(value).__name__}")
    return values


def _records(values: Iterable[object]) -> list[FactoryRecord]:
    values = list(values)
    for value in values:
        if not isinstance(value, FactoryRecord):
            raise TypeError(f"expected a FactoryRecord, not {type(value).__name__}")
    return values


def _row(record: FactoryRecord) -> tuple[str, ...]:
    # Fields may have been assigned without validation; check them before storing.
    checked = FactoryRecord.model_validate(record.model_dump())
    return tuple(getattr(checked, f) for f in _FIELDS)


def _record(row: tuple[str, ...]) -> FactoryRecord:
    return FactoryRecord(**dict(zip(_FIELDS, row, strict=True)))


def _chunks(values: list, size: int = _CHUNK) -> Iterator[list]:
    for start in range(0, len(values), size):
        yield values[start : start + size]


def _fetch_by_names(conn: sqlite3.Connection, names: list[str]) -> dict[str, FactoryRecord]:
    found: dict[str, FactoryRecord] = {}
    for chunk in _chunks(names):
        marks = ", ".join("?" * len(chunk))
        for row in conn.execute(f"{_SELECT} WHERE name IN ({marks})", chunk):
            found[row[0]] = _record(row)
    return found


def _upsert(conn: sqlite3.Connection, records: list[FactoryRecord]) -> None:
    conn.executemany(_UPSERT, [_row(r) for r in records])


# ---------------------------------------------------------------------------
# Factory records


def get_all_factories() -> dict[str, FactoryRecord]:
    """Every stored record, by name, ordered by name."""
    with _transaction() as conn:
        rows = conn.execute(f"{_SELECT} ORDER BY name").fetchall()
    return {row[0]: _record(row) for row in rows}


def get_factories_by_name(*names: str) -> dict[str, FactoryRecord]:
    """The stored records of ``names``, in argument order; unknown names are absent."""
    ordered = list(dict.fromkeys(_texts(names, "factory name")))
    with _transaction() as conn:
        found = _fetch_by_names(conn, ordered)
    return {name: found[name] for name in ordered if name in found}


def get_factories_by_source(
    *paths: str | os.PathLike[str],
) -> dict[str | os.PathLike[str], list[str]]:
    """For each given path, the sorted names of the records whose source is that file.

    A path is taken as it is given, a path object or its text, and compared
    with each record's absolute source without being resolved: a text naming
    the resolved file matches it, a relative text matches nothing.
    """
    for path in paths:
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError(f"source path must be a path or its text, not {type(path).__name__}")
    with _transaction() as conn:
        rows = conn.execute(f"{_SELECT} ORDER BY name").fetchall()
    # Many cells share one file: resolve each distinct source text once.
    by_text: dict[str, list[str]] = {}
    samples: dict[str, tuple[str, ...]] = {}
    source_column = _FIELDS.index("source")
    for row in rows:
        by_text.setdefault(row[source_column], []).append(row[0])
        samples.setdefault(row[source_column], row)
    by_source: dict[Path, list[str]] = {}
    for text, names in by_text.items():
        source = _record(samples[text]).absolute_source()
        if source is not None:
            by_source.setdefault(source, []).extend(names)
    for names in by_source.values():
        names.sort()
    return {path: list(by_source.get(Path(path), [])) for path in paths}


def update_factories(*, add: list[FactoryRecord], remove: list[str]) -> None:
    """Upsert the ``add`` records, then delete the ``remove`` names, in one transaction."""
    for label, value in (("add", add), ("remove", remove)):
        if not isinstance(value, list):
            raise TypeError(f"{label} must be a list, not {type(value).__name__}")
    records = _records(add)
    names = _texts(remove, "factory name")
    with _transaction() as conn:
        _upsert(conn, records)
        conn.executemany("DELETE FROM factories WHERE name = ?", [(n,) for n in names])


def add_factories(*records: FactoryRecord) -> None:
    """Upsert ``records`` by name."""
    checked = _records(records)
    if not checked:
        return
    with _transaction() as conn:
        _upsert(conn, checked)


def set_factories_status_by_names(*names: str, status: str) -> None:
    """Set the status of the stored records of ``names``; unknown names are ignored."""
    if status not in _STATUSES:
        raise ValueError(f"status must be one of {sorted(_STATUSES)}, not {status!r}")
    checked = _texts(names, "factory name")
    with _transaction() as conn:
        conn.executemany(
            "UPDATE factories SET status = ? WHERE name = ?", [(status, n) for n in checked]
        )


# ---------------------------------------------------------------------------
# Components of the process-wide cell library


def sync_from_celldb() -> None:
    """Replace the ``components`` table by the cells registered in ``quillet.celldb``."""
    import quillet

    rows = [
        (index, cell.name, cell.factory_name)
        for index, cell in list(quillet.celldb.tkcells.items())
    ]
    with _transaction() as conn:
        conn.execute("DELETE FROM components")
        conn.executemany(
            "INSERT INTO components (cell_index, cell_name, factory_name) VALUES (?, ?, ?)",
            rows,
        )


def get_factories_by_idxs(*idxs: int) -> dict[str, FactoryRecord]:
    """The stored records of the factories that made the cells ``idxs``.

    A live cell of ``quillet.celldb`` names its factory; an index that is no
    longer registered is looked up in the ``components`` table. Cells without
    a factory and factories without a stored record are skipped.
    """
    for idx in idxs:
        if not isinstance(idx, int) or isinstance(idx, bool):
            raise TypeError(f"cell index must be int, not {type(idx).__name__}")
    if not idxs:
        return {}
    import quillet

    kcells = quillet.celldb.kcells
    live: dict[int, str | None] = {}
    for idx in idxs:
        try:
            cell = kcells[idx]
        except KeyError:
            continue
        try:
            live[idx] = cell.factory_name
        except ValueError:
            live[idx] = None

    with _transaction() as conn:
        factory_names: list[str] = []
        for idx in idxs:
            if idx in live:
                name = live[idx]
            else:
                row = conn.execute(
                    "SELECT factory_name FROM components WHERE cell_index = ?", (idx,)
                ).fetchone()
                name = row[0] if row is not None else None
            if name is not None:
                factory_names.append(name)
        ordered = list(dict.fromkeys(factory_names))
        found = _fetch_by_names(conn, ordered)
    return {name: found[name] for name in ordered if name in found}


def remove_components_by_factories(*names: str) -> None:
    """Delete the ``components`` rows of the factories ``names``."""
    checked = _texts(names, "factory name")
    with _transaction() as conn:
        conn.executemany("DELETE FROM components WHERE factory_name = ?", [(n,) for n in checked])
