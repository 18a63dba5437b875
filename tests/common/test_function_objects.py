"""Function objects of the shared layer: annotations, identity under copy and
pickle, and context managers used as decorators (through the probe module)."""

import contextlib
import copy
import functools
import inspect
import pickle

import pytest

# Every development build has the probe (VORLANE_TEST_PROBES=ON): without it
# the build is broken and these tests fail rather than skip.
from vorlane.core import _surface_probe as probe

DECLARED = {"a": "int", "b": "str", "args": "Any", "key": "dict[str, Any] | None", "return": "tuple[int, ...]"}


# -- module functions that declare annotations ------------------------------


def test_annotated_module_function_surface():
    function = probe.annotated
    assert function.__annotations__ == DECLARED
    assert str(inspect.signature(function)) == (
        "(a: 'int', /, b: 'str' = 'x', *args: 'Any', key: 'dict[str, Any] | None', **kwargs)"
        " -> 'tuple[int, ...]'"
    )
    assert (function.__name__, function.__qualname__, function.__module__, function.__doc__) == (
        "annotated", "annotated", "vorlane.core._surface_probe", "Parse and annotate.")
    assert inspect.isroutine(function) and repr(function).startswith("<function annotated at 0x")
    assert function(1, "y", 3, key=None, z=4) == (1, "y", (3,), None, {"z": 4})
    # Functions without declared annotations stay built-in functions.
    assert type(probe.first).__name__ == "builtin_function_or_method"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: probe.annotated(key=None), "annotated() missing 1 required positional argument: 'a'"),
        (lambda: probe.annotated(1), "annotated() missing 1 required keyword-only argument: 'key'"),
        (lambda: probe.annotated(1, "y", b="z", key=None), "annotated() got multiple values for argument 'b'"),
        (lambda: probe.annotated(1, 2, key=None), "Argument 'b' has incorrect type (expected str, got int)"),
        (lambda: probe.annotated(1, key=[]), "Argument 'key' has incorrect type (expected dict, got list)"),
    ],
)  # fmt: skip
def test_annotated_module_function_parses_as_before(call, error):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == error


@pytest.mark.parametrize("name", ["annotated", "first"])
def test_a_replaced_binding_is_not_the_module_function(monkeypatch, name):
    assert probe.is_own_binding(name)
    monkeypatch.setattr(probe, name, lambda *args, **kwargs: None)
    assert not probe.is_own_binding(name)


def test_a_cycle_of_calls_between_c_functions_ends_in_recursion_error(monkeypatch):
    from vorlane.core import lazy

    # lazy_import calls the module's lazy_module, which now is lazy_import.
    monkeypatch.setattr(lazy, "lazy_module", lazy.lazy_import)
    with pytest.raises(RecursionError):
        lazy.lazy_import("json")


# -- __annotations__ and __annotate__ ---------------------------------------


def annotated_echo():
    return probe.make_echo(annotated=True)


ECHO = {"args": "Any", "kwargs": "Any", "return": "tuple[tuple, dict]"}


def test_declared_annotations_through_annotate():
    echo = annotated_echo()
    annotate = echo.__annotate__
    assert callable(annotate) and echo.__annotate__ is annotate
    # Texts are the value, the forward-reference and the string form alike.
    assert [annotate(form) for form in (1, 2, 3, 4)] == [ECHO] * 4
    assert annotate(1) is not annotate(1)
    with pytest.raises(NotImplementedError):
        annotate(5)
    assert echo.__annotations__ == ECHO and echo.__annotations__ is echo.__annotations__


def test_nothing_declared():
    echo = probe.make_echo()
    assert echo.__annotate__ is None and echo.__annotations__ == {}


@pytest.mark.parametrize(
    "change, annotations, annotate_is_none",
    [
        (lambda f: setattr(f, "__annotations__", {"x": "int"}), {"x": "int"}, True),
        (lambda f: delattr(f, "__annotations__"), {}, True),
        (lambda f: setattr(f, "__annotate__", lambda form: {"y": "str"}), {"y": "str"}, False),
        # None keeps what is cached; a callable drops it.
        (lambda f: (f.__annotations__, setattr(f, "__annotate__", None)), ECHO, True),
        (lambda f: (f.__annotations__, setattr(f, "__annotate__", lambda form: {})), {}, False),
    ],
)
def test_setting_annotations_or_annotate(change, annotations, annotate_is_none):
    echo = annotated_echo()
    change(echo)
    assert echo.__annotations__ == annotations
    assert (echo.__annotate__ is None) == annotate_is_none


@pytest.mark.parametrize(
    "change, error",
    [
        (lambda f: delattr(f, "__annotate__"), "__annotate__ cannot be deleted"),
        (lambda f: setattr(f, "__annotate__", 3), "__annotate__ must be callable or None"),
        (lambda f: setattr(f, "__annotations__", [("x", "int")]), "__annotations__ must be set to a dict object"),
    ],
)
def test_refused_changes(change, error):
    with pytest.raises(TypeError) as info:
        change(annotated_echo())
    assert str(info.value) == error


@pytest.mark.parametrize(
    "change, signature",
    [
        (lambda f: None, "(*args: 'Any', **kwargs: 'Any') -> 'tuple[tuple, dict]'"),
        (lambda f: setattr(f, "__annotations__", {"args": int, "return": "str"}), "(*args: int, **kwargs) -> 'str'"),
        (lambda f: setattr(f, "__annotate__", lambda form: {"kwargs": "bytes"}), "(*args, **kwargs: 'bytes')"),
        (lambda f: delattr(f, "__annotations__"), "(*args, **kwargs)"),
        (lambda f: f.__annotations__.update(args="list"), "(*args: 'list', **kwargs: 'Any') -> 'tuple[tuple, dict]'"),
        (lambda f: setattr(f, "__signature__", inspect.Signature()), "()"),
    ],
    ids=["declared", "set", "annotate", "deleted", "updated in place", "signature set"],
)
def test_the_signature_shows_what_annotations_hold(change, signature):
    # As for a Python function: inspect annotates the parameters from
    # __annotations__, and a __signature__ set on it comes first.
    echo = annotated_echo()
    change(echo)
    assert str(inspect.signature(echo)) == signature


def test_annotate_must_give_a_dict():
    echo = annotated_echo()
    echo.__annotate__ = lambda form: [("x", "int")]
    with pytest.raises(TypeError, match="__annotate__ returned non-dict of type 'list'"):
        echo.__annotations__


def test_annotations_travel_through_wrapping_in_both_directions():
    def plain(x: int) -> str:
        return str(x)

    # A Python wrapper of a function object (what functools.wraps copies on 3.13).
    @functools.wraps(probe.annotated)
    def wrapper(*args, **kwargs):
        return probe.annotated(*args, **kwargs)

    assert wrapper.__annotations__ == DECLARED
    # A function object wrapping a Python function.
    echo = functools.update_wrapper(probe.make_echo(), plain)
    assert echo.__annotations__ == {"x": int, "return": str}
    # The way 3.14 copies them: through __annotate__.
    assigned = ("__module__", "__name__", "__qualname__", "__doc__", "__annotate__")
    copied = functools.update_wrapper(probe.make_echo(), probe.annotated, assigned=assigned)
    assert copied.__annotations__ == DECLARED and copied.__name__ == "annotated"


def wrapped_plain(x: int, y="s") -> str:
    return str(x)


def python_wrapper(wrapped, assigned=functools.WRAPPER_ASSIGNMENTS):
    @functools.wraps(wrapped, assigned=assigned)
    def wrapper(*args, **kwargs):
        return wrapped(*args, **kwargs)

    return wrapper


def annotated_python_wrapper(wrapped, assigned):
    def wrapper(*args: "Any", **kwargs: "Any") -> "tuple[tuple, dict]": ...

    return functools.update_wrapper(wrapper, wrapped, assigned=assigned)


@contextlib.contextmanager
def python_scope():
    yield


@pytest.mark.parametrize(
    "ours, python, own",
    [
        (lambda: functools.update_wrapper(probe.make_echo(), wrapped_plain),
         lambda: python_wrapper(wrapped_plain),
         "(*args, **kwargs) -> str"),
        (lambda: functools.update_wrapper(annotated_echo(), wrapped_plain, assigned=()),
         lambda: annotated_python_wrapper(wrapped_plain, assigned=()),
         "(*args: 'Any', **kwargs: 'Any') -> 'tuple[tuple, dict]'"),
        (lambda: probe.scope([])(wrapped_plain),
         lambda: python_scope()(wrapped_plain),
         "(*args, **kwds) -> str"),
    ],
    ids=["echo", "echo keeping its annotations", "context manager as decorator"],
)  # fmt: skip
def test_a_wrapper_shows_its_own_parameters_unless_following_wrapped(ours, python, own):
    ours, python = ours(), python()
    assert str(inspect.signature(ours)) == str(inspect.signature(python)) == "(x: int, y='s') -> str"
    assert str(inspect.signature(ours, follow_wrapped=False)) == str(inspect.signature(python, follow_wrapped=False))
    assert str(inspect.signature(ours, follow_wrapped=False)) == own


# -- copy, deepcopy, pickle -------------------------------------------------


def error_cell():
    from vorlane.core import pdk

    return pdk._error_cell("wg", "demo.pics.cells", KeyError("wg"))


@pytest.mark.parametrize(
    "get, pickles",
    [
        (lambda: probe.annotated, True),
        (lambda: probe.first, True),
        (lambda: probe.make_plain().area, False),  # a class made anew is not found by its name
        (lambda: probe.make_echo(), False),
        (lambda: error_cell(), False),
    ],
    ids=["function object", "built-in function", "method", "free-standing", "error cell"],
)
def test_functions_copy_to_themselves_and_pickle_by_reference(get, pickles):
    function = get()
    assert copy.copy(function) is function and copy.deepcopy(function) is function
    assert copy.deepcopy({"cell": [function]})["cell"][0] is function
    if pickles:
        assert pickle.loads(pickle.dumps(function)) is function
    else:
        with pytest.raises(pickle.PicklingError):
            pickle.dumps(function)


# -- context managers as decorators -----------------------------------------


@pytest.mark.parametrize(
    "mode, raised, outcome, events",
    [
        ("pass", None, 3, ["enter", "exit"]),
        ("pass", KeyError("k"), KeyError, ["enter", "exit-with-error"]),
        ("pass", KeyboardInterrupt(), KeyboardInterrupt, ["enter", "exit-with-error"]),
        ("swallow", KeyError("k"), None, ["enter", "exit-with-error"]),
        ("replace", KeyError("k"), ValueError, ["enter", "exit-with-error"]),
        ("reraise", KeyError("k"), KeyError, ["enter", "exit-with-error"]),
    ],
)
def test_a_decorated_call_runs_inside_the_manager(mode, raised, outcome, events):
    recorded = []

    @probe.scope(recorded, mode=mode)
    def add(a, b=2):
        if raised is not None:
            raise raised
        return a + b

    assert recorded == []
    if isinstance(outcome, type):
        with pytest.raises(outcome) as info:
            add(1)
        if outcome is ValueError:
            assert info.value.__context__ is raised
        else:
            assert info.value is raised
    else:
        assert add(1) == outcome
    assert recorded == events


def test_each_call_gets_a_fresh_manager():
    recorded = []
    manager = probe.scope(recorded)

    def plain(a, b=2):
        """Add two numbers."""
        return a + b

    add = manager(plain)
    assert add(1) == 3 and add(1, b=5) == 6
    assert recorded == ["enter", "exit"] * 2
    # The decorating manager itself is still unused.
    with manager:
        pass
    assert (add.__name__, add.__doc__, add.__wrapped__) == ("plain", "Add two numbers.", plain)
    assert str(inspect.signature(add)) == "(a, b=2)"


def test_a_decorated_method_binds():
    recorded = []

    class Holder:
        @probe.scope(recorded)
        def method(self, x):
            return (self, x)

    holder = Holder()
    assert holder.method(1) == (holder, 1) and recorded == ["enter", "exit"]


@pytest.mark.parametrize(
    "decorate, error",
    [
        (lambda: probe.scope([], decorates=False)(len), "this context manager cannot decorate a function"),
        (lambda: probe.scope([])(), "__call__() missing required argument 'func' (pos 1)"),
        (lambda: probe.scope([])(len, len), "__call__() takes at most 1 argument (2 given)"),
    ],
)
def test_refused_decorations(decorate, error):
    with pytest.raises(TypeError) as info:
        decorate()
    assert str(info.value) == error
