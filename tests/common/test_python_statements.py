"""The layer's statements (with, try/finally, "while handling") behave as
the Python statements they stand for: the same chain of contexts, `__exit__`
called once and its answer honoured, the closing step run for every
exception. Each case runs through the layer and through its plain-Python
twin, and the two must agree; the modules built on them are checked where
they use them."""

import io
import sys
import types
from unittest import mock

import pytest

from vorlane.core import _surface_probe as probe


def chain(exc):
    """The exception and its contexts, as (type name, text) pairs."""
    found = []
    while exc is not None and len(found) < 10:
        found.append((type(exc).__name__, str(exc)))
        exc = exc.__context__
    return found


def outcome(run):
    """What `run()` returned, or the chain of what it raised."""
    try:
        return ("returned", run())
    except BaseException as exc:  # noqa: BLE001 - every kind is compared
        return ("raised", chain(exc))


def raise_while_handling_its_own():
    try:
        raise KeyError("own")
    except KeyError:
        raise ValueError("from exit")  # noqa: B904 - the context is the point


def fresh_raise():
    raise ValueError("fresh")


class Manager:
    """A context manager whose `__exit__` does `on_exit()` and answers what it returns."""

    def __init__(self, on_exit):
        self.on_exit = on_exit
        self.exits = 0

    def __enter__(self):
        return "entered"

    def __exit__(self, *exc_info):
        self.exits += 1
        return self.on_exit()


class Unanswerable:
    def __bool__(self):
        raise TypeError("no truth")


def body_fails(value):
    raise RuntimeError("body")


def body_passes(value):
    return value


def body_interrupted(value):
    raise KeyboardInterrupt("stop")


EXIT_STEPS = {
    "raises while handling its own": raise_while_handling_its_own,
    "raises a fresh one": fresh_raise,
    "swallows": lambda: True,
    "lets through": lambda: None,
    "answers with no truth": Unanswerable,
}
BODIES = {"fails": body_fails, "passes": body_passes, "interrupted": body_interrupted}


def python_with(manager, body):
    with manager as value:
        return body(value)


@pytest.mark.parametrize("exit_step", EXIT_STEPS)
@pytest.mark.parametrize("body", BODIES)
def test_with_matches_the_statement(exit_step, body):
    ours, theirs = Manager(EXIT_STEPS[exit_step]), Manager(EXIT_STEPS[exit_step])
    assert outcome(lambda: probe.with_statement(ours, BODIES[body])) == outcome(
        lambda: python_with(theirs, BODIES[body])
    )
    assert ours.exits == theirs.exits == 1


def test_with_hands_a_cpp_failure_to_exit_as_its_python_error():
    seen = []
    manager = Manager(lambda: None)
    manager.__class__ = type("Seeing", (Manager,), {"__exit__": lambda self, *info: seen.append(info[0])})
    with pytest.raises(MemoryError):
        probe.with_statement(manager, body_passes, fail_in_cpp=True)
    assert seen == [MemoryError]


def test_with_refuses_what_is_no_context_manager_as_python_does():
    class NoExit:
        def __enter__(self):
            return self

    for manager in (object(), NoExit()):
        with pytest.raises(TypeError) as ours:
            probe.with_statement(manager, body_passes)
        with pytest.raises(TypeError) as theirs:
            python_with(manager, body_passes)
        assert str(ours.value) == str(theirs.value)


# Special methods are found as the interpreter finds them: on the type's MRO
# (never the instance, never the metaclass), bound through `__get__`, an
# AttributeError of a descriptor kept as it is. Each shape records the calls
# its methods get.


def described(value, manager):
    """A call's argument as the same text for both sides of a comparison."""
    if value is manager:
        return "manager"
    if isinstance(value, type):
        return "the manager's class" if value is type(manager) else value.__name__
    if isinstance(value, types.TracebackType):
        return "traceback"
    return repr(value)


def methods_as(enter=None, exit=None, meta=None):
    """A manager class whose `__enter__` and `__exit__` are `enter(record)` and
    `exit(record)` (a plain method where None), made by `meta`."""

    def shape(record):
        def plain_enter(self, *args):
            record("enter", self, *args)
            return "entered"

        def plain_exit(self, *info):
            record("exit", self, *info)

        namespace = {"__enter__": enter(record) if enter else plain_enter,
                     "__exit__": exit(record) if exit else plain_exit}  # fmt: skip
        return (meta or type)("Shaped", (), namespace)()

    return shape


class Giving:
    """A descriptor whose `__get__` gives a callable recording the binding."""

    def __init__(self, name, record):
        self.name, self.record = name, record

    def __get__(self, instance, owner):
        return lambda *args: self.record(self.name, "got", instance, owner, *args)


class Refusing:
    def __get__(self, instance, owner):
        raise AttributeError("no method today")


def through_metaclass(as_class):
    """A manager whose methods only its metaclass defines: its class (for which
    they are special methods) or an instance (for which they are not)."""

    def shape(record):
        class Meta(type):
            def __enter__(cls):
                record("enter", cls)
                return "entered"

            def __exit__(cls, *info):
                record("exit", cls, *info)

        made = Meta("Shaped", (), {})
        return made if as_class else made()

    return shape


def on_the_instance(record):
    manager = methods_as()(record)
    manager.__exit__ = lambda *info: record("instance exit", *info)
    del type(manager).__exit__
    return manager


def inherited(record):
    base = type(methods_as()(record))
    return type("Derived", (base,), {})()


LOOKUP_SHAPES = {
    "plain methods": methods_as(),
    "inherited methods": inherited,
    "static exit": methods_as(exit=lambda record: staticmethod(lambda *info: record("exit", *info))),
    "class exit": methods_as(exit=lambda record: classmethod(lambda cls, *info: record("exit", cls, *info))),
    "static enter": methods_as(enter=lambda record: staticmethod(lambda: record("enter") or "entered")),
    "class enter": methods_as(enter=lambda record: classmethod(lambda cls: record("enter", cls) or "entered")),
    "descriptor exit": methods_as(exit=lambda record: Giving("exit", record)),
    "descriptor enter": methods_as(enter=lambda record: Giving("enter", record)),
    "descriptor refusing exit": methods_as(exit=lambda record: Refusing()),
    "descriptor refusing enter": methods_as(enter=lambda record: Refusing()),
    "metaclass methods, an instance": through_metaclass(as_class=False),
    "metaclass methods, the class": through_metaclass(as_class=True),
    "exit on the instance only": on_the_instance,
}


def recorded_run(shape, statement, body):
    """What a with-statement over a manager of `shape` gave, and the calls its methods got."""
    calls = []
    manager = shape(lambda *call: calls.append(call))
    result = outcome(lambda: statement(manager, body))
    return result, [tuple(described(value, manager) for value in call) for call in calls]


@pytest.mark.parametrize("shape", LOOKUP_SHAPES)
@pytest.mark.parametrize("body", BODIES)
def test_with_finds_the_methods_as_the_statement(shape, body):
    ours = recorded_run(LOOKUP_SHAPES[shape], probe.with_statement, BODIES[body])
    theirs = recorded_run(LOOKUP_SHAPES[shape], python_with, BODIES[body])
    assert ours == theirs


# A MagicMock stands in for a lock in tests: its methods are descriptors on
# its own class, bound to the mock.
@pytest.mark.parametrize("body", BODIES)
def test_with_over_a_magic_mock_calls_it_as_the_statement(body):
    ours, theirs = mock.MagicMock(), mock.MagicMock()
    run = lambda value: BODIES[body](value) and None  # noqa: E731 - what `__enter__` gave is a mock of each side
    assert outcome(lambda: probe.with_statement(ours, run)) == outcome(lambda: python_with(theirs, run))
    calls = [[(name, tuple(described(value, None) for value in args)) for name, args, _ in m.mock_calls]
             for m in (ours, theirs)]  # fmt: skip
    assert calls[0] == calls[1]
    ours.__enter__.assert_called_once_with()
    if body == "passes":
        ours.__exit__.assert_called_once_with(None, None, None)


CLOSINGS = {
    "closes": lambda: None,
    "raises while handling its own": raise_while_handling_its_own,
    "raises a fresh one": fresh_raise,
}
FINALLY_BODIES = {
    "fails": lambda: body_fails(None),
    "passes": lambda: None,
    "interrupted": lambda: body_interrupted(None),
}


def python_finally(body, closing):
    try:
        body()
    finally:
        closing()


@pytest.mark.parametrize("closing", CLOSINGS)
@pytest.mark.parametrize("body", FINALLY_BODIES)
def test_finally_matches_the_statement(body, closing):
    assert outcome(lambda: probe.run_finally(FINALLY_BODIES[body], CLOSINGS[closing])) == outcome(
        lambda: python_finally(FINALLY_BODIES[body], CLOSINGS[closing])
    )


def test_finally_closes_after_a_cpp_failure_which_then_goes_on():
    closed = []
    with pytest.raises(MemoryError):
        probe.run_finally(lambda: None, lambda: closed.append(True), fail_in_cpp=True)
    assert closed == [True]


def test_finally_closing_sees_the_exception_it_handles():
    seen = []
    failure = RuntimeError("body")

    def body():
        raise failure

    with pytest.raises(RuntimeError):
        probe.run_finally(body, lambda: seen.append(sys.exception()))
    assert seen == [failure]


def test_finally_after_a_cpp_failure_handles_it_as_its_python_error():
    def closing(seen):
        seen.append(chain(sys.exception()))
        fresh_raise()

    def python_body():
        raise MemoryError

    ours, theirs = [], []
    assert outcome(lambda: probe.run_finally(lambda: None, lambda: closing(ours), fail_in_cpp=True)) == outcome(
        lambda: python_finally(python_body, lambda: closing(theirs))
    )
    assert ours == theirs == [[("MemoryError", "")]]


def python_while_handling(handled, body):
    try:
        raise handled
    except BaseException:
        body()


@pytest.mark.parametrize("step", ["raises while handling its own", "raises a fresh one"])
def test_while_handling_chains_as_an_except_clause(step):
    ours = outcome(lambda: probe.while_handling(RuntimeError("handled"), CLOSINGS[step]))
    theirs = outcome(lambda: python_while_handling(RuntimeError("handled"), CLOSINGS[step]))
    assert ours == theirs


def test_while_handling_gives_the_previous_handled_exception_back():
    outer = RuntimeError("outer")
    try:
        raise outer
    except RuntimeError:
        seen = []
        probe.while_handling(ValueError("handled"), lambda: seen.append(sys.exception()))
        assert str(seen[0]) == "handled" and sys.exception() is outer


def test_while_handling_in_a_generator_leaves_its_own_slot_as_it_was():
    # Handling the generator's own failure, then resumed where nothing is
    # handled: the caller's exception of the first resume is not the
    # generator's.
    def seen_in_a_generator(handle):
        def generator():
            handle(ValueError("its own"), lambda: None)
            yield sys.exception()
            yield sys.exception()

        steps = generator()
        try:
            raise RuntimeError("the caller's")
        except RuntimeError:
            first = next(steps)
        return [chain(first), chain(next(steps))]

    ours = seen_in_a_generator(probe.while_handling)
    theirs = seen_in_a_generator(python_while_handling)
    assert ours == theirs == [[("RuntimeError", "the caller's")], []]


# ---------------------------------------------------------------------------
# The modules that use them


class FailingInItsOwnExcept:
    """A step that fails while handling a failure of its own."""

    def __call__(self, *args, **kwargs):
        raise_while_handling_its_own()


def test_cli_environment_keeps_the_context_of_a_failing_logger(monkeypatch):
    from vorlane.core import shared

    class Logger:
        error = FailingInItsOwnExcept()

    monkeypatch.setattr(shared, "get_pdk", lambda: None)
    monkeypatch.setattr(shared, "log", Logger)
    with pytest.raises(ValueError) as raised:
        with shared.cli_environment(no_stdout=False, no_stderr=False):
            raise RuntimeError("body")
    # As the plain `except Exception as e: log().error(str(e), ...)` chains it.
    assert chain(raised.value) == [("ValueError", "from exit"), ("KeyError", "'own'"), ("RuntimeError", "body")]


def test_the_spice_reader_keeps_the_context_of_a_failing_close(monkeypatch, tmp_path):
    from vorlane.core import netreader

    path = tmp_path / "bad.sp"
    path.write_text(".ends\n")
    real_open = open

    class ClosingBadly(io.StringIO):
        def close(self):
            super().close()
            raise_while_handling_its_own()

    monkeypatch.setattr("builtins.open", lambda *args: ClosingBadly(path.read_text()))
    ours = outcome(lambda: netreader.parse_oc_spice(path))
    monkeypatch.setattr("builtins.open", real_open)
    theirs = outcome(lambda: python_with(ClosingBadly(path.read_text()), lambda f: netreader.parse_oc_spice(f)))
    assert ours == theirs
    assert [name for name, _ in ours[1]] == ["ValueError", "KeyError", "ParseError"]


def test_telemetry_leaves_its_buffer_lock_once(monkeypatch):
    from vorlane.core import logship

    class Lock:
        exits = 0

        def __enter__(self):
            return self

        def __exit__(self, *exc_info):
            Lock.exits += 1
            raise_while_handling_its_own()

    monkeypatch.setattr(logship, "_buffer", [])
    monkeypatch.setattr(logship, "_buffer_lock", Lock())
    ours = outcome(lambda: logship._enqueue({"message": "m"}))
    ours_exits, Lock.exits = Lock.exits, 0
    theirs = outcome(lambda: python_with(Lock(), lambda _: [].append({"message": "m"})))
    assert ours == theirs and ours_exits == Lock.exits == 1


def test_telemetry_leaves_a_mock_buffer_lock_as_the_statement_would(monkeypatch):
    from vorlane.core import logship

    lock = mock.MagicMock()
    monkeypatch.setattr(logship, "_buffer", [])
    monkeypatch.setattr(logship, "_buffer_lock", lock)
    logship._enqueue({"message": "m"})
    lock.__enter__.assert_called_once_with()
    lock.__exit__.assert_called_once_with(None, None, None)


def test_a_generator_calling_a_never_failing_function_keeps_its_own_handled_exception(monkeypatch):
    from vorlane.core import shared

    class Logger:
        @staticmethod
        def debug(*args, **kwargs):
            pass

    def python_try_func(func):
        def new_func(*args, **kwargs):
            try:
                return func(*args, **kwargs)
            except Exception as e:  # noqa: BLE001 - as the wrapper catches
                Logger.debug(f"Error executing {func.__name__!r}: {e}")
                return None

        return new_func

    def failing():
        raise ValueError("wrapped")

    # Resumed first while its caller handles an exception, then while it
    # handles none; a later error of its own has no context.
    def seen_in_a_generator(wrapped):
        def generator():
            wrapped()
            yield sys.exception()
            yield sys.exception()
            raise KeyError("later")

        steps = generator()
        try:
            raise RuntimeError("the caller's")
        except RuntimeError:
            first = next(steps)
        second = next(steps)
        return [chain(first), chain(second), outcome(lambda: next(steps))]

    monkeypatch.setattr(shared, "log", lambda: Logger)
    ours = seen_in_a_generator(shared.try_func(failing))
    theirs = seen_in_a_generator(python_try_func(failing))
    assert ours == theirs
    assert ours[1:] == [[], ("raised", [("KeyError", "'later'")])]


def python_raise_while_handling(error):
    try:
        raise RuntimeError("the caller's")
    except RuntimeError:
        raise error  # noqa: B904 - the implicit context is the point


def system_raise_while_handling(call):
    try:
        raise RuntimeError("the caller's")
    except RuntimeError:
        call()


def a_parse_error(tmp_path):
    from vorlane.core import netreader

    return lambda: netreader.parse_oc_spice(io.StringIO(".ends\n"))


def an_import_refusal(tmp_path):
    from vorlane.core import imports

    path = tmp_path / "json.py"
    path.write_text("raise AssertionError('must not run')\n")
    return lambda: imports._import_path_with_name("json", path)


def a_plain_argument_error(tmp_path):
    from vorlane.core import netreader

    return lambda: netreader.parse_oc_spice()


# Every error the system raises while its caller handles an exception has
# that exception as its context, as `raise` in the caller's except clause
# gives it.
@pytest.mark.parametrize("raising", [a_parse_error, an_import_refusal, a_plain_argument_error])
def test_the_systems_errors_chain_to_the_exception_the_caller_handles(raising, tmp_path):
    ours = outcome(lambda: system_raise_while_handling(raising(tmp_path)))
    assert ours[0] == "raised"
    theirs = outcome(lambda: python_raise_while_handling(ValueError("any")))
    assert ours[1][1:] == theirs[1][1:] == [("RuntimeError", "the caller's")]
