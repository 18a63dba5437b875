"""Messages to the IDE extension (development stand-in).

``send_message`` records each message in ``sent``. Tests can arm a one-shot
failure with ``fail_next``; the demo can have every message appended to a
JSON-lines file with ``configure(sink=path)``.
"""

from __future__ import annotations

import json
import os
import threading
from pathlib import Path

from vorlane.models import (
    ReloadFactoriesMessage,
    ReloadLayoutMessage,
    ShowGdsMessage,
    SolidviewMessage,
)

__all__ = ["configure", "fail_next", "reset", "send_message", "sent"]

_MESSAGE_TYPES = (ReloadFactoriesMessage, ReloadLayoutMessage, ShowGdsMessage, SolidviewMessage)

Message = ReloadFactoriesMessage | ReloadLayoutMessage | ShowGdsMessage | SolidviewMessage

sent: list[Message] = []

_lock = threading.Lock()
_armed: BaseException | type[BaseException] | None = None
_sink: Path | None = None


def send_message(message: Message, /) -> None:
    """Hand one message to the IDE extension."""
    global _armed
    if not isinstance(message, _MESSAGE_TYPES):
        raise TypeError(f"not an IDE message: {type(message).__name__}")
    with _lock:
        failure, _armed = _armed, None
        if failure is not None:
            raise failure
        sent.append(message)
        if _sink is not None:
            line = json.dumps({"type": message.kind, **message.model_dump()})
            with _sink.open("a", encoding="utf-8") as fh:
                fh.write(line + "\n")


def fail_next(exc: BaseException | type[BaseException]) -> None:
    """Make the next ``send_message`` raise ``exc`` and record nothing."""
    global _armed
    is_class = isinstance(exc, type) and issubclass(exc, BaseException)
    if not (is_class or isinstance(exc, BaseException)):
        raise TypeError(f"fail_next expects an exception, not {type(exc).__name__}")
    with _lock:
        _armed = exc


def configure(*, sink: str | os.PathLike[str] | None) -> None:
    """Append one JSON line per message to ``sink``; ``None`` turns that off."""
    global _sink
    with _lock:
        _sink = None if sink is None else Path(sink).absolute()


def reset() -> None:
    """Clear ``sent``, disarm any failure and turn the sink off."""
    global _armed, _sink
    with _lock:
        sent.clear()
        _armed = None
        _sink = None
