"""Hostile inputs: signatures whose parameters mapping gives odd items."""

import inspect

import pytest

from vorlane.core import shared


class OddParameters:
    def __init__(self, items):
        self._items = items

    def items(self):
        return list(self._items)


class OddSignature(inspect.Signature):
    """A signature whose `parameters` gives whatever it was made with."""

    def __init__(self, items):
        super().__init__()
        self._odd = items

    @property
    def parameters(self):
        return OddParameters(self._odd)


def with_signature(items):
    def target():
        pass

    target.__signature__ = OddSignature(items)
    return target


PARAMETER = inspect.Parameter("size", inspect.Parameter.KEYWORD_ONLY, default=3)


@pytest.mark.parametrize(
    "items, expected",
    [
        ([1], {}),
        ([("size",)], {}),
        ([("size", PARAMETER, "extra")], {}),
        ([None], {}),
        # Any two-item iterable unpacks, as `name, parameter = item` would.
        ([["size", PARAMETER]], {"size": 3}),
        ([("size", PARAMETER)], {"size": 3}),
    ],
)
def test_default_extraction_with_parameters_that_are_no_pairs(items, expected):
    assert shared.extract_function_arguments(with_signature(items)) == expected
