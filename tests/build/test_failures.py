"""Failure records, report files and success handling."""

import pytest

from vorlane import logger
from vorlane.core import build, communication
from vorlane.models import FactoryRecord


def raised(exc):
    try:
        raise exc
    except Exception as caught:
        return caught


def test_location_of_an_exception():
    assert build._format_error_with_location(ValueError("plain")) == "plain"
    error = raised(ZeroDivisionError("division by zero"))
    line = error.__traceback__.tb_lineno
    assert build._format_error_with_location(error) == f"division by zero (test_failures.py:{line})"


@pytest.mark.parametrize("value", ["text", KeyboardInterrupt()])
def test_only_exceptions_are_located(value):
    with pytest.raises(TypeError, match=r"^Argument 'exception' has incorrect type \(expected Exception, got"):
        build._format_error_with_location(value)


def test_report_and_record_of_a_stored_cell(project):
    error = raised(ValueError("bad width"))
    with logger.capture() as lines:
        try:
            raise error
        except ValueError:
            record = build._handle_build_error("straight", "Failed to build component straight: boom", error)
    report = (project.log_dir / "straight.log").read_text()
    head = report.split("Full Stack Trace:\n")[0].splitlines()
    assert head == [
        "Build Error for straight",
        "=" * 50,
        "Error Message: Failed to build component straight: boom",
        "ValueError: bad width",
        "=" * 50,
    ]
    assert report.split("Full Stack Trace:\n")[1].startswith("Traceback (most recent call last):")
    assert lines == [
        ("error", "Failed to build component straight: boom"),
        ("debug", f"Stack trace written to {project.log_dir / 'straight.log'}"),
    ]
    assert (record.name, record.status, record.source) == ("straight", "ERROR", "proj/pics/cells.py")
    assert record.message.startswith("bad width (test_failures.py:")
    assert project.status("straight") == "UNKNOWN"  # the batch stores it
    assert project.messages() == [("ReloadLayoutMessage", "straight")]


def test_a_second_failure_replaces_the_report(project):
    build._handle_build_error("straight", "first", ValueError("one"))
    build._handle_build_error("straight", "second", ValueError("two"))
    report = (project.log_dir / "straight.log").read_text()
    assert "second" in report and "first" not in report


def test_a_missing_log_directory_costs_only_the_report(project):
    project.log_dir.rmdir()
    with logger.capture() as lines:
        record = build._handle_build_error("straight", "failed", ValueError("x"))
    assert lines[1][0] == "warning"
    assert lines[1][1].startswith(f"Failed to write stack trace to {project.log_dir / 'straight.log'}: ")
    assert record.status == "ERROR" and not project.log_dir.exists()
    assert project.messages() == [("ReloadLayoutMessage", "straight")]


def test_records_come_from_the_static_graph_when_not_stored(project):
    project.static_records["fresh"] = FactoryRecord(name="fresh", source="/src/fresh.py")
    record = build._update_factory_error_status("fresh", "broken (fresh.py:3)")
    assert (record.name, record.status, record.message, record.source) == (
        "fresh",
        "ERROR",
        "broken (fresh.py:3)",
        "/src/fresh.py",
    )
    assert project.static_records["fresh"].status == "UNKNOWN"


def test_a_cell_known_nowhere_gets_a_report_but_no_record(project):
    assert build._handle_build_error("ghost", "failed", ValueError("x")) is None
    assert (project.log_dir / "ghost.log").is_file()
    assert communication.sent == []


def test_success_is_logged_and_reloaded(project):
    with logger.capture() as lines:
        assert build._handle_build_success("ring") is None
    assert lines == [("info", "Successfully built factory ring")]
    assert project.messages() == [("ReloadLayoutMessage", "ring")]


def test_a_report_outside_any_handler_shows_the_exception(project):
    build._handle_build_error("straight", "failed", build.SelfReferenceError("loops"))
    report = (project.log_dir / "straight.log").read_text()
    assert "NoneType: None" not in report
    assert report.endswith("Full Stack Trace:\nvorlane.core.build.SelfReferenceError: loops\n")
