"""Static call graph of cell libraries.

``generate_call_graph`` reads the Python modules and ``.pic.yml`` schematics
of a set of libraries and reports, for every module-level function, what it
is decorated with, which functions it calls, which components it fetches by
name and what its parameters default to, all resolved to full dotted names.

Nothing that is read is ever imported or run: Python files go through
``ast`` and schematics through ``yaml.safe_load``.

The analysis runs in two passes. The first parses every file once and keeps
only small facts per module (its bindings and, per function, the names it
uses), so syntax trees never pile up in memory. The second resolves those
names across all modules through dictionaries.
"""

from __future__ import annotations

import ast
import os
import re
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from pathlib import Path

import yaml

__all__ = ["generate_call_graph"]

# Re-exports are followed at most this many times, which also ends import cycles.
MAX_HOPS = 10

SCHEMATIC_SUFFIX = ".pic.yml"
SCHEMATIC_MODULE_SUFFIX = "_picyml"
SCHEMATIC_DECORATOR = "yaml"
COMPONENT_GETTER = "get_component"
PARTIAL = "functools.partial"
CALL_MARK = "(...)"

# The tolerant scan of files that do not parse.
_DECORATOR_LINE = re.compile(r"^\s*@(.*)$")
_DEF_LINE = re.compile(r"^(?:async\s+)?def\s+(\w+)")
_IMPORT_LINE = re.compile(r"^(?:import|from)\s")

# Statement fields that hold module-level code inside compound statements
# (if/else, try, with, for, while), so that names bound there count.
_NESTED_BODIES = ("body", "orelse", "finalbody")
_SCOPES = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)
_LITERAL_ERRORS = (ValueError, TypeError, SyntaxError, MemoryError, RecursionError)

_UNBOUND = object()
_NO_VALUE = object()

Dotted = tuple[str, ...]


# --------------------------------------------------------------------------
# Facts kept from the first pass


@dataclass(frozen=True)
class _Ref:
    """Where an imported or aliased name comes from: ``module.name.rest``.

    ``name`` is None when the reference is the module itself (``import a.b``).
    """

    module: str
    name: str | None = None
    rest: Dotted = ()

    def extended(self, attributes: Iterable[str]) -> _Ref:
        attributes = tuple(attributes)
        return _Ref(self.module, self.name, self.rest + attributes) if attributes else self

    def text(self) -> str:
        return ".".join([self.module, *([self.name] if self.name else []), *self.rest])


@dataclass
class _Decorator:
    written: str
    # The decorator's name, or the callee's for a call form; None when it is no plain name.
    target: Dotted | None = None
    is_call: bool = False


@dataclass
class _Default:
    parameter: str
    written: str
    reference: Dotted | None = None
    value: object = _NO_VALUE


@dataclass
class _Definition:
    """What a function entry needs from its source, kept instead of the syntax tree."""

    name: str
    decorators: list[_Decorator] = field(default_factory=list)
    tags: list = field(default_factory=list)
    calls: set[Dotted] = field(default_factory=set)
    component_names: list[str] = field(default_factory=list)
    defaults: list[_Default] = field(default_factory=list)
    is_partial: bool = False
    wrapped: Dotted | None = None


@dataclass
class _Module:
    """One analysed file."""

    name: str
    path: Path
    is_package: bool
    is_schematic: bool
    errors: list[str] = field(default_factory=list)
    # Module-level names: None when defined here, else what they refer to.
    bindings: dict[str, _Ref | None] = field(default_factory=dict)
    star_imports: list[str] = field(default_factory=list)
    definitions: list[_Definition] = field(default_factory=list)


# --------------------------------------------------------------------------
# Discovery


def _discover(lib_paths: dict[str, str]) -> dict[str, _Module]:
    modules: dict[str, _Module] = {}
    for lib_name, path_text in lib_paths.items():
        root = Path(path_text).resolve()
        for name, path, is_package in _library_files(lib_name, root):
            # A package directory and a module file of one name: the first
            # found (the directory, as its name sorts first) wins, as on import.
            if name in modules:
                continue
            modules[name] = _Module(
                name=name,
                path=path.resolve(),
                is_package=is_package,
                is_schematic=path.name.endswith(SCHEMATIC_SUFFIX),
            )
    return modules


def _library_files(lib_name: str, root: Path) -> Iterator[tuple[str, Path, bool]]:
    """Yield (module name, file, is package) for every source file of a library."""
    if root.is_file():
        if _is_source(root.name):
            yield lib_name, root, False
        return
    if root.is_dir():
        yield from _walk(root, [lib_name])


def _walk(directory: Path, name_parts: list[str]) -> Iterator[tuple[str, Path, bool]]:
    try:
        entries = sorted(os.scandir(directory), key=lambda entry: entry.name)
    except OSError:
        # An unreadable directory holds nothing we can analyse.
        return
    for entry in entries:
        # Symlinked directories are not followed, so a link loop cannot trap the walk.
        if entry.is_dir(follow_symlinks=False):
            if entry.name != "__pycache__":
                yield from _walk(Path(entry.path), [*name_parts, entry.name])
        elif entry.is_file() and _is_source(entry.name):
            yield _module_name(name_parts, entry.name), Path(entry.path), entry.name == "__init__.py"


def _is_source(file_name: str) -> bool:
    return file_name.endswith(".py") or file_name.endswith(SCHEMATIC_SUFFIX)


def _module_name(name_parts: list[str], file_name: str) -> str:
    if file_name.endswith(SCHEMATIC_SUFFIX):
        stem = file_name[: -len(SCHEMATIC_SUFFIX)]
        return ".".join([*name_parts, stem + SCHEMATIC_MODULE_SUFFIX])
    stem = file_name[: -len(".py")]
    if stem == "__init__":
        return ".".join(name_parts)
    return ".".join([*name_parts, stem])


# --------------------------------------------------------------------------
# First pass: parsing


def _parse(module: _Module) -> None:
    try:
        data = module.path.read_bytes()
    except OSError as exc:
        module.errors.append(_error_text(exc))
        return
    if module.is_schematic:
        _parse_schematic(module, data)
    else:
        _parse_python(module, data)


def _error_text(exc: BaseException) -> str:
    """Render a parse failure as "<ExcType>: <message> (line N)"."""
    message, line = _error_parts(exc)
    text = f"{type(exc).__name__}: {message}"
    return text if line is None else f"{text} (line {line})"


def _error_parts(exc: BaseException) -> tuple[str, int | None]:
    if isinstance(exc, SyntaxError):
        return exc.msg, exc.lineno
    if isinstance(exc, yaml.MarkedYAMLError):
        mark = exc.problem_mark or exc.context_mark
        message = exc.problem or exc.context or str(exc)
        return message, None if mark is None else mark.line + 1
    lines = str(exc).splitlines()
    return (lines[0] if lines else ""), None


def _parse_schematic(module: _Module, data: bytes) -> None:
    name = module.path.name[: -len(SCHEMATIC_SUFFIX)]
    definition = _Definition(name, decorators=[_Decorator(SCHEMATIC_DECORATOR)])
    # A schematic that does not load still names its cell; only its instances are unknown.
    module.definitions.append(definition)
    try:
        schematic = yaml.safe_load(data)
    except yaml.YAMLError as exc:
        module.errors.append(_error_text(exc))
        return
    definition.component_names = list(_instance_components(schematic))


def _instance_components(schematic: object) -> Iterator[str]:
    instances = schematic.get("instances") if isinstance(schematic, dict) else None
    if not isinstance(instances, dict):
        return
    for instance in instances.values():
        component = instance.get("component") if isinstance(instance, dict) else instance
        if isinstance(component, str):
            yield component


def _parse_python(module: _Module, data: bytes) -> None:
    try:
        tree = ast.parse(data, filename=str(module.path))
    except SyntaxError as exc:
        module.errors.append(_error_text(exc))
        _scan_decorator_lines(module, data.decode("utf-8", errors="replace"))
        return
    _collect(module, tree.body)


def _module_statements(body: list[ast.stmt]) -> Iterator[ast.stmt]:
    """Yield the statements that run at module level, nested blocks included."""
    for statement in body:
        yield statement
        if isinstance(statement, _SCOPES):
            continue
        for field_name in _NESTED_BODIES:
            yield from _module_statements(getattr(statement, field_name, None) or [])
        for handler in getattr(statement, "handlers", None) or []:
            yield from _module_statements(handler.body)
        for case in getattr(statement, "cases", None) or []:
            yield from _module_statements(case.body)


def _collect(module: _Module, body: list[ast.stmt]) -> None:
    """Record the module's bindings and definitions in source order."""
    for statement in _module_statements(body):
        if isinstance(statement, ast.Import):
            _bind_import(module, statement)
        elif isinstance(statement, ast.ImportFrom):
            _bind_import_from(module, statement)
        elif isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef)):
            module.bindings[statement.name] = None
            module.definitions.append(_function_definition(statement))
        elif isinstance(statement, ast.ClassDef):
            module.bindings[statement.name] = None
        elif isinstance(statement, ast.Assign):
            _bind_assignment(module, statement.targets, statement.value, allow_partial=True)
        elif isinstance(statement, ast.AnnAssign) and statement.value is not None:
            _bind_assignment(module, [statement.target], statement.value, allow_partial=False)


def _bind_import(module: _Module, statement: ast.Import) -> None:
    for alias in statement.names:
        if alias.asname:
            module.bindings[alias.asname] = _Ref(alias.name)
        else:
            # "import a.b.c" binds only "a".
            root = alias.name.partition(".")[0]
            module.bindings[root] = _Ref(root)


def _bind_import_from(module: _Module, statement: ast.ImportFrom) -> None:
    base = _import_base(module, statement)
    if base is None:
        return
    for alias in statement.names:
        if alias.name == "*":
            module.star_imports.append(base)
        else:
            module.bindings[alias.asname or alias.name] = _Ref(base, alias.name)


def _import_base(module: _Module, statement: ast.ImportFrom) -> str | None:
    """The absolute module a from-import reads from; None when it climbs too far."""
    if not statement.level:
        return statement.module
    package = module.name if module.is_package else module.name.rpartition(".")[0]
    parts = package.split(".") if package else []
    keep = len(parts) - (statement.level - 1)
    if keep <= 0:
        return None
    base = ".".join(parts[:keep])
    return f"{base}.{statement.module}" if statement.module else base


def _bind_assignment(module: _Module, targets: list[ast.expr], value: ast.expr, *, allow_partial: bool) -> None:
    names = [name for target in targets for name in _target_names(target)]
    if allow_partial and _is_partial_call(module, value):
        for name in names:
            module.bindings[name] = None
            module.definitions.append(_partial_definition(name, value))
        return
    # "wg = other.straight" is an alias: it stands for what the value names now.
    single_name = len(targets) == 1 and isinstance(targets[0], ast.Name)
    alias = _local_ref(module, value) if single_name else None
    for name in names:
        module.bindings[name] = alias


def _target_names(target: ast.expr) -> Iterator[str]:
    if isinstance(target, ast.Name):
        yield target.id
    elif isinstance(target, (ast.Tuple, ast.List)):
        for element in target.elts:
            yield from _target_names(element)
    elif isinstance(target, ast.Starred):
        yield from _target_names(target.value)


def _dotted(node: ast.expr) -> Dotted | None:
    """("a", "b", "c") for the attribute chain a.b.c on a plain name, else None."""
    parts = []
    while isinstance(node, ast.Attribute):
        parts.append(node.attr)
        node = node.value
    if not isinstance(node, ast.Name):
        return None
    parts.append(node.id)
    return tuple(reversed(parts))


def _local_ref(module: _Module, value: ast.expr) -> _Ref | None:
    """What a name or attribute chain refers to, from the bindings made so far."""
    parts = _dotted(value)
    if parts is None:
        return None
    binding = module.bindings.get(parts[0], _UNBOUND)
    if binding is _UNBOUND:
        return None
    if binding is None:
        return _Ref(module.name, parts[0], parts[1:])
    return binding.extended(parts[1:])


def _is_partial_call(module: _Module, value: ast.expr) -> bool:
    if not isinstance(value, ast.Call):
        return False
    parts = _dotted(value.func)
    if parts is None:
        return False
    if ".".join(parts) in ("partial", PARTIAL):
        return True
    ref = _local_ref(module, value.func)
    return ref is not None and ref.text() == PARTIAL


def _function_definition(node: ast.FunctionDef | ast.AsyncFunctionDef) -> _Definition:
    definition = _Definition(
        node.name,
        decorators=[_decorator(decorator) for decorator in node.decorator_list],
        tags=_tags(node.decorator_list),
        defaults=[_default(parameter, value) for parameter, value in _parameter_defaults(node.args)],
    )
    for call in _calls(node.body):
        target = _dotted(call.func)
        if target is not None:
            definition.calls.add(target)
        name = _component_name(call)
        if name is not None:
            definition.component_names.append(name)
    return definition


def _partial_definition(name: str, call: ast.Call) -> _Definition:
    keywords = [(keyword.arg, keyword.value) for keyword in call.keywords if keyword.arg is not None]
    return _Definition(
        name,
        defaults=[_default(parameter, value) for parameter, value in keywords],
        is_partial=True,
        wrapped=_dotted(call.args[0]) if call.args else None,
    )


def _decorator(node: ast.expr) -> _Decorator:
    if isinstance(node, ast.Call):
        return _Decorator(ast.unparse(node), _dotted(node.func), is_call=True)
    return _Decorator(ast.unparse(node), _dotted(node))


def _tags(decorators: list[ast.expr]) -> list:
    """The literal list given as ``tags=`` to the first decorator call that has one."""
    for node in decorators:
        if not isinstance(node, ast.Call):
            continue
        for keyword in node.keywords:
            if keyword.arg != "tags":
                continue
            try:
                value = ast.literal_eval(keyword.value)
            except _LITERAL_ERRORS:
                return []
            return list(value) if isinstance(value, (list, tuple)) else []
    return []


def _parameter_defaults(arguments: ast.arguments) -> list[tuple[str, ast.expr]]:
    positional = [*arguments.posonlyargs, *arguments.args]
    with_defaults = positional[len(positional) - len(arguments.defaults) :] if arguments.defaults else []
    pairs = [(arg.arg, default) for arg, default in zip(with_defaults, arguments.defaults)]
    keyword_only = zip(arguments.kwonlyargs, arguments.kw_defaults)
    pairs += [(arg.arg, default) for arg, default in keyword_only if default is not None]
    return pairs


def _default(parameter: str, node: ast.expr) -> _Default:
    written = ast.unparse(node)
    reference = _dotted(node) if isinstance(node, (ast.Name, ast.Attribute)) else None
    if reference is not None:
        return _Default(parameter, written, reference=reference)
    try:
        return _Default(parameter, written, value=ast.literal_eval(node))
    except _LITERAL_ERRORS:
        return _Default(parameter, written)


def _calls(body: list[ast.stmt]) -> Iterator[ast.Call]:
    """Every call in a function body, nested scopes included, in no particular order.

    A plain stack walk: it runs over every function of every library, and
    ``ast.walk`` costs noticeably more.
    """
    stack: list[ast.AST] = list(body)
    while stack:
        node = stack.pop()
        if type(node) is ast.Call:
            yield node
        for field_name in node._fields:
            value = getattr(node, field_name, None)
            if type(value) is list:
                stack.extend(item for item in value if isinstance(item, ast.AST))
            elif isinstance(value, ast.AST):
                stack.append(value)


def _component_name(call: ast.Call) -> str | None:
    """The literal cell name of a ``get_component("name", ...)`` call."""
    func = call.func
    callee = func.id if isinstance(func, ast.Name) else func.attr if isinstance(func, ast.Attribute) else None
    if callee != COMPONENT_GETTER or not call.args:
        return None
    first = call.args[0]
    if isinstance(first, ast.Constant) and isinstance(first.value, str):
        return first.value
    return None


def _scan_decorator_lines(module: _Module, text: str) -> None:
    """Recover the cells of an unparsable file from its decorator lines.

    Only import lines that parse on their own feed the resolution, so the
    decorators resolve as far as the intact part of the file allows.
    """
    lines = text.splitlines()
    for line in lines:
        if _IMPORT_LINE.match(line):
            _bind_import_line(module, line)
    # Stacked decorator lines count as one block above their definition.
    block: list[str] = []
    for line in lines:
        decorator = _DECORATOR_LINE.match(line)
        if decorator:
            block.append(decorator.group(1).strip())
            continue
        definition = _DEF_LINE.match(line)
        if definition and any("cell" in written for written in block):
            module.bindings[definition.group(1)] = None
            module.definitions.append(_fallback_definition(definition.group(1), block))
        block = []


def _bind_import_line(module: _Module, line: str) -> None:
    try:
        tree = ast.parse(line)
    except SyntaxError:
        return
    _collect(module, tree.body)


def _fallback_definition(name: str, written: list[str]) -> _Definition:
    nodes, decorators = [], []
    for text in written:
        try:
            node = ast.parse(text, mode="eval").body
        except SyntaxError:
            decorators.append(_Decorator(text))
            continue
        nodes.append(node)
        decorators.append(_decorator(node))
    return _Definition(name, decorators=decorators, tags=_tags(nodes))


# --------------------------------------------------------------------------
# Second pass: resolution


class _Resolver:
    """Resolves names used in analysed modules to full dotted names."""

    def __init__(self, modules: dict[str, _Module]) -> None:
        self._modules = modules
        self._followed: dict[_Ref, str] = {}

    def name(self, module: _Module, parts: Dotted) -> str | None:
        """The full name of ``a.b.c`` as used in ``module``, or None when it is not resolvable."""
        root, rest = parts[0], parts[1:]
        binding = module.bindings.get(root, _UNBOUND)
        if binding is None:
            return ".".join((module.name, *parts))
        if binding is _UNBOUND:
            source = self._star_source(module, root, MAX_HOPS)
            if source is None:
                return None
            binding = _Ref(source, root)
        return self._follow_cached(binding.extended(rest))

    def decorator(self, module: _Module, decorator: _Decorator) -> str:
        target = None if decorator.target is None else self.name(module, decorator.target)
        if target is None:
            return decorator.written
        return target + CALL_MARK if decorator.is_call else target

    def default(self, module: _Module, default: _Default) -> object:
        """A name default resolves to a full name, a literal to its value."""
        if default.reference is not None:
            return self.name(module, default.reference) or default.written
        return default.written if default.value is _NO_VALUE else default.value

    def _follow_cached(self, ref: _Ref) -> str:
        known = self._followed.get(ref)
        if known is None:
            known = self._followed[ref] = self._follow(ref.module, ref.name, list(ref.rest))
        return known

    def _follow(self, module_name: str, name: str | None, rest: list[str]) -> str:
        """Walk ``module_name.name.rest`` through the re-exports of analysed modules.

        Each import taken is one hop; after ``MAX_HOPS`` the name reached so
        far is the answer, which also ends import cycles. A name that leaves
        the analysed modules keeps the text it has reached.
        """
        hops = 0
        while hops < MAX_HOPS:
            if name is None:
                if not rest:
                    return module_name
                name, rest = rest[0], rest[1:]
            module = self._modules.get(module_name)
            binding = _UNBOUND if module is None else module.bindings.get(name, _UNBOUND)
            if binding is _UNBOUND and module is not None:
                source = self._star_source(module, name, MAX_HOPS)
                if source is not None:
                    module_name, hops = source, hops + 1
                    continue
            if binding is None:
                return ".".join([module_name, name, *rest])
            if binding is _UNBOUND or binding == _Ref(module_name, name):
                # Not bound here, or "from . import sub": an attribute of a
                # module is then its submodule.
                module_name, name = f"{module_name}.{name}", None
                continue
            module_name, name, rest = binding.module, binding.name, [*binding.rest, *rest]
            hops += 1
        return ".".join([module_name, *([name] if name else []), *rest])

    def _star_source(self, module: _Module, name: str, depth: int) -> str | None:
        """The analysed module that a star import of ``module`` takes ``name`` from."""
        if name.startswith("_") or depth <= 0:
            return None
        for source_name in reversed(module.star_imports):
            source = self._modules.get(source_name)
            if source is None:
                continue
            if name in source.bindings or self._star_source(source, name, depth - 1):
                return source_name
        return None


def _entry(resolver: _Resolver, module: _Module, definition: _Definition) -> tuple[dict, str | None]:
    """A function entry, and the full name of the function a partial wraps."""
    calls = {resolver.name(module, parts) for parts in definition.calls} - {None}
    wrapped = None if definition.wrapped is None else resolver.name(module, definition.wrapped)
    if wrapped is not None:
        calls.add(wrapped)
    entry = {
        "decorators": [decorator.written for decorator in definition.decorators],
        "resolved_decorators": [resolver.decorator(module, decorator) for decorator in definition.decorators],
        "resolved_calls": sorted(calls),
        "resolved_component_gets": [],
        "parameter_defaults": {default.parameter: default.written for default in definition.defaults},
        "resolved_parameter_defaults": {
            default.parameter: resolver.default(module, default) for default in definition.defaults
        },
        "is_partial": definition.is_partial,
        "tags": list(definition.tags),
    }
    return entry, wrapped


def _inherit_partial_decorators(functions: dict[str, dict], wrapped: dict[str, str]) -> None:
    """A partial takes the decorators of the function it wraps, so a partial of a cell is a cell."""
    for full_name, target in wrapped.items():
        # Partials of partials: walk down to the first function that is none.
        for _ in range(MAX_HOPS):
            if target not in wrapped or target == full_name:
                break
            target = wrapped[target]
        wrapped_entry = functions.get(target)
        if wrapped_entry is not None and target != full_name:
            functions[full_name]["resolved_decorators"] = list(wrapped_entry["resolved_decorators"])


def _resolve_component_gets(functions: dict[str, dict], component_names: dict[str, list[str]]) -> None:
    """Resolve fetched cell names by short name; the first decorated definition wins."""
    by_short_name: dict[str, str] = {}
    for full_name, entry in functions.items():
        if entry["resolved_decorators"]:
            by_short_name.setdefault(full_name.rpartition(".")[2], full_name)
    for full_name, names in component_names.items():
        resolved = {by_short_name[name] for name in names if name in by_short_name}
        functions[full_name]["resolved_component_gets"] = sorted(resolved)


# --------------------------------------------------------------------------
# Entry point


def _check_lib_paths(lib_paths: object) -> None:
    if type(lib_paths) is not dict:
        raise TypeError(f"Argument 'lib_paths' has incorrect type (expected dict, got {type(lib_paths).__name__})")
    for lib_name, path_text in lib_paths.items():
        if type(lib_name) is not str or type(path_text) is not str:
            raise TypeError(
                "lib_paths must map library names (str) to path texts (str), "
                f"got {type(lib_name).__name__} -> {type(path_text).__name__}"
            )


def generate_call_graph(lib_paths: dict[str, str], /) -> dict:
    """Analyse the cell libraries at ``lib_paths`` without importing them.

    ``lib_paths`` maps each library's dotted name to the path text of its
    package directory or single module file; its order is the priority used
    to resolve components fetched by short name. Returns ``{}`` when no
    library holds a file, else ``{"functions": {...}, "modules": {...}}``.
    """
    _check_lib_paths(lib_paths)
    modules = _discover(lib_paths)
    if not modules:
        return {}
    for module in modules.values():
        _parse(module)

    resolver = _Resolver(modules)
    functions: dict[str, dict] = {}
    wrapped: dict[str, str] = {}
    component_names: dict[str, list[str]] = {}
    for module in modules.values():
        for definition in module.definitions:
            full_name = f"{module.name}.{definition.name}"
            functions[full_name], target = _entry(resolver, module, definition)
            component_names[full_name] = definition.component_names
            if target is not None and definition.is_partial:
                wrapped[full_name] = target
            else:
                wrapped.pop(full_name, None)
    _inherit_partial_decorators(functions, wrapped)
    _resolve_component_gets(functions, component_names)

    return {
        "functions": functions,
        "modules": {
            name: {"path": str(module.path), "errors": list(module.errors)} for name, module in modules.items()
        },
    }
