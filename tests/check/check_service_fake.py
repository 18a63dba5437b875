"""A fake check service on 127.0.0.1: answers from queues, records every request."""

import json
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl

MAX_BODY = 1 << 20


@dataclass
class Request:
    method: str
    path: str
    query: str
    headers: dict
    body: bytes

    @property
    def params(self):
        return parse_qsl(self.query, keep_blank_values=True)


@dataclass
class Answer:
    status: int = 200
    body: object = b""
    headers: dict = field(default_factory=dict)


class FakeService:
    """Answers each path from a queue of answers; the last one repeats. Unknown paths get 404."""

    def __init__(self):
        self.requests = []
        self.routes = {}
        self._lock = threading.Lock()
        service = self

        class Handler(BaseHTTPRequestHandler):
            timeout = 10  # a stuck client cannot hold a handler thread

            def log_message(self, *args):
                pass

            def _handle(self):
                length = min(int(self.headers.get("Content-Length") or 0), MAX_BODY)
                body = self.rfile.read(length) if length else b""
                path, _, query = self.path.partition("?")
                with service._lock:
                    service.requests.append(Request(self.command, path, query, dict(self.headers), body))
                    queue = service.routes.get(path)
                    answer = (queue.pop(0) if len(queue) > 1 else queue[0]) if queue else Answer(404, b"")
                if callable(answer):
                    answer = answer(service.requests[-1])
                payload = answer.body
                if not isinstance(payload, (bytes, str)):
                    payload = json.dumps(payload)
                if isinstance(payload, str):
                    payload = payload.encode()
                self.send_response(answer.status)
                for name, value in answer.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = _handle

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)

    def answer(self, path, *answers):
        """Queues answers for `path`: Answer objects, callables, or bodies (status 200)."""
        self.routes[path] = [a if isinstance(a, Answer) or callable(a) else Answer(200, a) for a in answers]

    def paths(self):
        return [(r.method, r.path) for r in self.requests]

    def presign(self, key="uploads/abc/chip.gds", fields=None):
        """Answers /upload-url with a presigned upload to this service's /storage, and accepts the upload."""
        self.answer("/upload-url", {"url": f"{self.url}/storage", "fields": {"key": key, **(fields or {})}})
        self.answer("/storage", Answer(200))
