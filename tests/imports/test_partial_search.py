"""The search for the file that defines a partial cell."""

import ast
import sys
import textwrap
import types

import pytest

from vorlane import settings
from vorlane.core import imports


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))
    return path


@pytest.mark.parametrize(
    "name, relative",
    [
        ("splitter_wide", "partials.py"),  # module level
        ("waveguide_medium", "branches.py"),  # else branch of a module-level if
        ("waveguide_short", None),  # first branch of an if
        ("waveguide_inner", None),  # inside a function
        ("bend_tight", "lambdas.py"),  # next to lambdas and conditional expressions
        ("scale", None),  # a lambda is no partial
        ("nowhere", None),
    ],
)
def test_project_definitions(pics, name, relative):
    found = imports.find_partial_definition(name)
    assert found == (None if relative is None else pics / relative)


@pytest.mark.parametrize(
    "text, found",
    [
        ("x = partial(f)\n", True),
        ("x = functools.partial(f, a=1)\n", True),
        ("x = y = partial(f)\n", True),
        ("x, y = partial(f), 2\n", True),
        ("x: object = partial(f)\n", False),  # annotated assignment
        ("x = f(partial)\n", False),
        ("x = 2\n", False),
        ("class C:\n    x = partial(f)\n", False),
        ("for i in []:\n    pass\nelse:\n    x = partial(f)\n", True),
        ("while False:\n    pass\nelse:\n    x = partial(f)\n", True),
        ("try:\n    pass\nexcept E:\n    x = partial(f)\n", False),
        ("try:\n    pass\nexcept E:\n    pass\nelse:\n    x = partial(f)\n", True),
        ("try:\n    pass\nfinally:\n    x = partial(f)\n", False),
        ("with c:\n    x = partial(f)\n", False),
        ("if a:\n    pass\nelif b:\n    pass\nelse:\n    x = partial(f)\n", False),
        ("if a:\n    if b:\n        pass\n    else:\n        x = partial(f)\n", False),
        ("y = (lambda: 1) if c else (lambda: 2)\nx = partial(f)\n", True),
    ],
)
def test_module_level_rules(demo, pics, text, found):
    write(pics / "case.py", text)
    expected = pics / "case.py" if found else None
    assert imports.find_partial_definition("x") == expected
    # The same answers through the module's own tests called one node at a time.
    tree = ast.parse(textwrap.dedent(text))
    answers = [
        imports._is_global_assignment(tree, node) and imports._contains_partial_call(node, "x")
        for node in ast.walk(tree)
        if isinstance(node, ast.Assign)
    ]
    assert any(answers) == found


def test_unreadable_and_invalid_files_are_skipped(pics):
    write(pics / "a_syntax.py", "x = partial(f\n")
    (pics / "a_latin1.py").write_bytes(b"# caf\xe9\nx = partial(f)\n")
    (pics / "a_dir.py").mkdir()
    write(pics / "z_good.py", "x = partial(f)\n")
    assert imports.find_partial_definition("x") == pics / "z_good.py"


def test_other_errors_propagate(pics, monkeypatch):
    write(pics / "case.py", "x = partial(f)\n")

    def boom(node, partial_name):
        raise RuntimeError("boom")

    monkeypatch.setattr(imports, "_contains_partial_call", boom)
    with pytest.raises(RuntimeError, match="boom"):
        imports.find_partial_definition("x")


def test_replaced_tests_are_used(pics, monkeypatch):
    write(pics / "case.py", "def f():\n    x = 1\n")
    monkeypatch.setattr(imports, "_is_global_assignment", lambda tree, node: True)
    monkeypatch.setattr(imports, "_contains_partial_call", lambda node, name: node.targets[0].id == name)
    assert imports.find_partial_definition("x") == pics / "case.py"


def test_partial_name_must_be_text(pics):
    for function in (imports.find_partial_definition, imports._find_partial_definition_in_project,
                     imports._find_partial_definition_in_base_pdk.__wrapped__):  # fmt: skip
        with pytest.raises(TypeError, match=r"Argument 'partial_name' has incorrect type \(expected str, got int\)"):
            function(1)
    with pytest.raises(TypeError, match="partial_name"):
        imports._find_partial_definition(b"x", [])
    with pytest.raises(TypeError, match="partial_name"):
        imports._contains_partial_call(ast.parse("x = 1").body[0], None)


def test_missing_pics_directory_gives_none(demo):
    settings.configure(demo, overrides={"paths": {"pics": "nowhere"}})
    assert imports.find_partial_definition("splitter_wide") is None


# ---------------------------------------------------------------------------
# The PDK stage


@pytest.fixture
def pdk_package(tmp_path, demo, monkeypatch):
    """A PDK package `fakepdk` that defines `splitter_wide` too, not yet loaded."""
    package = tmp_path / "fakepdk"
    write(package / "__init__.py", '"""A PDK."""\n')
    write(package / "cells" / "shapes.py", "splitter_wide = partial(f, 1)\nonly_pdk = partial(f)\n")
    settings.configure(demo, overrides={"pdk": {"name": "fakepdk"}})
    monkeypatch.syspath_prepend(str(tmp_path))
    yield package
    sys.modules.pop("fakepdk", None)


def test_pdk_definition_wins(pdk_package, pics):
    import fakepdk  # noqa: F401

    assert imports.find_partial_definition("splitter_wide") == pdk_package / "cells" / "shapes.py"
    assert imports.find_partial_definition("only_pdk") == pdk_package / "cells" / "shapes.py"


def test_pdk_not_loaded_is_not_remembered(pdk_package, pics):
    assert "fakepdk" not in sys.modules
    assert imports.find_partial_definition("splitter_wide") == pics / "partials.py"
    assert imports.find_partial_definition("only_pdk") is None
    import fakepdk  # noqa: F401

    assert imports.find_partial_definition("splitter_wide") == pdk_package / "cells" / "shapes.py"
    assert imports.find_partial_definition("only_pdk") == pdk_package / "cells" / "shapes.py"


def test_base_stage_answers_from_its_memo(pdk_package, pics, monkeypatch):
    import fakepdk  # noqa: F401

    assert imports.find_partial_definition("nowhere") is None
    reads = []
    monkeypatch.setattr(imports, "_find_partial_definition",
                        lambda name, glob: reads.append(list(glob)) or None)  # fmt: skip
    assert imports.find_partial_definition("nowhere") is None
    # Only the project stage scanned again.
    assert len(reads) == 1 and all(path.is_relative_to(pics) for path in reads[0])


@pytest.mark.parametrize("file", [None, ""])
def test_pdk_module_without_file(demo, monkeypatch, pics, file):
    module = types.ModuleType("filelesspdk")
    module.__file__ = file
    monkeypatch.setitem(sys.modules, "filelesspdk", module)
    settings.configure(demo, overrides={"pdk": {"name": "filelesspdk"}})
    assert imports.find_partial_definition("splitter_wide") == pics / "partials.py"


def test_pdk_module_with_no_file_attribute(demo, monkeypatch):
    monkeypatch.setitem(sys.modules, "nofilepdk", types.ModuleType("nofilepdk"))
    settings.configure(demo, overrides={"pdk": {"name": "nofilepdk"}})
    with pytest.raises(AttributeError):
        imports.find_partial_definition("splitter_wide")


def test_single_file_pdk_contributes_only_its_file(tmp_path, demo, monkeypatch):
    write(tmp_path / "flatpdk.py", "from functools import partial\n\nflat_cell = partial(print)\n")
    write(tmp_path / "neighbour.py", "neighbour_cell = partial(f)\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    settings.configure(demo, overrides={"pdk": {"name": "flatpdk"}})
    import flatpdk  # noqa: F401

    try:
        assert imports.find_partial_definition("flat_cell") == tmp_path / "flatpdk.py"
        assert imports.find_partial_definition("neighbour_cell") is None
    finally:
        sys.modules.pop("flatpdk", None)


def test_scan_returns_the_candidate_as_given(tmp_path):
    path = write(tmp_path / "p.py", "x = partial(f)\n")
    given = str(path)

    class Named(type(path)):
        pass

    candidate = Named(given)
    assert imports._find_partial_definition("x", iter([candidate])) is candidate
    assert imports._find_partial_definition("y", [candidate]) is None
