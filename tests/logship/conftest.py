"""Telemetry fixtures: a clean module state and a fake log intake on 127.0.0.1."""

import http.server
import json
import socket
import threading
import time

import pytest

from vorlane.core import logship

TOKEN = "pub" + "0123456789abcdef" * 2


class Intake:
    """Records every POST: its path with query, headers and decoded body."""

    def __init__(self):
        self.requests = []
        intake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            timeout = 5

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                intake.requests.append({"path": self.path, "headers": dict(self.headers), "body": json.loads(body)})
                self.send_response(intake.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.status = 202
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/api/v2/logs"
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def batches(self):
        return [r["body"] for r in self.requests]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


def _timers():
    return {t for t in threading.enumerate() if isinstance(t, threading.Timer)}


@pytest.fixture(autouse=True)
def clean_state(monkeypatch):
    """Fresh telemetry state for each test; no timer of ours outlives it."""
    before = _timers()
    monkeypatch.setattr(logship, "_enabled", False)
    monkeypatch.setattr(logship, "_env", "unknown")
    monkeypatch.setattr(logship, "_version", "")
    monkeypatch.setattr(logship, "_buffer", [])
    monkeypatch.setattr(logship, "_buffer_lock", threading.Lock())
    monkeypatch.setattr(logship, "_flush_timer", None)
    monkeypatch.setattr(logship, "CLIENT_TOKEN", TOKEN)
    monkeypatch.setattr(logship, "SERVICE_DOMAIN", "example.test")
    yield
    logship._enabled = False
    logship._stop_periodic_flush()
    deadline = time.monotonic() + 5
    while _timers() - before and time.monotonic() < deadline:
        for timer in _timers() - before:
            timer.cancel()
        time.sleep(0.01)
    assert not (_timers() - before), "a telemetry timer is still running"


@pytest.fixture
def intake(monkeypatch):
    fake = Intake()
    monkeypatch.setattr(logship, "INTAKE_URL", fake.url)
    yield fake
    fake.close()


@pytest.fixture
def closed_port_url(monkeypatch):
    """An intake URL on a local port nobody listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    url = f"http://127.0.0.1:{port}/api/v2/logs"
    monkeypatch.setattr(logship, "INTAKE_URL", url)
    return url
