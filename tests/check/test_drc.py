"""check_drc: upload, start, poll and fetch, with progress lines and time-out."""

import json
import logging
import subprocess
import sys
import textwrap

import pytest

from check_service_fake import Answer

REPORT = '<?xml version="1.0" encoding="utf-8"?>\n<report-database/>\n'


@pytest.fixture
def sleeps(check, monkeypatch):
    slept = []
    monkeypatch.setattr(check, "time", type("time", (), {"sleep": staticmethod(slept.append)}))
    return slept


@pytest.fixture
def job(service, tmp_path, monkeypatch):
    """A service that takes an upload and answers the given status words, then serves the report."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "chip.gds").write_bytes(b"gds")

    def statuses(*words):
        service.presign("in/obj-1")
        service.answer("/start", "job-9")
        service.answer("/status", *words)
        service.answer("/download-url", f"{service.url}/files/report")
        service.answer("/files/report", REPORT)
        return service

    return statuses


def drc(check, service, **kwargs):
    args = {"pdk": "gpdk", "process": "", "timeout": 600, "host": service.url, "api_key": "key"}
    return check.check_drc("chip.gds", **{**args, **kwargs})


def test_a_job_is_uploaded_started_polled_and_its_report_fetched(check, job, sleeps, capsys, tmp_path):
    service = job("PENDING", "RUNNING", "SUCCEEDED")
    assert drc(check, service, process="fab") == REPORT
    assert sleeps == [2, 2]
    paths = [p for _, p in service.paths()]
    assert paths == ["/upload-url", "/storage", "/start", "/status", "/status", "/status", "/download-url", "/files/report"]
    upload_url, _, start, *_, download_url, _ = service.requests
    assert upload_url.params == [("ext", ".gds"), ("api_key", "key")]
    assert start.params == [("key", "obj-1"), ("pdk", "gpdk"), ("timeout", "600"), ("api_key", "key"), ("process", "fab")]
    assert download_url.params == [("key", "obj-1"), ("api_key", "key")]  # the upload's key, not the job id
    path = str((tmp_path / "chip.gds").resolve())
    assert capsys.readouterr().err.splitlines() == [
        f"uploading {path!r}...",
        "obj-1",
        "running DRC... [pdk='gpdk' process='fab']...",
        "job-9",
        "Job will time out after approximately 600 seconds.",
        "You can change this by setting 'timeout' in [tool.vorlane.drc] in your project's pyproject.toml.",
        "PENDING",
        "RUNNING",
        "SUCCEEDED",
    ]


@pytest.mark.parametrize(
    "words, outcome, sleeps_expected",
    [
        (["SUCCEEDED"], REPORT, 0),
        (["FAILED"], RuntimeError("DRC job failed."), 0),
        (["TIMEOUT"], TimeoutError("DRC job timed out after 600 seconds."), 0),
        (["RUNNING", "FAILED"], RuntimeError("DRC job failed."), 1),
        (["RUNNING", "UNKNOWN", "odd", "UNKNOWN", "SUCCEEDED"], REPORT, 4),
        (["RUNNING", "UNKNOWN", "UNKNOWN", "SUCCEEDED"], RuntimeError("DRC job failed."), 2),
        # The first answer does not count towards the UNKNOWN limit.
        (["UNKNOWN", "UNKNOWN", "SUCCEEDED"], REPORT, 2),
    ],
)
def test_status_words_end_the_wait(check, job, sleeps, words, outcome, sleeps_expected):
    service = job(*words)
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome)) as info:
            drc(check, service, verbose=False)
        assert str(info.value) == str(outcome)
        assert "/download-url" not in [p for _, p in service.paths()]
    else:
        assert drc(check, service, verbose=False) == outcome
    assert len(sleeps) == sleeps_expected


def test_two_unknown_answers_in_a_row_print_the_error_line(check, job, sleeps, capsys):
    with pytest.raises(RuntimeError):
        drc(check, job("RUNNING", "UNKNOWN", "UNKNOWN"))
    assert capsys.readouterr().err.splitlines()[-4:] == [
        "RUNNING",
        "UNKNOWN",
        "ERROR: Too many UNKNOWN statuses in a row. Aborting..",
        "FAILED",
    ]


@pytest.mark.parametrize(
    "timeout, words, cycles",
    [
        (0, ["RUNNING", "SUCCEEDED"], 1),  # the first cycle's success is overruled by the time-out
        (3, ["RUNNING"], 2),
        (4, ["RUNNING"], 3),
        (5.9, ["RUNNING"], 3),  # made an int: 5
        # The second UNKNOWN in a row fails the job, but the time-out of the same cycle wins.
        (2, ["RUNNING", "UNKNOWN", "UNKNOWN"], 2),
    ],
)
def test_the_wait_times_out_by_the_sum_of_sleeps(check, job, sleeps, capsys, monkeypatch, timeout, words, cycles):
    # The start request takes the job time-out as its HTTP time-out too; 0 would not even connect.
    real_start = check.start
    monkeypatch.setattr(check, "start", lambda key, **kw: real_start(key, **{**kw, "timeout": 10}))
    with pytest.raises(TimeoutError) as info:
        drc(check, job(*words), timeout=timeout)
    assert str(info.value) == f"DRC job timed out after {int(timeout)} seconds."
    assert len(sleeps) == cycles
    assert capsys.readouterr().err.splitlines()[-1] == "TIMEOUT"


def test_a_linked_path_is_sent_as_its_target(check, job, sleeps, capsys, tmp_path):
    service = job("SUCCEEDED")
    (tmp_path / "links").mkdir()
    (tmp_path / "links" / "view.lnk").symlink_to(tmp_path / "chip.gds")
    check.check_drc("links/view.lnk", "p", "", 10, service.url, "k")
    target = str((tmp_path / "chip.gds").resolve())
    assert capsys.readouterr().err.splitlines()[0] == f"uploading {target!r}..."
    assert service.requests[0].params[0] == ("ext", ".gds")
    assert 'filename="chip.gds"' in service.requests[1].body.decode("latin-1")


def test_quiet_runs_print_nothing(check, job, sleeps, capsys):
    with pytest.raises(RuntimeError):
        drc(check, job("RUNNING", "UNKNOWN", "UNKNOWN"), verbose=0)
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("name, ext", [("chip.oas", ".oas"), ("chip.GDS", ".GDS"), ("noext", ""), ("a.b.gds", ".gds")])
def test_the_extension_is_the_paths_suffix(check, job, sleeps, tmp_path, name, ext):
    service = job("SUCCEEDED")
    (tmp_path / name).write_bytes(b"x")
    check.check_drc(tmp_path / name, "p", "", 10, service.url, "k", verbose=False)
    assert service.requests[0].params[0] == ("ext", ext)
    assert 'filename="' + name + '"' in service.requests[1].body.decode("latin-1")


def test_progress_lines_never_show_the_api_key(check, service, sleeps, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "chip.gds").write_bytes(b"gds")
    service.presign("in/secret-key")
    service.answer("/start", "job for secret-key")
    service.answer("/status", "FAILED")
    with pytest.raises(RuntimeError):
        drc(check, service, api_key="secret-key")
    assert "secret-key" not in capsys.readouterr().err


def test_no_log_record_shows_the_api_key(check, job, sleeps, caplog):
    caplog.set_level(logging.DEBUG)  # the root logger at DEBUG: httpx and httpcore log everything
    key = "sekrit&key/é"
    assert drc(check, job("RUNNING", "SUCCEEDED"), api_key=key, verbose=False) == REPORT
    wire = "sekrit%26key%2F%C3%A9"
    assert any("api_key=[REDACTED]" in record.getMessage() for record in caplog.records)
    for record in caplog.records:
        shown = (record.getMessage(), str(record.msg), repr(record.args))
        assert not any(key in text or wire in text for text in shown), record.getMessage()
    assert key not in caplog.text and wire not in caplog.text


def test_a_service_failure_ends_the_lines_where_it_happens(check, service, sleeps, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "chip.gds").write_bytes(b"gds")
    service.presign("in/obj")
    service.answer("/start", Answer(401))
    with pytest.raises(RuntimeError, match=r"^Invalid API key\.$"):
        drc(check, service)
    assert capsys.readouterr().err.splitlines()[-2:] == ["obj", "running DRC... [pdk='gpdk' process='']..."]


@pytest.mark.parametrize(
    "kwargs, name, expected, given",
    [
        ({"pdk": None}, "pdk", "str", "NoneType"),
        ({"process": 1}, "process", "str", "int"),
        ({"host": b"h"}, "host", "str", "bytes"),
        ({"api_key": None}, "api_key", "str", "NoneType"),
        ({"timeout": "600"}, "timeout", "int", "str"),
    ],
)
def test_typed_parameters(check, service, kwargs, name, expected, given):
    with pytest.raises(TypeError) as info:
        drc(check, service, **kwargs)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"
    assert service.requests == []


# ---------------------------------------------------------------------------
# Defaults from the settings, read once when the module loads


def load(tmp_path, overrides, body):
    (tmp_path / "pyproject.toml").write_text('[project]\nname = "proj"\n\n[tool.vorlane]\n')
    script = textwrap.dedent(
        f"""
        import inspect, json
        from vorlane import settings
        settings.configure({str(tmp_path)!r}, overrides={overrides})
        try:
            from vorlane.core import check
        except Exception as exc:
            print(json.dumps(["load", type(exc).__name__, str(exc)]))
            raise SystemExit
        """
    ) + textwrap.dedent(body)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def drc_signature(pdk, process, timeout, host, api_key):
    return (
        f"(path, pdk: 'str' = {pdk!r}, process: 'str' = {process!r}, timeout: 'int' = {timeout}, host: 'str' = {host!r},"
        f" api_key: 'str' = {api_key!r}, *, verbose=True) -> 'str'"
    )


def start_signature(timeout):
    return (
        f"(key: 'str', pdk: 'str' = 'generic', process: 'str' = '', timeout: 'int' = {timeout},"
        " host: 'str' = 'http://localhost', *, api_key: 'str') -> 'str'"
    )


@pytest.mark.parametrize(
    "overrides, shown",
    [
        ({}, ("generic", "", 600, "http://localhost", "")),
        (
            {"pdk": {"name": "mypdk"}, "drc": {"pdk": "", "process": "p1", "timeout": 12.7, "host": "http://h:1"}},
            ("mypdk", "p1", 12, "http://h:1", ""),
        ),
        ({"drc": {"pdk": "drcpdk"}, "api": {"key": "s3cret"}}, ("drcpdk", "", 600, "http://localhost", "***")),
    ],
)
def test_defaults_come_from_the_settings(tmp_path, overrides, shown):
    result = load(
        tmp_path,
        overrides,
        """
        print(json.dumps([str(inspect.signature(check.check_drc)), str(inspect.signature(check.start))]))
        """,
    )
    assert result == [drc_signature(*shown), start_signature(shown[2])]


def test_the_settings_are_read_once(tmp_path):
    result = load(
        tmp_path,
        {"drc": {"timeout": 5}},
        f"""
        settings.configure({str(tmp_path)!r}, overrides={{"drc": {{"timeout": 99}}}})
        print(json.dumps([check.SETTINGS["drc"]["timeout"], str(inspect.signature(check.start))]))
        """,
    )
    assert result == [5, start_signature(5)]


@pytest.mark.parametrize(
    "overrides, error",
    [
        ({"drc": {"pdk": 3}}, ["load", "TypeError", "Expected str, got int"]),
        ({"drc": {"process": ["a"]}}, ["load", "TypeError", "Expected str, got list"]),
        ({"drc": {"timeout": "soon"}}, ["load", "TypeError", "Expected int, got str"]),
        ({"api": "ABSENT"}, ["load", "KeyError", "'api'"]),
    ],
)
def test_a_bad_setting_fails_the_loading(tmp_path, overrides, error):
    overrides = repr(overrides).replace("'ABSENT'", "settings.ABSENT")
    assert load(tmp_path, overrides, "print(json.dumps('loaded'))") == error


@pytest.mark.parametrize(
    "overrides, message",
    [
        ({"drc": {"host": None}}, "Argument 'host' has incorrect type (expected str, got NoneType)"),
        ({"drc": {"timeout": None}}, "Argument 'timeout' has incorrect type (expected int, got NoneType)"),
        ({"api": {"key": None}}, "Argument 'api_key' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_a_none_setting_fails_each_call_that_relies_on_it(tmp_path, overrides, message):
    result = load(
        tmp_path,
        overrides,
        """
        try:
            check.check_drc("x.gds", verbose=False)
        except TypeError as exc:
            print(json.dumps(str(exc)))
        """,
    )
    assert result == message
