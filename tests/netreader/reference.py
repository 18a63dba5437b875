"""The reader written in plain Python (bench/netreader/plain_netreader.py), and
how to compare an outcome of it with one of the module.

Records of the two readers are different classes of the same names, and
iterators and functions differ in their text forms: `shape` turns a value into
a form that holds only what both readers must agree on.
"""

import dataclasses
import sys
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench" / "netreader"))

import plain_netreader  # noqa: E402


def shape(value):
    """What two readers' values must agree on: records by class name and fields,
    containers by kind and items, callables by name, iterators as such."""
    if value is None or isinstance(value, (bool, int, float, str, bytes, complex)):
        return repr(value) if isinstance(value, float) else value
    if isinstance(value, dict):
        return ("dict", tuple((shape(k), shape(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple, set)):
        return (type(value).__name__, tuple(shape(item) for item in value))
    if dataclasses.is_dataclass(type(value)) or type(value).__name__ in ("Subckt", "Conn"):
        return (type(value).__name__, tuple((k, shape(v)) for k, v in vars(value).items()))
    if isinstance(value, type):
        return ("class", value.__name__)
    if callable(value):
        return ("callable", getattr(value, "__name__", type(value).__name__))
    if hasattr(type(value), "__next__"):
        return "<iterator>"
    return ("object", type(value).__name__)


def outcome(call):
    """(result or error, warnings) of `call`, in shapes."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("ok", shape(call()))
        except Exception as error:  # noqa: BLE001 - the error is the outcome
            result = ("error", type(error).__name__, str(error))
    return result, [(w.category.__name__, str(w.message)) for w in caught]
