"""Lazy placeholders: memo, queued assignments, failures, types and text forms."""

import functools
import inspect
import subprocess
import sys
import textwrap
import threading
import types

import pytest

from vorlane.core import lazy


class Text(str):
    pass


def test_module_surface():
    assert lazy.__doc__ == "Lazy module imports."
    assert lazy.__all__ == ["lazy_import", "lazy_setattr", "unlazy"]
    assert type(lazy.CACHE) is dict and type(lazy.SETATTR_CACHE) is dict
    for cls, doc, methods in [
        (lazy.LazyModule, "A class to lazily import modules.", ["__init__", "unlazy", "__getattr__"]),
        (lazy.LazyCallable, "A class to lazily call a function.", ["__init__", "unlazy", "__call__"]),
    ]:
        assert cls.__bases__ == (object,) and type(cls) is type
        assert cls.__module__ == "vorlane.core.lazy" and cls.__qualname__ == cls.__name__
        assert cls.__doc__ == doc
        assert [name for name in vars(cls) if callable(vars(cls)[name])] == methods
        assert not {"__repr__", "__str__", "__setattr__", "__delattr__"} & set(vars(cls))


@pytest.mark.parametrize(
    "function, signature, doc",
    [
        (lazy.lazy_import, "(module_name: 'str', *callables: 'str') -> 'Any'", "Lazily import a module."),
        (lazy.lazy_module, "(module_name: 'str')", "Lazily import a module."),
        (lazy.lazy_callable, "(module_name: 'str', function_name: 'str')", "Lazily import a function."),
        (lazy.unlazy, "(obj: 'Any') -> 'Any'", "Get the underlying object of a lazy import."),
        (lazy.lazy_setattr, "(module_with_attrs: 'str', value: 'Any') -> 'None'",
         "Lazily set an attribute on a LazyModule."),
        (lazy.LazyModule.__init__, "(self, module_name: 'str') -> 'None'", "Lazily imported module."),
        (lazy.LazyModule.unlazy, "(self) -> 'ModuleType'", None),
        (lazy.LazyModule.__getattr__, "(self, item: 'Any') -> 'Any'", None),
        (lazy.LazyCallable.__init__, "(self, module_name: 'str', function_name: 'str') -> 'None'",
         "Lazily callable function."),
        (lazy.LazyCallable.__call__, "(self, *args: 'Any', **kwargs: 'Any') -> 'Any'",
         "Call the lazily imported function."),
    ],
)
def test_signatures_and_docstrings(function, signature, doc):
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ == doc
    assert function.__module__ == "vorlane.core.lazy"


def test_module_placeholder_is_memoised_then_replaced(scratch_modules):
    name = scratch_modules("VALUE = 7\nmodule_name = 'shadowed'\n")
    first = lazy.lazy_import(name)
    assert isinstance(first, lazy.LazyModule) and lazy.lazy_import(name) is first
    assert name not in sys.modules
    assert first.VALUE == 7
    module = sys.modules[name]
    assert lazy.lazy_import(name) is module and lazy.CACHE[name] is module
    assert first.VALUE == 7 and first._module is module
    # The placeholder's own attributes win over the module's.
    assert first.module_name == name
    assert first.__doc__ == "A class to lazily import modules."


def test_callable_placeholder_is_memoised_then_replaced(scratch_modules):
    name = scratch_modules("def scale(x, *, by=2):\n    return x * by\n")
    placeholder = lazy.lazy_import(name, "scale")
    assert isinstance(placeholder, lazy.LazyCallable) and lazy.lazy_import(name, "scale") is placeholder
    assert name not in sys.modules
    assert placeholder(3, by=5) == 15
    function = sys.modules[name].scale
    assert lazy.lazy_import(name, "scale") is function and lazy.CACHE[(name, "scale")] is function
    assert placeholder(4) == 8


def test_several_names_give_a_new_list_of_memoised_placeholders(scratch_modules):
    name = scratch_modules("def a(): return 'a'\ndef b(): return 'b'\n")
    first = lazy.lazy_import(name, "a", "b")
    second = lazy.lazy_import(name, "a", "b")
    assert type(first) is list and first is not second
    assert [p() for p in first] == ["a", "b"]
    assert all(x is y for x, y in zip(first, second))


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: lazy.lazy_import(1), "module_name"),
        (lambda: lazy.lazy_import(None), "module_name"),
        (lambda: lazy.lazy_import(Text("os")), "module_name"),
        (lambda: lazy.lazy_import("os", "sep", 3), "function_name"),
        (lambda: lazy.lazy_module(b"os"), "module_name"),
        (lambda: lazy.lazy_callable("os", None), "function_name"),
        (lambda: lazy.lazy_setattr(("os", "sep"), 1), "module_with_attrs"),
        (lambda: lazy.LazyModule(1), "module_name"),
        (lambda: lazy.LazyCallable("os", 1), "function_name"),
    ],
)
def test_names_must_be_exact_text(call, argument):
    with pytest.raises(TypeError, match=rf"^Argument '{argument}' has incorrect type \(expected str, got \w+\)$"):
        call()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: lazy.lazy_module(), "lazy_module() missing 1 required positional argument: 'module_name'"),
        (lambda: lazy.lazy_callable("a"), "lazy_callable() missing 1 required positional argument: 'function_name'"),
        (lambda: lazy.unlazy(1, 2), "unlazy() takes 1 positional argument but 2 were given"),
        (lambda: lazy.lazy_import(modname="x"), "lazy_import() got an unexpected keyword argument 'modname'"),
        (lambda: lazy.lazy_module("a", module_name="a"), "lazy_module() got multiple values for argument 'module_name'"),
    ],
)
def test_call_shape_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_are_accepted():
    placeholder = lazy.lazy_callable(module_name="os.path", function_name="join")
    assert lazy.lazy_callable("os.path", "join") is placeholder


def test_failed_import_is_retried(scratch_modules, tmp_path):
    name = "scratch_not_yet_there"
    placeholder = lazy.lazy_import(name)
    function = lazy.lazy_import(name, "f")
    with pytest.raises(ModuleNotFoundError):
        placeholder.anything
    with pytest.raises(ModuleNotFoundError):
        function()
    assert placeholder._module is None and lazy.CACHE[name] is placeholder
    scratch_modules("anything = 1\ndef f(): return 2\n", name=name)
    assert placeholder.anything == 1 and function() == 2


def test_failing_module_body_propagates_and_is_retried(scratch_modules, tmp_path):
    name = scratch_modules("raise RuntimeError('broken body')\n")
    placeholder = lazy.lazy_import(name)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="broken body"):
            placeholder.x
    (tmp_path / f"{name}.py").write_text("x = 'fixed'\n")
    sys.modules.pop(name, None)
    assert placeholder.x == "fixed"


def test_missing_attribute(scratch_modules):
    name = scratch_modules("present = 1\n")
    with pytest.raises(AttributeError):
        lazy.lazy_import(name).absent
    missing = lazy.lazy_import(name, "absent")
    for _ in range(2):
        with pytest.raises(AttributeError):
            missing()
    assert missing._func is None


def test_text_forms_and_kinds_import_nothing(scratch_modules):
    name = scratch_modules("def f(): pass\n")
    module, function = lazy.lazy_import(name), lazy.lazy_import(name, "f")
    assert str(module).startswith("<vorlane.core.lazy.LazyModule object at 0x")
    assert repr(function).startswith("<vorlane.core.lazy.LazyCallable object at 0x")
    assert f"{module}" == str(module)
    assert not isinstance(module, types.ModuleType) and not callable(module) and callable(function)
    with pytest.raises(AttributeError):
        function.__name__
    assert name not in sys.modules
    with pytest.raises(TypeError):
        module()
    assert lazy.unlazy(function).__name__ == "f"


def test_placeholder_attributes_stay_on_the_placeholder(scratch_modules):
    name = scratch_modules("value = 1\n")
    placeholder = lazy.lazy_import(name)
    placeholder.value  # loads
    placeholder.value = 2
    assert sys.modules[name].value == 1 and placeholder.value == 2
    del placeholder.value
    assert placeholder.value == 1
    assert vars(placeholder).keys() == {"module_name", "_module", "_delayed_attrs"}


def test_unlazy_of_other_objects():
    assert lazy.unlazy(5) == 5
    assert lazy.unlazy(sys) is sys


def test_hasattr_loads_and_a_failing_import_is_not_swallowed(scratch_modules):
    name = scratch_modules("present = 1\n")
    placeholder = lazy.lazy_import(name)
    assert not hasattr(placeholder, "absent") and name in sys.modules
    with pytest.raises(ModuleNotFoundError):
        hasattr(lazy.lazy_import("scratch_never_there"), "x")


def test_replaced_methods_and_subclasses_use_the_python_protocol(scratch_modules, monkeypatch):
    name = scratch_modules("value = 'real'\ndef f(): return 'real'\n")
    placeholder = lazy.lazy_module(name)
    placeholder.value
    monkeypatch.setattr(lazy.LazyModule, "unlazy", lambda self: types.SimpleNamespace(value="patched"))
    assert placeholder.value == "patched"
    monkeypatch.undo()
    assert placeholder.value == "real"

    class Tracing(lazy.LazyCallable):
        def unlazy(self):
            return lambda: "traced"

    assert Tracing(name, "f")() == "traced"

    class Named(lazy.LazyModule):
        pass

    named = Named(name)
    assert named.value == "real" and named.module_name == name
    assert lazy.unlazy(named) is sys.modules[name]


# -- queued assignments -----------------------------------------------------


def test_setattr_without_a_dot_does_nothing():
    assert lazy.lazy_setattr("scratch_nodot", 1) is None
    assert "scratch_nodot" not in lazy.SETATTR_CACHE


def test_setattr_on_a_loaded_module_is_immediate(scratch_modules):
    name = scratch_modules("import types\nconfig = types.SimpleNamespace(hook=None)\n")
    __import__(name)
    lazy.lazy_setattr(f"{name}.config.hook", len)
    assert sys.modules[name].config.hook is len and name not in lazy.SETATTR_CACHE
    with pytest.raises(AttributeError):
        lazy.lazy_setattr(f"{name}.missing.hook", len)
    assert name not in lazy.SETATTR_CACHE


def test_queue_keeps_first_position_and_last_value(scratch_modules):
    name = scratch_modules("import types\nconfig = types.SimpleNamespace()\norder = []\n")
    lazy.lazy_setattr(f"{name}.config.a", 1)
    lazy.lazy_setattr(f"{name}.config.b", 2)
    lazy.lazy_setattr(f"{name}.config.a", 3)
    assert lazy.SETATTR_CACHE[name] == {("config", "a"): 3, ("config", "b"): 2}
    assert list(lazy.SETATTR_CACHE[name]) == [("config", "a"), ("config", "b")]
    lazy.lazy_import(name).config
    assert vars(sys.modules[name].config) == {"a": 3, "b": 2}
    assert name not in lazy.SETATTR_CACHE
    lazy.lazy_setattr(f"{name}.config.c", 4)
    assert sys.modules[name].config.c == 4 and name not in lazy.SETATTR_CACHE


@pytest.mark.parametrize("loader", ["callable", "submodule", "plain import"])
def test_queue_is_applied_only_by_the_module_placeholder_of_that_name(scratch_modules, loader):
    name = scratch_modules("import types\nconfig = types.SimpleNamespace(hook=None)\ndef f(): return 1\n", package=True)
    scratch_modules("x = 1\n", name=f"{name}.sub")
    lazy.lazy_setattr(f"{name}.config.hook", "installed")
    if loader == "callable":
        lazy.lazy_import(name, "f")()
    elif loader == "submodule":
        lazy.lazy_import(f"{name}.sub").x
    else:
        __import__(name)
    assert sys.modules[name].config.hook is None and name in lazy.SETATTR_CACHE
    lazy.lazy_import(name).config
    assert sys.modules[name].config.hook == "installed" and name not in lazy.SETATTR_CACHE


def test_failing_queued_assignment(scratch_modules):
    name = scratch_modules("import types\nconfig = types.SimpleNamespace()\n")
    lazy.lazy_setattr(f"{name}.config.first", 1)
    lazy.lazy_setattr(f"{name}.missing.second", 2)
    lazy.lazy_setattr(f"{name}.config.third", 3)
    placeholder = lazy.lazy_import(name)
    with pytest.raises(AttributeError):
        placeholder.config
    config = sys.modules[name].config
    assert vars(config) == {"first": 1}
    assert placeholder._module is sys.modules[name] and lazy.CACHE[name] is sys.modules[name]
    assert name in lazy.SETATTR_CACHE
    assert placeholder.config is config and not hasattr(config, "third")


def test_two_threads_resolving_one_placeholder(scratch_modules):
    name = scratch_modules(
        "import time, types\ntime.sleep(0.2)\nconfig = types.SimpleNamespace()\n"
    )
    lazy.lazy_setattr(f"{name}.config.hook", "set")
    placeholder = lazy.lazy_import(name)
    barrier = threading.Barrier(4)
    errors = []

    def use():
        barrier.wait()
        try:
            placeholder.config
        except Exception as exc:  # noqa: BLE001 - the test reports any
            errors.append(exc)

    threads = [threading.Thread(target=use) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert sys.modules[name].config.hook == "set" and name not in lazy.SETATTR_CACHE


def test_a_second_initialisation_is_refused():
    script = textwrap.dedent(
        """
        import importlib, sys
        import vorlane.core.lazy
        del sys.modules["vorlane.core.lazy"]
        try:
            importlib.import_module("vorlane.core.lazy")
        except RuntimeError as exc:
            print(exc)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == (
        "Module 'lazy' has already been imported. Re-initialisation is not supported."
    )


def test_loading_the_package_imports_no_core_module():
    script = "import sys, vorlane.core; print(sorted(m for m in sys.modules if m.startswith('vorlane')))"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "['vorlane', 'vorlane.core']"


def test_methods_accept_functools_wrapping():
    def wrapper(*args, **kwargs):
        return lazy.LazyModule.unlazy(*args, **kwargs)

    functools.update_wrapper(wrapper, lazy.LazyModule.unlazy)
    assert wrapper.__qualname__ == "LazyModule.unlazy" and wrapper.__wrapped__ is lazy.LazyModule.unlazy
    assert str(inspect.signature(wrapper)) == "(self) -> 'ModuleType'"
