"""Hostile inputs: deep or re-entrant line stages and odd caller objects raise clean errors."""

import pytest

from reference import outcome, plain_netreader
from vorlane.core import netreader


def nested(depth, *names):
    """`depth` stages, each reading the one before, the innermost reading one line."""
    stage = iter(["a"])
    for level in range(depth):
        stage = getattr(netreader, names[level % len(names)])(stage)
    return stage


@pytest.mark.parametrize(
    "names",
    [("_strip_lines",), ("_strip_lines", "_join_continuations"), ("_filter_empty", "_standardize_spaces")],
)
def test_deep_stage_chain_raises_recursion_error_and_stays_exhausted(names):
    stage = nested(100_000, *names)
    with pytest.raises(RecursionError):
        next(stage)
    assert list(stage) == []


@pytest.mark.parametrize("names", [("_strip_lines",), ("_strip_lines", "_join_continuations")])
def test_deep_stage_chain_is_freed_without_exhausting_the_stack(names):
    stage = nested(1_000_000, *names)
    del stage
    assert list(nested(3, *names)) == ["a"]


@pytest.mark.parametrize(
    ("name", "answer"),
    [
        ("_strip_lines", "exhausted"),
        ("_standardize_spaces", "exhausted"),
        ("_filter_empty", "exhausted"),
        # lets go of its input while it still runs, as a generator would
        ("_join_continuations", "ValueError: generator already executing"),
    ],
)
def test_finaliser_of_the_input_asking_the_finished_stage_again(name, answer):
    holder, seen = [], []

    class Source:
        """An empty iterator whose finaliser asks the stage that read it for one more line."""

        def __iter__(self):
            return self

        def __next__(self):
            raise StopIteration

        def __del__(self):
            try:
                seen.append(next(holder[0], "exhausted"))
            except ValueError as error:
                seen.append(f"ValueError: {error}")

    holder.append(getattr(netreader, name)(Source()))
    assert list(holder[0]) == []
    assert seen == [answer]


class Raising:
    """A word whose comparisons and containment fail."""

    def __eq__(self, other):
        raise ArithmeticError("eq")

    __hash__ = object.__hash__

    def __contains__(self, item):
        raise ArithmeticError("contains")

    def strip(self):
        return self

    def lower(self):
        return self


class OddItems(dict):
    """A mapping whose items() yields things that are no pairs."""

    def __init__(self, items):
        super().__init__()
        self.odd = items

    def items(self):
        return self.odd


def nets_with_connections(connections):
    return {"top": {"instances": {}, "connections": connections, "ports": {}}}


def clearing(target):
    """A callback that empties `target` and answers True."""

    def callback(*args):
        target.clear()
        return True

    return callback


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: netreader._handle_sources([Raising()]), ArithmeticError, "eq"),
        (lambda: netreader._get_ir_ports([Raising()]), ArithmeticError, "contains"),
        (lambda: netreader._get_ir_settings([Raising()]), ArithmeticError, "contains"),
        (lambda: netreader._patch_ports(nets_with_connections(OddItems([("a,b",)]))), ValueError, "need more"),
        (lambda: netreader._patch_ports(nets_with_connections(OddItems([5]))), TypeError, "not iterable"),
        (lambda: netreader._patch_ports(nets_with_connections(OddItems(["a,b"]))), ValueError, "too many"),
    ],
)
def test_odd_objects_raise_clean_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize(
    ("name", "replacement", "call"),
    [
        # the settings dict is read as it is then, as a dict's own iteration reads it
        ("_is_probably_um", lambda settings: clearing(settings),
         lambda m, settings: m._convert_um(settings)),
        # the open subcircuits are the list handed to `_get_parent_id`
        ("_get_parent_id", lambda settings: lambda parents: parents.clear() or 0,
         lambda m, settings: m._parse_into_ir([".subckt top a", ".subckt inner b", ".ends", ".ends"], {})),
    ],
    ids=["settings emptied while converted", "open subcircuits emptied"],
)
def test_callbacks_emptying_what_is_being_read(monkeypatch, name, replacement, call):
    outcomes = []
    for module in (netreader, plain_netreader):
        settings = {"w": 5e-7, "l": 2e-6, "n": "x"}
        monkeypatch.setattr(module, name, replacement(settings))
        outcomes.append(outcome(lambda: call(module, settings)))
    assert outcomes[0] == outcomes[1]
