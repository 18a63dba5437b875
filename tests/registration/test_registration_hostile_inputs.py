"""Hostile inputs: inconsistent name orderings, record mappings that are no dicts,
functions whose module cannot be read, replaced helpers with odd answers."""

import collections
import collections.abc
import json
import re
import subprocess
import sys
import textwrap
import types

import pytest

from vorlane.core import pdk


@pytest.fixture
def quiet_log(monkeypatch):
    """A logger that keeps its lines."""
    lines = []
    logger = types.SimpleNamespace(**{level: (lambda text, level=level: lines.append((level, text)))
                                      for level in ("debug", "info", "warning", "error")})  # fmt: skip
    monkeypatch.setattr(pdk, "log", lambda: logger)
    return lines


class FirstNo:
    """A name whose `<` answers no once, then yes to everything."""

    calls = 0

    def __lt__(self, other):
        FirstNo.calls += 1
        return FirstNo.calls > 1


class Raising:
    """A name whose `<` fails."""

    def __lt__(self, other):
        raise ArithmeticError("no order")


def new_record(name):
    return types.SimpleNamespace(name=name, source="/p/cells.py", status="UNKNOWN", message="")


@pytest.mark.parametrize(
    "make_name, error",
    [
        (lambda: FirstNo(), None),
        (lambda: Raising(), ArithmeticError),
    ],
)
def test_database_updates_with_names_that_order_badly(quiet_log, make_name, error):
    FirstNo.calls = 0
    records = {key: new_record(make_name()) for key in "abcdefgh"}
    if error is not None:
        with pytest.raises(error):
            pdk._get_database_updates(records, {}, [])
        return
    add, remove = pdk._get_database_updates(records, {}, [])
    assert sorted(map(id, add)) == sorted(map(id, records.values())) and remove == []


class PlainMapping(collections.abc.MutableMapping):
    """Records kept in a mapping that is no dict."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __setitem__(self, key, value):
        self._data[key] = value

    def __delitem__(self, key):
        del self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


@pytest.mark.parametrize("mapping_type", [collections.UserDict, PlainMapping])
def test_register_files_with_records_in_a_mapping_that_is_no_dict(monkeypatch, quiet_log, mapping_type):
    records = mapping_type({"a": new_record("a")})
    active = types.SimpleNamespace(cells={}, containers={})
    fake_rmap = types.SimpleNamespace(create_reachmap=lambda: "graph", get_static_records=lambda graph, paths: records)
    fake_db = types.SimpleNamespace(get_factories_by_name=lambda *names: {}, get_factories_by_source=lambda *paths: {})
    monkeypatch.setattr(pdk, "get_pdk", lambda: active)
    monkeypatch.setattr(pdk, "get_base_pdk", lambda: active)
    monkeypatch.setattr(pdk, "rmap", fake_rmap)
    monkeypatch.setattr(pdk, "settings", types.SimpleNamespace(is_a_pdk=lambda: True))
    monkeypatch.setattr(pdk, "_import_modules", lambda static, paths, reload: ({}, {}))
    monkeypatch.setattr(pdk, "_handle_import_errors", lambda static, errors: ({}, {}))
    monkeypatch.setattr(pdk, "_find_cells", lambda static, modules: {})
    monkeypatch.setattr(pdk, "db", fake_db)
    with pytest.raises(TypeError, match=re.escape(f"Expected dict, got {mapping_type.__name__}")):
        pdk.register_cells(paths=["/p/cells.py"])


class ModuleFails:
    """A function whose `__module__` cannot be read."""

    @property
    def __module__(self):
        raise LookupError("no module")

    def __call__(self):
        pass


def with_module(module):
    def function():
        pass

    function.__module__ = module
    return function


unreadable = ModuleFails()


@pytest.mark.parametrize(
    "container, cell, kept",
    [
        # Decided before any module is read.
        (unreadable, unreadable, "container"),
        # Decided by the container's module; the cell's is never read.
        (with_module(None), ModuleFails(), "cell"),
    ],
)
def test_containers_also_in_cells_read_modules_only_when_needed(monkeypatch, container, cell, kept):
    monkeypatch.setattr(pdk, "settings", types.SimpleNamespace(get_project_name=lambda: "demo"))
    active = types.SimpleNamespace(containers={"x": container}, cells={"x": cell})
    pdk._clean_containers_also_in_cells(active)
    assert ("x" in active.containers, "x" in active.cells) == (kept == "container", kept == "cell")


# The row that needs the unreadable module lets its error through, and both
# entries stay.
@pytest.mark.parametrize(
    "container, cell",
    [(with_module("quillet.a"), ModuleFails()), (ModuleFails(), with_module("quillet.a"))],
)
def test_a_module_that_cannot_be_read_fails_the_clean_up(monkeypatch, container, cell):
    monkeypatch.setattr(pdk, "settings", types.SimpleNamespace(get_project_name=lambda: "demo"))
    active = types.SimpleNamespace(containers={"x": container}, cells={"x": cell})
    with pytest.raises(LookupError, match="^no module$"):
        pdk._clean_containers_also_in_cells(active)
    assert "x" in active.containers and "x" in active.cells


# A registration of two project files that no static record covers but that
# hold stored cells, with every step but the ordering of those files replaced:
# the import errors that reach `_handle_import_errors` are printed. `build`
# binds `answer`, what the replaced `_sort_paths` returns for `files`.
REGISTRATION_WITH_A_REPLACED_SORT = """
import json, sys, types
from pathlib import Path
from vorlane.core import pdk

project = Path(sys.argv[1])
files = [project / "demo" / "a.py", project / "demo" / "b.py"]
# The class of the paths `found` is keyed by: a subclass's __eq__ is asked first.
ConcretePath = type(files[0])


class ClearsOnHash(ConcretePath):
    \"\"\"A path that empties the list holding it when it is hashed.\"\"\"

    holder = None

    def __hash__(self):
        if self.holder is not None:
            self.holder.clear()
        return super().__hash__()


class ClearsOnEq(ConcretePath):
    \"\"\"A path that empties the list holding it when it is compared.\"\"\"

    holder = None
    __hash__ = ConcretePath.__hash__

    def __eq__(self, other):
        if self.holder is not None:
            self.holder.clear()
        return super().__eq__(other)


def held(kind):
    # Each item's only reference is the list's own.
    answer = [kind(path) for path in files]
    for item in answer:
        item.holder = answer
    return answer


def sort_paths(paths):
{build}
    return answer


active = types.SimpleNamespace(cells={}, containers={})
seen = []
pdk.settings = types.SimpleNamespace(
    is_a_pdk=lambda: True, get_project_dir=lambda: project, get_project_name=lambda: "demo", ignored_paths=lambda: []
)
pdk.get_pdk = pdk.get_base_pdk = lambda: active
pdk.rmap = types.SimpleNamespace(create_reachmap=lambda: "graph", get_static_records=lambda graph, paths: {})
pdk.db = types.SimpleNamespace(
    get_factories_by_source=lambda *paths: {"cells": ["x"]},
    get_factories_by_name=lambda *names: {},
    update_factories=lambda add, remove: None,
)
found = {path: ("demo." + path.stem, ValueError(path.name)) for path in files}
pdk.imports = types.SimpleNamespace(import_modules=lambda paths, reload, from_project: ({}, dict(found)))
pdk._sort_paths = sort_paths
pdk._import_modules = lambda static, paths, reload: ({}, {})
pdk._handle_import_errors = lambda static, errors: (seen.append(errors), ({}, {}))[1]
pdk._find_cells = lambda static, modules: {}
pdk._get_database_updates = lambda static, present, paths: ([], [])
pdk._clean_containers_also_in_cells = lambda pdk: None
try:
    pdk.register_cells(paths=files, reload=False)
except Exception as error:
    print(json.dumps(type(error).__name__))
else:
    print(json.dumps([[Path(path).name, str(error)] for errors in seen for path, (_, error) in errors.items()]))
"""

BOTH = [["a.py", "a.py"], ["b.py", "b.py"]]
# Once the list is empty a `for` loop stops: only the item at hand is kept.
FIRST = [["a.py", "a.py"]]


@pytest.mark.parametrize(
    "build, expected",
    [
        ("answer = list(files)", BOTH),
        ("answer = tuple(files)", BOTH),
        ("answer = dict.fromkeys(files)", BOTH),
        ("answer = (path for path in files)", BOTH),
        ("answer = held(ClearsOnHash)", FIRST),
        ("answer = held(ClearsOnEq)", FIRST),
        ("answer = None", "TypeError"),
    ],
    ids=["list", "tuple", "dict", "generator", "list-emptied-by-hash", "list-emptied-by-eq", "not-iterable"],
)
def test_a_replaced_sort_is_read_as_python_iterates_it(tmp_path, build, expected):
    """The ordered files are read like a `for` loop reads them, whatever
    iterable the replaced helper returns and whatever its items do."""
    (tmp_path / "demo").mkdir()
    for name in ("a.py", "b.py"):
        (tmp_path / "demo" / name).write_text("")
    script = REGISTRATION_WITH_A_REPLACED_SORT.replace("{build}", textwrap.indent(build, "    "))
    command = [sys.executable, "-c", script, str(tmp_path.resolve())]
    run = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert json.loads(run.stdout) == expected
