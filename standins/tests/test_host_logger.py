"""Package logger: call shape, forwarding, capture and the error stream."""

from __future__ import annotations

import io
import logging
import subprocess
import sys

import pytest

from vorlane.logger import capture, get_logger


def test_one_process_wide_logger_that_is_not_a_logging_logger():
    assert get_logger() is get_logger()
    assert not isinstance(get_logger(), logging.Logger)


@pytest.mark.parametrize("level", ["debug", "info", "warning", "error"])
def test_each_level_is_forwarded_and_captured(level, caplog):
    caplog.set_level(logging.DEBUG, logger="vorlane")
    with capture() as lines:
        assert getattr(get_logger(), level)("50% done") is None
    assert lines == [(level, "50% done")]
    [record] = [r for r in caplog.records if r.name == "vorlane"]
    assert record.levelname == level.upper()
    assert record.getMessage() == "50% done"


class Text(str):
    pass


@pytest.mark.parametrize(
    ("method", "args", "kwargs"),
    [
        ("info", (), {}),
        ("info", ("a", "b"), {}),
        ("info", (1,), {}),
        ("debug", (None,), {}),
        ("warning", (Text("x"),), {}),
        ("info", (), {"msg": "a"}),
        ("info", ("a",), {"file": io.StringIO()}),
        ("error", ("a",), {"exc_info": True}),
        ("error", (["a"],), {"file": io.StringIO()}),
    ],
)
def test_misuse_raises_type_error(method, args, kwargs):
    with capture() as lines, pytest.raises(TypeError):
        getattr(get_logger(), method)(*args, **kwargs)
    assert lines == []


def test_error_writes_the_line_to_the_given_stream():
    stream = io.StringIO()
    with capture() as lines:
        get_logger().error("boom", file=stream)
        get_logger().error("quiet")
    assert stream.getvalue() == "boom\n"
    assert lines == [("error", "boom"), ("error", "quiet")]


def test_error_to_stderr_appears_once_without_logging_configured():
    code = (
        "import sys; from vorlane.logger import get_logger; "
        "get_logger().error('on stderr', file=sys.stderr); get_logger().warning('unrouted')"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert (done.stdout, done.stderr) == ("", "on stderr\n")


def test_captures_nest_and_each_receives_every_line():
    log = get_logger()
    with capture() as outer:
        log.info("one")
        with capture() as inner:
            log.debug("two")
            with capture() as innermost:
                pass
            log.warning("three")
        log.error("four")
    log.info("after")
    assert outer == [("info", "one"), ("debug", "two"), ("warning", "three"), ("error", "four")]
    assert inner == [("debug", "two"), ("warning", "three")]
    assert innermost == []


def test_capture_ends_when_its_block_raises():
    with pytest.raises(KeyError), capture() as lines:
        raise KeyError
    get_logger().info("later")
    assert lines == []
