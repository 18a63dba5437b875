"""Project import: module names, the import of whole projects and single files."""

import inspect
import json
import sys
import textwrap
from pathlib import Path

import pytest

from vorlane import logger, settings
from vorlane.core import imports


def write(path, text=""):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))
    return path


# ---------------------------------------------------------------------------
# Surface


def test_module_surface():
    assert imports.__doc__ == "Utility functions for importing modules from file paths."
    names = [name for name in vars(imports) if not name.startswith("__")]
    assert names == [
        "ast", "importlib", "re", "sys", "Iterable", "cache", "chain", "Path", "ModuleType", "TYPE_CHECKING",
        "lazy_import", "yaml", "ql", "log", "settings",
        "import_modules", "import_path", "resolve_modname", "_import_path_with_name",
        "get_cells_from_regex", "_find_decorator_lines", "_extract_function_name", "import_picyml",
        "find_partial_definition", "_find_partial_definition_in_base_pdk", "_find_partial_definition_in_project",
        "_find_partial_definition", "_is_global_assignment", "_contains_partial_call",
    ]  # fmt: skip
    assert imports.importlib.util is sys.modules["importlib.util"]
    assert imports.TYPE_CHECKING is False
    wrapper = imports._find_partial_definition_in_base_pdk
    assert callable(wrapper.cache_clear) and wrapper.__wrapped__.__name__ == "_find_partial_definition_in_base_pdk"


@pytest.mark.parametrize(
    "function, signature, first_line",
    [
        (imports.import_modules,
         "(*, reload: 'bool' = False, paths: 'Iterable[Path]' = (), from_project: 'bool' = True)"
         " -> 'tuple[dict[Path, ModuleType], dict[Path, tuple[str, Exception]]]'",
         "Import all modules from a given directory."),
        (imports.import_path, "(path: 'Path', *, reload: 'bool' = False) -> 'ModuleType'",
         "Import a module from a given path."),
        (imports.resolve_modname, "(path: 'Path') -> 'str'", "Resolve the module name from a given path."),
        (imports._import_path_with_name,
         "(module_name: 'str', path: 'Path', *, reload: 'bool' = False) -> 'ModuleType'", None),
        (imports.import_picyml, "(path, module_name=None, *, reload=False)", None),
    ],
)  # fmt: skip
def test_signatures(function, signature, first_line):
    assert str(inspect.signature(function)) == signature
    assert function.__module__ == "vorlane.core.imports"
    assert (function.__doc__.splitlines()[0] if function.__doc__ else None) == first_line


def test_import_modules_takes_keywords_only(demo):
    with pytest.raises(TypeError):
        imports.import_modules(True)


# ---------------------------------------------------------------------------
# Module names


@pytest.fixture
def tree(tmp_path):
    """R (no package) holding pkg/ and pkg/sub/ (packages) and a loose file."""
    root = tmp_path / "R"
    for path in ["pkg/__init__.py", "pkg/sub/__init__.py", "pkg/sub/mod.py", "loose.py", "__main__.py",
                 "pkg/sub/ring.pic.yml", "pkg/dotted.name.py", "plain/cells.py"]:  # fmt: skip
        write(root / path)
    return root


@pytest.mark.parametrize(
    "relative, name",
    [
        ("pkg/sub/mod.py", "pkg.sub.mod"),
        ("pkg/sub/__init__.py", "pkg.sub"),
        ("pkg/sub", "pkg.sub"),
        ("pkg/sub/ring.pic.yml", "pkg.sub.ring_picyml"),
        ("pkg/dotted.name.py", "pkg.dotted.name"),
        ("pkg/missing.py", "pkg.missing"),
        ("loose.py", "loose"),
        ("plain/cells.py", "cells"),
        ("__main__.py", ""),
        ("pkg", "pkg"),
    ],
)
def test_resolve_modname(tree, relative, name):
    before = dict(sys.modules)
    assert imports.resolve_modname(tree / relative) == name
    assert imports.resolve_modname(str(tree / relative)) == name
    assert sys.modules == before


def test_resolve_modname_relative_text_and_symlink(tree, monkeypatch):
    monkeypatch.chdir(tree / "pkg")
    assert imports.resolve_modname("sub/mod.py") == "pkg.sub.mod"
    (tree / "link.py").symlink_to(tree / "pkg" / "sub" / "mod.py")
    assert imports.resolve_modname(tree / "link.py") == "pkg.sub.mod"


def test_chain_walk_stops_at_the_root():
    # "/" is its own parent: the walk ends there whatever it holds.
    assert imports.resolve_modname("/") == ""
    assert imports.resolve_modname("/some_missing_file.py") == "some_missing_file"


# ---------------------------------------------------------------------------
# import_modules on the demo project


EXPECTED_MODULES = [
    "demo.pics",
    "demo.pics.mzi",
    "demo.pics.sub",
    "demo.pics.lambdas",
    "demo.pics.partials",
    "demo.pics.branches",
    "demo.pics.tagged_picyml",
    "demo.pics.waveguide_long",
    "demo.pics.mzi_yaml_picyml",
    "demo.pics.sub.deep",
    "demo.pics.sub.deep.rings",
    "loose_cell",
]


def test_import_modules_whole_project(pics):
    real_json = sys.modules["json"]
    with logger.capture() as lines:
        modules, errors = imports.import_modules()

    assert sorted(m.__name__ for m in modules.values()) == sorted(EXPECTED_MODULES)
    for path, module in modules.items():
        assert path == Path(module.__file__).resolve() and sys.modules[module.__name__] is module
    # Ordered by (project package first, top-level name, depth, name length); the
    # pics directory's stem is "pics", so every module sorts in the second group.
    names = [m.__name__ for m in modules.values()]
    keys = [(n.split(".")[0], n.count("."), len(n)) for n in names]
    assert keys == sorted(keys)
    assert modules[pics / "__init__.py"].__name__ == "demo.pics"
    assert modules[pics / "mzi_yaml.pic.yml"].__name__ == "demo.pics.mzi_yaml_picyml"

    assert {path.relative_to(pics).as_posix(): name for path, (name, _) in errors.items()} == {
        "broken.py": "demo.pics.broken",
        "lastline.py": "demo.pics.lastline",
        "loose/json.py": "json",
    }
    assert isinstance(errors[pics / "broken.py"][1], RuntimeError)
    assert isinstance(errors[pics / "lastline.py"][1], SyntaxError)
    refused = errors[pics / "loose" / "json.py"][1]
    assert type(refused) is ImportError and "standard-library module 'json'" in str(refused)
    assert sys.modules["json"] is real_json and "demo.pics.broken" not in sys.modules
    assert "demo.pics.ignored" not in sys.modules

    debug = [text for level, text in lines if level == "debug"]
    assert f"Skipping ignored path: {pics / 'ignored.py'}" in debug
    assert f"Imported module 'demo.pics.mzi' from {pics / 'mzi.py'}" in debug
    assert f"Failed to import module from {pics / 'broken.py'}" in debug
    # The failure line names neither module nor exception.
    assert not any("broken on purpose" in text for text in debug)


def test_sort_key_puts_the_pics_package_first(tmp_path, project_copy):
    root = project_copy("demo")
    cells = root / "cells"
    for path in ["__init__.py", "b.py", "a/__init__.py", "a/long_name.py"]:
        write(cells / path)
    outside = tmp_path / "outside"
    write(outside / "aaa" / "__init__.py")
    write(outside / "aaa" / "x.py")
    write(outside / "other.py")
    settings.configure(root, overrides={"paths": {"pics": "cells"}})
    given = [outside / "other.py", outside / "aaa" / "x.py", cells / "a" / "long_name.py", cells / "b.py",
             cells / "__init__.py"]  # fmt: skip
    modules, errors = imports.import_modules(paths=given, from_project=False)
    assert errors == {}
    assert [m.__name__ for m in modules.values()] == ["cells", "cells.b", "cells.a.long_name", "aaa.x", "other"]


def test_given_paths_and_project_filter(tmp_path, pics):
    outside = write(tmp_path / "elsewhere" / "stray.py", "VALUE = 1\n")
    with logger.capture() as lines:
        modules, errors = imports.import_modules(paths=[outside, pics / "mzi.py", "./ignored.py"])
    assert [m.__name__ for m in modules.values()] == ["demo.pics.mzi"]
    assert errors == {} and "stray" not in sys.modules and lines[-1][1].startswith("Imported module")

    modules, errors = imports.import_modules(paths=[outside], from_project=False)
    assert [m.__name__ for m in modules.values()] == ["stray"] and errors == {}


def test_ignore_matches_exact_relative_text(pics, demo):
    settings.configure(demo, overrides={"ignore": ["sub/deep/rings.py", "./mzi.py", str(pics / "partials.py")]})
    modules, _ = imports.import_modules(paths=[pics / "sub" / "deep" / "rings.py", pics / "mzi.py",
                                               pics / "partials.py"])  # fmt: skip
    assert [m.__name__ for m in modules.values()] == ["demo.pics.mzi", "demo.pics.partials"]
    assert "demo.pics.sub.deep.rings" not in sys.modules


@pytest.mark.parametrize("empty", [[], ()])
def test_empty_paths_select_the_default_set(pics, empty):
    modules, _ = imports.import_modules(paths=empty)
    assert len(modules) == len(EXPECTED_MODULES)


def test_exhausted_iterator_imports_nothing(pics):
    assert imports.import_modules(paths=iter([])) == ({}, {})


def test_missing_pics_directory(demo, tmp_path):
    settings.configure(demo, overrides={"paths": {"pics": "nowhere"}})
    with pytest.raises(NotADirectoryError, match=r"^Given path should be a directory\. Got: '.*nowhere'\.$"):
        imports.import_modules(paths=[tmp_path], from_project=False)


def test_reload_runs_only_the_target_again(pics):
    counter = write(pics / "counted.py", "import builtins\nbuiltins.RUNS = getattr(builtins, 'RUNS', 0) + 1\n")
    import builtins

    builtins.RUNS = 0
    modules, _ = imports.import_modules(paths=[counter, counter])
    assert builtins.RUNS == 1 and len(modules) == 1
    first = modules[counter]
    package = sys.modules["demo.pics"]
    modules, _ = imports.import_modules(paths=[counter, counter], reload=True)
    assert builtins.RUNS == 3 and len(modules) == 1
    assert modules[counter] is sys.modules["demo.pics.counted"] is not first
    assert sys.modules["demo.pics"] is package
    del builtins.RUNS


def test_a_non_path_item_ends_the_call(pics):
    with pytest.raises(TypeError):
        imports.import_modules(paths=[pics / "mzi.py", 3])
    assert "demo.pics.mzi" in sys.modules


# ---------------------------------------------------------------------------
# import_path and _import_path_with_name


def test_import_path_of_a_package_init(pics):
    init = pics / "sub" / "__init__.py"
    module = imports.import_path(init)
    assert module.__name__ == "demo.pics.sub" and module.__file__ == str(init)
    assert module.__package__ == "demo.pics.sub" and module.__spec__.name == "demo.pics.sub"
    assert module.__loader__ is module.__spec__.loader
    assert imports.import_path(pics / "sub") is module
    reloaded = imports.import_path(init, reload=True)
    assert reloaded is not module and sys.modules["demo.pics.sub"] is reloaded
    assert sys.modules["demo.pics"].__file__ == str(pics / "__init__.py")


def test_module_is_registered_while_its_code_runs(pics):
    path = write(pics / "selfseen.py", "import sys\nSEEN = sys.modules[__name__]\n")
    module = imports.import_path(path)
    assert module.SEEN is module


def test_failed_import_restores_the_previous_module(pics):
    path = write(pics / "flaky.py", "VALUE = 1\n")
    first = imports.import_path(path)
    write(path, "VALUE = 2\nraise ValueError('now broken')\n")
    with pytest.raises(ValueError, match="now broken"):
        imports.import_path(path, reload=True)
    assert sys.modules["demo.pics.flaky"] is first and first.VALUE == 1

    fresh = write(pics / "fresh_fail.py", "raise KeyError('x')\n")
    for _ in range(2):  # runs again on the second attempt
        with pytest.raises(KeyError):
            imports.import_path(fresh)
        assert "demo.pics.fresh_fail" not in sys.modules


class RestoringRecorded(dict):
    """sys.modules whose removal of a name records the exception being
    handled and then, where told, is interrupted."""

    def __init__(self, *args, interrupt=False):
        super().__init__(*args)
        self.interrupt, self.handled = interrupt, []

    def __delitem__(self, name):
        super().__delitem__(name)
        self.handled.append(repr(sys.exception()))
        if self.interrupt:
            raise KeyboardInterrupt("restoring")


class SysWith:
    def __init__(self, modules):
        self.modules = modules

    def __getattr__(self, name):
        return getattr(sys, name)


def python_import(modules, name, path):
    """The import's registration and restore, in plain Python."""
    modules[name] = object()
    try:
        exec(compile(path.read_text(), str(path), "exec"), {})
    except BaseException:
        del modules[name]
        raise


def chain(exc):
    found = []
    while exc is not None:
        found.append((type(exc).__name__, str(exc)))
        exc = exc.__context__
    return found


# The previous entry is put back while the import's failure is handled, as
# an except clause puts it back: what runs there sees the failure, and
# Ctrl-C meanwhile goes on with the failure as its context.
@pytest.mark.parametrize("interrupt", [False, True], ids=["restored", "interrupted"])
def test_a_failed_import_is_undone_while_its_failure_is_handled(pics, monkeypatch, interrupt):
    path = write(pics / "undone.py", "raise ValueError('broken')\n")
    found = []
    for run in (lambda modules: imports._import_path_with_name("demo.pics.undone", path),
                lambda modules: python_import(modules, "demo.pics.undone", path)):  # fmt: skip
        modules = RestoringRecorded(sys.modules, interrupt=interrupt)
        monkeypatch.setattr(imports, "sys", SysWith(modules))
        with pytest.raises(BaseException) as raised:
            run(modules)
        found.append((chain(raised.value), modules.handled, "demo.pics.undone" in modules))
    assert found[0] == found[1]
    assert found[0][1] == ["ValueError('broken')"]


def test_a_registered_module_from_another_project_file_is_replaced(pics):
    first = write(pics / "one.py", "WHO = 'one'\n")
    second = write(pics / "two.py", "WHO = 'two'\n")
    imports._import_path_with_name("demo.pics.shared_name", first)
    module = imports._import_path_with_name("demo.pics.shared_name", second)
    assert module.WHO == "two" and sys.modules["demo.pics.shared_name"] is module
    assert imports._import_path_with_name("demo.pics.shared_name", second) is module


def test_a_module_from_outside_the_project_is_never_replaced(pics):
    real_settings = sys.modules["vorlane.settings"]
    path = write(pics / "impostor.py", "raise AssertionError('must not run')\n")
    with pytest.raises(ImportError, match="not part of the project") as caught:
        imports._import_path_with_name("vorlane.settings", path, reload=True)
    assert caught.value.name == "vorlane.settings" and caught.value.path == str(path)
    assert sys.modules["vorlane.settings"] is real_settings


@pytest.mark.parametrize(
    "relative, name, message",
    [
        ("loose/json.py", "json", "clashes with the standard-library module 'json'"),
        ("loose/sys.py", "sys", "clashes with the built-in module 'sys'"),
        ("loose/__main__.py", "", "its module name is empty"),
    ],
)
def test_reserved_names_are_refused(pics, relative, name, message):
    path = write(pics / relative, "raise AssertionError('must not run')\n")
    before = sys.modules.get(name)
    with pytest.raises(ImportError, match=message):
        imports.import_path(path)
    assert sys.modules.get(name) is before
    modules, errors = imports.import_modules(paths=[path])
    assert modules == {} and errors[path][0] == name and isinstance(errors[path][1], ImportError)


def test_import_path_with_name_errors(tmp_path):
    text_file = write(tmp_path / "notes.txt", "x")
    with pytest.raises(ImportError, match=r"^Could not find a module specification for 'notes' at PosixPath\("):
        imports._import_path_with_name("notes", text_file)
    with pytest.raises(TypeError, match=r"Argument 'module_name' has incorrect type \(expected str, got int\)"):
        imports._import_path_with_name(1, text_file)
    empty_dir = tmp_path / "nopkg"
    empty_dir.mkdir()
    with pytest.raises(FileNotFoundError):
        imports.import_path(empty_dir)
    assert "nopkg" not in sys.modules


def test_an_enclosing_package_failure_stops_the_chain(tmp_path):
    write(tmp_path / "top" / "__init__.py")
    write(tmp_path / "top" / "bad" / "__init__.py", "raise OSError('bad package')\n")
    target = write(tmp_path / "top" / "bad" / "leaf.py")
    with pytest.raises(OSError, match="bad package"):
        imports.import_path(target)
    assert "top" in sys.modules and "top.bad" not in sys.modules and "top.bad.leaf" not in sys.modules
    del sys.modules["top"]


def test_registered_module_without_file(tmp_path, monkeypatch):
    import types

    path = write(tmp_path / "filelessmod.py")
    monkeypatch.setitem(sys.modules, "filelessmod", types.ModuleType("filelessmod"))
    with pytest.raises(AttributeError):
        imports.import_path(path)


def test_late_binding_of_the_helpers(pics, monkeypatch):
    calls = []
    original = imports._import_path_with_name

    def spy(name, path, *, reload=False):
        calls.append((name, Path(path).name, reload))
        return original(name, path, reload=reload)

    monkeypatch.setattr(imports, "_import_path_with_name", spy)
    imports.import_path(pics / "sub" / "deep" / "rings.py", reload=True)
    assert calls == [("demo", "demo", False), ("demo.pics", "pics", False), ("demo.pics.sub", "sub", False),
                     ("demo.pics.sub.deep", "deep", False), ("demo.pics.sub.deep.rings", "rings.py", True)]  # fmt: skip
    monkeypatch.setattr(imports, "resolve_modname", lambda path: "named-by-test")
    _, errors = imports.import_modules(paths=[pics / "broken.py"])
    assert errors[pics / "broken.py"][0] == "named-by-test"


def test_keyboard_interrupt_is_not_collected(pics, monkeypatch):
    def interrupt(path, *, reload=False):
        raise KeyboardInterrupt

    monkeypatch.setattr(imports, "import_path", interrupt)
    with pytest.raises(KeyboardInterrupt):
        imports.import_modules(paths=[pics / "mzi.py"])


def test_json_reference_is_untouched_after_refusal():
    assert json.dumps([1]) == "[1]"
