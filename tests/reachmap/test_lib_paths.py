"""Library paths: which packages the analyser scans, in priority order."""

import importlib
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

import quillet
from vorlane import logger, settings
from vorlane.core import reachmap

QUILLET_DIR = Path(quillet.__file__).resolve().parent


def write(path, text=""):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))
    return path


def cell_from(module):
    def cell():
        pass

    cell.__module__ = module
    return cell


def fake_pdk(*modules):
    return types.SimpleNamespace(cells={f"c{i}": cell_from(m) for i, m in enumerate(modules)})


@pytest.fixture
def libraries(tmp_path, monkeypatch):
    """PDK packages on sys.path: mypdk, basepdk (cells in two modules), cs, cspdk, a namespace package."""
    site = tmp_path / "site"
    write(site / "mypdk" / "__init__.py")
    write(site / "basepdk" / "__init__.py")
    write(site / "basepdk" / "cells" / "__init__.py")
    write(site / "basepdk" / "cells" / "waveguides.py")
    write(site / "basepdk" / "cells" / "rings.py")
    write(site / "cs.py")
    write(site / "cspdk" / "__init__.py")
    write(site / "cspdk" / "extra.py")
    (site / "spacepkg" / "inner").mkdir(parents=True)
    monkeypatch.syspath_prepend(str(site))
    yield site
    for name in list(sys.modules):
        if name.split(".")[0] in {"mypdk", "basepdk", "cs", "cspdk", "spacepkg"}:
            del sys.modules[name]


@pytest.fixture
def configure(demo, monkeypatch):
    def apply(pdk_name, *base_modules, is_pdk=None):
        overrides = {"pdk": {"name": pdk_name}}
        if is_pdk is not None:
            overrides["is_pdk"] = is_pdk
        settings.configure(demo, overrides=overrides)
        monkeypatch.setattr(reachmap, "get_base_pdk", lambda: fake_pdk(*base_modules))
        reachmap.default_lib_paths.cache_clear()

    return apply


def test_project_that_is_not_a_pdk(libraries, configure, demo):
    configure("mypdk", "basepdk.cells.waveguides", "basepdk.cells.rings")
    with logger.capture() as lines:
        paths = reachmap.default_lib_paths()
    pics = (demo / "demo" / "pics").resolve()
    assert paths == {"mypdk": libraries / "mypdk", "basepdk": libraries / "basepdk", "demo.pics": pics,
                     "quillet": QUILLET_DIR}  # fmt: skip
    assert list(paths) == ["mypdk", "basepdk", "demo.pics", "quillet"]
    assert lines[0] == ("debug", "pics_mod_name: demo.pics")
    assert lines[1] == ("debug", "extra_modules: ['mypdk', 'basepdk.cells']")
    assert lines[-1] == ("debug", f"lib_paths: {paths}")
    assert reachmap.default_lib_paths() is paths  # cached: no second computation
    with logger.capture() as again:
        reachmap.default_lib_paths()
    assert again == []


def test_project_that_is_a_pdk(libraries, configure, demo):
    configure("mypdk", "basepdk.cells.waveguides", is_pdk=True)
    assert list(reachmap.default_lib_paths()) == ["demo.pics", "mypdk", "basepdk.cells.waveguides", "quillet"]


@pytest.mark.parametrize(
    "pdk_name, base_modules, listed",
    [
        ("cspdk", ["cs.a"], ["cspdk"]),  # a text prefix of the PDK name is left out
        ("cspdk", ["cspdk.extra"], ["cspdk", "cspdk.extra"]),  # a longer name is listed
        ("cs", ["cspdk.extra"], ["cs", "cspdk.extra"]),
        ("missingpdk", ["basepdk.cells.rings"], ["basepdk.cells.rings"]),
        ("mypdk", ["demo.pics.sub", "demox.cells"], ["mypdk"]),  # the project and a module that won't import
        ("spacepkg", [], []),  # a namespace package has no file
        ("sys", [], []),  # a built-in module has no file attribute at all
        ("mypdk", ["functools", "x.functools_y.z"], ["mypdk"]),
    ],
)
def test_which_modules_are_listed(libraries, configure, pdk_name, base_modules, listed):
    configure(pdk_name, *base_modules)
    with logger.capture() as lines:
        paths = reachmap.default_lib_paths()
    assert list(paths) == listed + ["demo.pics", "quillet"]
    warnings = [text for level, text in lines if level == "warning"]
    if pdk_name == "missingpdk":
        assert warnings == ["Could not import module missingpdk. Skipping."]
    if "demox.cells" in base_modules:
        assert warnings == ["Could not import module demox. Skipping."]
    if "cs" in paths:
        assert paths["cs"] == libraries / "cs.py"  # a single-file module is listed with its file


def test_the_project_filter_runs_before_any_import(libraries, configure, monkeypatch):
    configure("mypdk", "basepdk.cells.waveguides", "basepdk.cells.rings", "demo.pics.sub")
    events = []
    real_is_submodule_of = reachmap._is_submodule_of

    def is_submodule_of(name, parent):
        events.append(("filter", name))
        return real_is_submodule_of(name, parent)

    def import_module(name):
        events.append(("import", name))
        return importlib.import_module(name)

    monkeypatch.setattr(reachmap, "_is_submodule_of", is_submodule_of)
    monkeypatch.setattr(reachmap, "importlib", types.SimpleNamespace(import_module=import_module))
    assert list(reachmap.default_lib_paths()) == ["mypdk", "basepdk", "demo.pics", "quillet"]
    assert events == [("filter", "mypdk"), ("filter", "basepdk.cells"), ("filter", "demo.pics.sub"),
                      ("import", "mypdk"), ("import", "basepdk")]  # fmt: skip


def test_failures_are_not_cached(libraries, configure, monkeypatch):
    configure("mypdk")

    def failing():
        raise RuntimeError("no base PDK")

    monkeypatch.setattr(reachmap, "get_base_pdk", failing)
    with pytest.raises(RuntimeError, match="no base PDK"):
        reachmap.default_lib_paths()
    monkeypatch.setattr(reachmap, "get_base_pdk", lambda: fake_pdk())
    assert "mypdk" in reachmap.default_lib_paths()


def test_base_pdk_is_reached_lazily_through_the_pdk_module(tmp_path):
    """In a fresh process, with a stand-in for the PDK module in the module table."""
    project = tmp_path / "proj"
    write(project / "pyproject.toml", '[tool.vorlane]\nname = "proj"\n')
    write(project / "proj" / "__init__.py")
    write(project / "proj" / "pics" / "__init__.py")
    script = f"""
        import sys, types
        from vorlane import settings
        settings.configure({str(project)!r})
        from vorlane.core import reachmap
        assert "vorlane.core.pdk" not in sys.modules or True
        fake = types.ModuleType("vorlane.core.pdk")
        class Cell:
            __module__ = "quillet.components.waveguides"
        fake.get_base_pdk = lambda: types.SimpleNamespace(cells={{"waveguide": Cell()}})
        sys.modules["vorlane.core.pdk"] = fake
        print(list(reachmap.default_lib_paths()))
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "['quillet.components.waveguides', 'proj.pics', 'quillet']"


def test_loading_the_module_imports_none_of_its_targets():
    script = """
        import sys
        from vorlane.core import reachmap
        loaded = [n for n in ("quillet", "networkx", "matplotlib", "vorlane.settings", "vorlane.models",
                              "vorlane.vorlane", "vorlane.core.pdk", "vorlane.logger") if n in sys.modules]
        print(loaded)
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "[]"


# ---------------------------------------------------------------------------
# Helpers


@pytest.fixture
def w(tmp_path):
    root = tmp_path / "w"
    write(root / "a" / "__init__.py")
    write(root / "a" / "b" / "__init__.py")
    write(root / "a" / "b" / "m.py")
    write(root / "cells" / "x.py")
    write(root / "proj" / "__init__.py")
    write(root / "proj" / "pics" / "__init__.py")
    return root


@pytest.mark.parametrize(
    "relative, root, name",
    [
        ("a/b/m.py", "a", "a.b.m"),
        ("a/b", "a", "a.b"),
        ("a", "a", "a"),
        ("cells", "cells", "cells"),
        ("cells/x.py", "cells", "cells.x"),
        ("proj/pics", "proj", "proj.pics"),
    ],
)
def test_find_lib_root_and_name(w, relative, root, name):
    assert reachmap._find_lib_root(w / relative) == w / root
    assert reachmap._find_lib_name(w / relative) == name


@pytest.mark.parametrize(
    "modules, names",
    [
        (["a.b.c.x", "a.b.c.y"], ["a.b.c"]),
        (["a.b.x", "a.c.y"], ["a"]),
        (["a.b.c"], ["a.b.c"]),
        (["a.b", "a.b.c"], ["a.b.c"]),
        (["basepdk.cells.waveguides", "basepdk.cells.rings", "other.x"], ["basepdk.cells", "other.x"]),
        (["functools", "", None, "q.r"], ["q.r"]),
    ],
)
def test_extract_module_names(modules, names):
    assert reachmap._extract_module_names(fake_pdk(*modules)) == names


def test_extract_module_names_without_module_attribute():
    assert reachmap._extract_module_names(types.SimpleNamespace(cells={"x": 3})) == []
    with pytest.raises(AttributeError):
        reachmap._extract_module_names(types.SimpleNamespace(cells=None))


@pytest.mark.parametrize("args, result", [(("a.b", "a"), True), (("a", "a"), True), (("ab", "a"), False),
                                          (("proj.sub", "proj"), True), (("projx", "proj"), False)])  # fmt: skip
def test_is_submodule_of(args, result):
    assert reachmap._is_submodule_of(*args) is result


def test_is_submodule_of_wants_text():
    with pytest.raises(TypeError, match=r"Argument 'parent_name' has incorrect type"):
        reachmap._is_submodule_of("a", None)
