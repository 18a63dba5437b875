"""The build batch: marking, natural order, closing work and the final message."""

import subprocess
import sys
from pathlib import Path

import pytest

from vorlane import logger
from vorlane.core import build, communication, database
from vorlane.models import FactoryRecord

import build_cells


def test_loading_the_module_imports_only_the_settings():
    code = (
        "import sys\n"
        "import vorlane.core.build as b\n"
        "assert 'vorlane.settings' in sys.modules\n"
        "lazy = {'quillet', 'tavrix', 'natsort', 'yaml', 'orjson', 'vorlane.models', 'vorlane.logger',\n"
        "        'vorlane.core.database', 'vorlane.core.communication', 'vorlane.core.pdk',\n"
        "        'vorlane.core.reachmap', 'vorlane.core.schema', 'vorlane.core.shared'}\n"
        "assert not lazy & set(sys.modules), lazy & set(sys.modules)\n"
        "assert not hasattr(b, '__all__')\n"
        "assert [n for n in vars(b) if callable(getattr(b, n)) and not n.startswith('_')\n"
        "        and getattr(getattr(b, n), '__module__', None) == 'vorlane.core.build'\n"
        "        and not isinstance(getattr(b, n), type)] == ['build_by_names']\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


MODULE_NAMES = [
    # direct imports, the lazy loader and its placeholders
    "inspect", "traceback", "Callable", "Path", "TYPE_CHECKING", "get_build_dir", "lazy_import",
    "m", "comms", "natsorted", "yaml", "orjson", "rmap", "pdk", "log", "get_gds_dir", "get_log_dir", "db",
    "linkscan_schema", "shared",
    # the check errors, then the functions
    "ComponentAsDefaultArgError", "SelfReferenceError",
    "build_by_names", "_build_by_name",
    "_check_component_default_args", "_get_schematic_netlist", "_check_self_referencing_schematic",
    "_format_error_with_location", "_handle_build_success", "_handle_build_error", "_update_factory_error_status",
]  # fmt: skip


def test_module_names_are_bound_in_order():
    code = (
        "import vorlane.core.build as b\n"
        "print(' '.join(n for n in vars(b) if not n.startswith('__')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert out.split() == MODULE_NAMES


def test_check_errors_are_plain_exceptions():
    for cls in (build.ComponentAsDefaultArgError, build.SelfReferenceError):
        assert cls.__bases__ == (Exception,) and cls.__module__ == "vorlane.core.build"
    assert build.SelfReferenceError.__doc__ == "Raised when a schematic references itself as an instance."


class Recorder:
    """Stands in front of the factory database and records every call."""

    def __init__(self, fail=None):
        self.calls = []
        self.fail = fail or {}

    def __getattr__(self, name):
        real = getattr(database, name)

        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name in self.fail:
                raise self.fail[name]
            return real(*args, **kwargs)

        return record


@pytest.fixture
def db(monkeypatch, project):
    recorder = Recorder()
    monkeypatch.setattr(build, "db", recorder)
    return recorder


@pytest.fixture
def builds(monkeypatch, project):
    """Replaces the single-cell build; `outcomes` maps a name to a result or an exception."""
    calls, outcomes = [], {}

    def fake(name, *, with_metadata=True):
        calls.append((name, with_metadata))
        outcome = outcomes.get(name)
        if isinstance(outcome, BaseException):
            raise outcome
        if callable(outcome):
            return outcome()
        if outcome == "built":
            database.set_factories_status_by_names(name, status="SUCCESS")
            return None
        return outcome

    monkeypatch.setattr(build, "_build_by_name", fake)
    return calls, outcomes


def test_empty_batch(db, builds):
    with logger.capture() as lines:
        assert build.build_by_names() is None
    assert [call[0] for call in db.calls] == ["set_factories_status_by_names", "sync_from_celldb", "add_factories"]
    assert db.calls[0][1:] == ((), {"status": "BUSY"}) and db.calls[2][1:] == ((), {})
    assert ("debug", "Updated factories [] status to ERROR in database") in lines
    assert [type(m).__name__ for m in communication.sent] == ["ReloadFactoriesMessage"]


def test_order_marking_and_error_records(db, builds, project):
    calls, outcomes = builds
    failed = [FactoryRecord(name="b2", status="ERROR", message="x"), FactoryRecord(name="b2", status="ERROR", message="y")]
    outcomes["b2"] = iter(failed).__next__
    build.build_by_names("b10", "b2", "a", "b2", with_metadata=0)
    assert db.calls[0] == ("set_factories_status_by_names", ("b10", "b2", "a", "b2"), {"status": "BUSY"})
    assert calls == [("a", 0), ("b2", 0), ("b2", 0), ("b10", 0)]
    assert [call[0] for call in db.calls[1:]] == ["sync_from_celldb", "add_factories"]
    assert db.calls[-1][1] == tuple(failed)
    assert len(communication.sent) == 1


def test_error_records_are_stored_last_and_logged(db, builds, project):
    calls, outcomes = builds
    project.store("a")
    record = FactoryRecord(name="a", status="ERROR", message="bad (x.py:1)")
    outcomes["a"] = record
    with logger.capture() as lines:
        build.build_by_names("a", "b")
    assert project.status("a") == "ERROR"
    assert ("debug", f"Updated factories [{record!r}] status to ERROR in database") in lines


def test_an_escaping_exception_releases_the_unbuilt_names(db, builds, project):
    calls, outcomes = builds
    for name in ("c1", "c2", "c3"):
        project.store(name)
    boom = RuntimeError("pdk is gone")
    outcomes.update({"c1": "built", "c2": boom})
    with pytest.raises(RuntimeError) as raised:
        build.build_by_names("c3", "c2", "c1")
    assert raised.value is boom
    assert [name for name, _ in calls] == ["c1", "c2"]
    assert "sync_from_celldb" not in [call[0] for call in db.calls]
    assert {name: project.status(name) for name in ("c1", "c2", "c3")} == {
        "c1": "SUCCESS",
        "c2": "UNKNOWN",
        "c3": "UNKNOWN",
    }
    assert [type(m).__name__ for m in communication.sent] == ["ReloadFactoriesMessage"]


def test_a_failing_busy_marking_builds_nothing(monkeypatch, builds, project):
    calls, _ = builds
    project.store("a", status="SUCCESS")
    failure = ConnectionError("database locked")
    recorder = Recorder(fail={"set_factories_status_by_names": failure})
    monkeypatch.setattr(build, "db", recorder)
    with pytest.raises(ConnectionError) as raised:
        build.build_by_names("a")
    assert raised.value is failure and calls == []
    # Only the failed marking was attempted: the stored status is untouched.
    assert [call[0] for call in recorder.calls] == ["set_factories_status_by_names"]
    assert project.status("a") == "SUCCESS"
    assert len(communication.sent) == 1


def test_a_failing_closing_message_is_what_the_caller_sees(db, builds):
    calls, outcomes = builds
    boom = RuntimeError("cell failed hard")
    outcomes["a"] = boom
    refused = OSError("panel is gone")
    communication.fail_next(refused)
    with pytest.raises(OSError) as raised:
        build.build_by_names("a")
    assert raised.value is refused and raised.value.__context__ is boom


def test_each_cell_looks_the_single_build_up_anew(db, builds, monkeypatch):
    calls, outcomes = builds
    replaced = []

    def replacement(name, *, with_metadata=True):
        replaced.append(name)

    outcomes["a"] = lambda: monkeypatch.setattr(build, "_build_by_name", replacement)
    build.build_by_names("a", "b", "c")
    assert [name for name, _ in calls] == ["a"] and replaced == ["b", "c"]


def test_a_non_text_name_ends_the_batch(db, project, monkeypatch):
    monkeypatch.setattr(build, "natsorted", lambda names: list(names))
    # The database refuses non-texts itself; let the marking through to reach the build.
    monkeypatch.setattr(database, "set_factories_status_by_names", lambda *names, status: None)
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got int\)"):
        build.build_by_names(3)
    assert len(communication.sent) == 1


def test_a_whole_batch(project):
    build.build_by_names("ring", "broken", "straight")
    statuses = {name: project.status(name) for name in ("broken", "ring", "straight")}
    assert statuses == {"broken": "ERROR", "ring": "SUCCESS", "straight": "SUCCESS"}
    assert database.get_factories_by_name("broken")["broken"].message.startswith("bad width (build_cells.py:")
    assert project.messages() == [
        ("ReloadLayoutMessage", "broken"),
        ("ReloadLayoutMessage", "ring"),
        ("ReloadFactoriesMessage", None),
    ]
    assert sorted(p.name for p in project.gds_dir.iterdir()) == ["ring.gds", "straight.gds"]
    assert [p.name for p in project.log_dir.iterdir()] == ["broken.log"]
    assert (project.schemas_dir / "ring.json").is_file()


# A build in a child process whose C library calls the preloaded shim sees.
BUILD_IN_A_CHILD = """
import sys, types
from pathlib import Path

root, cells_dir, with_metadata = Path(sys.argv[1]), sys.argv[2], sys.argv[3] == "True"
sys.path.insert(0, cells_dir)
import quillet as ql
from vorlane import settings
from vorlane.core import build, database
from vorlane.models import FactoryRecord

import build_cells

settings.configure(root)
database.configure(root / "factories.sqlite")
database.add_factories(FactoryRecord(name="straight", source="cells.py"))
pdk = ql.Pdk("test", cells={"straight": build_cells.straight})
build.pdk = types.SimpleNamespace(get_pdk=lambda: pdk)
build.rmap = types.SimpleNamespace(get_static_records=dict)
build.build_by_names("straight", with_metadata=with_metadata)
assert database.get_factories_by_name("straight")["straight"].status == "SUCCESS"
"""


@pytest.mark.parametrize(("with_metadata", "subdir"), [(True, "."), (False, "no-meta")])
def test_a_link_planted_while_the_layout_library_opens_its_file_is_never_written_through(
    project, tmp_path, preload_shim, with_metadata, subdir
):
    outside = tmp_path / "outside.gds"
    outside.write_bytes(b"keep")
    entry = project.gds_dir / subdir / "straight.gds"
    report = tmp_path / "opened"
    child = subprocess.run(
        [sys.executable, "-c", BUILD_IN_A_CHILD, str(project.root), str(Path(build_cells.__file__).parent),
         str(with_metadata)],
        env=preload_shim(SHIM_WATCHED_NAME="*.gds", SHIM_RACE_ENTRY=entry, SHIM_RACE_ENTRY_LINK=outside,
                         SHIM_RACE_REPORT=report),
        capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert child.returncode == 0, child.stderr
    assert report.read_text().endswith(".gds 8\n")  # the link was planted as the library opened its file
    assert outside.read_bytes() == b"keep"
    assert not entry.is_symlink() and entry.read_bytes().startswith(b"\x00\x06\x00\x02")
