"""The layer's statements (with, try/finally, "while handling") behave as
the Python statements they stand for: the same chain of contexts, `__exit__`
called once and its answer honoured, the closing step run for every
exception. Each case runs through the layer and through its plain-Python
twin, and the two must agree; the modules built on them are checked where
they use them."""

import io
import sys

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
