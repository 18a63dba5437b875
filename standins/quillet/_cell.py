"""The cell decorator: registration, caching and deterministic naming of built cells.

A decorated function is a cell factory. Calling it binds the arguments with
their defaults (the cell's settings), returns the cached cell for equal
settings, or builds, names, annotates and locks a new one.

Names are the function name for all-default settings, else the function name
and eight hex digits of the SHA-1 of the canonical settings text. They do not
depend on the process, so a layout cache saved by one run matches the cells a
later run builds.
"""

from __future__ import annotations

import dataclasses
import enum
import functools
import hashlib
import inspect
import json
import os
from collections.abc import Callable, Iterable, Mapping
from typing import Any, TypeVar, overload

import tavrix
from pydantic import BaseModel

from quillet._component import Component

F = TypeVar("F", bound=Callable[..., Any])

# (module, qualified name, canonical settings text) -> built cell. Keyed by
# the function's place rather than the wrapper object, so that a cell module
# executed again (registration reloads them) reuses the cells already in the
# library instead of adding a second cell of the same name.
_cache: dict[tuple[str, str, str], Any] = {}


@overload
def cell(func: F, /) -> F: ...
@overload
def cell(
    func: None = None, /, *, lvs_equivalent_ports: list[list[str]] | None = None, tags: Iterable[str] = ()
) -> Callable[[F], F]: ...
def cell(func=None, /, *, lvs_equivalent_ports=None, tags=()):
    """Make `func` a cell factory; usable bare (`@cell`) or with options (`@cell(...)`)."""
    return _decorate(func, lvs_equivalent_ports=lvs_equivalent_ports, tags=tags, with_module_name=False)


@overload
def cell_with_module_name(func: F, /) -> F: ...
@overload
def cell_with_module_name(
    func: None = None, /, *, lvs_equivalent_ports: list[list[str]] | None = None, tags: Iterable[str] = ()
) -> Callable[[F], F]: ...
def cell_with_module_name(func=None, /, *, lvs_equivalent_ports=None, tags=()):
    """Like `cell`, but cell names start with the last part of the function's module."""
    return _decorate(func, lvs_equivalent_ports=lvs_equivalent_ports, tags=tags, with_module_name=True)


def _decorate(func, *, lvs_equivalent_ports, tags, with_module_name):
    options = _Options(_port_groups(lvs_equivalent_ports), tuple(tags), with_module_name)
    if func is None:
        return lambda f: _make_factory(f, options)
    return _make_factory(func, options)


@dataclasses.dataclass(frozen=True)
class _Options:
    lvs_equivalent_ports: list[list[str]] | None
    tags: tuple[str, ...]
    with_module_name: bool


def _make_factory(func: Callable[..., Any], options: _Options) -> Callable[..., Any]:
    if not callable(func):
        raise TypeError(f"a cell factory must be callable, got {type(func).__name__}")
    factory_name = _function_name(func)
    signature = _signature(func)
    prefix = _module_prefix(func) if options.with_module_name else ""
    default_text = _default_text(signature)
    origin_module = getattr(func, "__module__", None) or ""
    origin_name = getattr(func, "__qualname__", None) or factory_name

    @functools.wraps(func)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        settings = _bind(signature, args, kwargs)
        key_text = canonical_text(settings)
        key = (origin_module, origin_name, key_text)
        cached = _cache.get(key)
        if cached is not None and _is_alive(cached):
            return cached
        component = _built(func(*args, **kwargs), factory_name)
        all_defaults = key_text == default_text
        component.name = prefix + cell_name(factory_name, None if all_defaults else key_text)
        _annotate(component, settings, factory_name, options)
        component.locked = True
        _cache[key] = component
        return component

    tavrix.kcl.factories[factory_name] = tavrix.Factory(
        factory_name,
        function=wrapper,
        lvs_equivalent_ports=options.lvs_equivalent_ports,
        tags=options.tags,
    )
    return wrapper


def cell_name(factory_name: str, settings_text: str | None) -> str:
    """`factory_name`, or `factory_name_<8 hex>` for non-default settings."""
    if settings_text is None:
        return factory_name
    digest = hashlib.sha1(settings_text.encode("utf-8")).hexdigest()[:8]
    return f"{factory_name}_{digest}"


def canonical_text(settings: Mapping[str, Any]) -> str:
    """Stable text of settings: JSON-ready forms, sorted keys, no blanks."""
    return json.dumps(jsonable(dict(settings)), sort_keys=True, separators=(",", ":"))


def jsonable(value: Any) -> Any:
    """A JSON-ready form of a setting value that is the same in every process."""
    match value:
        case enum.Enum():
            return value.name
        case None | bool() | int() | float() | str():
            return value
        case complex():
            return [value.real, value.imag]
        case BaseModel():
            return value.model_dump(mode="json")
        case tavrix.ProtoTKCell():
            return value.name
        case Mapping():
            return {str(k): jsonable(v) for k, v in value.items()}
        case list() | tuple() | set() | frozenset():
            items = [jsonable(v) for v in value]
            return sorted(items, key=repr) if isinstance(value, set | frozenset) else items
        case os.PathLike():
            return os.fspath(value)
        case functools.partial():
            return {"function": jsonable(value.func), "args": jsonable(value.args), "kwargs": jsonable(value.keywords)}
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return jsonable(dataclasses.asdict(value))
    if hasattr(value, "tolist"):  # numpy arrays and scalars
        return jsonable(value.tolist())
    if callable(value) and hasattr(value, "__name__"):
        return value.__name__
    return _stable_repr(value)


def _stable_repr(value: Any) -> str:
    # The default object repr holds a memory address, which would make names differ per process.
    if type(value).__repr__ is object.__repr__:
        return f"<{type(value).__module__}.{type(value).__qualname__}>"
    return repr(value)


def _function_name(func: Callable[..., Any]) -> str:
    name = getattr(func, "__name__", None)
    if name is None and isinstance(func, functools.partial):
        name = getattr(func.func, "__name__", None)
    if type(name) is not str or not name:
        raise TypeError(f"a cell factory needs a __name__, {func!r} has none")
    return name


def _module_prefix(func: Callable[..., Any]) -> str:
    module = getattr(func, "__module__", None) or ""
    last = module.rpartition(".")[2]
    return f"{last}_" if last else ""


def _signature(func: Callable[..., Any]) -> inspect.Signature | None:
    try:
        return inspect.signature(func)
    except (TypeError, ValueError):
        # Some C-level callables expose no signature; their settings are the arguments as given.
        return None


def _bind(signature: inspect.Signature | None, args: tuple[Any, ...], kwargs: dict[str, Any]) -> dict[str, Any]:
    if signature is None:
        return {**({"args": list(args)} if args else {}), **kwargs}
    bound = signature.bind(*args, **kwargs)
    bound.apply_defaults()
    settings: dict[str, Any] = {}
    for name, value in bound.arguments.items():
        kind = signature.parameters[name].kind
        if kind is inspect.Parameter.VAR_KEYWORD:
            settings.update(value)
        elif kind is inspect.Parameter.VAR_POSITIONAL:
            if value:
                settings[name] = list(value)
        else:
            settings[name] = value
    return settings


def _default_text(signature: inspect.Signature | None) -> str | None:
    if signature is None:
        return canonical_text({})
    try:
        return canonical_text(_bind(signature, (), {}))
    except TypeError:
        # A required parameter: no call can have all-default settings.
        return None


def _built(result: Any, factory_name: str) -> Component:
    if not isinstance(result, Component):
        raise TypeError(f"cell {factory_name!r} must return a Component, got {type(result).__name__}")
    if result.locked:
        # A finished cell of another factory: this factory gets its own copy to name and annotate.
        return result.dup()
    return result


def _annotate(component: Component, settings: dict[str, Any], factory_name: str, options: _Options) -> None:
    base = component.base
    base.settings = {name: jsonable(value) for name, value in settings.items()}
    base.factory_name = factory_name
    if base.lvs_equivalent_ports is None and options.lvs_equivalent_ports is not None:
        base.lvs_equivalent_ports = [list(group) for group in options.lvs_equivalent_ports]


def _is_alive(component: Component) -> bool:
    base = component.base
    return component.celldb.tkcells.get(base.index) is base and not component.destroyed()


def _port_groups(groups: Any) -> list[list[str]] | None:
    if groups is None:
        return None
    result = [list(group) for group in groups]
    for group in result:
        if not all(type(name) is str for name in group):
            raise TypeError(f"lvs_equivalent_ports must be lists of port names, got {groups!r}")
    return result


__all__ = ["canonical_text", "cell", "cell_name", "cell_with_module_name", "jsonable"]
