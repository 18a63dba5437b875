"""The LVS module as it loads: lazy bindings, constants, signatures, arrow shapes."""

from __future__ import annotations

import enum
import inspect
import subprocess
import sys
import textwrap

import klayout.db as kdb
import pytest

from vorlane.core import lvs


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


def test_loading_imports_none_of_the_outside_libraries():
    done = run_python(
        """
        import sys
        import vorlane.core.lvs as lvs
        heavy = ["quillet", "tavrix", "klayout", "numpy", "yaml", "vorlane.core.pdk", "vorlane.settings"]
        print(sorted(name for name in heavy if name in sys.modules))
        print(sorted(name for name in vars(lvs) if not name.startswith("__")))
        from vorlane.core.lvs import *
        print(sorted(name for name in dir() if name not in ("sys", "lvs", "heavy") and not name.startswith("__")))
        """
    )
    assert done.returncode == 0, done.stderr
    loaded, names, starred = done.stdout.splitlines()
    assert loaded == "[]"
    for name in ("ql", "tvx", "np", "yaml", "get_pdk", "PROPID", "lvs_categories", "run_lvs", "double_arrow"):
        assert repr(name) in names
    assert starred == "[]"


def test_missing_library_fails_only_its_first_use():
    done = run_python(
        """
        import sys
        sys.modules["numpy"] = None
        sys.modules["yaml"] = None
        import vorlane.core.lvs as lvs
        print(lvs.lvs_categories.missing_nets)
        for use in (lambda: lvs.np.arctan2, lambda: lvs.yaml.safe_load):
            try:
                use()
            except ImportError:
                print("ImportError")
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["Missing", "Connections", "or", "Links", "ImportError", "ImportError"]


def test_second_initialisation_is_refused():
    done = run_python(
        """
        import sys
        import vorlane.core.lvs
        del sys.modules["vorlane.core.lvs"]
        try:
            import vorlane.core.lvs
        except RuntimeError as e:
            print(e)
        """
    )
    assert done.stdout.strip() == "Module 'lvs' has already been imported. Re-initialisation is not supported."


def test_constants():
    assert lvs.__doc__ == "Layout v Schematic."
    assert lvs.__all__ == []
    assert issubclass(lvs.PROPID, enum.IntEnum)
    assert [(m.name, m.value) for m in lvs.PROPID] == [("NAME", 0), ("PURPOSE", 1)]
    assert lvs.PROPID.__doc__ == "Mapping for GDS properties."
    assert lvs.PROPID.__module__ == "vorlane.core.lvs"
    assert list(vars(lvs.lvs_categories).items()) == [
        ("unknown_instances", "Unknown Instances"),
        ("missing_instances", "Missing Instances"),
        ("missing_nets", "Missing Connections or Links"),
        ("unknown_nets", "Unknown Connections or Links"),
    ]


def test_names_are_bound_in_order():
    order = [
        "ql", "tvx", "np", "yaml", "get_pdk", "__all__", "PROPID", "lvs_categories",
        "run_lvs", "_run_norrik_lvs", "_build_recursive_netlist", "optical_lvs", "extract_lvs_netlist",
        "find_unknown_instances", "find_missing_instances", "find_unknown_nets", "find_missing_nets",
        "_add_net_items", "load_ref_netlist", "double_arrow", "standard_arrow",
    ]  # fmt: skip
    bound = list(vars(lvs))
    assert [name for name in bound if name in order] == order


@pytest.mark.parametrize(
    ("name", "signature"),
    [
        ("run_lvs", "(cell, ref=None, equivalent_ports=None, engine=None)"),
        ("_run_norrik_lvs", "(cell, ref)"),
        ("_build_recursive_netlist", "(ref)"),
        ("optical_lvs", "(cell, ref=None, equivalent_ports=None)"),
        ("extract_lvs_netlist", "(cell, electrical_layers=None, equivalent_ports=None)"),
        ("find_unknown_instances", "(rdb, cell, ref_netlist, lvs_netlist)"),
        ("find_missing_nets", "(rdb, cell, ref_netlist, lvs_netlist)"),
        ("_add_net_items", "(cell, rdb, nets: 'set', cat, missing: 'bool')"),
        ("load_ref_netlist", "(ref: 'str', cell, equivalent_ports: 'dict[str, list[list[str]]] | None' = None)"),
        ("double_arrow", "()"),
        ("standard_arrow", "(length: 'float' = 1.0)"),
    ],
)
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(lvs, name))) == signature


def test_arrows_are_memoised():
    assert lvs.double_arrow() is lvs.double_arrow()
    assert lvs.standard_arrow(3.0) is lvs.standard_arrow(3.0)
    assert callable(lvs.standard_arrow.cache_clear) and callable(lvs.double_arrow.__wrapped__)


def _points(polygon):
    return [(p.x, p.y) for p in polygon.each_point_hull()]


def test_double_arrow_tips_meet_at_the_origin():
    arrow = lvs.double_arrow()
    assert isinstance(arrow, kdb.DPolygon)
    assert arrow.bbox() == kdb.DBox(-8, -2, 8, 2)
    assert (0, 0) in _points(arrow)
    assert arrow.area() == pytest.approx(2 * (2 * 4 / 2 + 6 * 3))


@pytest.mark.parametrize(("argument", "length"), [((), 1.0), ((2,), 2.0), ((0.5,), 0.5)])
def test_standard_arrow_shape(argument, length):
    arrow = lvs.standard_arrow(*argument)
    shaft, head_base = 0.7 * length, 0.3 * length
    assert arrow.bbox() == kdb.DBox(0, -head_base / 2, length, head_base / 2)
    expected = [(0, -0.075 * length), (shaft, -0.075 * length), (shaft, -0.15 * length), (length, 0),
                (shaft, 0.15 * length), (shaft, 0.075 * length), (0, 0.075 * length)]  # fmt: skip
    assert len(_points(arrow)) == 7
    for point, wanted in zip(sorted(_points(arrow)), sorted(expected)):
        assert point == pytest.approx(wanted)


def test_standard_arrow_refuses_a_length_without_a_float_value():
    with pytest.raises(TypeError):
        lvs.standard_arrow("long")
