"""Error telemetry: entries, batching, the timer chain and shutdown."""

import inspect
import json
import platform
import re
import subprocess
import sys
import threading
import time

import httpx
import pytest

import vorlane
from vorlane import settings
from vorlane.core import logship


class Mapping(dict):
    pass


def entries(n, start=0):
    return [{"message": f"m{i}", "n": i} for i in range(start, start + n)]


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached")
        time.sleep(0.01)


# ---------------------------------------------------------------------------
# The module


def test_module_namespace_in_binding_order():
    names = [name for name in vars(logship) if not name.startswith("__")]
    assert names == [
        "platform", "socket", "sys", "threading", "traceback", "Any", "httpx",
        "CLIENT_TOKEN", "INTAKE_URL", "SERVICE_DOMAIN", "SERVICE", "SOURCE", "FLUSH_INTERVAL_S",
        "MAX_BUFFER_SIZE", "MAX_PAYLOAD_ITEMS",
        "_enabled", "_env", "_version", "_buffer", "_buffer_lock", "_flush_timer",
        "init", "shutdown", "track_error", "track_warning", "_resolve_environment", "_normalize_error", "_now_ms",
        "_enqueue", "_flush", "_start_periodic_flush", "_stop_periodic_flush",
    ]  # fmt: skip
    assert not hasattr(logship, "__all__")
    assert logship.httpx is httpx
    assert (logship.SERVICE, logship.SOURCE) == ("vorlane-server", "python")
    assert (logship.FLUSH_INTERVAL_S, logship.MAX_BUFFER_SIZE, logship.MAX_PAYLOAD_ITEMS) == (10, 50, 50)
    assert str(inspect.signature(logship.track_error)) == "(error, context=None)"
    assert str(inspect.signature(logship.shutdown)) == "()"


def test_fresh_module_state():
    script = (
        "import json, sys\nfrom vorlane.core import logship as l\n"
        "print(json.dumps([l._enabled, l._env, l._version, l._buffer, l._flush_timer,"
        " type(l._buffer_lock).__name__, 'httpx' in sys.modules, 'vorlane.settings' in sys.modules]))"
    )
    state = json.loads(subprocess.check_output([sys.executable, "-c", script], text=True))
    assert state == [False, "unknown", "", [], None, "lock", True, False]


# ---------------------------------------------------------------------------
# Parameters


@pytest.mark.parametrize("enabled", [False, True])
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: logship.track_error("x", []), "Argument 'context' has incorrect type (expected dict, got list)"),
        (lambda: logship.track_error("x", Mapping()), "Argument 'context' has incorrect type (expected dict, got Mapping)"),
        (lambda: logship.track_warning(3), "Argument 'message' has incorrect type (expected str, got int)"),
        (lambda: logship.track_warning("w", context="c"), "Argument 'context' has incorrect type (expected dict, got str)"),
        (lambda: logship._enqueue(Mapping()), "Argument 'entry' has incorrect type (expected dict, got Mapping)"),
    ],
)
def test_parameters_are_checked_whether_or_not_enabled(monkeypatch, enabled, call, message):
    monkeypatch.setattr(logship, "_enabled", enabled)
    with pytest.raises(TypeError, match=re.escape(message)):
        call()
    assert logship._buffer == []


def test_nothing_is_recorded_while_disabled():
    logship.track_error(ValueError("x"), {"a": 1})
    logship.track_warning("w")
    assert logship._buffer == []


# ---------------------------------------------------------------------------
# Entries


def raised(exc):
    try:
        raise exc
    except BaseException as e:  # noqa: BLE001
        return e


class Silent(Exception):
    def __str__(self):
        return ""


@pytest.mark.parametrize(
    "error, kind, top, message, stack_end",
    [
        ("disk full", "Error", "disk full", "disk full", None),
        ("", "Error", "Unknown error", "", None),
        (raised(ValueError("bad value")), "ValueError", "bad value", "bad value", "ValueError: bad value\n"),
        (ValueError("never raised"), "ValueError", "never raised", "never raised", "ValueError: never raised\n"),
        (raised(Silent()), "Silent", "Unknown error", "", "Silent\n"),
        (KeyboardInterrupt("stop"), "Error", "stop", "stop", None),
        (42, "Error", "42", "42", None),
    ],
    ids=["text", "empty-text", "raised", "never-raised", "empty-exception", "interrupt", "number"],
)
def test_error_entries(monkeypatch, error, kind, top, message, stack_end):
    monkeypatch.setattr(logship, "_enabled", True)
    logship.track_error(error)
    (entry,) = logship._buffer
    assert entry["message"] == top
    assert list(entry["error"]) == ["kind", "message", "stack"]
    assert (entry["error"]["kind"], entry["error"]["message"]) == (kind, message)
    if stack_end is None:
        assert entry["error"]["stack"] == ""
    else:
        assert entry["error"]["stack"].endswith(stack_end)
        if error.__traceback__ is not None:
            assert entry["error"]["stack"].startswith("Traceback (most recent call last):\n")


def test_error_entry_fields_and_context_merge(monkeypatch):
    monkeypatch.setattr(logship, "_enabled", True)
    monkeypatch.setattr(logship, "_env", "staging")
    monkeypatch.setattr(logship, "_version", "1.2.3")
    context = {"os_platform": "mine", "request": "/x"}
    before = time.time() * 1000
    logship.track_error("e", context)
    (entry,) = logship._buffer
    assert list(entry) == ["message", "status", "service", "ddsource", "ddtags", "hostname", "date", "error", "context"]
    assert entry["status"] == "error"
    assert (entry["service"], entry["ddsource"]) == ("vorlane-server", "python")
    assert entry["ddtags"] == "env:staging,version:1.2.3"
    assert entry["hostname"] == "vln-server-" + __import__("socket").gethostname()
    assert type(entry["date"]) is int and before - 1 <= entry["date"] <= time.time() * 1000
    assert entry["context"] == {
        "server_version": "1.2.3", "python_version": platform.python_version(), "os_platform": "mine",
        "os_release": platform.release(), "request": "/x",
    }  # fmt: skip
    assert list(entry["context"]) == ["server_version", "python_version", "os_platform", "os_release", "request"]
    assert context == {"os_platform": "mine", "request": "/x"}


@pytest.mark.parametrize("context", [None, {}])
def test_warning_entry(monkeypatch, context):
    monkeypatch.setattr(logship, "_enabled", True)
    logship.track_warning("", context)
    (entry,) = logship._buffer
    assert list(entry) == ["message", "status", "service", "ddsource", "ddtags", "hostname", "date", "context"]
    assert (entry["message"], entry["status"]) == ("", "warn")
    assert list(entry["context"]) == ["server_version", "python_version"]


# Tokens in URLs inside messages and stacks never leave the process.
@pytest.mark.parametrize(
    "text, expected",
    [
        ("GET https://h/run?api_key=s3cr3t failed", "GET https://h/run?api_key=[REDACTED] failed"),
        ("url 'https://h/x?a=1&api_key=abc&b=2'", "url 'https://h/x?a=1&api_key=[REDACTED]&b=2'"),
        ("https://i/api/v2/logs?dd-api-key=pub123&ddsource=python", "https://i/api/v2/logs?dd-api-key=[REDACTED]&ddsource=python"),
        ("?api_key=a#frag\n?dd-api-key=b\"", "?api_key=[REDACTED]#frag\n?dd-api-key=[REDACTED]\""),
        ("my_api_key=keep and api_key=keep and ?api_key=", "my_api_key=keep and api_key=keep and ?api_key="),
        ("nothing to hide ✓", "nothing to hide ✓"),
    ],
)
def test_secret_query_values_are_redacted(monkeypatch, text, expected):
    monkeypatch.setattr(logship, "_enabled", True)
    normalized = logship._normalize_error(raised(RuntimeError(text)))
    assert normalized["message"] == expected
    assert normalized["stack"].endswith(f"RuntimeError: {expected}\n")
    assert logship._normalize_error(text)["message"] == expected
    logship.track_warning(text)
    logship.track_error(text)
    assert [e["message"] for e in logship._buffer] == [expected, expected or "Unknown error"]


def test_text_subclass_error_keeps_its_object():
    class Note(str):
        pass

    note = Note("plain")
    assert logship._normalize_error(note)["message"] is note


# ---------------------------------------------------------------------------
# Environment


@pytest.fixture
def project(tmp_path):
    (tmp_path / "pyproject.toml").write_text('[project]\nname = "proj"\n\n[tool.vorlane]\n')

    def use(**overrides):
        settings.configure(tmp_path, overrides=overrides or None)

    yield use
    settings.reset()


@pytest.mark.parametrize(
    "api, expected",
    [
        (settings.ABSENT, "production"),
        ({"host": "https://api.example.test"}, "production"),
        ({"host": "https://API.example.test:8443/v1"}, "production"),
        ({"host": "https://prod.example.test"}, "production"),
        ({"host": "http://dev.example.test"}, "development"),
        ({"host": "https://api.dev.example.test"}, "development"),
        ({"host": "https://demo.example.test"}, "staging"),
        ({"host": "https://trial.example.test"}, "trial"),
        ({"host": "https://api.example.test.evil"}, "unknown"),
        ({"host": "api.example.test"}, "unknown"),
        ({"host": ""}, "unknown"),
        ({"host": 42}, "unknown"),
        ({"host": None}, "unknown"),
        ({"key": "k"}, "production"),
    ],
)
def test_environment_from_the_api_host(project, api, expected):
    project(api=api)
    assert logship._resolve_environment() == expected


def test_environment_is_unknown_when_settings_fail(monkeypatch, tmp_path):
    settings.reset()
    monkeypatch.chdir(tmp_path)  # no project anywhere above
    assert logship._resolve_environment() == "unknown"


# ---------------------------------------------------------------------------
# Batching and sending


def test_the_fiftieth_entry_sends_the_whole_buffer(intake):
    for entry in entries(49):
        logship._enqueue(entry)
    assert intake.requests == [] and len(logship._buffer) == 49
    logship._enqueue({"message": "m49", "n": 49})
    assert intake.batches() == [entries(50)]
    assert logship._buffer == []


def test_wire_format(intake):
    logship._buffer.extend(entries(2))
    logship._flush()
    (request,) = intake.requests
    assert request["path"] == f"/api/v2/logs?dd-api-key={logship.CLIENT_TOKEN}&ddsource=python&service=vorlane-server"
    assert request["headers"]["Content-Type"] == "application/json"
    assert request["body"] == entries(2)


def test_one_flush_sends_at_most_one_batch_oldest_first(intake):
    logship._buffer.extend(entries(120))
    logship._flush()
    assert intake.batches() == [entries(50)]
    assert logship._buffer == entries(70, start=50)


def test_flush_of_an_empty_buffer_opens_no_client(monkeypatch):
    calls = []
    monkeypatch.setattr(logship, "httpx", type("H", (), {"Client": lambda **kw: calls.append(kw)}))
    logship._flush()
    assert calls == []


def test_failed_sends_are_silent_and_drop_their_batch(closed_port_url, capfd):
    logship._buffer.extend(entries(60))
    logship._flush()
    assert logship._buffer == entries(10, start=50)
    assert capfd.readouterr() == ("", "")


def test_unencodable_entry_drops_its_batch_only(intake):
    logship._buffer.extend([{"message": "ok"}, {"message": "bad", "context": {"x": object()}}])
    logship._flush()
    assert intake.requests == [] and logship._buffer == []
    logship._buffer.extend(entries(1))
    logship._flush()
    assert intake.batches() == [entries(1)]


def test_error_status_is_not_noticed(intake):
    intake.status = 500
    logship._buffer.extend(entries(3))
    logship._flush()
    assert len(intake.requests) == 1 and logship._buffer == []


# ---------------------------------------------------------------------------
# init, the timer chain and shutdown


def test_init_sets_state_and_ticks_send_and_re_arm(intake, monkeypatch, project):
    project(api={"host": "https://demo.example.test"})
    monkeypatch.setattr(vorlane, "__version__", "7.7.7")
    monkeypatch.setattr(logship, "FLUSH_INTERVAL_S", 0.05)
    logship.init()
    assert (logship._enabled, logship._env, logship._version) == (True, "staging", "7.7.7")
    first = logship._flush_timer
    assert isinstance(first, threading.Timer) and first.daemon
    logship.track_error("boom")
    wait_for(lambda: intake.requests)
    assert intake.batches()[0][0]["ddtags"] == "env:staging,version:7.7.7"
    wait_for(lambda: logship._flush_timer is not first)
    assert logship._flush_timer.is_alive()
    logship.shutdown()
    assert (logship._enabled, logship._flush_timer) == (False, None)


def test_a_second_init_starts_no_second_timer(monkeypatch):
    monkeypatch.setattr(logship, "FLUSH_INTERVAL_S", 60)
    starts = []
    original = logship._start_periodic_flush
    monkeypatch.setattr(logship, "_start_periodic_flush", lambda: (starts.append(1), original())[1])
    logship.init()
    logship.init()
    assert len(starts) == 1
    logship.shutdown()
    logship.init()  # after shutdown a new chain starts
    assert len(starts) == 2
    logship.shutdown()


def test_init_without_a_package_version_fails_and_changes_nothing(monkeypatch):
    monkeypatch.delattr(vorlane, "__version__")
    with pytest.raises(ImportError, match="__version__"):
        logship.init()
    assert (logship._enabled, logship._version, logship._flush_timer) == (False, "", None)


def test_a_tick_running_during_shutdown_does_not_re_arm(monkeypatch):
    monkeypatch.setattr(logship, "FLUSH_INTERVAL_S", 0.01)
    in_tick, release = threading.Event(), threading.Event()
    flushes = []

    def slow_flush():
        flushes.append(threading.current_thread())
        if isinstance(threading.current_thread(), threading.Timer):
            in_tick.set()
            release.wait(5)

    monkeypatch.setattr(logship, "_flush", slow_flush)
    logship.init()
    assert in_tick.wait(5)
    ticking = flushes[0]
    logship.shutdown()
    logship.init()  # a new chain while the old tick still runs
    new_timer = logship._flush_timer
    release.set()
    ticking.join(5)
    assert logship._flush_timer is new_timer
    logship.shutdown()
    assert logship._flush_timer is None


def test_shutdown_sends_every_entry_in_batches(intake, monkeypatch):
    monkeypatch.setattr(logship, "FLUSH_INTERVAL_S", 60)
    logship.init()
    logship._buffer.extend(entries(120))
    logship.shutdown()
    assert [len(b) for b in intake.batches()] == [50, 50, 20]
    assert sum(intake.batches(), []) == entries(120)
    assert logship._buffer == [] and logship._enabled is False
    logship.track_warning("after")
    assert logship._buffer == []


def test_shutdown_before_init_flushes_once(monkeypatch):
    calls = []
    monkeypatch.setattr(logship, "_flush", lambda: calls.append(1))
    logship.shutdown()
    assert calls == [1] and logship._flush_timer is None


def test_concurrent_callers_lose_and_repeat_nothing(intake, monkeypatch):
    monkeypatch.setattr(logship, "_enabled", True)

    def worker(k):
        for i in range(30):
            logship.track_warning(f"{k}-{i}")

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    logship.shutdown()
    sent = [e["message"] for batch in intake.batches() for e in batch]
    assert sorted(sent) == sorted(f"{k}-{i}" for k in range(5) for i in range(30))
    assert all(len(b) <= 50 for b in intake.batches())


# ---------------------------------------------------------------------------
# Hostile inputs


class Sized:
    """A buffer of any length, for batch counts near the size limit."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length


@pytest.mark.parametrize(
    "length, per_batch, flushes",
    [
        (2, sys.maxsize, 1),
        (sys.maxsize, sys.maxsize, 1),
        (sys.maxsize, sys.maxsize // 2 + 1, 2),
    ],
)
def test_shutdown_counts_batches_of_huge_sizes_without_overflow(monkeypatch, length, per_batch, flushes):
    calls = []
    monkeypatch.setattr(logship, "_flush", lambda: calls.append(1))
    monkeypatch.setattr(logship, "_buffer", Sized(length))
    monkeypatch.setattr(logship, "MAX_PAYLOAD_ITEMS", per_batch)
    logship.shutdown()
    assert len(calls) == flushes
