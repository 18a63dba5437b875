"""The shared surface layer, seen through the test-only probe module."""

import functools
import inspect
import subprocess
import sys
import warnings

import pytest

# Built with every development build: a missing probe fails, never skips.
from vorlane.core import _surface_probe as probe


class Text(str):
    pass


def test_every_parameter_kind_is_parsed():
    assert probe.shapes(1, "b", None, 4, 5, d=[], x=9) == (1, "b", None, (4, 5), [], 1, {"x": 9})
    assert probe.shapes(1, b="b", c={}, d=[6], e=None) == (1, "b", {}, (), [6], None, {})
    # A positional-only name is free for **kwargs.
    assert probe.shapes(1, "b", d=[], a=2)[-1] == {"a": 2}


def test_signature_and_docstring():
    assert str(inspect.signature(probe.shapes)) == "(a, /, b, c=None, *args, d, e=1, **kwargs)"
    assert probe.shapes.__doc__ == "Parse every kind of parameter."
    assert probe.defaults.__doc__ is None
    assert str(inspect.signature(probe.defaults)) == "(none=None, flag=True, count=-3, ratio=0.5, text='warn', empty=())"
    assert probe.defaults() == (None, True, -3, 0.5, "warn", ())


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: probe.shapes(1, b="x"), "shapes() missing 1 required keyword-only argument: 'd'"),
        (lambda: probe.shapes(d=[]), "shapes() missing 2 required positional arguments: 'a' and 'b'"),
        (lambda: probe.shapes(1, 2, d=[]), "Argument 'b' has incorrect type (expected str, got int)"),
        (lambda: probe.shapes(1, Text("b"), d=[]), "Argument 'b' has incorrect type (expected str, got Text)"),
        (lambda: probe.shapes(1, "b", [], d=[]), "Argument 'c' has incorrect type (expected dict, got list)"),
        (lambda: probe.shapes(1, "b", d=None), "Argument 'd' has incorrect type (expected list, got NoneType)"),
        (lambda: probe.shapes(1, "b", b="b", d=[]), "shapes() got multiple values for argument 'b'"),
        (lambda: probe.as_text(3), "Expected str, got int"),
        (lambda: probe.defaults(1, 2, 3, 4, 5, 6, 7), "defaults() takes from 0 to 6 positional arguments but 7 were given"),
        (lambda: probe.read_setting(1), "read_setting() takes 0 positional arguments but 1 was given"),
        (lambda: probe.scope([], "m"), "scope() takes 1 positional argument but 2 were given"),
    ],
)
def test_argument_errors(call, error):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == error


def test_a_refused_subclass_gets_a_note():
    with pytest.raises(TypeError) as info:
        probe.shapes(1, Text("b"), d=[])
    assert info.value.__notes__ == ["Subclasses of built-in types are refused; pass an exact str."]
    with pytest.raises(TypeError) as info:
        probe.shapes(1, 2, d=[])
    assert not hasattr(info.value, "__notes__")


def test_positional_only_passed_by_keyword():
    assert probe.first(1) == 1
    with pytest.raises(TypeError) as info:
        probe.first(a=1)
    assert str(info.value) == "first() got some positional-only arguments passed as keyword arguments: 'a'"


def test_globals_are_read_at_call_time(monkeypatch):
    assert probe.read_setting() == "initial"
    monkeypatch.setattr(probe, "SETTING", "patched")
    assert probe.read_setting() == "patched"
    monkeypatch.delattr(probe, "SETTING")
    with pytest.raises(NameError, match="name 'SETTING' is not defined"):
        probe.read_setting()


def test_lazy_bindings_import_nothing():
    from vorlane.core import lazy

    assert isinstance(probe.later, lazy.LazyModule) and probe.later.module_name == "scratch_probe_target"
    assert isinstance(probe.later_value, lazy.LazyCallable) and probe.later_value.function_name == "value"
    assert "scratch_probe_target" not in sys.modules


def test_function_object_behaves_like_a_function():
    echo = probe.make_echo()
    assert echo(1, k=2) == ((1,), {"k": 2})
    assert echo.__doc__ == "Return the arguments." and echo.__module__ == "vorlane.core._surface_probe"
    assert repr(echo).startswith("<function echo at 0x")
    for name, value in [("__name__", "renamed"), ("__qualname__", "Q.renamed"), ("__module__", "elsewhere"),
                        ("__doc__", "new doc"), ("__annotations__", {"x": int})]:
        setattr(echo, name, value)
        assert getattr(echo, name) == value
    with pytest.raises(TypeError):
        echo.__name__ = 3
    echo.extra = 1
    assert echo.__dict__ == {"extra": 1}

    class Holder:
        method = probe.make_echo()

    holder = Holder()
    assert holder.method(5) == ((holder, 5), {})
    assert Holder.method(5) == ((5,), {})


def test_function_object_with_functools_wraps():
    def original(a, b=2, *, c):
        """Original doc."""

    echo = probe.make_echo()
    functools.update_wrapper(echo, original)
    assert (echo.__name__, echo.__qualname__, echo.__doc__) == ("original", original.__qualname__, "Original doc.")
    assert echo.__wrapped__ is original
    assert str(inspect.signature(echo)) == "(a, b=2, *, c)"
    assert echo(1) == ((1,), {})

    @functools.wraps(probe.make_echo())
    def wrapper(*args, **kwargs):
        return args

    assert wrapper.__name__ == "echo" and str(inspect.signature(wrapper)) == "(*args, **kwargs)"


def test_plain_class_and_subclass_through_the_metaclass():
    plain = probe.make_plain()
    assert plain.__bases__ == (object,) and type(plain) is type
    assert (plain.__module__, plain.__qualname__, plain.__doc__) == ("vorlane.core._surface_probe", "Plain", "A plain class.")
    item = plain()
    item.width = 3
    assert item.area() == 3 and item.area(2) == 6
    assert str(inspect.signature(plain.area)) == "(self, scale=1)"

    class Meta(type):
        created = []

        def __new__(mcls, name, bases, ns):
            mcls.created.append(name)
            return super().__new__(mcls, name, bases, ns)

    class Base(metaclass=Meta):
        width = 4

    derived = probe.make_derived(Base)
    assert type(derived) is Meta and Meta.created[-1] == "Derived" and derived.__bases__ == (Base,)
    assert derived().area(2) == 8


def test_only_exceptions_are_caught():
    error = ValueError("kept")
    assert probe.catch_exception(lambda: (_ for _ in ()).throw(error)) is error
    assert probe.catch_exception(lambda: None) is None
    for base_error in (KeyboardInterrupt, SystemExit, GeneratorExit):
        with pytest.raises(base_error):
            probe.catch_exception(lambda base_error=base_error: (_ for _ in ()).throw(base_error()))


@pytest.mark.parametrize("explicit", [True, False])
def test_chaining_keeps_identity(explicit):
    error, cause = RuntimeError("new"), KeyError("cause")
    with pytest.raises(RuntimeError) as info:
        probe.raise_chained(error, cause, explicit=explicit)
    assert info.value is error and error.__context__ is cause
    assert (error.__cause__ is cause) is explicit and error.__suppress_context__ is explicit


def test_warning_blames_the_direct_caller():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        probe.warn("careful")
    assert [(str(w.message), w.category, w.filename) for w in caught] == [("careful", UserWarning, __file__)]


@pytest.mark.parametrize(
    "mode, raised, expect_error, events",
    [
        ("pass", None, None, ["enter", "exit"]),
        ("pass", KeyError("k"), KeyError, ["enter", "exit-with-error"]),
        ("swallow", KeyError("k"), None, ["enter", "exit-with-error"]),
        ("replace", KeyError("k"), ValueError, ["enter", "exit-with-error"]),
        ("reraise", KeyError("k"), KeyError, ["enter", "exit-with-error"]),
    ],
)
def test_context_manager_bridge(mode, raised, expect_error, events):
    recorded = []
    manager = probe.scope(recorded, mode=mode)
    try:
        with manager as value:
            assert value == 42
            if raised is not None:
                raise raised
    except Exception as exc:  # noqa: BLE001
        assert expect_error is not None and type(exc) is expect_error
        if expect_error is KeyError:
            assert exc is raised
        if expect_error is ValueError:
            assert exc.__context__ is raised
    else:
        assert expect_error is None
    assert recorded == events
    with pytest.raises(RuntimeError):
        manager.__enter__()


def test_reinitialisation_is_refused_in_a_subprocess():
    script = (
        "import importlib, sys\n"
        "import vorlane.core._surface_probe\n"
        "del sys.modules['vorlane.core._surface_probe']\n"
        "try:\n    importlib.import_module('vorlane.core._surface_probe')\n"
        "except RuntimeError as exc:\n    print(exc)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "Module '_surface_probe' has already been imported. Re-initialisation is not supported."
