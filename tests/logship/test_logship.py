"""Error telemetry: entries, batching, the timer chain and shutdown."""

import errno
import inspect
import json
import logging
import os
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
    assert str(inspect.signature(logship.track_error)) == "(error, context=None) -> 'None'"
    assert str(inspect.signature(logship.shutdown)) == "() -> 'None'"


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


@pytest.mark.parametrize(
    "env, version, host, tags",
    [
        ("ünïcode", "β-2", "höst", "env:ünïcode,version:β-2"),
        ("環境", "😀1", "h", "env:環境,version:😀1"),
        (3, 1.5, "h", "env:3,version:1.5"),
    ],
    ids=["latin-1-and-two-byte", "two-and-four-byte", "not-texts"],
)
def test_tags_and_host_name_of_any_text(monkeypatch, env, version, host, tags):
    monkeypatch.setattr(logship, "_enabled", True)
    monkeypatch.setattr(logship, "_env", env)
    monkeypatch.setattr(logship, "_version", version)
    monkeypatch.setattr(logship, "socket", type("socket", (), {"gethostname": staticmethod(lambda: host)}))
    logship.track_warning("w")
    (entry,) = logship._buffer
    assert (entry["ddtags"], entry["hostname"]) == (tags, f"vln-server-{host}")


@pytest.mark.parametrize("name", ["_enqueue", "_now_ms"])
def test_entries_call_a_replaced_helper(monkeypatch, name):
    calls = []
    original = getattr(logship, name)
    monkeypatch.setattr(logship, name, lambda *args: calls.append(args) or original(*args))
    monkeypatch.setattr(logship, "_enabled", True)
    logship.track_warning("w")
    logship.track_error("e")
    assert len(calls) == 2 and len(logship._buffer) == 2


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


@pytest.mark.parametrize(
    "limit, flushed_at",
    [(3, 3), (2.5, 3), (2**100, None), (-(2**100), 1), (True, 1)],
    ids=["int", "float", "huge", "negative-huge", "bool"],
)
def test_the_buffer_limit_compares_as_python_does(monkeypatch, limit, flushed_at):
    lengths = []
    monkeypatch.setattr(logship, "MAX_BUFFER_SIZE", limit)
    monkeypatch.setattr(logship, "_flush", lambda: lengths.append(len(logship._buffer)))
    for entry in entries(4):
        logship._enqueue(entry)
    assert lengths[:1] == ([] if flushed_at is None else [flushed_at])


class RecordingClient:
    """Stands in for httpx.Client: notes how its with-block was left; `post` raises `failure`."""

    exits = []
    failure = None
    exit_failure = None

    def __init__(self, **kwargs):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        RecordingClient.exits.append(exc_info[1])
        if RecordingClient.exit_failure is not None:
            raise RecordingClient.exit_failure

    def post(self, url, json, headers):
        if RecordingClient.failure is not None:
            raise RecordingClient.failure


@pytest.mark.parametrize(
    "failure, exit_failure, propagates",
    [
        (None, None, False),
        (ConnectionRefusedError("refused"), None, False),
        (ConnectionRefusedError("refused"), RuntimeError("while closing"), False),
        (KeyboardInterrupt(), None, True),
    ],
    ids=["sent", "refused", "refused-and-close-fails", "interrupt"],
)
def test_the_client_is_closed_with_the_send_failure(monkeypatch, failure, exit_failure, propagates):
    monkeypatch.setattr(logship, "httpx", type("httpx", (), {"Client": RecordingClient}))
    monkeypatch.setattr(RecordingClient, "exits", [])
    monkeypatch.setattr(RecordingClient, "failure", failure)
    monkeypatch.setattr(RecordingClient, "exit_failure", exit_failure)
    logship._buffer.extend(entries(2))
    if propagates:
        with pytest.raises(type(failure)) as raised_error:
            logship._flush()
        assert raised_error.value is failure
    else:
        logship._flush()
    assert RecordingClient.exits == [failure] and logship._buffer == []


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
    tick = first.function
    assert (tick.__qualname__, tick.__annotations__) == ("_start_periodic_flush.<locals>._tick", {"return": "None"})
    logship.track_error("boom")
    wait_for(lambda: intake.requests)
    assert intake.batches()[0][0]["ddtags"] == "env:staging,version:7.7.7"
    # the tick stores its new timer before it starts it
    wait_for(lambda: logship._flush_timer is not first and logship._flush_timer.is_alive())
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
    # A new chain while the old tick still runs. Its own timer must not tick
    # before the check: its successor would take its place.
    monkeypatch.setattr(logship, "FLUSH_INTERVAL_S", 60)
    logship.init()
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


class RecordingTimer(threading.Timer):
    """A timer that notes whether its tick ran, and whether it was armed after shutdown returned.

    A timer that shutdown cancelled may still be started afterwards by the tick that made it;
    it ends at once without ticking, so only an uncancelled one counts as armed late.
    """

    started = []
    shut_down = False

    def __init__(self, interval, function):
        super().__init__(interval, self._fire)
        self.tick, self.fired, self.late = function, False, False

    def _fire(self):
        self.fired = True
        self.tick()

    def start(self):
        self.late = RecordingTimer.shut_down and not self.finished.is_set()
        super().start()
        RecordingTimer.started.append(self)


@pytest.mark.slow
def test_no_timer_is_armed_after_shutdown_returns(monkeypatch):
    # Ticks as fast as threads start, and thread switches as often as the interpreter allows,
    # so that ticks decide to re-arm at every moment of shutdown.
    monkeypatch.setattr(logship, "FLUSH_INTERVAL_S", 0)
    monkeypatch.setattr(logship, "_resolve_environment", lambda: "unknown")
    monkeypatch.setattr(
        logship, "threading", type("threading", (), {"Timer": RecordingTimer, "current_thread": threading.current_thread})
    )
    monkeypatch.setattr(RecordingTimer, "started", [])
    switch_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for _ in range(3000):
            RecordingTimer.started.clear()
            RecordingTimer.shut_down = False
            logship.init()
            logship.shutdown()
            RecordingTimer.shut_down = True
            armed = [t for t in RecordingTimer.started if not t.fired and not t.finished.is_set()]
            for timer in list(RecordingTimer.started):
                timer.join(5)
            late = [t for t in RecordingTimer.started if t.late]
            assert (armed, late, logship._flush_timer) == ([], [], None)
    finally:
        sys.setswitchinterval(switch_interval)


@pytest.mark.parametrize("step", ["_stop_periodic_flush", "_flush"])
def test_shutdown_returns_while_another_thread_keeps_calling_init(monkeypatch, step):
    # The shutdown's step waits until two more inits have returned on the other thread (the
    # second began after the shutdown took effect), then holds that thread before its next
    # init. The shutdown stops and flushes once and returns; those inits stand.
    monkeypatch.setattr(logship, "FLUSH_INTERVAL_S", 60)
    monkeypatch.setattr(logship, "_resolve_environment", lambda: "unknown")
    inits, go, held, stop = [], threading.Event(), threading.Event(), threading.Event()
    go.set()

    def keep_calling_init():
        while not stop.is_set():
            if not go.is_set():
                held.set()
                go.wait(15)
            logship.init()
            inits.append(1)

    calls = {"_stop_periodic_flush": 0, "_flush": 0}

    def counted(name, original):
        def call():
            calls[name] += 1
            if name == step and calls[name] == 1:
                returned = len(inits)
                wait_for(lambda: len(inits) >= returned + 2)
                go.clear()
                assert held.wait(5)
            original()

        return call

    for name in calls:
        monkeypatch.setattr(logship, name, counted(name, getattr(logship, name)))
    caller = threading.Thread(target=keep_calling_init)
    caller.start()
    try:
        wait_for(lambda: inits)
        logship.shutdown()
        timer = logship._flush_timer
        state = (logship._enabled, timer is not None and timer.is_alive())
    finally:
        stop.set()
        go.set()
        caller.join(15)
    assert (calls, state) == ({"_stop_periodic_flush": 1, "_flush": 1}, (True, True))
    logship.track_error("after")
    assert [entry["message"] for entry in logship._buffer] == ["after"]


# Signal handlers that call init and shutdown while the main thread is inside
# one of them. Each scenario runs in a child process whose watchdog ends it if
# it hangs (a handler waiting for a lock its own thread holds never returns).

SIGNAL_PRELUDE = """if True:
    import faulthandler, json, signal, sys, threading, time, types
    from vorlane.core import logship
    faulthandler.dump_traceback_later(30, exit=True)

    started = []
    fire_at = None  # the next call of the chain at which a signal goes off

    def point(name):
        global fire_at
        if name == fire_at:
            fire_at = None
            signal.raise_signal(signal.SIGUSR1)  # the handler runs before this returns

    class Timer(threading.Timer):
        def __init__(self, *args):
            point("Timer")
            super().__init__(*args)

        @threading.Thread.daemon.setter
        def daemon(self, value):
            point("daemon")
            threading.Thread.daemon.fset(self, value)

        def is_alive(self):
            point("is_alive")
            return super().is_alive()

        def start(self):
            point("start")
            started.append(self)
            super().start()

        def cancel(self):
            point("cancel")
            super().cancel()

    def state():
        live = [t for t in started if not t.finished.is_set()]
        return [logship._enabled, len(live), logship._flush_timer is (live[0] if live else None)]

    logship.threading = types.SimpleNamespace(Timer=Timer, current_thread=threading.current_thread)
    logship.FLUSH_INTERVAL_S = 3600  # no tick fires: every timer still armed is one nobody stopped
    logship._resolve_environment = lambda: point("_resolve_environment") or "unknown"
"""

REENTRY_SCRIPT = SIGNAL_PRELUDE + """
    actions = ()
    signal.signal(signal.SIGUSR1, lambda *_: [getattr(logship, a)() for a in actions])
    logship._flush = lambda: point("_flush")
    results = {}
    for where in sys.argv[1].split(","):
        for what in sys.argv[2].split(","):
            logship.shutdown()
            fire_at, actions = where, what.split("+")
            states = []
            for call in (logship.init, logship.init, logship.shutdown):
                call()
                states.append(state())
            results[f"{what} at {where}"] = [fire_at is None, states]
    fire_at = None
    logship.shutdown()
    print(json.dumps([results, state()]))
"""

CHAIN_CALLS = ["_resolve_environment", "Timer", "daemon", "start", "is_alive", "cancel", "_flush"]
HANDLER_ACTIONS = ["shutdown", "init", "shutdown+init", "init+shutdown"]


def test_a_signal_handler_may_init_and_shut_down_inside_init_and_shutdown():
    # Each scenario is init, init, shutdown with one signal at one call the chain makes;
    # after every call telemetry is on exactly when one timer is armed, and that timer is
    # the one `_flush_timer` holds; once a shutdown has returned nothing is armed, even
    # when the handler called init inside it.
    script = [sys.executable, "-c", REENTRY_SCRIPT, ",".join(CHAIN_CALLS), ",".join(HANDLER_ACTIONS)]
    done = subprocess.run(script, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    results, final = json.loads(done.stdout)
    assert len(results) == len(CHAIN_CALLS) * len(HANDLER_ACTIONS)
    for scenario, (fired, states) in results.items():
        assert fired, scenario
        for enabled, live, current in states:
            assert (live, current) == (1 if enabled else 0, True), (scenario, states)
        assert states[-1] == [False, 0, True], scenario
    assert final == [False, 0, True]


ITIMER_SCRIPT = SIGNAL_PRELUDE + """
    handled = 0
    checking = False  # the signal goes to any thread, so a mask on this one would not hold it off

    def handler(signum, frame):
        global handled
        if checking:
            return
        handled += 1
        (logship.shutdown, logship.init)[handled % 2]()

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    wrong = []
    cycles, deadline = 0, time.monotonic() + 2  # a sanitizer build runs far fewer cycles in that time
    while cycles < 1500 and time.monotonic() < deadline:
        cycles += 1
        for call in (logship.init, logship.shutdown):
            call()
            checking = True
            seen = state()
            checking = False
            if seen[1:] != [1 if seen[0] else 0, True]:
                wrong.append(seen)
    signal.setitimer(signal.ITIMER_REAL, 0)
    logship.shutdown()
    print(json.dumps([handled, wrong[:5], state()]))
"""


def test_a_signal_handler_calling_init_and_shutdown_at_any_moment_never_hangs():
    done = subprocess.run([sys.executable, "-c", ITIMER_SCRIPT], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    handled, wrong, final = json.loads(done.stdout)
    assert handled > 10 and wrong == []
    assert final == [False, 0, True]


# ---------------------------------------------------------------------------
# The HTTP client: secrets out of its logs, TLS verification


CHECK_URL = "http://h/download-url?key=k&api_key=S3CR3T&x=1"
CHECK_MASKED = "http://h/download-url?key=k&api_key=[REDACTED]&x=1"
INTAKE = "https://intake/api/v2/logs?dd-api-key=pub0123&ddsource=python&service=vorlane-server"
INTAKE_MASKED = "https://intake/api/v2/logs?dd-api-key=[REDACTED]&ddsource=python&service=vorlane-server"


@pytest.mark.parametrize(
    "logger, msg, args, message, args_after",
    [
        (
            "httpx", 'HTTP Request: %s %s "%s %d %s"', ("POST", httpx.URL(INTAKE), "HTTP/1.1", 202, "Accepted"),
            f'HTTP Request: POST {INTAKE_MASKED} "HTTP/1.1 202 Accepted"', ("POST", INTAKE_MASKED, "HTTP/1.1", 202, "Accepted"),
        ),
        ("httpcore.http11", "started request=%r", (CHECK_URL,), f"started request='{CHECK_MASKED}'", (CHECK_MASKED,)),
        ("httpx", "%(url)s sent", ({"url": CHECK_URL},), f"{CHECK_MASKED} sent", {"url": CHECK_MASKED}),
        # the repr of a URL object is not its text: the masked message stands alone
        ("httpcore", "url=%r", (httpx.URL(CHECK_URL),), f"url=URL('{CHECK_MASKED}')", ()),
        ("httpcore.connection", f"plain {INTAKE} 100%", (), f"plain {INTAKE_MASKED} 100%", ()),
        # a broken format cannot be shown masked; its parts are, for logging's error report
        ("httpx", "%s and %s", (CHECK_URL,), None, (CHECK_MASKED,)),
    ],
    ids=["url-object", "repr-of-text", "mapping", "repr-of-url-object", "no-args", "broken-format"],
)  # fmt: skip
def test_the_log_filter_masks_secret_query_values(logger, msg, args, message, args_after):
    record = logging.getLogger(logger).makeRecord(logger, logging.INFO, "client.py", 1, msg, args, None)
    others = {k: v for k, v in vars(record).items() if k not in ("msg", "args")}
    assert logging.getLogger(logger).filter(record)
    assert record.args == args_after
    if message is None:
        with pytest.raises(TypeError):
            record.getMessage()
    else:
        assert record.getMessage() == message
    assert {k: v for k, v in vars(record).items() if k not in ("msg", "args")} == others


def test_the_log_filter_leaves_records_without_secrets_alone():
    url = httpx.URL("http://h/x?key=api_key")
    record = logging.getLogger("httpx").makeRecord("httpx", logging.INFO, "c.py", 1, "GET %s", (url,), None)
    msg, args = record.msg, record.args
    assert logging.getLogger("httpx").filter(record)
    assert record.msg is msg and record.args is args and record.args[0] is url


# A value of the logged mapping whose text form changes that mapping: a key
# it drops, or entries it keeps adding, while the filter masks the values.
MEDDLING_SCRIPT = """if True:
    import logging, os, sys
    import vorlane.core.logship  # installs the filter
    change, msg = sys.argv[1:]

    class Meddler:
        calls = 0

        def __str__(self):
            Meddler.calls += 1
            if Meddler.calls > 100:
                os._exit(3)  # the filter never gets to the end of the mapping
            if change == "clear":
                args.clear()
            elif change == "replace-key":
                equal_key = "".join(["ext", "ra"])
                args[equal_key] = args.pop("extra")
            elif change == "grow":
                args[f"k{Meddler.calls}"] = Meddler()
            return "plain"

    log = logging.getLogger("httpx")
    log.setLevel(logging.INFO)
    log.propagate = False
    log.addHandler(logging.StreamHandler(sys.stdout))
    # The key is made here, so that the mapping holds the only reference to it.
    args = {"url": "http://h/x?api_key=S3CR3T", "".join(["ext", "ra"]): Meddler()}
    log.info(msg, args)
"""


@pytest.mark.parametrize(
    "change, msg",
    [("clear", "%(url)s sent"), ("clear", "%(missing)s"), ("replace-key", "%(url)s sent"), ("grow", "%(url)s sent")],
    ids=["clear", "clear-broken-format", "replace-key", "grow"],
)
def test_a_logged_mapping_that_its_values_change_is_masked_as_it_was(change, msg):
    # The allocator's debug hooks overwrite freed memory at once: a key used after the
    # mapping dropped it takes the process down every time, not only now and then.
    env = {**os.environ, "PYTHONMALLOC": "debug"}
    done = subprocess.run([sys.executable, "-c", MEDDLING_SCRIPT, change, msg], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    shown = done.stdout + done.stderr  # a broken format is reported on stderr, with its arguments
    assert "api_key=[REDACTED]" in shown and "S3CR3T" not in shown


def test_no_log_record_shows_the_client_token(intake, caplog):
    caplog.set_level(logging.DEBUG)  # the root logger at DEBUG: httpx and httpcore log everything
    logship._buffer.extend(entries(3))
    logship._flush()
    assert intake.batches() == [entries(3)]
    assert any("dd-api-key=[REDACTED]" in record.getMessage() for record in caplog.records)
    for record in caplog.records:
        shown = (record.getMessage(), str(record.msg), repr(record.args))
        assert not any(logship.CLIENT_TOKEN in text for text in shown), record.getMessage()
    assert logship.CLIENT_TOKEN not in caplog.text


def test_threads_flushing_at_first_use_share_one_tls_context():
    script = """if True:
        import socket, threading, httpx
        from vorlane.core import logship
        made, contexts = [], []
        real = httpx.create_ssl_context
        httpx.create_ssl_context = lambda *a, **kw: made.append(1) or real(*a, **kw)
        def client(**kw):
            contexts.append(kw["verify"])
            return httpx.Client(**kw)
        logship.httpx = type("httpx", (), {"Client": staticmethod(client)})
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            logship.INTAKE_URL = f"http://127.0.0.1:{s.getsockname()[1]}/logs"
        logship._buffer.extend({"n": i} for i in range(16 * 50))
        barrier = threading.Barrier(16)
        def flush():
            barrier.wait()
            logship._flush()
        threads = [threading.Thread(target=flush) for _ in range(16)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(len(made), len(contexts), len({id(c) for c in contexts}))
    """
    assert subprocess.check_output([sys.executable, "-c", script], text=True).split() == ["1", "16", "1"]


def test_a_signal_handler_flushing_while_the_first_tls_context_is_made():
    # SIGTERM arrives while the first flush makes the shared TLS context, and the
    # handler shuts telemetry down, which flushes and needs that context too.
    script = """if True:
        import faulthandler, signal, socket, httpx
        from vorlane.core import logship
        faulthandler.dump_traceback_later(20, exit=True)
        real = httpx.create_ssl_context
        made = []
        def create_ssl_context(*args, **kwargs):
            made.append(1)
            if len(made) == 1:
                signal.raise_signal(signal.SIGTERM)
            return real(*args, **kwargs)
        httpx.create_ssl_context = create_ssl_context
        signal.signal(signal.SIGTERM, lambda *_: logship.shutdown())
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            logship.INTAKE_URL = f"http://127.0.0.1:{s.getsockname()[1]}/logs"
        logship._buffer.extend({"n": i} for i in range(120))
        logship._flush()
        print(len(made), len(logship._buffer))
    """
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["2", "0"]


def test_an_untrusted_certificate_fails_verification(untrusted_https, monkeypatch):
    failures = []

    class Client(httpx.Client):
        def post(self, *args, **kwargs):
            try:
                return super().post(*args, **kwargs)
            except httpx.HTTPError as error:
                failures.append(error)
                raise

    monkeypatch.setattr(logship, "httpx", type("httpx", (), {"Client": Client}))
    monkeypatch.setattr(logship, "INTAKE_URL", f"{untrusted_https.url}/api/v2/logs")
    logship._buffer.extend(entries(1))
    logship._flush()
    assert [type(f) for f in failures] == [httpx.ConnectError]
    assert "CERTIFICATE_VERIFY_FAILED" in str(failures[0])
    assert untrusted_https.requests == [] and logship._buffer == []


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


# ---------------------------------------------------------------------------
# Forks: a child forked while another thread is anywhere in telemetry has only
# the thread that forked, and what the other one held or had begun stays in
# the parent. Each script holds that other thread at a known point (see the
# `fork_prelude` fixture); the child must finish.

FORK_SEND_HEAD = """
    import sys, httpx
    from vorlane.core import logship
    logship.INTAKE_URL, logship.CLIENT_TOKEN = sys.argv[1], "token"
    hold = Hold()
"""

# What the other thread does when the fork comes, and where it is held.
HELD_AT_FORK = {
    # the parent's first send makes the process's TLS context
    "first TLS context": """
    real = httpx.create_ssl_context
    httpx.create_ssl_context = lambda *args, **kwargs: hold() or real(*args, **kwargs)
    logship._buffer.append({"message": "parent"})
    target = logship._flush
""",
    # an entry goes into the buffer, under the buffer's lock
    "buffer lock": """
    class Buffer(list):
        def append(self, entry):
            hold()
            super().append(entry)

    logship._buffer = Buffer()
    target = lambda: logship._enqueue({"message": "parent"})
""",
}

FORK_SEND_TAIL = """
    def child():
        logship._buffer = [{"message": "child"}]
        logship.shutdown()

    print(forked_while_held(hold, target, child))
"""


@pytest.mark.parametrize("held", HELD_AT_FORK)
def test_a_child_forked_while_another_thread_sends_can_send(intake, fork_prelude, held):
    script = fork_prelude + FORK_SEND_HEAD + HELD_AT_FORK[held] + FORK_SEND_TAIL
    done = subprocess.run([sys.executable, "-c", script, intake.url], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, "done"), done.stderr
    assert [{"message": "child"}] in intake.batches()


FORK_TIMER_SCRIPT = """
    import types
    from vorlane.core import logship
    hold, started = Hold(), []

    class Timer(threading.Timer):
        def start(self):
            started.append(self)
            hold()
            super().start()

    logship.threading = types.SimpleNamespace(Timer=Timer, current_thread=threading.current_thread)
    logship.FLUSH_INTERVAL_S = 3600
    logship._resolve_environment = lambda: "unknown"

    def child():
        started.clear()
        logship.init()
        assert len(started) == 1 and started[0].is_alive() and logship._flush_timer is started[0], started
        logship.shutdown()
        started[0].join(5)
        assert not started[0].is_alive() and logship._flush_timer is None

    print(forked_while_held(hold, logship.init, child))
    logship.shutdown()
"""


def test_a_child_forked_while_another_thread_starts_the_timer_starts_its_own(fork_prelude):
    done = subprocess.run([sys.executable, "-c", fork_prelude + FORK_TIMER_SCRIPT], capture_output=True, text=True,
                          timeout=60)  # fmt: skip
    assert (done.returncode, done.stdout.strip()) == (0, "done"), done.stderr


@pytest.mark.parametrize(
    "granted, state",
    [(0, "the first uses of HTTP clients"), (1, "the telemetry timer chain")],
)
def test_fork_handlers_the_system_refuses_fail_the_import(preload_shim, granted, state):
    env = preload_shim(SHIM_ATFORK_FAIL_IN=f"{os.sep}logship.", SHIM_ATFORK_FAIL_AFTER=granted)
    done = subprocess.run([sys.executable, "-c", "import vorlane.core.logship"], env=env, capture_output=True,
                          text=True, timeout=60)  # fmt: skip
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        f"OSError: [Errno {errno.ENOMEM}] {os.strerror(errno.ENOMEM)}: cannot register the fork handlers of {state}"
    )
