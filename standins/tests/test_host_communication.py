"""Messages to the IDE extension: recording, armed failures, JSON-lines sink."""

from __future__ import annotations

import json

import pytest

from vorlane import models as m
from vorlane.core import communication as comms


@pytest.fixture(autouse=True)
def _clean_comms():
    comms.reset()
    yield
    comms.reset()


MESSAGES = [
    m.ReloadFactoriesMessage(),
    m.ReloadLayoutMessage(cell="mzi"),
    m.ShowGdsMessage(gds="/b/mzi.gds", lyrdb="/b/mzi.lyrdb"),
    m.SolidviewMessage(content='{"a": 1}'),
]


def test_messages_are_recorded_in_order():
    for message in MESSAGES:
        assert comms.send_message(message) is None
    assert comms.sent == MESSAGES
    comms.reset()
    assert comms.sent == []


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        (({"type": "reloadFactories"},), {}),
        ((m.FactoryRecord(name="a"),), {}),
        ((None,), {}),
        ((), {"message": MESSAGES[0]}),
    ],
)
def test_misuse(args, kwargs):
    with pytest.raises(TypeError):
        comms.send_message(*args, **kwargs)
    assert comms.sent == []


@pytest.mark.parametrize("failure", [OSError("pipe closed"), RuntimeError])
def test_fail_next_is_one_shot(failure):
    comms.fail_next(failure)
    with pytest.raises(failure if isinstance(failure, type) else type(failure)) as info:
        comms.send_message(MESSAGES[0])
    if not isinstance(failure, type):
        assert info.value is failure
    assert comms.sent == []
    comms.send_message(MESSAGES[1])
    assert comms.sent == [MESSAGES[1]]


def test_fail_next_refuses_non_exceptions_and_reset_disarms():
    with pytest.raises(TypeError):
        comms.fail_next("boom")
    comms.fail_next(OSError())
    comms.reset()
    comms.send_message(MESSAGES[0])
    assert comms.sent == [MESSAGES[0]]


def test_json_lines_sink(tmp_path):
    sink = tmp_path / "messages.jsonl"
    comms.configure(sink=sink)
    for message in MESSAGES:
        comms.send_message(message)
    comms.configure(sink=None)
    comms.send_message(MESSAGES[0])
    lines = [json.loads(line) for line in sink.read_text(encoding="utf-8").splitlines()]
    assert lines == [
        {"type": "reloadFactories"},
        {"type": "reloadLayout", "cell": "mzi"},
        {"type": "showGds", "gds": "/b/mzi.gds", "lyrdb": "/b/mzi.lyrdb"},
        {"type": "solidview", "content": '{"a": 1}'},
    ]
    assert len(comms.sent) == 5
