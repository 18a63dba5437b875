"""The annotations of every module function and method, as the texts that
postponed evaluation keeps, in `__annotations__` and in `inspect.signature`,
and resolved by the tools that evaluate them as in a Python function of the
same module.
"""

import functools
import importlib
import inspect
import sys
import types
import typing

import pytest

from vorlane import settings

# module -> {qualified name: {parameter or "return": annotation text}}; a
# function without annotations maps to {}.
ANNOTATIONS = {
    "lazy": {
        "lazy_import": {"module_name": "str", "callables": "str", "return": "Any"},
        "lazy_module": {"module_name": "str"},
        "lazy_callable": {"module_name": "str", "function_name": "str"},
        "unlazy": {"obj": "Any", "return": "Any"},
        "lazy_setattr": {"module_with_attrs": "str", "value": "Any", "return": "None"},
        "LazyModule.__init__": {"module_name": "str", "return": "None"},
        "LazyModule.unlazy": {"return": "ModuleType"},
        "LazyModule.__getattr__": {"item": "Any", "return": "Any"},
        "LazyCallable.__init__": {"module_name": "str", "function_name": "str", "return": "None"},
        "LazyCallable.unlazy": {"return": "Callable"},
        "LazyCallable.__call__": {"args": "Any", "kwargs": "Any", "return": "Any"},
    },
    "pdk": {
        "get_pdk": {"return": "ql.Pdk"},
        "activate_pdk_by_name": {"name": "str", "return": "ql.Pdk"},
        "_get_pdk": {"return": "ql.Pdk"},
        "get_base_pdk": {"return": "ql.Pdk | FrozenPdk"},
        "FrozenPdk.__setattr__": {"name": "str", "value": "Any", "return": "None"},
        "FrozenPdk.__delattr__": {"name": "str", "return": "None"},
        "register_cells": {"paths": "Iterable[Path]", "reload": "bool", "return": "tuple[list[str], list[str]]"},
        "_sort_paths": {"paths": "Iterable[Path]", "return": "list[Path]"},
        "_import_modules": {
            "static_records": "dict[str, m.FactoryRecord]",
            "paths": "list[Path]",
            "reload": "bool",
            "return": "tuple[dict[Path, ModuleType], dict[Path, tuple[str, Exception]]]",
        },
        "_filter_records_for_non_pdk_project": {
            "static_records": "dict[str, m.FactoryRecord]",
            "base_pdk": "ql.Pdk | FrozenPdk",
            "return": "dict[str, m.FactoryRecord]",
        },
        "_error_cell": {"funcname": "str", "modname": "str", "error": "str | Exception", "return": "Callable"},
        "_handle_import_errors": {
            "static_records": "dict[str, m.FactoryRecord]",
            "errors": "dict[Path, tuple[str, Exception]]",
            "return": "tuple[dict[str, Callable], dict[str, m.FactoryRecord]]",
        },
        "_find_cells": {
            "static_records": "dict[str, m.FactoryRecord]",
            "modules": "dict[Path, ModuleType]",
            "return": "dict[str, Callable]",
        },
        "_get_database_updates": {
            "static_records": "dict[str, m.FactoryRecord]",
            "present_records": "dict[str, m.FactoryRecord]",
            "paths": "list[Path]",
            "return": "tuple[list[m.FactoryRecord], list[str]]",
        },
        "_clean_containers_also_in_cells": {"pdk": "ql.Pdk", "return": "None"},
    },
    "shared": {
        "ignore_prints": {"stdout": "bool", "stderr": "bool", "return": "Iterator[None]"},
        "cli_environment": {"no_stdout": "bool", "no_stderr": "bool", "return": "Iterator[None]"},
        "print_to_file": {"path": "str", "value": "str", "return": "None"},
        "try_func": {"func": "F | None", "default": "Any", "default_factory": "Callable | None", "return": "F"},
        "extract_function_arguments": {"func": "Callable", "return": "dict"},
        "none": {"_": "Any", "return": "None"},
        "merge_rdb_strings": {"xml_strings": "str", "return": "str"},
    },
    "imports": {
        "import_modules": {
            "reload": "bool",
            "paths": "Iterable[Path]",
            "from_project": "bool",
            "return": "tuple[dict[Path, ModuleType], dict[Path, tuple[str, Exception]]]",
        },
        "import_path": {"path": "Path", "reload": "bool", "return": "ModuleType"},
        "resolve_modname": {"path": "Path", "return": "str"},
        "_import_path_with_name": {"module_name": "str", "path": "Path", "reload": "bool", "return": "ModuleType"},
        "import_picyml": {},
        "get_cells_from_regex": {"return": "list[str]"},
        "_find_decorator_lines": {"return": "list[int]"},
        "_extract_function_name": {"return": "str"},
        "find_partial_definition": {"partial_name": "str", "return": "Path | None"},
        "_find_partial_definition_in_base_pdk": {"partial_name": "str", "return": "Path | None"},
        "_find_partial_definition_in_project": {"partial_name": "str", "return": "Path | None"},
        "_find_partial_definition": {"partial_name": "str", "glob": "Iterable[Path]", "return": "Path | None"},
        "_is_global_assignment": {"tree": "ast.AST", "node": "ast.Assign", "return": "bool"},
        "_contains_partial_call": {"node": "ast.Assign", "partial_name": "str", "return": "bool"},
    },
    "reachmap": {
        "default_lib_paths": {"return": "dict[str, Path]"},
        "_find_lib_root": {"lib_path": "Path", "return": "Path"},
        "_find_lib_name": {"lib_path": "Path", "return": "str"},
        "_extract_module_names": {"return": "list[str]"},
        "_is_submodule_of": {"module_name": "str", "parent_name": "str", "return": "bool"},
        "create_reachmap": {},
        "_is_valid_node": {"return": "bool"},
        "_get_errors": {"return": "list[str]"},
        "get_static_records": {"return": "dict[str, m.FactoryRecord]"},
        "plot_reachmap": {"return": "None"},
        "_color_map": {"return": "dict[str, str]"},
        "_int_hash": {"s": "str", "return": "int"},
    },
    "celldb": {
        "load_celldb": {"return": "tvx.KCLayout"},
        "save_celldb": {"return": "tvx.KCLayout"},
        "_celldb_path": {"return": "Path"},
        "_temp_celldb_path": {"return": "Path"},
        "clear_cells_from_cache": {"factory_names": "str", "remove_unnamed": "bool", "return": "list[int]"},
        "_delete_cells": {"cell_idxs": "Iterable[int]", "return": "list[int]"},
        "_delete_cell": {"cell_idx": "int", "return": "list[int]"},
        "_all_cell_idxs_to_delete": {"cell_idxs": "Iterable[int]", "return": "list[int]"},
        "_factory_name_to_cell_idxs": {"return": "dict[str, list[int]]"},
        "_maybe_get_factory_name": {"kcell": "Any", "return": "str | None"},
        "_get_top_cell_idxs": {"return": "list[int]"},
        "_get_unnamed_top_cell_idxs": {"return": "list[int]"},
        "_delete_unnamed_top_cells": {"return": "list[int]"},
        "_remove_duplicate_cell_names": {"return": "list[int]"},
    },
    "build": {
        "build_by_names": {"names": "str", "with_metadata": "bool", "return": "None"},
        "_build_by_name": {"name": "str", "with_metadata": "bool", "return": "FactoryRecord | None"},
        "_check_component_default_args": {"name": "str", "cell_func": "Callable", "return": "str | None"},
        "_get_schematic_netlist": {"name": "str", "return": "tuple[dict, Path] | None"},
        "_check_self_referencing_schematic": {"name": "str", "return": "str | None"},
        "_handle_build_error": {
            "factory_name": "str",
            "error_message": "str",
            "exception": "Exception",
            "return": "FactoryRecord | None",
        },
        "_format_error_with_location": {"exception": "Exception", "return": "str"},
        "_update_factory_error_status": {"factory_name": "str", "error_message": "str", "return": "FactoryRecord | None"},
        "_handle_build_success": {"factory_name": "str", "return": "None"},
    },
    "schema": {
        "get_base_schema": {"return": "Schema"},
        "_load_base_schema": {"return": "Schema"},
        "_create_if_condition": {"component": "str", "return": "Schema"},
        "_get_component_settings": {"component": "str", "return": "dict[str, Any]"},
        "_get_type": {"annot": "Any", "default": "Any", "return": "Any"},
        "_convert_type": {"t": "Any", "return": "dict[str, Any]"},
        "_callable_inside": {"obj": "Any", "return": "bool"},
        "_try_float": {"v": "Any", "return": "Any"},
        "_check_cross_section": {"cross_section": "Any", "return": "str"},
        "linkscan_schema": {"netlist": "dict", "return": "Schema"},
        "_get_component_name": {"component_dict": "dict | str", "default": "str", "return": "str"},
        "get_ports": {"comp": "str", "kwargs": "Any", "return": "dict[str, str]"},
    },
    "linkscan": {
        "get_l2n": {
            "gdspath": "pathlib.Path | str",
            "klayout_tech_path": "qlt.PathType | None",
            "include_labels": "bool",
            "return": "kdb.LayoutToNetlist",
        },
        "linkscan": {"gdspath": "qlt.PathType", "kwargs": "Any", "return": "kdb.Netlist"},
    },
    "freeze": {
        "freeze": {"return": "dict"},
        "freeze_recursive": {"return": "dict"},
        "_get_quillet_version": {"return": "tuple[int, int, int]"},
    },
    "netreader": {
        "parse_oc_spice": {
            "path_or_buf": "str | Path",
            "settings_keymap": "dict[str, Any] | None",
            "component_map": "dict[str, Any] | None",
            "kwargs": "Any",
            "return": "dict[str, Any]",
        },
        "_parse_oc_spice_into_ir": {
            "path_or_buf": "str | Path | TextIOWrapper",
            "return": "tuple[dict[int, Any], dict[int, Any]]",
        },
        "_iter_relevant_lines": {"content": "str", "return": "Iterable[str]"},
        "_chain": {"funcs": "Callable[[Any], Any]", "return": "Callable[[Any], Any]"},
        "_strip_lines": {"lines": "Iterable[str]", "return": "Generator[str]"},
        "_join_continuations": {"lines": "Generator[str]", "return": "Generator[str]"},
        "_standardize_spaces": {"lines": "Generator[str]", "return": "Generator[str]"},
        "_filter_empty": {"lines": "Generator[str]", "return": "Generator[str]"},
        "_split_comments": {"line": "str", "return": "tuple[str, str]"},
        "_split_words": {"line": "str", "return": "Generator[str]"},
        "_parse_into_ir": {"return": "tuple[dict[int, Any], dict[int, Any]]"},
        "_get_parent_id": {"parents": "list[Subckt]", "return": "int"},
        "_get_ir_ports": {"words": "list[str]", "return": "tuple[str, ...]"},
        "_handle_sources": {"words": "Iterable[str]", "return": "list[str]"},
        "_get_ir_settings": {"words": "list[str]", "return": "dict[str, Any]"},
        "_parse_value": {"value": "Any", "return": "Any"},
        "_eval": {"key_or_value": "str", "return": "Any"},
        "_recursive_netlist_from_ir": {
            "ir": "dict[int, Any]",
            "settings_keymap": "dict[str, Any]",
            "comments": "dict[int, Any]",
            "return": "dict[str, Any]",
        },
        "_netlist_from_subckt": {
            "ir": "dict[int, Any]",
            "subckt": "Subckt",
            "settings_keymap": "dict[str, Any]",
            "comments": "dict[int, Any] | None",
            "return": "dict[str, Any]",
        },
        "_parse_location_comment": {"comment": "str", "return": "dict[str, Any]"},
        "_patch_settings": {"settings": "dict[str, Any]", "settings_keymap": "dict[str, str]", "return": "dict[str, Any]"},
        "_map_settings_keys": {
            "settings": "dict[str, Any]",
            "settings_keymap": "dict[str, str]",
            "return": "dict[str, Any]",
        },
        "_convert_um": {"settings": "dict[str, Any]", "return": "dict[str, Any]"},
        "_is_probably_um": {"val": "float", "low": "float", "high": "float", "return": "bool"},
        "_get_ports": {"component": "str", "return": "tuple[str, ...]"},
        "_get_ports_from_model": {"component": "str", "return": "tuple[str, ...]"},
        "_get_ports_from_component": {"component": "str", "return": "tuple[str, ...]"},
        "_sort_ports": {"ports": "Sequence[str]", "return": "tuple[str, ...]"},
        "_get_port": {"ports": "tuple[str, ...]", "i": "int", "return": "str"},
        "_patch_ports": {"netlist": "dict[str, Any]", "return": "None"},
    },
    "lvs": {
        "run_lvs": {},
        "_run_norrik_lvs": {},
        "_build_recursive_netlist": {},
        "optical_lvs": {},
        "extract_lvs_netlist": {},
        "find_unknown_instances": {},
        "find_missing_instances": {},
        "find_unknown_nets": {},
        "find_missing_nets": {},
        "_add_net_items": {"nets": "set", "missing": "bool"},
        "load_ref_netlist": {"ref": "str", "equivalent_ports": "dict[str, list[list[str]]] | None"},
        "double_arrow": {},
        "standard_arrow": {"length": "float"},
    },
    "solidview": {
        "PdkLayer.__repr__": {},
        "PdkLayer.__str__": {},
        "KTrans.__init__": {},
        "KTrans.to_dict": {"return": "dict[str, Any]"},
        "KTrans.trans_matrix": {"return": "TransMatrix"},
        "KTrans.multiply": {"return": "list[KTrans]"},
        "ParseGDS.__init__": {},
        "ParseGDS.get_name": {"return": "str"},
        "ParseGDS.get_zmin": {"return": "float"},
        "ParseGDS.get_height": {"return": "float"},
        "ParseGDS.get_color": {"return": "WebColor"},
        "ParseGDS.extract_layers": {"return": "None"},
        "ParseGDS.parse_cells": {"return": "Cell"},
        "ParseGDS.extract_dpolygon": {"return": "Polygon"},
        "ParseGDS.export_cells": {"return": "ParsedCells"},
        "ParseGDS.export_layers": {"return": "ParsedLayers"},
        "ParseGDS.combine_references": {"output": "Output", "return": "ParsedCells | ParsedLayers"},
        "ParseGDS.to_viewer": {"output": "Output", "return": "ViewerData"},
        "ParseGDS.asdict": {"obj": "Any", "return": "Any"},
        "ParseGDS.create_json": {"data": "ViewerData", "return": "str"},
        "get_layer_properties": {},
        "to_3D_viewer": {},
        "numpy_to_buffer_json": {},
        "solidview": {},
    },
    "viewpush": {
        "viewpush": {"return": "None"},
        "_show_gds_message": {"return": "ShowGdsMessage"},
    },
    "check": {
        "_get_presigned_data": {"ext": "str", "host": "str", "api_key": "str", "return": "dict"},
        "upload_input": {"path": "str", "ext": "str", "host": "str", "api_key": "str", "return": "str"},
        "start": {
            "key": "str",
            "pdk": "str",
            "process": "str",
            "timeout": "int",
            "host": "str",
            "api_key": "str",
            "return": "str",
        },
        "status": {"job_id": "str", "host": "str", "return": "str"},
        "get_download_url": {"key": "str", "host": "str", "api_key": "str", "return": "str"},
        "get": {"key": "str", "host": "str", "api_key": "str", "return": "str"},
        "run": {"key": "str", "pdk": "str", "process": "str", "host": "str", "api_key": "str", "return": "str"},
        "check_drc": {
            "pdk": "str",
            "process": "str",
            "timeout": "int",
            "host": "str",
            "api_key": "str",
            "return": "str",
        },
        "_no_log": {"args": "Any", "kwargs": "Any", "return": "None"},
        "check_conn": {"path": "str | Path", "verbose": "bool", "return": "str"},
    },
    "resultvault": {
        "_compute_simulation_id": {},
        "get_simulation_file_path": {},
        "_find_simulation_file": {},
        "save_simulation_result": {},
        "load_simulation_result": {},
        "find_simulation_result": {},
        "_matches_filters": {},
        "list_simulation_results": {},
        "delete_simulation_result": {},
        "clear_simulation_results": {},
    },
    "logship": {
        "init": {"return": "None"},
        "shutdown": {"return": "None"},
        "track_error": {"return": "None"},
        "track_warning": {"return": "None"},
        "_resolve_environment": {"return": "str"},
        "_normalize_error": {"return": "dict[str, str]"},
        "_now_ms": {"return": "int"},
        "_enqueue": {"return": "None"},
        "_flush": {"return": "None"},
        "_start_periodic_flush": {"return": "None"},
        "_stop_periodic_flush": {"return": "None"},
    },
    # No functions: circbridge re-exports message types, initialize installs a hook.
    "circbridge": {},
    "initialize": {},
}

# Modules that read the project's settings when they load.
NEEDS_PROJECT = {"check"}


@pytest.fixture(scope="module")
def load_module(tmp_path_factory):
    def load(name):
        full_name = f"vorlane.core.{name}"
        if name not in NEEDS_PROJECT or full_name in sys.modules:
            return importlib.import_module(full_name)
        project = tmp_path_factory.mktemp("project")
        (project / "pyproject.toml").write_text('[project]\nname = "proj"\n\n[tool.vorlane]\n')
        settings.configure(project)
        try:
            return importlib.import_module(full_name)
        finally:
            settings.reset()

    return load


def lookup(module, qualname):
    obj = module
    for part in qualname.split("."):
        obj = inspect.getattr_static(obj, part) if isinstance(obj, type) else getattr(obj, part)
    return obj.__func__ if isinstance(obj, staticmethod) else obj


def signature_annotations(function, **options):
    signature = inspect.signature(function, **options)
    shown = {name: p.annotation for name, p in signature.parameters.items() if p.annotation is not p.empty}
    if signature.return_annotation is not signature.empty:
        shown["return"] = signature.return_annotation
    return shown


ROWS = [
    pytest.param(module, qualname, expected, id=f"{module}.{qualname}")
    for module, functions in ANNOTATIONS.items()
    for qualname, expected in functions.items()
]


@pytest.mark.parametrize("module_name, qualname, expected", ROWS)
def test_annotations(load_module, module_name, qualname, expected):
    function = lookup(load_module(module_name), qualname)
    # A function without annotations may be a built-in, which has no such attribute.
    annotations = getattr(function, "__annotations__", {})
    shown = signature_annotations(function)
    assert annotations == expected and shown == expected
    # Texts as postponed evaluation keeps them: exact str, which == alone would not tell.
    assert all(type(text) is str for text in [*annotations.values(), *shown.values()])


def defined_in(module, value):
    # Methods that data classes and enumerations generate are Python functions;
    # everything the module itself defines is not.
    return (callable(value) and not isinstance(value, (type, types.FunctionType))
            and getattr(value, "__module__", None) == module.__name__)  # fmt: skip


def module_functions(module):
    """The qualified names of the functions and methods the module defines."""
    names = []
    for name, value in vars(module).items():
        if isinstance(value, type) and value.__module__ == module.__name__:
            for attr, method in vars(value).items():
                if defined_in(module, method.__func__ if isinstance(method, staticmethod) else method):
                    names.append(f"{name}.{attr}")
        elif defined_in(module, value):
            names.append(name)
    return names


@pytest.mark.parametrize("module_name", list(ANNOTATIONS))
def test_every_function_is_listed(load_module, module_name):
    module = load_module(module_name)
    assert sorted(module_functions(module)) == sorted(ANNOTATIONS[module_name])


# -- annotation texts resolved ----------------------------------------------


def function_objects(module):
    """{qualified name: function} of the shared layer's function objects that
    the module defines, its functions and its classes' methods, as bound
    (a call-once cache is found as the wrapper around one)."""

    def own(value):
        # Unwrapped only when it is the module's own: a lazy binding asked for
        # `__wrapped__` would load its target.
        if getattr(value, "__module__", None) != module.__name__:
            return False
        kind = type(inspect.unwrap(value))
        return (kind.__module__, kind.__qualname__) == ("vorlane.core", "function")

    found = {}
    for name, value in vars(module).items():
        if isinstance(value, type) and value.__module__ == module.__name__:
            for attr, method in vars(value).items():
                method = method.__func__ if isinstance(method, staticmethod) else method
                if own(method):
                    found[f"{name}.{attr}"] = method
        elif own(value):
            found[name] = value
    return found


def python_twin(function, module):
    """A Python function of `module` with the same annotation texts."""

    def twin(): ...

    twin = types.FunctionType(twin.__code__, vars(module), function.__name__)
    # A built-in function has no such attribute: it declares none.
    twin.__annotations__ = dict(getattr(function, "__annotations__", {}))
    return twin


def resolved_annotations(function):
    return inspect.get_annotations(function, eval_str=True)


# (tool, resolve ours, resolve the twin's): the twin declares no parameters,
# so its resolved annotations stand for what its signature would show.
RESOLVERS = [
    ("typing.get_type_hints", typing.get_type_hints, typing.get_type_hints),
    ("inspect.get_annotations", resolved_annotations, resolved_annotations),
    ("inspect.signature", lambda function: signature_annotations(function, eval_str=True), resolved_annotations),
]


def outcome(resolve, function):
    try:
        return resolve(function)
    except Exception as error:
        return ("raises", type(error), str(error))


@pytest.mark.parametrize("module_name", list(ANNOTATIONS))
def test_annotation_texts_resolve_as_in_a_python_function_of_the_module(load_module, module_name):
    module = load_module(module_name)
    functions = function_objects(module)
    annotated = {name for name, function in functions.items() if function.__annotations__}
    assert annotated == {name for name, texts in ANNOTATIONS[module_name].items() if texts}
    faults = []
    for name, function in functions.items():
        assert inspect.unwrap(function).__globals__ is vars(module), name
        twin = python_twin(function, module)
        for tool, resolve, resolve_twin in RESOLVERS:
            got, expected = outcome(resolve, function), outcome(resolve_twin, twin)
            # Resolved, or the very NameError the twin raises.
            if got != expected or (isinstance(got, tuple) and got[1] is not NameError):
                faults.append((name, tool, got, expected))
    assert faults == []


# -- functions as bound: call-once caches and static methods -----------------

MEMO = type(functools.cache(lambda: None))


def bound_wrappers(module):
    """{qualified name: wrapper} of the module's own functions that it binds
    wrapped: its call-once caches and its classes' static methods."""
    found = {}
    for name, value in vars(module).items():
        if isinstance(value, type) and value.__module__ == module.__name__:
            for attr, method in vars(value).items():
                if isinstance(method, staticmethod):
                    found[f"{name}.{attr}"] = method
        elif isinstance(value, MEMO) and defined_in(module, value):
            found[name] = value
    return found


def python_wrapper(wrapper, module):
    """The same wrapper around a Python function of `module` that declares the same annotation texts."""
    twin = python_twin(wrapper.__wrapped__, module)
    if isinstance(wrapper, staticmethod):
        return staticmethod(twin)
    return functools.lru_cache(**wrapper.cache_parameters())(twin)


def test_wrapped_functions_resolve_as_python_ones_wrapped_alike(load_module):
    faults, seen = [], set()
    for module_name in ANNOTATIONS:
        module = load_module(module_name)
        for name, wrapper in bound_wrappers(module).items():
            seen.add(f"{module_name}.{name}")
            twin = python_wrapper(wrapper, module)
            for tool, resolve, resolve_twin in RESOLVERS:
                got, expected = outcome(resolve, wrapper), outcome(resolve_twin, twin)
                if got != expected:
                    faults.append((module_name, name, tool, got, expected))
    # A memo around a function that declares nothing, and a static method.
    assert {"lvs.double_arrow", "solidview.KTrans.multiply"} <= seen
    assert faults == []
