"""Output control, the command frame, never-failing calls and argument extraction."""

import functools
import inspect
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import types
import typing
import warnings
from pathlib import Path

import pytest
import typer

from vorlane import logger
from vorlane.core import lazy, shared

FIXTURES = Path(__file__).resolve().parent.parent / "fixtures" / "pdks"


class Text(str):
    pass


# ---------------------------------------------------------------------------
# The module


def test_module_namespace_in_binding_order():
    names = [name for name in vars(shared) if not name.startswith("__")]
    assert names == [
        "inspect", "json", "os", "sys", "warnings", "ET", "Callable", "Iterator", "contextmanager", "partial",
        "wraps", "Path", "TYPE_CHECKING", "Any", "TypeVar", "cast", "typer", "log", "get_pdk", "F",
        "ignore_prints", "cli_environment", "print_to_file", "try_func", "extract_function_arguments", "none",
        "merge_rdb_strings",
    ]  # fmt: skip
    assert shared.__doc__ == "Shared utilities."
    assert not hasattr(shared, "__all__")
    assert shared.ET is sys.modules["xml.etree.ElementTree"]
    assert isinstance(shared.F, typing.TypeVar) and shared.F.__name__ == "F"
    assert shared.F.__bound__ is shared.Callable


def test_outside_modules_are_lazy_placeholders():
    assert isinstance(shared.typer, lazy.LazyModule) and shared.typer.module_name == "typer"
    for binding, target in [("log", ("vorlane.logger", "get_logger")), ("get_pdk", ("vorlane.core.pdk", "get_pdk"))]:
        placeholder = vars(shared)[binding]
        assert isinstance(placeholder, lazy.LazyCallable)
        assert (placeholder.module_name, placeholder.function_name) == target


def test_importing_imports_neither_typer_nor_logger_nor_pdk():
    script = "import json, sys\nimport vorlane.core.shared\nprint(json.dumps(sorted(sys.modules)))"
    loaded = set(json.loads(subprocess.check_output([sys.executable, "-c", script], text=True)))
    assert not {"typer", "vorlane.logger", "vorlane.core.pdk", "vorlane.settings", "quillet"} & loaded


@pytest.mark.parametrize(
    "function, signature",
    [
        (shared.ignore_prints, "(*, stdout: 'bool' = True, stderr: 'bool' = False) -> 'Iterator[None]'"),
        (shared.cli_environment, "(*, no_stdout: 'bool', no_stderr: 'bool') -> 'Iterator[None]'"),
        (shared.print_to_file, "(path: 'str', value: 'str') -> 'None'"),
        (shared.try_func, "(func: 'F | None' = None, /, *, default: 'Any' = None,"
                          " default_factory: 'Callable | None' = None) -> 'F'"),
        (shared.extract_function_arguments, "(func: 'Callable') -> 'dict'"),
        (shared.none, "(_: 'Any') -> 'None'"),
        (shared.merge_rdb_strings, "(*xml_strings: 'str') -> 'str'"),
    ],
)
def test_signatures(function, signature):
    assert str(inspect.signature(function)) == signature
    assert function.__module__ == "vorlane.core.shared" and function.__doc__ is None


# ---------------------------------------------------------------------------
# ignore_prints


class RecordingPath(pathlib.Path):
    """A Path whose opened files are kept, to see that they get closed."""

    opened = []

    def open(self, *args, **kwargs):
        file = super().open(*args, **kwargs)
        RecordingPath.opened.append(file)
        return file


@pytest.fixture
def opened_files(monkeypatch):
    RecordingPath.opened = []
    monkeypatch.setattr(shared, "Path", RecordingPath)
    return RecordingPath.opened


def test_ignore_prints_mutes_standard_output_only_by_default(opened_files):
    out, err = sys.stdout, sys.stderr
    muting = shared.ignore_prints()
    assert opened_files == []  # nothing happens before the block is entered
    with muting as value:
        assert value is None
        assert sys.stdout is opened_files[0] and sys.stdout.name == os.devnull and sys.stdout.mode == "w"
        assert sys.stderr is err
    assert sys.stdout is out and opened_files[0].closed


@pytest.mark.parametrize(
    "flags, muted",
    [
        ({"stdout": False, "stderr": False}, ()),
        ({"stdout": 0, "stderr": "yes"}, ("stderr",)),
        ({"stdout": [1], "stderr": True}, ("stdout", "stderr")),
    ],
)
def test_ignore_prints_takes_flags_by_truth(opened_files, flags, muted):
    before = {"stdout": sys.stdout, "stderr": sys.stderr}
    with shared.ignore_prints(**flags):
        [devnull] = opened_files
        for stream in ("stdout", "stderr"):
            assert getattr(sys, stream) is (devnull if stream in muted else before[stream])
    assert {"stdout": sys.stdout, "stderr": sys.stderr} == before and devnull.closed


def test_nested_blocks_restore_in_turn(opened_files):
    out = sys.stdout
    with shared.ignore_prints():
        with shared.ignore_prints():
            assert sys.stdout is opened_files[1]
        assert sys.stdout is opened_files[0] and opened_files[1].closed
    assert sys.stdout is out and opened_files[0].closed


def test_a_stream_that_was_none_is_none_again(monkeypatch):
    monkeypatch.setattr(sys, "stdout", None)
    with shared.ignore_prints():
        assert sys.stdout is not None
    assert sys.stdout is None


def test_an_exception_in_the_block_propagates_unchanged(opened_files):
    out, err = sys.stdout, sys.stderr
    failure = ValueError("inside")
    with pytest.raises(ValueError) as raised:
        with shared.ignore_prints(stderr=True):
            raise failure
    assert raised.value is failure and failure.__context__ is None
    assert (sys.stdout, sys.stderr) == (out, err) and opened_files[0].closed


def test_ignore_prints_takes_keywords_only():
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        shared.ignore_prints(True)


def test_muted_output_is_lost(capsys):
    with shared.ignore_prints(stdout=True, stderr=True):
        print("lost")
        print("lost too", file=sys.stderr)
    print("kept")
    assert capsys.readouterr() == ("kept\n", "")


def test_ignore_prints_as_a_decorator_mutes_each_call(opened_files, capsys):
    @shared.ignore_prints(stderr=True)
    def chatty(text, *, twice=False):
        """Print a text."""
        print(text)
        print(text, file=sys.stderr)
        if twice:
            raise ValueError(text)
        return len(text)

    assert opened_files == []  # decorating enters nothing
    assert chatty("abc") == 3
    with pytest.raises(ValueError, match="x"):
        chatty("x", twice=True)
    print("kept")
    # One null device per call, each closed when its call ended.
    assert len(opened_files) == 2 and all(f.closed for f in opened_files)
    assert capsys.readouterr() == ("kept\n", "")
    assert (chatty.__name__, chatty.__doc__, chatty.__wrapped__.__name__) == ("chatty", "Print a text.", "chatty")


# ---------------------------------------------------------------------------
# cli_environment


class RecordingLogger:
    def __init__(self):
        self.errors = []

    def error(self, message, *, file=None):
        self.errors.append((message, file))


@pytest.fixture
def frame(monkeypatch):
    """The frame's outside calls recorded: get_pdk (with the stdout it saw) and the logger."""
    calls = {"get_pdk": [], "logger": RecordingLogger()}
    monkeypatch.setattr(shared, "get_pdk", lambda: calls["get_pdk"].append(sys.stdout))
    monkeypatch.setattr(shared, "log", lambda: calls["logger"])
    return calls


def test_a_failing_body_is_logged_and_becomes_exit_code_1(frame, capsys):
    real_stderr = sys.stderr
    failure = ValueError("cell 'mzi' failed")
    with pytest.raises(typer.Exit) as raised:
        with shared.cli_environment(no_stdout=True, no_stderr=False):
            print("lost")
            raise failure
    assert raised.value.exit_code == 1
    assert raised.value.__cause__ is failure and raised.value.__suppress_context__
    assert frame["logger"].errors == [("cell 'mzi' failed", real_stderr)]
    assert frame["get_pdk"] == [sys.stdout]  # before any muting
    assert capsys.readouterr().out == ""


def test_with_no_stderr_the_error_goes_to_the_null_device(frame):
    with pytest.raises(typer.Exit):
        with shared.cli_environment(no_stdout=False, no_stderr=True):
            raise KeyError("x")
    [(message, file)] = frame["logger"].errors
    assert message == "'x'" and file.name == os.devnull and file.closed


def test_a_quiet_body_passes_through(frame):
    filters = list(warnings.filters)
    with shared.cli_environment(no_stdout=False, no_stderr=False) as value:
        assert value is None
    assert frame["logger"].errors == [] and warnings.filters == filters and len(frame["get_pdk"]) == 1


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_base_exceptions_pass_unlogged(frame, exception):
    out, err, filters = sys.stdout, sys.stderr, list(warnings.filters)
    with pytest.raises(exception) as raised:
        with shared.cli_environment(no_stdout=True, no_stderr=True):
            raise exception()
    assert raised.value.__context__ is None
    assert (sys.stdout, sys.stderr) == (out, err) and warnings.filters == filters
    assert frame["logger"].errors == []


def test_warnings_are_dropped_inside_and_filters_restored_after(frame):
    filters = list(warnings.filters)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with shared.cli_environment(no_stdout=False, no_stderr=False):
            warnings.warn("hidden", UserWarning)
            assert warnings.filters[0][0] == "ignore"
        warnings.warn("shown", UserWarning)
    assert [str(w.message) for w in caught] == ["shown"]
    assert warnings.filters == filters


def test_a_failing_get_pdk_propagates_before_the_body(monkeypatch, frame):
    failure = ImportError("no PDK")
    monkeypatch.setattr(shared, "get_pdk", lambda: (_ for _ in ()).throw(failure))
    ran = []
    out = sys.stdout
    with pytest.raises(ImportError) as raised:
        with shared.cli_environment(no_stdout=True, no_stderr=True):
            ran.append(True)
    assert raised.value is failure and ran == [] and frame["logger"].errors == [] and sys.stdout is out


def test_a_failing_logger_replaces_the_exit_request(monkeypatch):
    monkeypatch.setattr(shared, "get_pdk", lambda: None)
    monkeypatch.setattr(shared, "log", lambda: None)  # None has no error()
    failure = ValueError("body")
    with pytest.raises(AttributeError) as raised:
        with shared.cli_environment(no_stdout=False, no_stderr=False):
            raise failure
    assert raised.value.__context__ is failure


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class LoggerWithoutError:
    pass


@pytest.mark.parametrize(
    "logger_class, raised_type",
    [
        (LoggerWithoutError, AttributeError),  # the logger's error() is looked up before the text is made
        (RecordingLogger, RuntimeError),  # then the text of the failure
    ],
)
def test_the_failure_handling_runs_in_call_order(monkeypatch, logger_class, raised_type):
    made = []
    monkeypatch.setattr(shared, "get_pdk", lambda: None)
    monkeypatch.setattr(shared, "log", lambda: made.append(logger_class()) or made[-1])
    failure = Unprintable()
    with pytest.raises(raised_type) as raised:
        with shared.cli_environment(no_stdout=False, no_stderr=False):
            raise failure
    assert raised.value.__context__ is failure and len(made) == 1
    assert not getattr(made[0], "errors", [])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: shared.cli_environment(no_stdout=True), "missing 1 required keyword-only argument: 'no_stderr'"),
        (lambda: shared.cli_environment(True, True), "takes 0 positional arguments but 2 were given"),
    ],
)
def test_cli_environment_call_shape(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_cli_environment_as_a_decorator_frames_each_call(frame):
    filters = list(warnings.filters)

    @shared.cli_environment(no_stdout=False, no_stderr=False)
    def command(fail):
        assert warnings.filters[0][0] == "ignore"
        if fail:
            raise KeyError(fail)
        return "done"

    assert frame["get_pdk"] == []  # decorating runs nothing
    assert command(None) == "done"
    with pytest.raises(typer.Exit) as raised:
        command("mzi")
    assert raised.value.exit_code == 1 and isinstance(raised.value.__cause__, KeyError)
    assert len(frame["get_pdk"]) == 2 and frame["logger"].errors == [("'mzi'", sys.stderr)]
    assert warnings.filters == filters


def test_a_command_run_in_its_own_process(tmp_path):
    project_dir = tmp_path / "demo"
    shutil.copytree(FIXTURES / "projects" / "demo", project_dir)
    command = tmp_path / "command.py"
    command.write_text(
        textwrap.dedent(
            """
            import warnings
            import typer
            from vorlane.core.shared import cli_environment

            app = typer.Typer()

            @app.command()
            def build(fail: bool = False, quiet: bool = False):
                with cli_environment(no_stdout=quiet, no_stderr=False):
                    print("building")
                    warnings.warn("a warning nobody sees")
                    if fail:
                        raise ValueError("cell 'mzi' failed")
                    print("built")

            app()
            """
        )
    )

    def run(*options):
        return subprocess.run([sys.executable, str(command), *options], cwd=project_dir, capture_output=True,
                              text=True, timeout=60)  # fmt: skip

    failed = run("--fail")
    assert (failed.returncode, failed.stdout, failed.stderr) == (1, "building\n", "cell 'mzi' failed\n")
    quiet = run("--fail", "--quiet")
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (1, "", "cell 'mzi' failed\n")
    passed = run()
    assert (passed.returncode, passed.stdout, passed.stderr) == (0, "building\nbuilt\n", "")


# ---------------------------------------------------------------------------
# print_to_file


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_print_to_a_stream_adds_nothing(capsys, stream):
    shared.print_to_file(stream, "text")
    assert getattr(capsys.readouterr(), stream[3:]) == "text"


def test_print_to_a_file_name_that_only_looks_like_a_stream(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    shared.print_to_file("Stdout", "text")
    assert (tmp_path / "Stdout").read_text() == "text" and capsys.readouterr().out == ""


def test_print_to_a_file_creates_directories_and_overwrites(tmp_path):
    target = tmp_path / "a" / "b" / "out.txt"
    shared.print_to_file(str(target), "first, much longer text")
    shared.print_to_file(str(target), "second")
    assert target.read_text() == "second"


@pytest.mark.parametrize(
    "args, name, got",
    [
        ((pathlib.Path("x"), "v"), "path", "PosixPath"),
        (("x", b"v"), "value", "bytes"),
        ((None, "v"), "path", "NoneType"),
        ((Text("stdout"), "v"), "path", "Text"),
    ],
)
def test_print_to_file_takes_exact_texts(args, name, got):
    with pytest.raises(TypeError) as raised:
        shared.print_to_file(*args)
    assert str(raised.value) == f"Argument '{name}' has incorrect type (expected str, got {got})"


def test_print_to_a_directory_fails(tmp_path):
    with pytest.raises(IsADirectoryError):
        shared.print_to_file(str(tmp_path), "text")


def test_a_failed_write_still_closes_the_file(tmp_path, opened_files):
    target = tmp_path / "new" / "out.txt"
    with pytest.raises(UnicodeEncodeError):
        shared.print_to_file(str(target), "\ud800")
    [file] = opened_files
    assert file.closed and target.parent.is_dir()


# ---------------------------------------------------------------------------
# try_func


def load(path, *, mode="r"):
    """Loads a thing."""
    if path == "bad":
        raise ValueError("cannot load")
    return (path, mode)


def test_bare_wrapper_returns_the_result_or_none():
    wrapped = shared.try_func(load)
    assert wrapped("ok", mode="rb") == ("ok", "rb")
    with logger.capture() as lines:
        assert wrapped("bad") is None
    assert lines == [("debug", "Error executing 'load': cannot load")]


def test_as_a_bare_decorator_on_a_method():
    class Store:
        @shared.try_func
        def get(self, key):
            return {"a": 1}[key]

    assert Store().get("a") == 1 and Store().get("b") is None


def test_the_factory_wins_and_makes_a_new_value_per_failure():
    wrapped = shared.try_func(load, default=0, default_factory=list)
    first, second = wrapped("bad"), wrapped("bad")
    assert first == second == [] and first is not second


def test_the_keyword_form_is_a_partial_of_try_func():
    decorator = shared.try_func(default_factory=dict)
    assert isinstance(decorator, functools.partial) and decorator.func is shared.try_func
    assert decorator.args == () and decorator.keywords == {"default": None, "default_factory": dict}
    wrapped = decorator(load)
    first, second = wrapped("bad"), wrapped("bad")
    assert first == second == {} and first is not second


def test_the_same_default_object_on_every_failure():
    marker = []
    wrapped = shared.try_func(load, default=marker)
    assert wrapped("bad") is marker and wrapped("bad") is marker


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_base_exceptions_pass_the_wrapper_unlogged(exception):
    def interrupted():
        raise exception()

    with logger.capture() as lines:
        with pytest.raises(exception):
            shared.try_func(interrupted)()
    assert lines == []


def test_the_wrapper_carries_the_metadata_as_wraps_does():
    def generic[T](value: T, *, flag: bool = False) -> T:
        """Returns the value."""
        return value

    generic.custom = "kept"
    wrapped = shared.try_func(generic)
    assert wrapped.__name__ == "generic" and wrapped.__qualname__ == generic.__qualname__
    assert wrapped.__doc__ == "Returns the value." and wrapped.__module__ == __name__
    assert wrapped.__annotations__ == generic.__annotations__
    assert wrapped.__type_params__ == generic.__type_params__ and len(wrapped.__type_params__) == 1
    assert wrapped.__wrapped__ is generic and wrapped.custom == "kept"
    assert inspect.signature(wrapped) == inspect.signature(generic)
    assert repr(wrapped).startswith(f"<function {generic.__qualname__} at ")


def test_an_unwrapped_wrapper_is_new_func():
    # functools.wraps copies only what the wrapped callable has.
    wrapped = shared.try_func(functools.partial(load, "ok"))
    assert wrapped.__name__ == "new_func" and wrapped.__qualname__ == "try_func.<locals>.new_func"
    assert wrapped() == ("ok", "r")


def test_failures_of_the_handling_propagate_with_the_first_as_context():
    failing_partial = shared.try_func(functools.partial(load, "bad"))  # no __name__
    with pytest.raises(AttributeError) as raised:
        failing_partial()
    assert isinstance(raised.value.__context__, ValueError)

    def broken_factory():
        raise RuntimeError("factory")

    with pytest.raises(RuntimeError) as raised:
        shared.try_func(load, default_factory=broken_factory)("bad")
    assert isinstance(raised.value.__context__, ValueError)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: shared.try_func(load, 1), "takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: shared.try_func(func=load), "positional-only arguments passed as keyword arguments: 'func'"),
        (lambda: shared.try_func(load, defaults=1), "unexpected keyword argument 'defaults'"),
    ],
)
def test_try_func_call_shape(call, message):
    with pytest.raises(TypeError, match=message):
        call()


# ---------------------------------------------------------------------------
# extract_function_arguments and none


def test_extracts_defaults_in_encodable_form():
    def cell(a, b=3, c=int, d=lambda: 1, e={1}, *args, f="x", **kwargs):  # noqa: B006
        pass

    assert shared.extract_function_arguments(cell) == {
        "a": None, "b": 3, "c": "int", "d": "<lambda>", "e": "{1}", "f": "x",
    }  # fmt: skip


def test_plain_containers_are_the_very_defaults_and_odd_ones_their_repr():
    plain_list, plain_dict = [1, "a", None], {"k": [1.5]}
    looped = []
    looped.append(looped)
    part = functools.partial(load, "x")

    class Callable:
        def __call__(self):
            pass

        def __repr__(self):
            return "Callable()"

    def cell(p=plain_list, q=plain_dict, r=looped, s=part, t=Callable(), u=pathlib.Path("x"), v=float("nan")):
        pass

    result = shared.extract_function_arguments(cell)
    assert result["p"] is plain_list and result["q"] is plain_dict
    assert result["r"] == "[[...]]" and result["s"] == repr(part) and result["t"] == "Callable()"
    assert result["u"] == "PosixPath('x')" and result["v"] != result["v"]  # nan is encodable


def test_only_defaults_reach_the_encoder_and_callables_by_name(monkeypatch):
    tested = []

    def dumps(value):
        tested.append(value)
        return json.dumps(value)

    def cell(a, b=2, c=len, *args, d, e=(1,), **kwargs):
        pass

    def no_defaults(a, *, b):
        pass

    monkeypatch.setattr(shared, "json", types.SimpleNamespace(dumps=dumps))
    assert shared.extract_function_arguments(cell) == {"a": None, "b": 2, "c": "len", "d": None, "e": (1,)}
    assert tested == [2, "len", (1,)]
    monkeypatch.setattr(shared, "json", types.SimpleNamespace())  # no encoder at all
    with logger.capture() as lines:
        assert shared.extract_function_arguments(no_defaults) == {"a": None, "b": None}
    assert lines == []


class NoSignature:
    def __call__(self):
        pass

    @property
    def __signature__(self):
        raise ValueError("no signature here")


@pytest.mark.parametrize(
    "args, error",
    [
        ((42,), "42 is not a callable object"),
        ((NoSignature(),), "no signature here"),
        ((), "extract_function_arguments() missing 1 required positional argument: 'func'"),
        ((load, load), "extract_function_arguments() takes 1 positional argument but 2 were given"),
    ],
)
def test_extraction_failures_give_a_new_empty_dict(args, error):
    with logger.capture() as lines:
        first = shared.extract_function_arguments(*args)
        second = shared.extract_function_arguments(*args)
    assert first == second == {} and first is not second
    assert lines == [("debug", f"Error executing 'extract_function_arguments': {error}")] * 2


def test_extraction_is_a_try_func_wrapper():
    wrapped = shared.extract_function_arguments.__wrapped__
    assert shared.extract_function_arguments.__name__ == wrapped.__name__ == "extract_function_arguments"
    assert shared.extract_function_arguments(func=load) == {"path": None, "mode": "r"}


def test_a_raising_repr_gives_an_empty_dict():
    class Loud:
        def __call__(self):
            pass

        def __repr__(self):
            raise RuntimeError("no repr")

    def cell(x=Loud()):
        pass

    assert shared.extract_function_arguments(cell) == {}


def test_none_answers_none_for_anything():
    assert shared.none(object()) is None and shared.none(_=io.StringIO()) is None
    assert json.dumps({"a": object(), "b": 1}, default=shared.none) == '{"a": null, "b": 1}'
    with pytest.raises(TypeError):
        shared.none()
