"""Telemetry under load: callers' latency, delivery, and the cost of one flush.

A fake log intake runs on 127.0.0.1 in a process of its own (so that it does
not compete with the callers for the interpreter lock), in one of three
states: up (answers at once), slow (answers after SLOW_ANSWER_S) or down
(nobody listens: connections are refused).

Prints:
- 32 threads x 2,000 `track_warning` calls per intake state, each thread
  timing each call: p50, p99 and max latency, and the entries the intake
  received (with the intake up: every entry once, none lost, none twice);
- the same with the intake down and a fresh default TLS context per client
  (every client made the way a plain `httpx.Client(timeout=5.0)` is), the
  baseline of the shared context, with fewer calls per thread;
- where the time of the slow calls goes with the intake down: the same run
  on one thread, and with the calls' releases of the interpreter lock (the
  network I/O of the flush, `socket.gethostname()` of every entry) taken
  away one at a time;
- `_flush` of 50 entries to the refused intake: median of FLUSH_REPEATS
  (the three ways measured in turn),
  against the same POST through a fresh default `httpx.Client` per flush,
  and through a fresh client handed one shared context (the same work in
  plain Python);
- the module against plain_logship.py, the same telemetry written in plain
  Python, with the intake down: 32 threads x 2,000 `track_warning` calls,
  the two measured in turn for COMPARE_ROUNDS rounds; p99 of each round and
  the ratio of the p99s of all rounds pooled; then the same for plain Python
  against a second copy of itself, which shows how far that ratio moves
  between two runs of the same code (so far that no goal is set on it).

`--compare` runs only the last part.
"""

import argparse
import http.server
import importlib.util
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

from pathlib import Path

import httpx

sys.path.insert(0, str(Path(__file__).resolve().parent))

import plain_logship  # noqa: E402

from vorlane.core import logship  # noqa: E402

THREADS = 32
THREADS_FULL = THREADS
CALLS = 2_000
BASELINE_CALLS = 250
FLUSH_REPEATS = 200
COMPARE_ROUNDS = 8
SLOW_ANSWER_S = 0.1
TOKEN = "pub" + "0123456789abcdef" * 2


# ---------------------------------------------------------------------------
# The fake intake (runs in its own process)


def serve(state):
    received = []
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            if state == "slow":
                time.sleep(SLOW_ANSWER_S)
            with lock:
                received.extend(entry["message"] for entry in json.loads(body))
            self.send_response(202)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self):
            with lock:
                stats = {"entries": len(received), "unique": len(set(received)), "messages": received}
            payload = json.dumps(stats).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        request_queue_size = 256  # 32 callers may connect at once
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


class Intake:
    """The intake in a child process; `url` is where telemetry posts."""

    def __init__(self, state):
        self.process = None
        if state == "down":
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                self.port = s.getsockname()[1]
            return
        self.process = subprocess.Popen([sys.executable, __file__, "--serve", state], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/api/v2/logs"

    def stats(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/stats", timeout=30) as answer:
            return json.loads(answer.read())

    def close(self):
        if self.process is not None:
            self.process.terminate()
            self.process.wait()


# ---------------------------------------------------------------------------
# Measurements


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


def reset(telemetry, url):
    telemetry._enabled = True
    telemetry._buffer = []
    telemetry._buffer_lock = threading.Lock()
    telemetry._flush_timer = None
    telemetry.INTAKE_URL = url
    telemetry.CLIENT_TOKEN = TOKEN


def callers(intake, calls, telemetry=logship):
    """THREADS threads, each making `calls` calls; returns latencies (us) and wall time (s)."""
    reset(telemetry, intake.url)
    latencies = [[] for _ in range(THREADS)]
    barrier = threading.Barrier(THREADS + 1)
    clock = time.perf_counter_ns
    track = telemetry.track_warning

    def worker(k):
        mine = latencies[k]
        barrier.wait()
        for i in range(calls):
            start = clock()
            track(f"{k}-{i}")
            mine.append(clock() - start)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    barrier.wait()
    began = time.perf_counter()
    for t in threads:
        t.join()
    wall = time.perf_counter() - began
    telemetry.shutdown()  # sends whatever is still buffered
    return sorted(v / 1000 for per_thread in latencies for v in per_thread), wall


def report_callers(label, intake, calls):
    latencies, wall = callers(intake, calls)
    line = (f"{label:44s} p50 {percentile(latencies, 0.50):8.1f} us  p99 {percentile(latencies, 0.99):9.1f} us"
            f"  max {latencies[-1]:9.1f} us  wall {wall:6.2f} s")
    expected = THREADS * calls
    if intake.process is not None:
        stats = intake.stats()
        lost = expected - stats["unique"]
        twice = stats["entries"] - stats["unique"]
        line += f"  received {stats['entries']:,} of {expected:,} (lost {lost}, twice {twice})"
    print(line)
    return latencies


def where_the_time_goes(down):
    """p99 with the intake down, with the calls' GIL releases taken away one by one."""
    real_flush, real_socket, real_threads = logship._flush, logship.socket, THREADS
    host = socket.gethostname()
    constant_host = type("socket", (), {"gethostname": staticmethod(lambda: host)})

    def dropping_flush():
        with logship._buffer_lock:
            del logship._buffer[: logship.MAX_PAYLOAD_ITEMS]

    variants = [
        (f"1 thread x {CALLS * THREADS:,} calls, as built", 1, None, None),
        ("flush drops its batch (no network)", THREADS, dropping_flush, None),
        ("gethostname constant", THREADS, None, constant_host),
        ("gethostname constant, flush drops", THREADS, dropping_flush, constant_host),
    ]
    for label, threads, flush, socket_module in variants:
        globals()["THREADS"] = threads
        logship._flush = flush or real_flush
        logship.socket = socket_module or real_socket
        try:
            report_callers(f"  {label}", down, CALLS * (THREADS_FULL // threads))
        finally:
            globals()["THREADS"] = real_threads
            logship._flush, logship.socket = real_flush, real_socket


def pooled_p99_ratio(down, first, second):
    """p99 of two telemetries with the intake down, measured in turn; returns the ratio of the pooled p99s."""
    (first_name, first_module), (second_name, second_module) = first, second
    for telemetry in (first_module, second_module):  # both make their shared TLS context before timing
        reset(telemetry, down.url)
        telemetry._buffer.append({"message": "warm-up"})
        telemetry._flush()
        telemetry._enabled = False
    pooled = {first_module: [], second_module: []}
    for round_number in range(1, COMPARE_ROUNDS + 1):
        p99 = {}
        for telemetry in pooled:
            latencies, _ = callers(down, CALLS, telemetry)
            pooled[telemetry] += latencies
            p99[telemetry] = percentile(latencies, 0.99)
        print(f"  round {round_number}: p99 {first_name} {p99[first_module] / 1000:6.2f} ms, {second_name}"
              f" {p99[second_module] / 1000:6.2f} ms, ratio {p99[first_module] / p99[second_module]:5.2f}")
    for values in pooled.values():
        values.sort()
    return percentile(pooled[first_module], 0.99) / percentile(pooled[second_module], 0.99)


def second_copy_of_plain_python():
    """plain_logship.py loaded once more as a module of its own, with state of its own."""
    path = Path(plain_logship.__file__)
    spec = importlib.util.spec_from_file_location("plain_logship_copy", path)
    copy = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(copy)
    return copy


def against_plain_python(down):
    """The module against plain Python, then plain Python against a copy of itself (the noise of the measure)."""
    header = f"intake down, {THREADS} threads x {CALLS:,} calls, {COMPARE_ROUNDS} rounds measured in turn"
    print(f"the module against plain Python (plain_logship.py), {header}:")
    ratio = pooled_p99_ratio(down, ("module", logship), ("plain Python", plain_logship))
    print(f"plain Python against a second copy of itself, {header}:")
    noise = pooled_p99_ratio(down, ("plain Python", plain_logship), ("its copy", second_copy_of_plain_python()))
    return ratio, noise


def entries(n):
    return [{"message": f"m{i}", "status": "warn", "context": {"n": i}} for i in range(n)]


def module_flush():
    logship._buffer = entries(50)
    start = time.perf_counter_ns()
    logship._flush()
    return time.perf_counter_ns() - start


def python_flush(url, make_client):
    batch = entries(50)
    wire = f"{url}?dd-api-key={TOKEN}&ddsource=python&service=vorlane-server"
    start = time.perf_counter_ns()
    try:
        with make_client() as client:
            client.post(wire, json=batch, headers={"Content-Type": "application/json"})
    except Exception:  # noqa: BLE001 - fire and forget, as the module does
        pass
    return time.perf_counter_ns() - start


def medians_ms(measures):
    """The median of each measure, the measures taken in turn so that drift hits them alike."""
    for measure in measures.values():
        measure()  # warm-up: imports, the shared context
    samples = {label: [] for label in measures}
    for _ in range(FLUSH_REPEATS):
        for label, measure in measures.items():
            samples[label].append(measure())
    return {label: statistics.median(values) / 1e6 for label, values in samples.items()}


def main():
    if "SSL_CERT_FILE" in os.environ or "SSL_CERT_DIR" in os.environ:
        print("note: SSL_CERT_FILE/SSL_CERT_DIR set; httpx's default context reads them")
    print(f"{THREADS} threads x {CALLS:,} track_warning calls per intake state")
    results = {}
    for state in ("up", "slow", "down"):
        intake = Intake(state)
        try:
            results[state] = report_callers(f"intake {state}", intake, CALLS)
        finally:
            intake.close()

    # Before the shared context: every client builds its own, as a default httpx.Client does.
    down = Intake("down")
    real_httpx = logship.httpx
    logship.httpx = type("httpx", (), {"Client": staticmethod(lambda timeout, verify: httpx.Client(timeout=timeout))})
    try:
        baseline = report_callers(f"intake down, context per client ({BASELINE_CALLS} calls)", down, BASELINE_CALLS)
    finally:
        logship.httpx = real_httpx

    print()
    print("where the time goes with the intake down (p99 against the run above):")
    where_the_time_goes(down)

    print()
    print("_flush of 50 entries to a refused intake on 127.0.0.1, median of", FLUSH_REPEATS)
    shared = httpx.create_ssl_context()
    flush = medians_ms({
        "module": module_flush,
        "fresh default httpx.Client": lambda: python_flush(down.url, lambda: httpx.Client(timeout=5.0)),
        "fresh httpx.Client, shared context": lambda: python_flush(
            down.url, lambda: httpx.Client(timeout=5.0, verify=shared)
        ),
    })
    for label, value in flush.items():
        print(f"  {label:36s} {value:8.3f} ms")

    print()
    against_plain, noise = against_plain_python(down)

    print()
    p99_down = percentile(results["down"], 0.99)
    print(f"_flush, module                      {flush['module']:8.3f} ms  (goal <= 2 ms)")
    print(f"fresh default client / module        {flush['fresh default httpx.Client'] / flush['module']:8.1f}x")
    print(f"plain Python, shared context / module {flush['fresh httpx.Client, shared context'] / flush['module']:7.2f}x")
    print(f"p99 per call, intake down            {p99_down / 1000:8.3f} ms")
    print(f"p99 baseline / p99 module, down      {percentile(baseline, 0.99) / p99_down:8.1f}x")
    print(plain_ratio_lines(against_plain, noise))


def plain_ratio_lines(ratio, noise):
    return (f"p99 module / p99 plain Python, down  {ratio:8.2f}x  ({COMPARE_ROUNDS} rounds pooled; no goal: see the noise)\n"
            f"p99 plain Python / p99 its copy       {noise:8.2f}x  (the same code: the noise of the measure)")


def compare_only():
    ratio, noise = against_plain_python(Intake("down"))
    print()
    print(plain_ratio_lines(ratio, noise))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", choices=["up", "slow"])
    parser.add_argument("--compare", action="store_true", help="only the module against plain Python")
    options = parser.parse_args()
    if options.serve:
        serve(options.serve)
    elif options.compare:
        compare_only()
    else:
        main()
