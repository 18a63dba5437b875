"""The check-service client: wire format, answers, uploads and downloads."""

import inspect
import json
import logging
import ssl
import subprocess
import sys

import httpx
import pytest


from check_service_fake import Answer

KEY = "k&=#+ /é"  # an API key that must survive the trip unchanged


class Text(str):
    pass


# ---------------------------------------------------------------------------
# The module


def test_module_namespace_in_binding_order(check):
    names = [name for name in vars(check) if not name.startswith("__") or name == "__all__"]
    assert names == [
        "os", "sys", "tempfile", "time", "partial", "HTTPStatus", "Path", "TYPE_CHECKING", "Any", "ql", "httpx",
        "get_settings", "SETTINGS", "DEFAULT_HOST", "FINISHED_STATUSES", "__all__", "check_drc", "check_conn",
        "get_download_url", "upload_input", "run", "start", "status", "get", "_get_presigned_data", "_no_log",
    ]  # fmt: skip
    assert check.__doc__ == "Check DRC."
    assert check.__all__ == ["check_drc", "check_conn"]
    assert check.FINISHED_STATUSES == ("SUCCEEDED", "FAILED", "TIMEOUT")
    assert check.DEFAULT_HOST == "http://localhost"
    assert isinstance(check.SETTINGS, dict) and isinstance(check.SETTINGS["drc"], dict)


def test_outside_modules_are_lazy_placeholders(check, lazy_binding):
    for binding, target in [("ql", "quillet"), ("httpx", "httpx")]:
        assert lazy_binding(vars(check)[binding], target)
    assert lazy_binding(vars(check)["get_settings"], "vorlane.settings", "get_settings")


def test_importing_loads_the_settings_but_not_the_libraries(tmp_path):
    (tmp_path / "pyproject.toml").write_text('[project]\nname = "p"\n\n[tool.vorlane]\n')
    script = "import json, sys\nimport vorlane.core.check\nprint(json.dumps(sorted(sys.modules)))"
    loaded = set(json.loads(subprocess.check_output([sys.executable, "-c", script], text=True, cwd=tmp_path)))
    assert "vorlane.settings" in loaded
    assert not {"httpx", "quillet", "tavrix", "klayout"} & loaded


@pytest.mark.parametrize(
    "name, signature",
    [
        ("check_conn", "(path: 'str | Path', *, verbose: 'bool' = True) -> 'str'"),
        ("get_download_url", "(key: 'str', host: 'str' = 'http://localhost', *, api_key: 'str') -> 'str'"),
        ("upload_input", "(path: 'str', ext: 'str' = 'gds', host: 'str' = '', *, api_key: 'str') -> 'str'"),
        (
            "run",
            "(key: 'str', pdk: 'str' = 'generic', process: 'str' = '', host: 'str' = 'http://localhost', *,"
            " api_key: 'str') -> 'str'",
        ),
        ("status", "(job_id: 'str', host: 'str' = 'http://localhost') -> 'str'"),
        ("get", "(key: 'str', host: 'str' = '', *, api_key: 'str') -> 'str'"),
        ("_get_presigned_data", "(ext: 'str' = 'gds', host: 'str' = 'http://localhost', *, api_key: 'str') -> 'dict'"),
        ("_no_log", "(*args: 'Any', **kwargs: 'Any') -> 'None'"),
    ],
)
def test_signatures(check, name, signature):
    function = getattr(check, name)
    assert str(inspect.signature(function)) == signature
    assert function.__module__ == "vorlane.core.check" and function.__doc__ is None


def test_no_log_takes_anything(check):
    assert check._no_log() is None and check._no_log(1, "x", a=2) is None


# ---------------------------------------------------------------------------
# Wire format


@pytest.mark.parametrize(
    "call, path, params, timeout",
    [
        (lambda c, h: c._get_presigned_data(host=h, api_key=KEY), "/upload-url", [("ext", "gds"), ("api_key", KEY)], 10),
        (
            lambda c, h: c._get_presigned_data(".oas", h, api_key=KEY),
            "/upload-url", [("ext", ".oas"), ("api_key", KEY)], 10,
        ),
        (
            lambda c, h: c.start("obj", host=h, timeout=600.9, api_key=KEY),
            "/start", [("key", "obj"), ("pdk", "generic"), ("timeout", "600"), ("api_key", KEY)], 600,
        ),
        (
            lambda c, h: c.start("obj", "my pdk+", "p&q", 5, h, api_key=KEY),
            "/start",
            [("key", "obj"), ("pdk", "my pdk+"), ("timeout", "5"), ("api_key", KEY), ("process", "p&q")], 5,
        ),
        (lambda c, h: c.status("job#1", h), "/status", [("job_id", "job#1")], 10),
        (lambda c, h: c.status("job€\U0001d52d", h), "/status", [("job_id", "job€\U0001d52d")], 10),
        (lambda c, h: c.get_download_url("obj", h, api_key=KEY), "/download-url", [("key", "obj"), ("api_key", KEY)], 10),
    ],
)  # fmt: skip
def test_requests_carry_their_parameters_in_order(check, service, calls, call, path, params, timeout):
    service.answer(path, {"url": "http://x", "fields": {}} if path == "/upload-url" else "answer")
    call(check, service.url)
    [request] = service.requests
    assert (request.method, request.path, request.params) == ("GET", path, params)
    assert "+" not in request.query and " " not in request.query  # every reserved character is percent-encoded
    [(method, _, kwargs)] = calls
    assert isinstance(kwargs.pop("verify"), ssl.SSLContext)
    assert method == "get" and kwargs == {"timeout": timeout, "follow_redirects": False}
    assert "Content-Length" not in request.headers and request.body == b""


def test_answers_are_returned_as_given(check, service):
    service.answer("/upload-url", {"url": "http://storage", "fields": {"key": "a/b"}})
    service.answer("/start", "job-17")
    service.answer("/status", "RUNNING")
    service.answer("/download-url", "http://files/report")
    assert check._get_presigned_data(host=service.url, api_key="k") == {"url": "http://storage", "fields": {"key": "a/b"}}
    assert check.start("obj", host=service.url, api_key="k") == "job-17"
    assert check.status("job-17", service.url) == "RUNNING"
    assert check.get_download_url("obj", service.url, api_key="k") == "http://files/report"


def test_default_host_is_a_module_setting(check, service, monkeypatch):
    monkeypatch.setattr(check, "DEFAULT_HOST", service.url)
    service.answer("/status", "QUEUED")
    assert check.status("job") == "QUEUED"
    monkeypatch.setattr(check, "DEFAULT_HOST", 5)
    with pytest.raises(TypeError, match=r"^Argument 'host' has incorrect type \(expected str, got int\)$"):
        check.status("job")


@pytest.mark.parametrize(
    "call, path, message",
    [
        (lambda c, h: c._get_presigned_data(host=h, api_key="k"), "/upload-url", "Could not generate temporary upload url."),
        (lambda c, h: c.start("o'k", host=h, api_key="k"), "/start", "Could not start DRC run for \"o'k\"."),
        (lambda c, h: c.start("obj", host=h, api_key="k"), "/start", "Could not start DRC run for 'obj'."),
        (lambda c, h: c.run("obj", host=h, api_key="k"), "/run", "Could not start DRC run for 'obj'."),
        (lambda c, h: c.status("job-1", h), "/status", "Could not get status for job with job_id job-1."),
        (lambda c, h: c.get_download_url("obj", h, api_key="k"), "/download-url", "Could not generate temporary download url."),
    ],
)  # fmt: skip
@pytest.mark.parametrize("code", [500, 404, 204, 302])
def test_an_answer_other_than_200_raises_the_requests_text(check, service, call, path, message, code):
    service.answer(path, Answer(code, "ignored", {"Location": f"{service.url}/elsewhere"}))
    with pytest.raises(RuntimeError) as info:
        call(check, service.url)
    assert str(info.value) == message
    assert [r.path for r in service.requests] == [path]  # a redirect is not followed


@pytest.mark.parametrize(
    "call, path",
    [
        (lambda c, h: c._get_presigned_data(host=h, api_key="k"), "/upload-url"),
        (lambda c, h: c.start("obj", host=h, api_key="k"), "/start"),
        (lambda c, h: c.run("obj", host=h, api_key="k"), "/run"),
        (lambda c, h: c.status("job", h), "/status"),
        (lambda c, h: c.get_download_url("obj", h, api_key="k"), "/download-url"),
    ],
)
def test_401_means_an_invalid_api_key(check, service, call, path):
    service.answer(path, Answer(401))
    with pytest.raises(RuntimeError, match=r"^Invalid API key\.$"):
        call(check, service.url)


@pytest.mark.parametrize("where", ["storage", "download"])
def test_401_from_the_storage_or_the_download_means_an_invalid_api_key(check, service, gds, where):
    service.presign()
    service.answer("/storage", Answer(401))
    service.answer("/download-url", f"{service.url}/files/r")
    service.answer("/files/r", Answer(401))
    with pytest.raises(RuntimeError, match=r"^Invalid API key\.$"):
        if where == "storage":
            check.upload_input(str(gds), host=service.url, api_key="k")
        else:
            check.get("obj", service.url, api_key="k")


# ---------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize(
    "call, name, given",
    [
        (lambda c: c.status(Text("job")), "job_id", "Text"),
        (lambda c: c.status(None), "job_id", "NoneType"),
        (lambda c: c.status("job", b"http://h"), "host", "bytes"),
        (lambda c: c.start("obj", pdk=1, api_key="k"), "pdk", "int"),
        (lambda c: c.get("obj", api_key=Text("k")), "api_key", "Text"),
        (lambda c: c.upload_input(__file__, ext=None, api_key="k"), "ext", "NoneType"),
        (lambda c: c.start("obj", timeout="5", api_key="k"), "timeout", "str"),
        (lambda c: c.start("obj", timeout=None, api_key="k"), "timeout", "NoneType"),
    ],
)
def test_typed_parameters(check, call, name, given):
    expected = "int" if name == "timeout" else "str"
    with pytest.raises(TypeError) as info:
        call(check)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda c, h: c._get_presigned_data(host=h, api_key="k\ud800ey"), "api_key"),
        (lambda c, h: c.start("obj", "pdk\udcff", host=h, api_key="k"), "pdk"),
        (lambda c, h: c.status("\ud83d", h), "job_id"),
        (lambda c, h: c.run("obj", process="p\udfff", host=h, api_key="k"), "process"),
    ],
)
def test_a_value_with_a_lone_surrogate_is_refused_before_any_request(check, service, call, name):
    # Such a text has no UTF-8 form to send; the error names the parameter, never the value.
    with pytest.raises(ValueError) as info:
        call(check, service.url)
    assert str(info.value) == f"Argument '{name}' holds a lone surrogate, which cannot be sent in a URL."
    assert info.value.__context__ is None and service.requests == []


@pytest.mark.parametrize("name", ["upload_input", "start", "get_download_url", "get", "run", "_get_presigned_data"])
def test_the_api_key_is_required(check, name):
    args = () if name == "_get_presigned_data" else ("x",)
    with pytest.raises(TypeError, match="api_key"):
        getattr(check, name)(*args)


# ---------------------------------------------------------------------------
# Shapes of answers


@pytest.mark.parametrize("body, expected", [([1, 2], "list"), ("\"text\"", "str"), (3, "int")])
def test_a_presigned_answer_that_is_not_an_object_is_refused(check, service, body, expected):
    service.answer("/upload-url", body)
    with pytest.raises(TypeError, match=rf"^Expected dict, got {expected}$"):
        check._get_presigned_data(host=service.url, api_key="k")


def test_a_null_presigned_answer_fails_the_upload(check, service, tmp_path):
    service.answer("/upload-url", None)
    assert check._get_presigned_data(host=service.url, api_key="k") is None
    (tmp_path / "a.gds").write_bytes(b"x")
    with pytest.raises(TypeError):
        check.upload_input(str(tmp_path / "a.gds"), host=service.url, api_key="k")


def test_a_bad_json_answer_propagates(check, service):
    service.answer("/upload-url", "{not json")
    with pytest.raises(json.JSONDecodeError):
        check._get_presigned_data(host=service.url, api_key="k")


# ---------------------------------------------------------------------------
# Upload


@pytest.fixture
def gds(tmp_path):
    path = tmp_path / "deep" / "dir" / "chip.gds"
    path.parent.mkdir(parents=True)
    path.write_bytes(b"GDS-BYTES")
    return path


@pytest.mark.parametrize("key, expected", [("uploads/abc/chip.gds", "chip.gds"), ("chip", "chip"), ("dir/", "")])
def test_upload_posts_the_fields_and_the_file_and_returns_the_key_name(check, service, calls, gds, key, expected):
    service.presign(key, {"policy": "p&1"})
    assert check.upload_input(str(gds), ".gds", service.url, api_key=KEY) == expected

    presign, upload = service.requests
    assert presign.params == [("ext", ".gds"), ("api_key", KEY)]
    assert (upload.method, upload.path) == ("POST", "/storage")
    assert KEY.encode() not in upload.body and b"api_key" not in upload.body
    form = upload.body.decode("latin-1")
    assert 'name="policy"\r\n\r\np&1' in form and f'name="key"\r\n\r\n{key}' in form
    # The storage gets the file's name only, never the directories it lives in.
    assert 'name="file"; filename="chip.gds"' in form and str(gds.parent) not in form
    assert "GDS-BYTES" in form
    assert calls[1][0] == "post" and calls[1][2]["timeout"] == 60 and calls[1][2]["follow_redirects"] is False


@pytest.mark.parametrize("code", [204, 500, 302])
def test_an_upload_that_is_not_answered_200_fails_naming_the_path(check, service, gds, code):
    service.presign()
    service.answer("/storage", Answer(code))
    with pytest.raises(RuntimeError) as info:
        check.upload_input(str(gds), host=service.url, api_key="k")
    assert str(info.value) == f"failed to upload {str(gds)!r}."


def test_a_missing_file_fails_after_the_presigned_request_and_before_any_upload(check, service, tmp_path):
    service.presign()
    with pytest.raises(FileNotFoundError):
        check.upload_input(str(tmp_path / "missing.gds"), host=service.url, api_key="k")
    assert service.paths() == [("GET", "/upload-url")]


def test_the_upload_file_is_closed_when_the_post_fails(check, service, gds, monkeypatch):
    opened = []
    real_open = open

    def recording_open(*args, **kwargs):
        opened.append(real_open(*args, **kwargs))
        return opened[-1]

    monkeypatch.setattr("builtins.open", recording_open)
    service.presign()
    service.answer("/storage", Answer(500))
    with pytest.raises(RuntimeError):
        check.upload_input(str(gds), host=service.url, api_key="k")
    # Only the upload's own file counts: the first test of a worker to send a
    # file also sees the HTTP client read the system's MIME table.
    uploads = [file for file in opened if file.name == str(gds)]
    assert len(uploads) == 1 and uploads[0].closed


@pytest.mark.parametrize("url", ["file:///etc/passwd", "ftp://127.0.0.1/x", "/storage", 42])
def test_only_web_urls_from_the_service_are_used(check, service, calls, gds, url):
    service.answer("/upload-url", {"url": url, "fields": {"key": "k"}})
    with pytest.raises(RuntimeError, match=r"^The check service answered an upload URL that is not an http\(s\) URL\.$"):
        check.upload_input(str(gds), host=service.url, api_key="k")
    service.answer("/download-url", url if isinstance(url, str) else "")
    with pytest.raises(RuntimeError, match=r"^The check service answered a download URL that is not an http\(s\) URL\.$"):
        check.get("obj", service.url, api_key="k")
    assert [c[0] for c in calls] == ["get", "get"]


@pytest.mark.parametrize("call", [lambda c: c.upload_input(__file__, api_key="k"), lambda c: c.get("o", api_key="k")])
def test_the_empty_default_host_fails_in_the_http_client(check, calls, call):
    with pytest.raises(httpx.UnsupportedProtocol):
        call(check)


# ---------------------------------------------------------------------------
# Download and synchronous run


def test_get_downloads_the_report_with_the_configured_timeout(check, service, calls, monkeypatch):
    monkeypatch.setitem(check.SETTINGS, "drc", {**check.SETTINGS["drc"], "timeout": 7.5})
    service.answer("/download-url", f"{service.url}/files/report.lyrdb")
    service.answer("/files/report.lyrdb", "<report/>")
    assert check.get("obj", service.url, api_key="k") == "<report/>"
    assert service.paths() == [("GET", "/download-url"), ("GET", "/files/report.lyrdb")]
    assert calls[1][2] == {"timeout": 7.5, "follow_redirects": False, "verify": calls[0][2]["verify"]}


def test_a_failed_download_names_the_key_unquoted(check, service):
    service.answer("/download-url", f"{service.url}/files/x")
    service.answer("/files/x", Answer(403))
    with pytest.raises(RuntimeError, match=r"^Could not get DRC result for object obj-1\.$"):
        check.get("obj-1", service.url, api_key="k")


def test_run_fetches_the_result_of_the_key_it_answers(check, service, calls, monkeypatch):
    monkeypatch.setitem(check.SETTINGS, "drc", {**check.SETTINGS["drc"], "timeout": 33})
    service.answer("/run", "result-key")
    service.answer("/download-url", f"{service.url}/files/r")
    service.answer("/files/r", "<xml/>")
    assert check.run("obj", "pdk", "fast", service.url, api_key=KEY) == "<xml/>"
    run, download, _ = service.requests
    assert run.params == [("key", "obj"), ("pdk", "pdk"), ("api_key", KEY), ("process", "fast")]
    assert download.params == [("key", "result-key"), ("api_key", KEY)]
    assert calls[0][2]["timeout"] == 33


# ---------------------------------------------------------------------------
# The API key stays out of error texts


def test_client_errors_never_show_the_api_key(check, monkeypatch):
    secret = "top&secret key"

    def failing_get(url, **kwargs):
        raise httpx.ConnectError(f"cannot reach {url} for {secret}")

    monkeypatch.setattr(check, "httpx", type("httpx", (), {"get": failing_get}))
    for call in (
        lambda: check.start("obj", host="http://h", api_key=secret),
        lambda: check._get_presigned_data(host="http://h", api_key=secret),
        lambda: check.get_download_url("obj", "http://h", api_key=secret),
    ):
        with pytest.raises(httpx.ConnectError) as info:
            call()
        text = str(info.value)
        assert "cannot reach http://h/" in text
        assert secret not in text and "top%26secret%20key" not in text and "***" in text


def test_a_refused_connection_propagates(check, service):
    url = service.url
    service.server.shutdown()
    service.server.server_close()
    with pytest.raises(httpx.ConnectError):
        check.status("job", url)


# ---------------------------------------------------------------------------
# TLS and logging, shared with the telemetry client


def test_every_client_of_both_modules_gets_one_default_tls_context(check, service, calls, monkeypatch):
    from vorlane.core import logship

    service.answer("/status", "RUNNING")
    service.answer("/download-url", "http://files/r")
    check.status("job", service.url)
    check.get_download_url("obj", service.url, api_key="k")
    clients = []
    monkeypatch.setattr(logship, "httpx", type("httpx", (), {"Client": lambda **kw: clients.append(kw) or httpx.Client(**kw)}))
    monkeypatch.setattr(logship, "_buffer", [{"message": "m"}])
    monkeypatch.setattr(logship, "INTAKE_URL", f"{service.url}/logs")
    logship._flush()
    contexts = [kwargs["verify"] for _, _, kwargs in calls] + [kwargs["verify"] for kwargs in clients]
    assert len(contexts) == 3 and all(context is contexts[0] for context in contexts)
    # httpx's own default verification: certificates and host names checked against the same CA store
    context = contexts[0]
    assert (context.verify_mode, context.check_hostname) == (ssl.CERT_REQUIRED, True)
    assert context.cert_store_stats() == httpx.create_ssl_context().cert_store_stats()
    # one log filter for the process, although both modules installed it
    filters = [logging.getLogger(name).filters for name in ("httpx", "httpcore", "httpcore.http11")]
    assert all(len(f) == 1 and f[0] is filters[0][0] for f in filters)


FORK_SCRIPT = """
    import sys, httpx
    from vorlane.core import check
    hold, real, host = Hold(), httpx.create_ssl_context, sys.argv[1]
    httpx.create_ssl_context = lambda *args, **kwargs: hold() or real(*args, **kwargs)
    print(forked_while_held(hold, lambda: check.status("parent", host), lambda: check.status("child", host)))
"""


def test_a_child_forked_while_another_thread_makes_the_first_tls_context_can_send(service, fork_prelude, tmp_path):
    # The parent's first request makes the process's TLS context on another thread; the child
    # has no such thread and must make one of its own (see the `fork_prelude` fixture).
    (tmp_path / "pyproject.toml").write_text('[project]\nname = "p"\n\n[tool.vorlane]\n')
    service.answer("/status", "RUNNING")
    done = subprocess.run([sys.executable, "-c", fork_prelude + FORK_SCRIPT, service.url], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)  # fmt: skip
    assert (done.returncode, done.stdout.strip()) == (0, "done"), done.stderr
    assert sorted(dict(r.params)["job_id"] for r in service.requests) == ["child", "parent"]


@pytest.mark.parametrize("request_kind", ["service", "upload"])
def test_an_untrusted_certificate_fails_verification(check, service, untrusted_https, gds, request_kind):
    with pytest.raises(httpx.ConnectError, match="CERTIFICATE_VERIFY_FAILED"):
        if request_kind == "service":
            check.status("job", untrusted_https.url)
        else:
            service.answer("/upload-url", {"url": f"{untrusted_https.url}/storage", "fields": {"key": "k"}})
            check.upload_input(str(gds), host=service.url, api_key="k")
    assert untrusted_https.requests == []
    trusting = ssl.create_default_context(cafile=untrusted_https.certificate)
    assert httpx.get(untrusted_https.url, verify=trusting).status_code == 200  # the server itself works
