"""Fixtures shared by the tests of the core modules."""

import importlib
import itertools
import sys
import textwrap

import pytest

_counter = itertools.count()


@pytest.fixture
def scratch_modules(tmp_path, monkeypatch):
    """Writes throw-away modules under unique names and importable from tmp_path.

    Returns a function `write(source, name=None) -> module name`. Every module
    it wrote is removed from sys.modules afterwards, so process-wide state
    keyed by module name never leaks between tests.
    """
    monkeypatch.syspath_prepend(str(tmp_path))
    written = []

    def write(source="", name=None, package=False):
        name = name or f"scratch_{next(_counter)}"
        if package:
            (tmp_path / name).mkdir()
            path = tmp_path / name / "__init__.py"
        else:
            path = tmp_path.joinpath(*name.split(".")).with_suffix(".py")
        path.write_text(textwrap.dedent(source))
        written.append(name)
        importlib.invalidate_caches()
        return name

    yield write
    for name in written:
        for loaded in [m for m in sys.modules if m == name or m.startswith(name + ".")]:
            sys.modules.pop(loaded, None)


def is_lazy_binding(value, module_name, function_name=None):
    """Whether a module-level name is the lazy binding of its target.

    A binding is a placeholder until its target is loaded through a
    placeholder of that name; a module executed after that gets the loaded
    object itself from the memo, so both forms are right.
    """
    from vorlane.core import lazy

    if function_name is None:
        if isinstance(value, lazy.LazyModule):
            return value.module_name == module_name
        return value is sys.modules.get(module_name)
    if isinstance(value, lazy.LazyCallable):
        return (value.module_name, value.function_name) == (module_name, function_name)
    module = sys.modules.get(module_name)
    return module is not None and value is getattr(module, function_name, None)


@pytest.fixture
def lazy_binding():
    """The check `is_lazy_binding(value, module_name, function_name=None)`."""
    return is_lazy_binding
