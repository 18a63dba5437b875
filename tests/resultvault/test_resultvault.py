"""The simulation result store: identifiers, file layout and the operations."""

import collections
import decimal
import hashlib
import inspect
import itertools
import json
import os
import re
import socket
import subprocess
import sys
from datetime import datetime as real_datetime
from pathlib import Path

import numpy
import orjson
import pytest

from vorlane import logger, settings
from vorlane.core import lazy, resultvault as rv
from vorlane.models import SimulationHyperparameters, StoredSimulationResult


class Text(str):
    pass


class Real:
    """A real number of no known type: it has a float conversion and nothing else."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def hp(**values):
    return SimulationHyperparameters(**values)


SID = "0123456789abcdef"  # an identifier of the store's form

IDENTITY = {
    "component_name": "mzi",
    "factory_name": "mzi_factory",
    "component_settings": {"length": 10.0, "arms": {"top": 1, "bottom": 2}},
    "model_parameters": {"n_eff": 2.4},
    "simulation_type": "sax",
}


def save(**changes):
    fields = dict(
        IDENTITY,
        hyperparameters=hp(points=100),
        result={"s21": [0.5, 0.25]},
        wavelengths=[1.5, 1.55],
        execution_time_seconds=1.25,
    )
    fields.update(changes)
    return rv.save_simulation_result(**fields)


def reference_id(**identity):
    identity = dict(identity)
    identity["hyperparameters"] = identity["hyperparameters"].model_dump()
    text = json.dumps(identity, sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()[:16]


# ---------------------------------------------------------------------------
# The module


def test_module_namespace_in_binding_order():
    names = [name for name in vars(rv) if not name.startswith("__") or name == "__version__"]
    assert names == [
        "hashlib", "json", "datetime", "UTC", "Path", "TYPE_CHECKING", "Any",
        "SimulationHyperparameters", "SimulationStatus", "StoredSimulationResult",
        "orjson", "__version__", "log", "get_pdk_name", "get_simulations_dir",
        "_compute_simulation_id", "get_simulation_file_path", "_find_simulation_file",
        "save_simulation_result", "load_simulation_result", "find_simulation_result", "_matches_filters",
        "list_simulation_results", "delete_simulation_result", "clear_simulation_results",
    ]  # fmt: skip
    assert not hasattr(rv, "__all__")
    assert rv.StoredSimulationResult is StoredSimulationResult
    assert isinstance(rv.orjson, lazy.LazyModule) and rv.orjson.module_name == "orjson"
    for binding, target in [
        ("__version__", ("vorlane", "__version__")),
        ("log", ("vorlane.logger", "get_logger")),
        ("get_pdk_name", ("vorlane.settings", "get_pdk_name")),
        ("get_simulations_dir", ("vorlane.settings", "get_simulations_dir")),
    ]:
        placeholder = vars(rv)[binding]
        assert isinstance(placeholder, lazy.LazyCallable)
        assert (placeholder.module_name, placeholder.function_name) == target


def test_loading_imports_the_models_but_no_lazy_target():
    script = "import json, sys\nimport vorlane.core.resultvault\nprint(json.dumps(sorted(sys.modules)))"
    loaded = set(json.loads(subprocess.check_output([sys.executable, "-c", script], text=True)))
    assert "vorlane.models" in loaded
    assert not {"orjson", "vorlane.settings", "vorlane.logger"} & loaded


def test_signatures():
    assert str(inspect.signature(rv.save_simulation_result)) == (
        "(*, component_name, factory_name, component_settings, model_parameters, hyperparameters, "
        "simulation_type, result, wavelengths, execution_time_seconds, status='success', error_message='', "
        "pdk_version='')"
    )
    assert str(inspect.signature(rv.clear_simulation_results)) == (
        "(*, component_name=None, factory_name=None, simulation_type=None, pdk_name=None)"
    )


# ---------------------------------------------------------------------------
# Identifiers


def test_identifier_is_the_sha256_prefix_of_the_sorted_standard_json():
    identity = dict(IDENTITY, hyperparameters=hp(points=100, name="größe 🚀"))
    result = rv._compute_simulation_id(**identity)
    assert result == reference_id(**identity)
    assert len(result) == 16 and set(result) <= set("0123456789abcdef")


def test_identifier_for_every_text_length_across_hash_blocks():
    # The identity text grows by one byte per step, crossing several 64-byte block
    # boundaries and the 55/56-byte padding edge of each.
    for length in range(150):
        identity = dict(IDENTITY, component_name="n" * length, hyperparameters=hp())
        assert rv._compute_simulation_id(**identity) == reference_id(**identity), length


# Pairs of component settings and whether they must give the same identifier.
@pytest.mark.parametrize(
    "first, second, same",
    [
        ({"a": 1, "b": {"x": 1, "y": 2}}, {"b": {"y": 2, "x": 1}, "a": 1}, True),
        ({"a": 1}, {"a": 1.0}, False),
        ({"a": True}, {"a": 1}, False),
        ({"a": (1, 2)}, {"a": [1, 2]}, True),
        ({1: "v"}, {"1": "v"}, True),
        ({"a": float("nan")}, {"a": float("inf")}, False),
    ],
    ids=["key-order", "int-vs-float", "bool-vs-int", "tuple-vs-list", "int-key-vs-text-key", "nan-vs-inf"],
)
def test_identifier_follows_the_json_text(first, second, same):
    ids = [rv._compute_simulation_id(**dict(IDENTITY, component_settings=s, hyperparameters=hp())) for s in (first, second)]
    assert (ids[0] == ids[1]) is same
    assert ids[0] == reference_id(**dict(IDENTITY, component_settings=first, hyperparameters=hp()))


def test_identifier_ignores_fields_outside_the_identity(project):
    first = save()
    second = save(result={"other": 1}, wavelengths=[], execution_time_seconds=9, status="error",
                  error_message="boom", pdk_version="2.0")
    assert first.simulation_id == second.simulation_id
    assert len(list((project / "build" / "simulations" / "sax").iterdir())) == 1


def self_containing():
    d = {}
    d["me"] = d
    return d


@pytest.mark.parametrize(
    "settings, error",
    [({"a": {1, 2}}, TypeError), ({"a": object()}, TypeError), ({1: 1, "b": 2}, TypeError),
     ({(1, 2): 1}, TypeError), (self_containing(), ValueError)],
    ids=["set", "object", "mixed-keys", "tuple-key", "cycle"],
)
def test_identifier_errors_of_the_encoder(settings, error):
    with pytest.raises(error):
        rv._compute_simulation_id(**dict(IDENTITY, component_settings=settings, hyperparameters=hp()))


@pytest.mark.parametrize(
    "name, value, expected",
    [("component_name", Text("x"), "str"), ("factory_name", None, "str"), ("component_settings", [], "dict"),
     ("model_parameters", None, "dict"), ("simulation_type", 3, "str")],
)
def test_identity_fields_are_typed_exactly(name, value, expected):
    fields = dict(IDENTITY, hyperparameters=hp())
    fields[name] = value
    message = f"Argument '{name}' has incorrect type (expected {expected}, got {type(value).__name__})"
    with pytest.raises(TypeError, match=__import__("re").escape(message)):
        rv._compute_simulation_id(**fields)


# ---------------------------------------------------------------------------
# File layout and search


def test_file_path_creates_the_type_directory_only(root):
    path = rv.get_simulation_file_path("sax", "my_comp", "0123456789abcdef")
    assert path == root / "sax" / "my_comp_0123456789abcdef.json"
    assert (root / "sax").is_dir() and not path.exists()
    assert rv.get_simulation_file_path("sax", "my_comp", "0123456789abcdef") == path


@pytest.mark.parametrize(
    "simulation_type, component_name, parameter",
    [("", "c", "simulation_type"), (".", "c", "simulation_type"), ("..", "c", "simulation_type"),
     ("a/b", "c", "simulation_type"), ("a\0", "c", "simulation_type"), ("sax", "", "component_name"),
     ("sax", "..", "component_name"), ("sax", "../../escape", "component_name"), ("sax", "x\0", "component_name")],
)
def test_names_that_leave_their_directory_are_refused(project, simulation_type, component_name, parameter):
    with pytest.raises(ValueError, match=parameter):
        rv.get_simulation_file_path(simulation_type, component_name, "0123456789abcdef")
    with pytest.raises(ValueError, match=parameter):
        save(simulation_type=simulation_type, component_name=component_name)
    assert not (project / "build").exists()


def test_search_without_a_root_creates_nothing(root):
    assert rv._find_simulation_file("0123456789abcdef") is None
    assert not root.exists()


def test_search_reads_names_only_in_type_directories(root):
    sid = "0123456789abcdef"
    root.mkdir(parents=True)
    (root / f"c_{sid}.json").write_text("{}")  # directly under the root
    (root / "sax" / "nested").mkdir(parents=True)
    (root / "sax" / "nested" / f"c_{sid}.json").write_text("{}")
    assert rv._find_simulation_file(sid) is None
    (root / "femwell").mkdir()
    (root / "femwell" / f"_{sid}.json").write_text("{}")  # empty component name
    assert rv._find_simulation_file(sid) == root / "femwell" / f"_{sid}.json"


def test_search_takes_the_identifier_literally(root):
    (root / "sax").mkdir(parents=True)
    (root / "sax" / "c_abcdef0123456789.json").write_text("{}")
    assert rv._find_simulation_file("*") is None
    assert rv._find_simulation_file("[a-f]bcdef0123456789") is None
    (root / "sax" / "c_[a-f]bcdef0123456789.json").write_text("{}")
    assert rv._find_simulation_file("[a-f]bcdef0123456789").name == "c_[a-f]bcdef0123456789.json"


# A file where a type directory belongs. The store's own search passes over
# it, so load and delete meet it at a path a replaced search hands them.
@pytest.mark.parametrize(
    "operation",
    [
        lambda: save(),
        lambda: rv.get_simulation_file_path("sax", "mzi", SID),
        lambda: rv.load_simulation_result(SID),
        lambda: rv.delete_simulation_result(SID),
    ],
    ids=["save", "file-path", "load", "delete"],
)
def test_a_file_where_a_type_directory_belongs_is_named(root, monkeypatch, operation):
    root.mkdir(parents=True)
    (root / "sax").write_text("not a directory")
    monkeypatch.setattr(rv, "_find_simulation_file", lambda simulation_id: root / "sax" / f"mzi_{simulation_id}.json")
    with logger.capture() as lines, pytest.raises(NotADirectoryError) as raised:
        operation()
    assert raised.value.filename == str(root / "sax") and lines == []
    assert (root / "sax").read_text() == "not a directory"


def test_listing_and_clear_pass_over_a_file_where_a_type_directory_belongs(root):
    save(simulation_type="femwell")
    (root / "sax").write_text("not a directory")
    assert [record.simulation_type for record in rv.list_simulation_results()] == ["femwell"]
    assert rv.list_simulation_results(simulation_type="sax") == []
    assert rv.clear_simulation_results() == 1
    assert (root / "sax").read_text() == "not a directory"


def test_root_is_asked_anew_at_each_call(project, tmp_path, monkeypatch):
    save()
    other = tmp_path / "elsewhere"
    monkeypatch.setattr(rv, "get_simulations_dir", lambda: other)
    assert rv.list_simulation_results() == []
    save()
    assert len(list((other / "sax").iterdir())) == 1


@pytest.mark.parametrize(
    "operation, asked",
    [
        (lambda record: save(), {"root": 1, "build": 1, "pdk": 1}),
        (lambda record: rv.load_simulation_result(record.simulation_id), {"root": 1, "build": 1}),
        (lambda record: rv.delete_simulation_result(record.simulation_id), {"root": 1, "build": 1}),
        (lambda record: rv.list_simulation_results(), {"root": 1, "build": 1}),
    ],
    ids=["save", "load", "delete", "list"],
)
def test_an_operation_asks_the_settings_once(project, monkeypatch, operation, asked):
    record = save()
    counts = collections.Counter()

    def counted(name, ask):
        def counting():
            counts[name] += 1
            return ask()

        return counting

    monkeypatch.setattr(rv, "get_simulations_dir", counted("root", settings.get_simulations_dir))
    monkeypatch.setattr(rv, "get_pdk_name", counted("pdk", settings.get_pdk_name))
    monkeypatch.setattr(settings, "get_build_dir", counted("build", settings.get_build_dir))
    operation(record)
    assert counts == asked


def test_replaced_helpers_are_called_as_bound(project, monkeypatch):
    calls = []
    for name in ["_compute_simulation_id", "get_simulation_file_path", "_find_simulation_file"]:
        bound = getattr(rv, name)
        monkeypatch.setattr(rv, name, lambda *a, _bound=bound, _name=name, **k: calls.append(_name) or _bound(*a, **k))
    record = save()
    assert rv.load_simulation_result(record.simulation_id) == record
    assert rv.delete_simulation_result(record.simulation_id) is True
    assert calls == ["_compute_simulation_id", "get_simulation_file_path"] + ["_find_simulation_file"] * 2


# ---------------------------------------------------------------------------
# Save, load, find


def test_saved_file_is_the_indented_record_and_round_trips(root):
    with logger.capture() as lines:
        record = save(status="error", error_message="diverged", pdk_version="1.2")
    path = root / "sax" / f"mzi_{record.simulation_id}.json"
    assert path.read_bytes() == orjson.dumps(record.model_dump(), option=orjson.OPT_INDENT_2)
    assert list(json.loads(path.read_text())) == list(StoredSimulationResult.model_fields)
    assert lines == [("debug", f"Saved simulation result: {path}")]
    assert (record.status, record.error_message, record.pdk_version) == ("error", "diverged", "1.2")
    assert record.pdk_name == "generic" and record.vorlane_version == "0.1.0.dev0"
    assert record.execution_time_seconds == 1.25 and type(record.execution_time_seconds) is float
    assert real_datetime.fromisoformat(record.simulation_date).utcoffset().total_seconds() == 0
    assert rv.load_simulation_result(record.simulation_id) == record
    assert [p.name for p in (root / "sax").iterdir()] == [path.name]  # no temporary file left


def test_defaults_and_a_second_save_overwrite_in_place(root):
    first = save(status="error", error_message="x")
    second = save(result={"new": True})
    assert (second.status, second.error_message, second.pdk_version) == ("success", "", "")
    assert second.simulation_id == first.simulation_id
    assert rv.load_simulation_result(first.simulation_id).result == {"new": True}


def test_find_by_identity_fields(project):
    record = save()
    reordered = dict(IDENTITY, component_settings={"arms": {"bottom": 2, "top": 1}, "length": 10.0})
    assert rv.find_simulation_result(**reordered, hyperparameters=hp(points=100)) == record
    for name, value in [("factory_name", "other"), ("model_parameters", {}), ("simulation_type", "femwell")]:
        assert rv.find_simulation_result(**dict(IDENTITY, **{name: value}), hyperparameters=hp(points=100)) is None
    assert rv.find_simulation_result(**IDENTITY, hyperparameters=hp(points=101)) is None
    # Names are only hashed here, never used as a path.
    assert rv.find_simulation_result(**dict(IDENTITY, simulation_type="../x"), hyperparameters=hp()) is None


def test_unserialisable_payload_fails_and_keeps_the_earlier_file(root):
    record = save()
    path = root / "sax" / f"mzi_{record.simulation_id}.json"
    before = path.read_bytes()
    with pytest.raises(TypeError):
        save(result={"bad": object()})
    assert path.read_bytes() == before
    assert [p.name for p in (root / "sax").iterdir()] == [path.name]


def test_failed_write_raises_and_leaves_no_temporary_file(root):
    sid = rv._compute_simulation_id(**IDENTITY, hyperparameters=hp(points=100))
    blocker = root / "sax" / f"mzi_{sid}.json"
    blocker.mkdir(parents=True)  # a directory where the file should go
    with logger.capture() as lines, pytest.raises(OSError) as raised:
        save()
    assert raised.value.filename == str(blocker)  # as open() names it
    assert [p.name for p in (root / "sax").iterdir()] == [blocker.name]
    assert lines == []


# The result file's own name may use the whole 255-byte limit of a file name.
@pytest.mark.parametrize(
    "component_name",
    ["c" * 204, "c" * 233, "\u00e9" * 116, "\u20ac" * 77],
    ids=["204-ascii", "233-ascii-at-the-limit", "two-byte-chars-232-bytes", "three-byte-chars-231-bytes"],
)
def test_long_component_names_save_and_load(root, component_name):
    record = save(component_name=component_name)
    assert [p.name for p in (root / "sax").iterdir()] == [f"{component_name}_{record.simulation_id}.json"]
    assert rv.load_simulation_result(record.simulation_id) == record


# Names the file system or the stored record cannot hold: refused by name before anything is made.
@pytest.mark.parametrize(
    "changes, message",
    [
        ({"component_name": "c" * 234}, "component_name is too long"),
        ({"component_name": "\u20ac" * 78}, "component_name is too long"),
        ({"simulation_type": "s" * 256}, "simulation_type is too long"),
        ({"component_name": "lone \ud800"}, "component_name must be text without lone surrogates"),
        ({"component_name": "escaped \udc80"}, "component_name must be text without lone surrogates"),
        ({"factory_name": "\udfff"}, "factory_name must be text without lone surrogates"),
        ({"error_message": "\ud83d", "status": "error"}, "error_message must be text without lone surrogates"),
    ],
    ids=["long-ascii", "long-three-byte-chars", "long-type", "surrogate", "escaped-byte", "factory", "error-text"],
)
def test_names_the_store_cannot_hold_are_refused_by_name(root, changes, message):
    with logger.capture() as lines, pytest.raises(ValueError, match=f"^{message}"):
        save(**changes)
    assert not root.exists() and lines == []


# Each name is blamed as itself, in one wording: what it must be, what it was, and why not.
@pytest.mark.parametrize(
    "arguments, message",
    [
        (("a/b", "c", SID), "simulation_type must name a single directory entry, got 'a/b': it holds a path separator"),
        (("sax", "..", SID), "component_name must name a single directory entry, got '..': it names a directory"),
        (("sax", "\ud800", SID),
         "component_name must name a single directory entry, got '\\ud800': the file system cannot encode it"),
        (("sax", "c", "../../x"),
         "simulation_id must be part of a single directory entry, got '../../x': it holds a path separator"),
        (("sax", "c", "x\0"),
         "simulation_id must be part of a single directory entry, got 'x\\x00': it holds a NUL character"),
        (("sax", "c", "\ud800"),
         "simulation_id must be part of a single directory entry, got '\\ud800': the file system cannot encode it"),
        (("s" * 256, "c", SID),
         "simulation_type is too long: the name it forms takes 256 bytes, a file name at most 255"),
        (("sax", "c" * 234, SID),
         "component_name is too long: the name it forms takes 256 bytes, a file name at most 255"),
        (("sax", "c", "0" * 250),
         "simulation_id is too long: the name it forms takes 257 bytes, a file name at most 255"),
        (("sax", "c" * 200, "0" * 50),
         "simulation_id is too long: the name it forms takes 256 bytes, a file name at most 255"),
    ],
    ids=["type-separator", "component-dots", "component-surrogate", "id-separator", "id-nul", "id-surrogate",
         "long-type", "long-component", "long-id", "long-id-with-a-long-component"],
)  # fmt: skip
def test_file_path_refuses_names_the_file_system_cannot_hold(root, arguments, message):
    with pytest.raises(ValueError) as raised:
        rv.get_simulation_file_path(*arguments)
    assert str(raised.value) == message
    assert not root.exists()


@pytest.mark.parametrize(
    "value, converted", [(2, 2.0), (True, 1.0), (0.5, 0.5), (numpy.float32(0.5), 0.5), (decimal.Decimal("2.5"), 2.5)]
)
def test_execution_time_is_converted_to_float(project, value, converted):
    assert save(execution_time_seconds=value).execution_time_seconds == converted


def test_finite_numbers_of_any_real_type_are_stored(project):
    wavelengths = [1.5, numpy.float32(1.25), numpy.array(1.0), decimal.Decimal("1.75"), 2]
    record = save(wavelengths=wavelengths)
    assert rv.load_simulation_result(record.simulation_id).wavelengths == [1.5, 1.25, 1.0, 1.75, 2.0]


@pytest.mark.parametrize(
    "changes, parameter",
    [
        ({"execution_time_seconds": float("nan")}, "execution_time_seconds"),
        ({"execution_time_seconds": float("inf")}, "execution_time_seconds"),
        ({"execution_time_seconds": numpy.float32("nan")}, "execution_time_seconds"),
        ({"execution_time_seconds": decimal.Decimal("-Infinity")}, "execution_time_seconds"),
        ({"wavelengths": [1.5, float("nan")]}, "wavelengths"),
        ({"wavelengths": [1.5, numpy.float32("nan")]}, "wavelengths"),
        ({"wavelengths": [numpy.float16("inf")]}, "wavelengths"),
        ({"wavelengths": [numpy.array(float("nan"))]}, "wavelengths"),
        ({"wavelengths": [decimal.Decimal("NaN")]}, "wavelengths"),
        ({"wavelengths": [Real(float("-inf"))]}, "wavelengths"),
    ],
)
def test_numbers_that_json_cannot_hold_are_refused_before_writing(root, changes, parameter):
    # Written as null they would give a file the store cannot read back.
    with pytest.raises(ValueError, match=f"^{parameter} must be finite"):
        save(**changes)
    assert not root.exists()


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("field", ["result", "component_settings", "model_parameters", "hyperparameters"])
@pytest.mark.parametrize(
    "value, place",
    [
        ({"s21": [0.5, 0.25, 0.1, NAN]}, "['s21'][3]"),
        ({"a": {"b": (1.0, -INF)}}, "['a']['b'][1]"),
        ({"x": numpy.float64(NAN)}, "['x']"),
        ({"x": numpy.float16(INF)}, "['x']"),
        ({"x": decimal.Decimal("NaN")}, "['x']"),
        ({"x": Real(INF)}, "['x']"),
        ({"x": numpy.array(NAN)}, "['x']"),
        ({"s": numpy.array([[1.0, 2.0], [3.0, NAN]])}, "['s'][1][1]"),
        ({"s": numpy.array([1.0, -INF], dtype=numpy.float32)}, "['s'][1]"),
        ({"s": numpy.array([1.0, NAN], dtype=">f8")}, "['s'][1]"),
        ({"s": numpy.array([NAN], dtype=numpy.longdouble)}, "['s'][0]"),
        ({"s": numpy.array([NAN, 1.0, 2.0])[::-2]}, "['s'][1]"),
        ({"s": [{"re": 1.0}, {"re": 2.0, "im": NAN}]}, "['s'][1]['im']"),
    ],
    ids=["list", "tuple-in-dict", "numpy-float64", "numpy-float16", "decimal", "real", "array-0d", "array-2d",
         "float32-array", "big-endian-array", "longdouble-array", "strided-array", "dict-in-list"],
)  # fmt: skip
def test_a_non_finite_number_anywhere_in_the_record_is_refused_by_its_place(root, field, value, place):
    # JSON has no NaN: written as null, the reloaded record would differ from the saved one.
    # The hyperparameters are stored as their model_dump() gives them.
    given = hp(**value) if field == "hyperparameters" else value
    message = rf"^{re.escape(field + place)} must be a finite number, got "
    with logger.capture() as lines, pytest.raises(ValueError, match=message):
        save(**{field: given})
    assert not root.exists() and lines == []


def test_finite_results_of_every_shape_are_stored(project):
    result = {"count": 2**63 - 1, "text": "nan", "flags": [True, None], "nested": {"t": (1.5, -0.0)}}
    record = save(result=result)
    assert rv.load_simulation_result(record.simulation_id).result == dict(result, nested={"t": [1.5, -0.0]})


@pytest.mark.parametrize("value", ["1.5", None, [1.0]])
def test_execution_time_must_be_a_real_number(root, value):
    with pytest.raises(TypeError):
        save(execution_time_seconds=value)
    assert not root.exists()


def test_record_validation_error_writes_no_file(root):
    with pytest.raises(Exception, match="validation error"):
        save(simulation_type="unknown")
    assert list((root / "unknown").iterdir()) == []


def test_load_and_delete_of_unknown_identifiers_log_nothing(root):
    save()
    with logger.capture() as lines:
        assert rv.load_simulation_result("ffffffffffffffff") is None
        assert rv.delete_simulation_result("ffffffffffffffff") is False
    assert lines == []


def test_load_of_a_vanished_file_warns(project, root, monkeypatch):
    ghost = root / "sax" / "gone_0123456789abcdef.json"
    monkeypatch.setattr(rv, "_find_simulation_file", lambda sid: ghost)
    with logger.capture() as lines:
        assert rv.load_simulation_result("0123456789abcdef") is None
    assert lines == [("warning", f"Simulation file not found: {ghost}")]


def test_load_of_a_broken_file_raises(root):
    (root / "sax").mkdir(parents=True)
    (root / "sax" / "c_0123456789abcdef.json").write_text("{not json")
    with pytest.raises(orjson.JSONDecodeError):
        rv.load_simulation_result("0123456789abcdef")


def bind_socket(path):
    with socket.socket(socket.AF_UNIX) as bound:
        bound.bind(path.name)  # relative: a socket's whole path is bounded at about 100 bytes


# What lies at a result's name instead of a file is named, and a pipe with
# no writer is not waited for.
@pytest.mark.parametrize(
    ("make", "kind"),
    [(os.mkfifo, "a named pipe (FIFO)"), (bind_socket, "a socket"), (Path.mkdir, "a directory")],
    ids=["fifo", "socket", "directory"],
)
def test_load_of_an_entry_that_is_no_file_says_what_it_is(root, monkeypatch, make, kind):
    (root / "sax").mkdir(parents=True)
    entry = root / "sax" / "c_0123456789abcdef.json"
    monkeypatch.chdir(entry.parent)
    make(entry)
    with pytest.raises(OSError) as raised:
        rv.load_simulation_result("0123456789abcdef")
    assert str(raised.value) == f"The simulation file {entry} is not a regular file: it is {kind}."


# ---------------------------------------------------------------------------
# Listing


@pytest.fixture
def fixed_clock(monkeypatch):
    """Makes save() stamp the dates given in order."""
    stamps = []

    class Clock:
        @staticmethod
        def now(tz):
            return real_datetime.fromisoformat(stamps.pop(0))

    monkeypatch.setattr(rv, "datetime", Clock)
    return stamps


def test_listing_is_newest_first_and_stable_for_equal_dates(project, fixed_clock):
    fixed_clock += ["2024-01-01T00:00:00+00:00", "2024-03-01T00:00:00+00:00", "2024-03-01T00:00:00+00:00"]
    older = save(component_name="a")
    tied = [save(component_name="b"), save(component_name="c")]
    listed = rv.list_simulation_results()
    assert listed[-1] == older
    order_of_scan = [p.name.split("_")[0] for p in (project / "build/simulations/sax").iterdir()]
    scanned_ties = [name for name in order_of_scan if name in ("b", "c")]
    assert [r.component_name for r in listed[:2]] == scanned_ties
    assert {r.component_name for r in tied} == {"b", "c"}


def test_listing_filters(project):
    save(component_name="a", status="error", error_message="x")
    save(component_name="b", factory_name="other")
    save(component_name="c", simulation_type="femwell")
    cases = [
        ({}, {"a", "b", "c"}),
        ({"component_name": "a"}, {"a"}),
        ({"factory_name": "other"}, {"b"}),
        ({"status": "error"}, {"a"}),
        ({"status": "success", "simulation_type": "sax"}, {"b"}),
        ({"simulation_type": "femwell"}, {"c"}),
        ({"pdk_name": "generic"}, {"a", "b", "c"}),
        ({"pdk_name": "other"}, set()),
        ({"simulation_type": "missing"}, set()),
    ]
    for filters, expected in cases:
        assert {r.component_name for r in rv.list_simulation_results(**filters)} == expected, filters


def test_listing_goes_by_directory_not_by_the_stored_type(root):
    record = save()
    (root / "femwell").mkdir()
    (root / "sax" / f"mzi_{record.simulation_id}.json").rename(root / "femwell" / f"mzi_{record.simulation_id}.json")
    assert rv.list_simulation_results(simulation_type="femwell") == [record]
    assert rv.list_simulation_results(simulation_type="sax") == []


def test_listing_skips_unreadable_files_with_one_warning_each(root):
    record = save()
    (root / "sax" / "broken.json").write_text("{not json")
    (root / "sax" / "other.json").write_text('{"a": 1}')
    (root / "sax" / "notes.txt").write_text("ignored")
    with logger.capture() as lines:
        assert rv.list_simulation_results() == [record]
    assert sorted(lines) == [
        ("warning", f"Failed to parse simulation file: {root / 'sax' / 'broken.json'}"),
        ("warning", f"Failed to parse simulation file: {root / 'sax' / 'other.json'}"),
    ]


def test_listing_without_a_root_is_empty_and_quiet(root):
    with logger.capture() as lines:
        assert rv.list_simulation_results() == []
        assert rv.list_simulation_results(simulation_type="sax") == []
    assert lines == [] and not root.exists()


@pytest.mark.parametrize("simulation_type", ["", "..", "a/b"])
def test_listing_and_clear_refuse_type_names_outside_the_root(project, simulation_type):
    with pytest.raises(ValueError, match="simulation_type"):
        rv.list_simulation_results(simulation_type=simulation_type)
    with pytest.raises(ValueError, match="simulation_type"):
        rv.clear_simulation_results(simulation_type=simulation_type)


def test_matches_filters():
    record = type("R", (), {"component_name": "a", "factory_name": "f", "pdk_name": "p", "status": "success"})()
    assert rv._matches_filters(record, None, None, None, None) is True
    assert rv._matches_filters(record, "a", "f", "p", "success") is True
    assert rv._matches_filters(record, "a", None, None, "error") is False
    with pytest.raises(TypeError, match="Argument 'status' has incorrect type"):
        rv._matches_filters(record, None, None, None, 1)


# ---------------------------------------------------------------------------
# Delete and clear


def test_delete_removes_the_file_but_not_the_directory(root):
    record = save()
    with logger.capture() as lines:
        assert rv.delete_simulation_result(record.simulation_id) is True
        assert rv.delete_simulation_result(record.simulation_id) is False
    path = root / "sax" / f"mzi_{record.simulation_id}.json"
    assert lines == [("debug", f"Deleted simulation file: {path}")]
    assert (root / "sax").is_dir()


def test_a_file_that_vanishes_during_delete_is_not_deleted(project, root, monkeypatch):
    class Vanishing(type(root)):
        def exists(self, **kwargs):
            return True

    monkeypatch.setattr(rv, "_find_simulation_file", lambda sid: Vanishing(root / "sax" / "x_0123456789abcdef.json"))
    with logger.capture() as lines:
        assert rv.delete_simulation_result("0123456789abcdef") is False
    assert lines == []


def test_clear_deletes_every_status_within_the_filters(root):
    save(component_name="a", status="error", error_message="x")
    save(component_name="b")
    save(component_name="c", factory_name="keep")
    with logger.capture() as lines:
        assert rv.clear_simulation_results(factory_name="mzi_factory") == 2
    assert lines[-1] == ("debug", "Cleared 2 simulation result(s)")
    assert [r.component_name for r in rv.list_simulation_results()] == ["c"]
    assert (root / "sax").is_dir()


def test_clear_with_nothing_to_delete_is_quiet(project):
    with logger.capture() as lines:
        assert rv.clear_simulation_results() == 0
    assert lines == []


def test_clear_counts_only_what_it_deleted(project, monkeypatch):
    save()
    monkeypatch.setattr(rv, "delete_simulation_result", lambda sid: False)
    with logger.capture() as lines:
        assert rv.clear_simulation_results() == 0
    assert lines == [("debug", "Cleared 0 simulation result(s)")]


# ---------------------------------------------------------------------------
# Hostile inputs


def flipping_order():
    """Answers that change from one comparison to the next: no consistent order."""
    counter = itertools.count()
    return lambda self, other: next(counter) % 3 != 0


def raising_order():
    def less(self, other):
        raise ZeroDivisionError("no order")

    return less


class Undecided:
    def __bool__(self):
        raise ValueError("neither")


@pytest.mark.parametrize(
    "make_less, error",
    [
        (flipping_order, None),
        (raising_order, ZeroDivisionError),
        (lambda: lambda self, other: Undecided(), ValueError),
    ],
    ids=["inconsistent", "raising", "truth-raising"],
)
def test_listing_with_dates_whose_comparison_misbehaves(root, monkeypatch, make_less, error):
    (root / "sax").mkdir(parents=True)
    for i in range(40):
        (root / "sax" / f"c{i}_{i:016x}.json").write_text("{}")
    date_type = type("Date", (), {"__lt__": make_less()})
    made = []

    class Record:
        def __init__(self):
            self.simulation_date = date_type()
            made.append(self)

    monkeypatch.setattr(rv, "StoredSimulationResult", type("Records", (), {"model_validate": lambda data: Record()}))
    if error is None:
        listed = rv.list_simulation_results()
        assert len(listed) == 40 and {id(r) for r in listed} == {id(r) for r in made}
    else:
        with pytest.raises(error):
            rv.list_simulation_results()
