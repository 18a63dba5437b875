"""Telemetry in plain Python: the baseline of bench_logship.py.

The entries, buffer, batches, timer chain and shutdown that
`vorlane.core.logship` implements, written the way one would write them in
Python, with one change: every client is handed one shared default TLS
context, as the module's are (a fresh context per client costs tens of
milliseconds, which would measure the context and not the entry path). The
module's extras are left out (masking secrets in messages, one timer chain at
a time, shutdown sending every batch), so the baseline does a little less
work per call than the module.
"""

import platform
import socket
import sys
import threading
import traceback
from typing import Any

import httpx

CLIENT_TOKEN = ""
INTAKE_URL = ""
SERVICE_DOMAIN = ""
SERVICE = "vorlane-server"
SOURCE = "python"
FLUSH_INTERVAL_S = 10
MAX_BUFFER_SIZE = 50
MAX_PAYLOAD_ITEMS = 50

_enabled = False
_env = "unknown"
_version = ""
_buffer: list = []
_buffer_lock = threading.Lock()
_flush_timer = None
_tls_context = None


def _type_error(name, expected, value):
    return TypeError(f"Argument '{name}' has incorrect type (expected {expected}, got {type(value).__name__})")


def init() -> None:
    global _version, _env, _enabled
    from vorlane import __version__

    _version = __version__
    _env = _resolve_environment()
    _enabled = True
    _start_periodic_flush()


def shutdown() -> None:
    global _enabled
    _enabled = False
    _stop_periodic_flush()
    _flush()


def track_error(error, context=None) -> None:
    if context is not None and type(context) is not dict:
        raise _type_error("context", "dict", context)
    if not _enabled:
        return
    extra = context if context else {}
    normalized = _normalize_error(error)
    entry = {
        "message": normalized["message"] or "Unknown error",
        "status": "error",
        "service": SERVICE,
        "ddsource": SOURCE,
        "ddtags": f"env:{_env},version:{_version}",
        "hostname": f"vln-server-{socket.gethostname()}",
        "date": _now_ms(),
        "error": {"kind": normalized["kind"], "message": normalized["message"], "stack": normalized["stack"]},
        "context": {
            "server_version": _version,
            "python_version": platform.python_version(),
            "os_platform": sys.platform,
            "os_release": platform.release(),
            **extra,
        },
    }
    _enqueue(entry)


def track_warning(message, context=None) -> None:
    if type(message) is not str:
        raise _type_error("message", "str", message)
    if context is not None and type(context) is not dict:
        raise _type_error("context", "dict", context)
    if not _enabled:
        return
    extra = context if context else {}
    entry = {
        "message": message,
        "status": "warn",
        "service": SERVICE,
        "ddsource": SOURCE,
        "ddtags": f"env:{_env},version:{_version}",
        "hostname": f"vln-server-{socket.gethostname()}",
        "date": _now_ms(),
        "context": {"server_version": _version, "python_version": platform.python_version(), **extra},
    }
    _enqueue(entry)


def _resolve_environment() -> str:
    try:
        from urllib.parse import urlparse

        from vorlane.settings import get_settings

        api = get_settings().get("api", {})
        address = api.get("host", f"https://api.{SERVICE_DOMAIN}")
        host = (urlparse(address).hostname or "") if address is not None else ""
        known = {
            f"prod.{SERVICE_DOMAIN}": "production",
            f"api.{SERVICE_DOMAIN}": "production",
            f"dev.{SERVICE_DOMAIN}": "development",
            f"api.dev.{SERVICE_DOMAIN}": "development",
            f"demo.{SERVICE_DOMAIN}": "staging",
            f"trial.{SERVICE_DOMAIN}": "trial",
        }
        return known.get(host, "unknown")
    except Exception:  # noqa: BLE001 - any failure gives "unknown"
        return "unknown"


def _normalize_error(error: Any) -> dict[str, str]:
    if isinstance(error, Exception):
        return {
            "kind": type(error).__name__,
            "message": str(error),
            "stack": "".join(traceback.format_exception(error)),
        }
    if isinstance(error, str):
        return {"kind": "Error", "message": error, "stack": ""}
    return {"kind": "Error", "message": str(error), "stack": ""}


def _now_ms() -> int:
    import time

    return int(time.time() * 1000)


def _enqueue(entry) -> None:
    if type(entry) is not dict:
        raise _type_error("entry", "dict", entry)
    with _buffer_lock:
        _buffer.append(entry)
        full = len(_buffer) >= MAX_BUFFER_SIZE
    if full:
        _flush()


def _flush() -> None:
    global _tls_context
    with _buffer_lock:
        if not _buffer:
            return
        batch = _buffer[:MAX_PAYLOAD_ITEMS]
        del _buffer[:MAX_PAYLOAD_ITEMS]
    url = f"{INTAKE_URL}?dd-api-key={CLIENT_TOKEN}&ddsource={SOURCE}&service={SERVICE}"
    try:
        if _tls_context is None:
            _tls_context = httpx.create_ssl_context()
        with httpx.Client(timeout=5.0, verify=_tls_context) as client:
            client.post(url, json=batch, headers={"Content-Type": "application/json"})
    except Exception:  # noqa: BLE001 - fire and forget
        pass


def _start_periodic_flush() -> None:
    global _flush_timer

    def _tick() -> None:
        _flush()
        if _enabled:
            _start_periodic_flush()

    _flush_timer = threading.Timer(FLUSH_INTERVAL_S, _tick)
    _flush_timer.daemon = True
    _flush_timer.start()


def _stop_periodic_flush() -> None:
    global _flush_timer
    if _flush_timer is not None:
        _flush_timer.cancel()
        _flush_timer = None
