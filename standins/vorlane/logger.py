"""Package logger of the host package (development stand-in).

``get_logger()`` returns one process-wide logger. Each of its methods takes
exactly one positional argument, an already formatted text, and forwards it
to the standard ``logging.getLogger("vorlane")`` at the same level; formatting
and routing are the standard logging module's business. ``error`` also writes
the line to a stream when given ``file=``.

``capture()`` lets a test collect the lines as ``(level, text)`` tuples.
"""

from __future__ import annotations

import contextlib
import logging
import threading
from collections.abc import Iterator
from typing import TextIO

__all__ = ["Logger", "capture", "get_logger"]

_std_logger = logging.getLogger("vorlane")
# A library adds a NullHandler so that, while the application configures no
# logging, lines are not printed a second time by logging's last-resort
# handler (``error(..., file=sys.stderr)`` already writes its line there).
if not any(isinstance(h, logging.NullHandler) for h in _std_logger.handlers):
    _std_logger.addHandler(logging.NullHandler())

_LEVELS = {
    "debug": logging.DEBUG,
    "info": logging.INFO,
    "warning": logging.WARNING,
    "error": logging.ERROR,
}

_lock = threading.Lock()
_captures: list[list[tuple[str, str]]] = []


def _emit(level: str, msg: object) -> None:
    if type(msg) is not str:
        raise TypeError(f"log message must be str, not {type(msg).__name__}")
    with _lock:
        targets = list(_captures)
    for lines in targets:
        lines.append((level, msg))
    # stacklevel 3: the record names the caller of the Logger method.
    _std_logger.log(_LEVELS[level], msg, stacklevel=3)


class Logger:
    """The package logger: one text per call, forwarded to ``logging``."""

    __slots__ = ()

    def debug(self, msg: str, /) -> None:
        _emit("debug", msg)

    def info(self, msg: str, /) -> None:
        _emit("info", msg)

    def warning(self, msg: str, /) -> None:
        _emit("warning", msg)

    def error(self, msg: str, /, *, file: TextIO | None = None) -> None:
        _emit("error", msg)
        if file is not None:
            file.write(msg + "\n")
            flush = getattr(file, "flush", None)
            if flush is not None:
                flush()

    def __repr__(self) -> str:
        return "<vorlane logger>"


_LOGGER = Logger()


def get_logger() -> Logger:
    """Return the process-wide package logger."""
    return _LOGGER


@contextlib.contextmanager
def capture() -> Iterator[list[tuple[str, str]]]:
    """Collect every logged line as ``(level, text)`` while the block runs.

    Captures nest: each active capture receives every line.
    """
    lines: list[tuple[str, str]] = []
    with _lock:
        _captures.append(lines)
    try:
        yield lines
    finally:
        with _lock:
            for i in range(len(_captures) - 1, -1, -1):
                if _captures[i] is lines:
                    del _captures[i]
                    break
