"""The active PDK, its cached builder and the frozen base PDK."""

import functools
import importlib
import inspect
import json
import os
import subprocess
import sys
import textwrap
import warnings

import pytest
import quillet
from frozendict import frozendict

from vorlane import logger
from vorlane.core import lazy, pdk

from pdk_projects import copy_fixture_tree


class Text(str):
    pass


def loads():
    """Every execution of a fixture PDK module in this test, in order."""
    return list(importlib.import_module("pdkload_log").LOADS)


# ---------------------------------------------------------------------------
# The module


def test_module_namespace_in_binding_order():
    names = [name for name in vars(pdk) if not name.startswith("__")]
    assert names == [
        "importlib", "json", "sys", "warnings", "defaultdict", "Callable", "Iterable", "copy", "deepcopy",
        "cache", "Path", "ModuleType", "TYPE_CHECKING", "Any", "cast", "lazy_import",
        "m", "rmap", "ql", "log", "settings", "frozendict", "imports", "db", "register_models",
        "get_pdk", "get_base_pdk", "register_cells", "activate_pdk_by_name", "FrozenPdk", "_get_pdk",
        "_sort_paths", "_import_modules", "_error_cell", "_handle_import_errors", "_find_cells",
        "_get_database_updates", "_clean_containers_also_in_cells", "_filter_records_for_non_pdk_project",
    ]  # fmt: skip
    assert pdk.__doc__ == "PDK Utilties."
    assert not hasattr(pdk, "__all__")
    assert pdk.lazy_import is lazy.lazy_import


@pytest.mark.parametrize(
    "binding, module_name, function_name",
    [
        ("m", "vorlane.models", None),
        ("rmap", "vorlane.core.reachmap", None),
        ("ql", "quillet", None),
        ("log", "vorlane.logger", "get_logger"),
        ("settings", "vorlane.settings", None),
        ("frozendict", "frozendict", "frozendict"),
        ("imports", "vorlane.core.imports", None),
        ("db", "vorlane.core.database", None),
        ("register_models", "vorlane.core.models", "register_models"),
    ],
)
def test_outside_modules_are_lazy_placeholders(binding, module_name, function_name):
    placeholder = vars(pdk)[binding]
    if function_name is None:
        assert isinstance(placeholder, lazy.LazyModule) and placeholder.module_name == module_name
    else:
        assert isinstance(placeholder, lazy.LazyCallable)
        assert (placeholder.module_name, placeholder.function_name) == (module_name, function_name)


def test_loading_imports_only_the_layout_library():
    script = textwrap.dedent(
        """
        import json, sys
        import vorlane.core.pdk
        print(json.dumps(sorted(sys.modules)))
        """
    )
    loaded = set(json.loads(subprocess.check_output([sys.executable, "-c", script], text=True)))
    assert "quillet" in loaded
    for lazy_target in ["vorlane.settings", "vorlane.logger", "vorlane.models", "vorlane.core.database",
                        "vorlane.core.models", "vorlane.core.reachmap", "vorlane.core.imports", "frozendict"]:
        assert lazy_target not in loaded


@pytest.mark.parametrize(
    "function, signature, doc",
    [
        (pdk.get_pdk, "() -> 'ql.Pdk'",
         "Import a PDK by name.\n\nReturns:\n    ql.Pdk: The imported PDK object.\n\n"
         "Raises:\n    ImportError: If the specified PDK cannot be found.\n"),
        (pdk.activate_pdk_by_name, "(name: 'str') -> 'ql.Pdk'",
         "Activate a PDK by name (deprecated).\n\nArgs:\n"
         "    name: Name of the PDK to activate. (deprecated, will be ignored)\n\n"
         "Returns:\n    ql.Pdk: The activated PDK object.\n"),
        (pdk._get_pdk, "() -> 'ql.Pdk'", None),
        (pdk.get_base_pdk, "() -> 'ql.Pdk | FrozenPdk'", None),
    ],
)  # fmt: skip
def test_signatures_and_docstrings(function, signature, doc):
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ == doc
    assert function.__module__ == "vorlane.core.pdk"


@pytest.mark.parametrize("name", ["_get_pdk", "get_base_pdk"])
def test_call_once_caches_are_functools_caches(name):
    cached = getattr(pdk, name)
    assert type(cached) is type(functools.cache(len))
    assert cached.__name__ == name and callable(cached.cache_clear)
    builder = cached.__wrapped__
    # The undecorated module function, which the cache describes as itself.
    assert inspect.isroutine(builder) and not hasattr(builder, "cache_clear")
    assert (builder.__name__, builder.__module__) == (name, "vorlane.core.pdk")
    assert inspect.signature(cached) == inspect.signature(builder)


def test_frozen_pdk_class():
    cls = pdk.FrozenPdk
    assert cls.__bases__ == (quillet.Pdk,) and type(cls) is type(quillet.Pdk)
    assert (cls.__module__, cls.__qualname__) == ("vorlane.core.pdk", "FrozenPdk")
    assert cls.__doc__ == "A frozen PDK that prevents modification of its attributes."
    assert [name for name, value in vars(cls).items() if callable(value)] == ["__setattr__", "__delattr__"]
    assert str(inspect.signature(cls.__setattr__)) == "(self, name: 'str', value: 'Any') -> 'None'"
    assert str(inspect.signature(cls.__delattr__)) == "(self, name: 'str') -> 'None'"


# ---------------------------------------------------------------------------
# get_pdk


def test_same_object_on_every_call_activated_each_time(use_project):
    use_project("demo")
    with logger.capture() as lines:
        first = pdk.get_pdk()
        other = quillet.Pdk("other")
        other.activate()
        second = pdk.get_pdk()
    assert second is first and quillet.get_active_pdk() is first
    assert [line for line in lines if line[1].startswith("Activated")] == [("debug", "Activated PDK: generic")] * 2


@pytest.mark.parametrize(
    "pdk_name, library, built_name",
    [
        ("generic", "quillet.generic_tech", "generic"),
        ("GeNeRiC", "quillet.generic_tech", "generic"),
        ("qpdk", "quillet.qpdk", "qpdk"),
        ("QPDK", "quillet.qpdk", "qpdk"),
    ],
)
def test_generic_pdk_is_a_new_build_of_the_reloaded_library(use_project, pdk_name, library, built_name):
    use_project("demo", pdk_name=pdk_name)
    tech = importlib.import_module(library)
    layers_before = tech.LAYER
    active = pdk._get_pdk()
    assert active.name == built_name
    assert sys.modules[library].LAYER is not layers_before  # loaded before, so reloaded
    assert active is not sys.modules[library].get_generic_pdk()
    assert pdk._get_pdk() is active


def test_a_project_named_generic_imports_its_own_package(use_project):
    use_project("chip", pdk_name="generic", project_name="generic")
    active = pdk.get_pdk()
    assert active.name == "generic-package" and loads() == ["generic"]
    assert pdk.get_base_pdk() is active  # the project is its PDK


def test_a_package_imported_for_the_first_time_is_not_reloaded(use_project):
    use_project("chip")
    active = pdk._get_pdk()
    assert loads() == ["extpdk"] and active is sys.modules["extpdk"].PDK
    rebuilt = pdk._get_pdk.__wrapped__()
    assert loads() == ["extpdk", "extpdk"] and rebuilt is not active


def test_a_package_imported_before_is_reloaded_by_each_build(use_project):
    use_project("chip")
    importlib.import_module("extpdk")
    assert loads() == ["extpdk"]
    pdk.get_pdk()
    assert loads() == ["extpdk"] * 3  # the active build, then the base build
    pdk.get_pdk()
    assert loads() == ["extpdk"] * 3  # cached from then on


def test_a_pdk_only_in_the_submodule_needs_a_reload(use_project):
    use_project("chip", pdk_name="subpdk")
    message = "Module 'subpdk' does not expose a PDK in its __init__.py."
    with pytest.raises(ImportError, match=f"^{message}$"):
        pdk.get_pdk()
    assert loads() == ["subpdk.pdk", "subpdk"]
    active = pdk.get_pdk()  # the package is loaded now: reloaded, with its submodule
    assert active.name == "subpdk" and type(active) is quillet.Pdk
    assert loads() == ["subpdk.pdk", "subpdk"] + ["subpdk", "subpdk.pdk"] * 2
    assert sys.modules["subpdk.pdk"].PDK is pdk.get_base_pdk()


def test_after_a_reload_the_submodule_pdk_wins(use_project):
    use_project("chip", pdk_name="bothpdk")
    active = pdk.get_pdk()
    base = pdk.get_base_pdk()
    assert active.name == "bothpdk-package"  # first import: the package's own
    assert base.name == "bothpdk-submodule"  # reloaded: the submodule's
    assert sys.modules["bothpdk.pdk"].PDK is base and type(sys.modules["bothpdk"].PDK) is quillet.Pdk


def test_a_module_without_pdk_fails_on_every_call(use_project):
    use_project("chip", pdk_name="nopdk")
    for attempt in range(1, 3):
        with pytest.raises(ImportError) as raised:
            pdk.get_pdk()
        assert str(raised.value) == "Module 'nopdk' does not expose a PDK in its __init__.py."
        assert loads() == ["nopdk"] * attempt  # tried anew each time
    assert pdk._get_pdk.cache_info().currsize == 0


def test_a_missing_pdk_module_propagates_its_import_error(use_project):
    use_project("chip", pdk_name="no_such_pdk_package")
    with pytest.raises(ModuleNotFoundError, match="no_such_pdk_package"):
        pdk.get_pdk()


def test_a_failed_base_build_keeps_the_active_build(use_project):
    use_project("chip", pdk_name="oncepdk")
    for _ in range(2):
        with pytest.raises(RuntimeError, match="cannot be built twice"):
            pdk.get_pdk()
        assert pdk._get_pdk.cache_info().currsize == 1
        assert pdk.get_base_pdk.cache_info().currsize == 0
    assert loads() == ["oncepdk"]


def test_debug_line_shows_a_name_that_is_not_text(monkeypatch):
    class Named:
        name = 42
        activated = 0

        def activate(self):
            self.activated += 1

    named = Named()
    monkeypatch.setattr(pdk, "get_base_pdk", lambda: None)
    monkeypatch.setattr(pdk, "_get_pdk", lambda: named)
    with logger.capture() as lines:
        assert pdk.get_pdk() is named
    assert lines == [("debug", "Activated PDK: 42")] and named.activated == 1


def test_first_call_of_a_fresh_process(tmp_path):
    project_dir = copy_fixture_tree(tmp_path, "chip")
    script = textwrap.dedent(
        """
        import json
        import pdkload_log
        from vorlane import logger
        from vorlane.core import pdk
        with logger.capture() as lines:
            active = pdk.get_pdk()
        base = pdk.get_base_pdk()
        print(json.dumps({"lines": lines, "loads": pdkload_log.LOADS,
                          "base": type(base).__name__, "active": type(active).__name__}))
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(tmp_path / "packages"),
                                                                      os.environ.get("PYTHONPATH")])))
    report = json.loads(subprocess.check_output([sys.executable, "-c", script], cwd=project_dir, env=env, text=True))
    assert report == {
        "lines": [["debug", "Froze base PDK: extpdk"], ["debug", "Activated PDK: extpdk"]],
        "loads": ["extpdk", "extpdk"],
        "base": "FrozenPdk",
        "active": "Pdk",
    }


# ---------------------------------------------------------------------------
# The base PDK


def test_base_pdk_is_a_frozen_second_build(use_project):
    use_project("chip")
    active = pdk.get_pdk()
    base = pdk.get_base_pdk()
    assert type(base) is pdk.FrozenPdk and base is not active
    assert sys.modules["extpdk"].PDK is base  # frozen in place
    assert base.name == active.name == "extpdk"
    for attribute in ["cells", "models", "containers", "cross_sections"]:
        frozen, mutable = getattr(base, attribute), getattr(active, attribute)
        assert type(frozen) is frozendict and type(mutable) is dict and frozen.keys() == mutable.keys()
    assert base.connectivity == (("M1", "VIA1", "M2"),) and active.connectivity == [("M1", "VIA1", "M2")]
    assert base.layers is active.layers is None
    with pytest.raises(TypeError):
        base.cells["extra"] = None
    with pytest.raises(AttributeError):
        base.connectivity.append(None)
    # The active PDK stays mutable.
    active.cells["extra"] = None
    active.connectivity.append(("A", "B", "C"))
    active.extra = 1
    del active.extra
    assert "extra" not in base.cells


def test_freezing_converts_subclasses_and_only_the_top_level(use_project, monkeypatch):
    use_project("chip")
    from collections import OrderedDict, UserList

    class Tags(list):
        pass

    built = quillet.Pdk("handmade", cells=None)
    built.__dict__.update(ordered=OrderedDict(a=[1]), tags=Tags([1, 2]), user=UserList([3]), text="x")
    active = quillet.Pdk("active")
    monkeypatch.setattr(pdk, "_get_pdk", functools.cache(lambda: active))
    pdk._get_pdk.__wrapped__ = lambda: built  # the second build
    base = pdk.get_base_pdk()
    assert base is built and type(base) is pdk.FrozenPdk
    assert type(base.ordered) is frozendict and base.ordered == {"a": [1]}
    base.ordered["a"].append(2)  # values inside stay as they are
    assert base.tags == (1, 2) and type(base.tags) is tuple
    assert type(base.user) is UserList and base.text == "x"
    pdk.get_base_pdk.cache_clear()


@pytest.mark.parametrize(
    "change",
    [
        lambda base: setattr(base, "name", "x"),
        lambda base: setattr(base, "not_there", 1),
        lambda base: delattr(base, "name"),
        lambda base: delattr(base, "not_there"),
    ],
    ids=["set", "set-new", "delete", "delete-missing"],
)
def test_frozen_pdk_refuses_every_change(use_project, change):
    use_project("chip")
    base = pdk.get_base_pdk()
    with pytest.raises(AttributeError) as raised:
        change(base)
    assert str(raised.value) == "Frozen PDK cannot be modified."
    assert base.name == "extpdk"


def test_frozen_pdk_checks_the_attribute_name_type(use_project):
    use_project("chip")
    base = pdk.get_base_pdk()
    for change in (lambda: setattr(base, Text("name"), 1), lambda: delattr(base, Text("name"))):
        with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got Text\)$"):
            change()
    with pytest.raises(TypeError, match="expected str, got int"):
        pdk.FrozenPdk.__setattr__(base, 1, 1)


def test_in_a_pdk_project_the_base_is_the_active_pdk(use_project):
    use_project("mypdk")
    active = pdk.get_pdk()
    base = pdk.get_base_pdk()
    assert base is active and type(base) is quillet.Pdk
    assert loads() == ["mypdk"]  # built once
    base.extra = 1
    del base.extra
    assert type(base.cells) is dict


def test_base_pdk_is_cached_and_logs_once(use_project):
    use_project("chip")
    with logger.capture() as lines:
        first = pdk.get_base_pdk()
        second = pdk.get_base_pdk()
    assert first is second
    assert lines == [("debug", "Froze base PDK: extpdk")]


def test_a_build_returning_the_active_pdk_is_frozen_as_a_copy(use_project):
    use_project("chip", pdk_name="samepdk")
    active = pdk.get_pdk()
    base = pdk.get_base_pdk()
    assert base is not active and type(base) is pdk.FrozenPdk and type(active) is quillet.Pdk
    assert sys.modules["samepdk"].PDK is active  # the package keeps the active PDK, unfrozen
    assert type(active.connectivity) is list and base.connectivity == tuple(active.connectivity)


def test_the_active_pdk_is_activated_after_the_base_build(use_project):
    use_project("chip", pdk_name="selfactive")
    base = pdk.get_base_pdk()  # its reload activated the second build
    active = pdk._get_pdk()
    assert base is not active and quillet.get_active_pdk() is active


# ---------------------------------------------------------------------------
# activate_pdk_by_name


@pytest.mark.parametrize(
    "name, extra",
    [
        ("extpdk", ""),
        ("other", "The given 'name' argument 'other' will be ignored. "
                  "Using 'extpdk' instead (as configured in 'pyproject.toml')."),
    ],
)  # fmt: skip
def test_activate_pdk_by_name_warns_and_returns_the_active_pdk(use_project, name, extra):
    use_project("chip")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        activated = pdk.activate_pdk_by_name(name)
    assert activated is pdk.get_pdk()
    [warning] = caught
    assert warning.category is DeprecationWarning
    assert str(warning.message) == "activate_pdk_by_name is deprecated, use get_pdk() instead. " + extra
    assert warning.filename == __file__  # blamed on the direct caller


@pytest.mark.parametrize("name", [Text("extpdk"), None, b"extpdk"])
def test_activate_pdk_by_name_checks_the_type_before_warning(name):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got "):
            pdk.activate_pdk_by_name(name)
    assert caught == []

