"""Building one cell: component, GDS file, schema file, and each step's failure."""

import errno
import os
import tempfile

import orjson
import pytest

import quillet as ql
from vorlane import logger
from vorlane.core import build, communication

import build_cells


@pytest.mark.parametrize(("with_metadata", "subdir"), [(True, ""), (0, "no-meta")])
def test_a_code_cell(project, with_metadata, subdir):
    with logger.capture() as lines:
        assert build._build_by_name("straight", with_metadata=with_metadata) is None
    path = project.gds_dir / subdir / "straight.gds"
    assert path.is_file()
    assert lines == [("info", f"Successfully built component straight to {path}")]
    assert project.status("straight") == "SUCCESS"
    assert communication.sent == [] and project.schema_calls == []


def test_a_schematic_cell(project):
    with logger.capture() as lines:
        assert build._build_by_name("ring") is None
    assert (project.gds_dir / "ring.gds").is_file()
    schema = project.schemas_dir / "ring.json"
    text = schema.read_bytes()
    assert text == orjson.dumps({"title": "links", "instances": ["r1", "r2"], "odd": None}, option=orjson.OPT_INDENT_2)
    assert lines[-1] == ("info", "Successfully built factory ring")
    assert project.messages() == [("ReloadLayoutMessage", "ring")]


@pytest.mark.parametrize(
    ("content", "error"),
    [("instances: [unclosed", "while parsing"), ("", "Expected dict, got NoneType"), ("- a\n- b\n", "Expected dict, got list")],
)
def test_a_schematic_that_cannot_become_a_schema(project, content, error):
    project.ring_yaml.write_text(content)
    with logger.capture() as lines:
        record = build._build_by_name("ring")
    assert (project.gds_dir / "ring.gds").is_file() and not project.schemas_dir.exists()
    assert lines[1][0] == "error" and lines[1][1].startswith("Failed to write schema for component ring: ")
    assert error in lines[1][1]
    assert (record.name, record.status) == ("ring", "ERROR")
    assert project.status("ring") == "SUCCESS"  # until the batch stores the record


def test_a_schematic_without_a_source_gets_no_schema(project):
    project.store("ring", source="")
    assert build._build_by_name("ring") is None
    assert (project.gds_dir / "ring.gds").is_file() and not project.schemas_dir.exists()
    assert communication.sent == []


def test_an_unknown_cell(project):
    project.store("nope")
    with logger.capture() as lines:
        record = build._build_by_name("nope")
    assert lines[0] == ("error", "Failed to build component nope: ValueError: 'nope' is not a cell of PDK 'test'")
    assert record.status == "ERROR" and record.message.startswith("'nope' is not a cell of PDK 'test' (")


def test_a_failing_cell_function(project):
    with logger.capture() as lines:
        record = build._build_by_name("broken")
    assert lines[0] == ("error", "Failed to build component broken: ValueError: bad width")
    assert record.message == f"bad width (build_cells.py:{build_cells.line_of('BROKEN_LINE')})"
    report = (project.log_dir / "broken.log").read_text()
    assert report.startswith("Build Error for broken\n" + "=" * 50 + "\nError Message: Failed to build component broken")
    assert "Full Stack Trace:\nTraceback (most recent call last):\n" in report
    assert report.endswith("ValueError: bad width\n")
    assert project.status("broken") == "UNKNOWN"


def test_a_gds_write_failure(project):
    project.gds_dir.parent.mkdir(parents=True, exist_ok=True)
    project.gds_dir.write_text("a file where the directory should be")
    with logger.capture() as lines:
        record = build._build_by_name("straight")
    message = lines[0][1]
    assert message.startswith("Failed to save component straight: ") and message.endswith(" [with_metadata=True]")
    assert record.status == "ERROR"
    assert project.status("straight") == "SUCCESS"


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "../escape", "/abs", "nul\0byte"])
def test_a_cell_name_that_is_no_file_name_is_refused(project, name, tmp_path):
    project.pdk.cells[name] = build_cells.straight
    project.store(name)
    with logger.capture() as lines:
        record = build._build_by_name(name)
    assert lines[0][0] == "error"
    assert lines[0][1].startswith(f"Failed to save component {name}: Cell name {name!r} cannot be used as a file name")
    # Neither a GDS file nor a report lands anywhere.
    assert ("warning", lines[1][1]) == lines[1] and lines[1][1].startswith("Failed to write stack trace to ")
    written = [os.path.join(d, f) for d, _, files in os.walk(tmp_path) for f in files]
    assert not [f for f in written if f.endswith((".gds", ".log"))]
    assert record.status == "ERROR"


def test_a_write_failure_names_the_project_path(project):
    path = project.gds_dir / "straight.gds"
    path.mkdir(parents=True)
    with logger.capture() as lines:
        build._build_by_name("straight")
    message = f"Failed to save component straight: [Errno 21] Is a directory: '{path}' [with_metadata=True]"
    assert lines[0] == ("error", message)


# The build directory holds the private directory where no other user can
# change it or a directory above it; then the written file comes into place
# by a rename. Where others may write it, the temporary directory does.
@pytest.mark.parametrize("fails", [False, True], ids=["written", "write-fails"])
@pytest.mark.parametrize("build_mode", [0o755, 0o777], ids=["own-build-directory", "build-directory-others-may-write"])
def test_the_layout_library_writes_in_a_private_directory_emptied_after(project, tmp_path, monkeypatch, fails,
                                                                        build_mode):
    temporary = tmp_path / "tmp"
    temporary.mkdir(mode=0o700)
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    build_dir = project.gds_dir.parent
    build_dir.mkdir(exist_ok=True)
    build_dir.chmod(build_mode)
    written = []
    write_gds = ql.Component.write_gds

    def spy(self, path, **kwargs):
        written.append(path)
        if fails:
            raise OSError(errno.ENOSPC, "No space left on device")
        return write_gds(self, path, **kwargs)

    monkeypatch.setattr(ql.Component, "write_gds", spy)
    record = build._build_by_name("straight")
    [path] = written
    private = path.parent
    assert private.parent == (build_dir if build_mode == 0o755 else temporary) and path.suffix == ".gds"
    assert private.name.startswith(".vorlane-") and list(private.iterdir()) == []
    if fails:
        assert record.status == "ERROR" and not (project.gds_dir / "straight.gds").exists()
    else:
        assert record is None and (project.gds_dir / "straight.gds").is_file()


def test_component_defaults_stop_the_build(project):
    project.pdk.cells["bad_default"] = build_cells.made_with_defaults()
    project.store("bad_default")
    with logger.capture() as lines:
        record = build._build_by_name("bad_default")
    message = lines[0][1]
    assert message.startswith("Cell 'bad_default' has Component instance(s) as default argument(s): 'wg', 'bend'.")
    assert record.message == message
    report = (project.log_dir / "bad_default.log").read_text().splitlines()
    assert report[3] == f"ComponentAsDefaultArgError: {message}"
    # The report shows the check's own exception, never "no exception".
    assert report[6:] == [f"vorlane.core.build.ComponentAsDefaultArgError: {message}"]
    assert not project.gds_dir.exists() and project.status("bad_default") == "UNKNOWN"


def test_a_check_failure_reports_its_own_exception_inside_a_handler(project):
    project.ring_yaml.write_text("instances:\n  me: ring\n")
    try:
        raise KeyError("unrelated")
    except KeyError:
        record = build._build_by_name("ring")
    report = (project.log_dir / "ring.log").read_text()
    assert "KeyError" not in report and "SelfReferenceError: Schematic 'ring' references itself" in report
    assert record.message.startswith("Schematic 'ring' references itself as instance 'me'.")


def test_a_cell_whose_module_name_is_none_builds_as_a_code_cell(project):
    def nameless():
        return build_cells.straight()

    nameless.__module__ = None
    project.pdk.cells["nameless"] = nameless
    project.store("nameless")
    assert build._build_by_name("nameless") is None
    assert (project.gds_dir / "nameless.gds").is_file() and not project.schemas_dir.exists()
    assert communication.sent == []
