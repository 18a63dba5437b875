"""Extension objects that hold Python references are seen by the cycle
collector: a cycle through one is freed by gc.collect(), as a cycle through
the generator or generator-based context manager it stands for would be."""

import gc
import weakref

import pytest

from vorlane.core import _surface_probe as probe
from vorlane.core import netreader, shared


class Holder:
    """A weakly referable object that serves as the lines of a line stage or
    as a flag of a context manager, and holds what it is handed."""

    def __iter__(self):
        return iter(())

    def __bool__(self):
        return False


def entered(manager):
    with manager:
        pass
    return manager


# Each makes, from the holder, an object that holds it.
HOLDING = {
    "_strip_lines": netreader._strip_lines,
    "_join_continuations": netreader._join_continuations,
    "_standardize_spaces": netreader._standardize_spaces,
    "_filter_empty": netreader._filter_empty,
    "ignore_prints": lambda holder: shared.ignore_prints(stdout=holder),
    "ignore_prints, entered": lambda holder: entered(shared.ignore_prints(stderr=holder)),
    "cli_environment": lambda holder: shared.cli_environment(no_stdout=holder, no_stderr=False),
    "context manager, entered": lambda holder: entered(probe.scope([holder])),
    "function decorated by a context manager": lambda holder: probe.scope([holder])(lambda: None),
}


@pytest.mark.parametrize("make", HOLDING.values(), ids=HOLDING.keys())
def test_a_cycle_through_the_object_is_freed(make):
    holder = Holder()
    holder.held = make(holder)
    gone = weakref.ref(holder)
    del holder
    gc.collect()
    assert gone() is None
