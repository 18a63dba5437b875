"""Tests of the static call-graph analyser on small cell libraries built in tmp_path."""

from __future__ import annotations

import re
import textwrap
from pathlib import Path

import pytest

from vorlane.vorlane import generate_call_graph

ENTRY_KEYS = {
    "decorators",
    "resolved_decorators",
    "resolved_calls",
    "resolved_component_gets",
    "parameter_defaults",
    "resolved_parameter_defaults",
    "is_partial",
    "tags",
}

# A layout library as the analyser sees it: the decorator lives in a private
# module and is re-exported by the package, components come in by star import,
# and the package imports its own subpackage.
LAYOUT_LIBRARY = {
    "quillet/__init__.py": """
        from . import components
        from ._cell import cell, cell_with_module_name
        from .components import *
    """,
    "quillet/_cell.py": """
        def cell(func=None, /, **settings):
            return func

        def cell_with_module_name(func=None, /, **settings):
            return func
    """,
    "quillet/components/__init__.py": """
        from .straight import straight
    """,
    "quillet/components/straight.py": """
        from quillet._cell import cell

        @cell
        def straight(length=10.0):
            pass
    """,
}

# Cells of the project that the parent cells under test use.
PARTS = {
    "demo/__init__.py": "",
    "demo/parts.py": """
        from quillet import cell

        @cell
        def child():
            pass
    """,
}


def write_tree(root: Path, files: dict[str, str | bytes]) -> None:
    for relative, content in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(textwrap.dedent(content).lstrip("\n"), encoding="utf-8")


@pytest.fixture
def analyse(tmp_path):
    """Write a project next to the layout library and analyse both, project first."""

    def _analyse(files: dict[str, str | bytes], libs: tuple[str, ...] = ("demo", "quillet")) -> dict:
        write_tree(tmp_path, {**LAYOUT_LIBRARY, **PARTS, **files})
        return generate_call_graph({name: str(tmp_path / name.replace(".", "/")) for name in libs})

    return _analyse


# --------------------------------------------------------------------------
# Decorators


@pytest.mark.parametrize(
    ("files", "full_name", "decorators", "resolved", "tags"),
    [
        pytest.param(
            {"demo/cells.py": "from quillet import cell\n\n@cell\ndef wg():\n    pass\n"},
            "demo.cells.wg",
            ["cell"],
            ["quillet._cell.cell"],
            [],
            id="bare",
        ),
        pytest.param(
            {"demo/cells.py": "import quillet as ql\n\n@ql.cell\ndef wg():\n    pass\n"},
            "demo.cells.wg",
            ["ql.cell"],
            ["quillet._cell.cell"],
            [],
            id="attribute",
        ),
        pytest.param(
            {
                "demo/cells.py": """
                    import quillet as ql

                    @ql.cell(tags=["optical", "demo"], lvs_equivalent_ports=[["e1", "e2"]])
                    def wg():
                        pass
                """
            },
            "demo.cells.wg",
            ["ql.cell(tags=['optical', 'demo'], lvs_equivalent_ports=[['e1', 'e2']])"],
            ["quillet._cell.cell(...)"],
            ["optical", "demo"],
            id="call-with-tags",
        ),
        pytest.param(
            {"demo/cells.py": "from quillet._cell import cell_with_module_name as named\n\n@named\ndef wg():\n    pass\n"},
            "demo.cells.wg",
            ["named"],
            ["quillet._cell.cell_with_module_name"],
            [],
            id="alias",
        ),
        pytest.param(
            {
                "demo/deco.py": "from quillet import cell\n",
                "demo/pics/ring.py": "from ..deco import cell\n\n@cell()\ndef ring():\n    pass\n",
            },
            "demo.pics.ring.ring",
            ["cell()"],
            ["quillet._cell.cell(...)"],
            [],
            id="relative-import",
        ),
        pytest.param(
            {
                "demo/tools/__init__.py": "from .decorators import cell as component_cell\n",
                "demo/tools/decorators.py": "from quillet import cell\n",
                "demo/cells.py": "from demo.tools import component_cell\n\n@component_cell\ndef wg():\n    pass\n",
            },
            "demo.cells.wg",
            ["component_cell"],
            ["quillet._cell.cell"],
            [],
            id="re-export-chain",
        ),
        pytest.param(
            {"demo/cells.py": "import quillet._cell\n\n@quillet._cell.cell\ndef wg():\n    pass\n"},
            "demo.cells.wg",
            ["quillet._cell.cell"],
            ["quillet._cell.cell"],
            [],
            id="dotted-import",
        ),
        pytest.param(
            {"demo/cells.py": "from quillet import cell\ncomponent = cell\n\n@component\ndef wg():\n    pass\n"},
            "demo.cells.wg",
            ["component"],
            ["quillet._cell.cell"],
            [],
            id="module-level-alias",
        ),
        pytest.param(
            {"demo/cells.py": "import functools as ft\n\n@ft.cache\n@register\ndef wg():\n    pass\n"},
            "demo.cells.wg",
            ["ft.cache", "register"],
            ["functools.cache", "register"],
            [],
            id="outside-and-unresolvable",
        ),
        pytest.param(
            {"demo/cells.py": "def wg():\n    pass\n"},
            "demo.cells.wg",
            [],
            [],
            [],
            id="undecorated",
        ),
    ],
)
def test_decorators_are_written_and_resolved(analyse, files, full_name, decorators, resolved, tags):
    entry = analyse(files)["functions"][full_name]
    assert entry["decorators"] == decorators
    assert entry["resolved_decorators"] == resolved
    assert entry["tags"] == tags


def test_import_cycle_ends(analyse):
    graph = analyse(
        {
            "demo/a.py": "from demo.b import deco\n",
            "demo/b.py": "from demo.a import deco\n",
            "demo/cells.py": "from demo.a import deco\n\n@deco\ndef wg():\n    wg()\n",
        }
    )
    entry = graph["functions"]["demo.cells.wg"]
    assert isinstance(entry["resolved_decorators"][0], str)
    assert entry["resolved_calls"] == ["demo.cells.wg"]


# --------------------------------------------------------------------------
# Children: calls, component gets and parameter defaults


def parent_cell(header: str, signature: str, body: str) -> dict[str, str]:
    source = f"from quillet import cell\n{header}\n\n@cell\ndef parent({signature}):\n"
    source += textwrap.indent(textwrap.dedent(body).strip("\n") or "pass", "    ") + "\n"
    return {"demo/cells.py": source}


@pytest.mark.parametrize(
    ("header", "signature", "body", "expected"),
    [
        pytest.param(
            "from demo.parts import child",
            "",
            "return child()",
            {"resolved_calls": ["demo.parts.child"]},
            id="call",
        ),
        pytest.param(
            "from demo import parts",
            "",
            "parts.child(); parts.child()",
            {"resolved_calls": ["demo.parts.child"]},
            id="call-through-module",
        ),
        pytest.param(
            "import quillet as ql",
            "",
            "ql.components.straight()",
            {"resolved_calls": ["quillet.components.straight.straight"]},
            id="call-through-package-re-exports",
        ),
        pytest.param(
            "from quillet import straight",
            "",
            "straight()",
            {"resolved_calls": ["quillet.components.straight.straight"]},
            id="call-through-star-import",
        ),
        pytest.param(
            "import numpy as np",
            "",
            "np.zeros(3)",
            {"resolved_calls": ["numpy.zeros"]},
            id="call-leaving-analysed-code",
        ),
        pytest.param(
            "",
            "",
            """
            c = object()
            c.add_ref(len([]))
            print(c)
            """,
            {"resolved_calls": []},
            id="locals-and-builtins-do-not-resolve",
        ),
        pytest.param(
            "",
            "pdk",
            """
            get_component("child")
            pdk.get_component("straight", length=2)
            get_component("missing")
            get_component(pdk.name)
            """,
            {
                "resolved_component_gets": ["demo.parts.child", "quillet.components.straight.straight"],
                "resolved_calls": [],
            },
            id="get-component",
        ),
        pytest.param(
            "from demo.parts import child",
            "component=child, *, other=straight_ref",
            "",
            {
                "parameter_defaults": {"component": "child", "other": "straight_ref"},
                "resolved_parameter_defaults": {"component": "demo.parts.child", "other": "straight_ref"},
                "resolved_calls": [],
            },
            id="function-default",
        ),
        pytest.param(
            "",
            "length=10.0, name='child', *, layers=(1, 0), xs=None, width=w * 2",
            "",
            {
                "parameter_defaults": {
                    "length": "10.0",
                    "name": "'child'",
                    "layers": "(1, 0)",
                    "xs": "None",
                    "width": "w * 2",
                },
                "resolved_parameter_defaults": {
                    "length": 10.0,
                    "name": "child",
                    "layers": (1, 0),
                    "xs": None,
                    "width": "w * 2",
                },
                "resolved_calls": [],
                "resolved_component_gets": [],
            },
            id="literal-default",
        ),
    ],
)
def test_children_of_a_cell(analyse, header, signature, body, expected):
    entry = analyse(parent_cell(header, signature, body))["functions"]["demo.cells.parent"]
    assert {key: entry[key] for key in expected} == expected


@pytest.mark.parametrize(
    ("libs", "expected"),
    [
        (("demo", "quillet"), "demo.parts.straight"),
        (("quillet", "demo"), "quillet.components.straight.straight"),
    ],
)
def test_component_gets_resolve_by_short_name_in_library_order(analyse, libs, expected):
    files = {
        "demo/parts.py": "from quillet import cell\n\ndef helper():\n    pass\n\n@cell\ndef straight():\n    pass\n",
        "demo/cells.py": "def helper():\n    get_component('straight')\n    get_component('helper')\n",
    }
    entry = analyse(files, libs)["functions"]["demo.cells.helper"]
    # Undecorated functions are not cells, so "helper" does not resolve.
    assert entry["resolved_component_gets"] == [expected]


# --------------------------------------------------------------------------
# Partials


PARTIAL_HEADER = """
import functools
import functools as ft
from functools import partial
from quillet import cell

@cell(tags=["passive"])
def splitter(width=1):
    pass
"""


@pytest.mark.parametrize(
    "definition",
    [
        "wide = partial(splitter, width=2)",
        "wide = functools.partial(splitter, width=2)",
        "wide = ft.partial(splitter, width=2)",
        "if flag:\n    pass\nelse:\n    wide = partial(splitter, width=2)",
    ],
    ids=["partial", "functools.partial", "aliased-functools", "in-else-branch"],
)
def test_partial_of_a_cell_is_a_cell(analyse, definition):
    graph = analyse({"demo/cells.py": PARTIAL_HEADER + definition + "\n"})
    assert graph["functions"]["demo.cells.wide"] == {
        "decorators": [],
        "resolved_decorators": ["quillet._cell.cell(...)"],
        "resolved_calls": ["demo.cells.splitter"],
        "resolved_component_gets": [],
        "parameter_defaults": {"width": "2"},
        "resolved_parameter_defaults": {"width": 2},
        "is_partial": True,
        "tags": [],
    }


def test_partials_across_modules_and_of_partials(analyse):
    graph = analyse(
        {
            "demo/cells.py": PARTIAL_HEADER,
            "demo/more.py": """
                from functools import partial
                from demo.cells import splitter

                wide = partial(splitter, width=2)
                wider = partial(wide, width=3)
                printer = partial(print, end="")
                not_partial = dict(a=1)

                def factory():
                    inner = partial(splitter, width=4)
                    return get_component("wider")
            """,
        }
    )
    functions = graph["functions"]
    assert [name for name in functions if name.startswith("demo.more.")] == [
        "demo.more.wide",
        "demo.more.wider",
        "demo.more.printer",
        "demo.more.factory",
    ]
    assert functions["demo.more.wider"]["resolved_decorators"] == ["quillet._cell.cell(...)"]
    assert functions["demo.more.wider"]["resolved_calls"] == ["demo.more.wide"]
    assert functions["demo.more.printer"]["resolved_decorators"] == []
    assert functions["demo.more.printer"]["is_partial"] is True
    # A decorated partial counts among the cells that get_component finds.
    assert functions["demo.more.factory"]["resolved_component_gets"] == ["demo.more.wider"]


# --------------------------------------------------------------------------
# Schematics


SCHEMATIC = """
name: mzi_yaml
instances:
  s1: {component: child, settings: {width: 2}}
  w1: straight
  x1: {component: not_a_cell}
  me: {component: mzi_yaml}
"""


def test_schematic_entry(analyse, tmp_path):
    graph = analyse({"demo/pics/mzi_yaml.pic.yml": SCHEMATIC})
    assert graph["functions"]["demo.pics.mzi_yaml_picyml.mzi_yaml"] == {
        "decorators": ["yaml"],
        "resolved_decorators": ["yaml"],
        "resolved_calls": [],
        "resolved_component_gets": [
            "demo.parts.child",
            "demo.pics.mzi_yaml_picyml.mzi_yaml",
            "quillet.components.straight.straight",
        ],
        "parameter_defaults": {},
        "resolved_parameter_defaults": {},
        "is_partial": False,
        "tags": [],
    }
    assert graph["modules"]["demo.pics.mzi_yaml_picyml"] == {
        "path": str((tmp_path / "demo/pics/mzi_yaml.pic.yml").resolve()),
        "errors": [],
    }


@pytest.mark.parametrize(
    ("text", "error"),
    [
        ("", None),
        ("- just\n- a list\n", None),
        ("instances: [1\n", r"ParserError: expected ',' or '\]', but got '<stream end>' \(line 2\)"),
        ("instances:\n  a: !!python/object:os.system {}\n", r"ConstructorError: could not determine a constructor .* \(line 2\)"),
    ],
    ids=["empty", "not-a-mapping", "parser-error", "unsafe-tag"],
)
def test_schematic_that_does_not_load_keeps_its_cell(analyse, text, error):
    graph = analyse({"demo/pics/loose.pic.yml": text})
    entry = graph["functions"]["demo.pics.loose_picyml.loose"]
    assert entry["resolved_decorators"] == ["yaml"]
    assert entry["resolved_component_gets"] == []
    errors = graph["modules"]["demo.pics.loose_picyml"]["errors"]
    if error is None:
        assert errors == []
    else:
        assert len(errors) == 1 and re.fullmatch(error, errors[0]), errors


# --------------------------------------------------------------------------
# Files that do not parse


BROKEN = """
from quillet import cell
import quillet as ql
from quillet import (
    cell_with_module_name,
)

@cell
def good():
    return 1 +

@ql.cell(tags=["x"])
@other
def tagged():
    pass

@staticmethod
def helper():
    pass

@cell_with_module_name
def named():
    pass
"""


def test_syntax_error_is_recorded_and_decorated_cells_survive(analyse):
    graph = analyse({"demo/broken.py": BROKEN})
    [error] = graph["modules"]["demo.broken"]["errors"]
    assert re.fullmatch(r"SyntaxError: .+ \(line 9\)", error)
    broken = {name: entry for name, entry in graph["functions"].items() if name.startswith("demo.broken.")}
    assert list(broken) == ["demo.broken.good", "demo.broken.tagged", "demo.broken.named"]
    assert broken["demo.broken.good"]["resolved_decorators"] == ["quillet._cell.cell"]
    assert broken["demo.broken.tagged"]["decorators"] == ["ql.cell(tags=['x'])", "other"]
    assert broken["demo.broken.tagged"]["resolved_decorators"] == ["quillet._cell.cell(...)", "other"]
    assert broken["demo.broken.tagged"]["tags"] == ["x"]
    # Its import spans several lines, none of which parses alone.
    assert broken["demo.broken.named"]["resolved_decorators"] == ["cell_with_module_name"]
    assert all(set(entry) == ENTRY_KEYS for entry in broken.values())


@pytest.mark.parametrize(
    ("content", "error"),
    [
        ("def f(:\n    pass\n", r"SyntaxError: .+ \(line 1\)"),
        ("if True:\npass\n", r"IndentationError: expected an indented block .* \(line 2\)"),
        ("from quillet import cell\n\n@cell\ndef f():\n    return '\xe9'\n".encode("latin-1"), r"SyntaxError: .*utf-8.* \(line \d+\)"),
    ],
    ids=["syntax", "indentation", "not-utf8"],
)
def test_parse_error_texts(analyse, content, error):
    graph = analyse({"demo/bad.py": content})
    [text] = graph["modules"]["demo.bad"]["errors"]
    assert re.fullmatch(error, text), text


def test_file_not_in_utf8_keeps_its_cell(analyse):
    content = "from quillet import cell\n\n@cell\ndef f():\n    return '\xe9'\n".encode("latin-1")
    graph = analyse({"demo/bad.py": content})
    assert graph["functions"]["demo.bad.f"]["resolved_decorators"] == ["quillet._cell.cell"]


# --------------------------------------------------------------------------
# Libraries, walk order and module naming


def test_walk_order_and_module_names(tmp_path, monkeypatch):
    write_tree(
        tmp_path,
        {
            "demo/__init__.py": "def z_first():\n    pass\n\nasync def a_second():\n    pass\n",
            "demo/b.py": "def b():\n    pass\n",
            "demo/a.py": """
                class Holder:
                    def method(self):
                        pass

                def outer():
                    def nested():
                        pass
            """,
            "demo/__pycache__/a.py": "def cached():\n    pass\n",
            "demo/notes.txt": "not code",
            "demo/data.yml": "instances: {}\n",
            "demo/mzi.pic.yml": "instances: {}\n",
            "demo/ns/d.py": "def d():\n    pass\n",
            "demo/sub/__init__.py": "",
            "demo/sub/c.py": "def c():\n    pass\n",
        },
    )
    monkeypatch.chdir(tmp_path)
    graph = generate_call_graph({"demo": "demo"})
    assert type(graph["functions"]) is dict and type(graph["modules"]) is dict
    assert list(graph["modules"]) == ["demo", "demo.a", "demo.b", "demo.mzi_picyml", "demo.ns.d", "demo.sub", "demo.sub.c"]
    assert graph["modules"]["demo.sub"]["path"] == str((tmp_path / "demo/sub/__init__.py").resolve())
    assert list(graph["functions"]) == [
        "demo.z_first",
        "demo.a_second",
        "demo.a.outer",
        "demo.b.b",
        "demo.mzi_picyml.mzi",
        "demo.ns.d.d",
        "demo.sub.c.c",
    ]
    assert all(type(entry) is dict and set(entry) == ENTRY_KEYS for entry in graph["functions"].values())


@pytest.mark.parametrize(
    ("files", "expected"),
    [
        ({}, {}),
        ({"demo/notes.txt": "no code"}, {}),
        ({"demo/__init__.py": ""}, {"functions": {}, "modules": {"demo": {"path": "{root}/demo/__init__.py", "errors": []}}}),
    ],
    ids=["missing-path", "no-source-files", "no-functions"],
)
def test_empty_library(tmp_path, files, expected):
    write_tree(tmp_path, files)
    graph = generate_call_graph({"demo": str(tmp_path / "demo")})
    root = str(tmp_path.resolve())
    if expected:
        expected["modules"]["demo"]["path"] = expected["modules"]["demo"]["path"].format(root=root)
    assert graph == expected


def test_no_libraries():
    assert generate_call_graph({}) == {}


def test_single_file_library(tmp_path):
    write_tree(
        tmp_path,
        {
            "flatpdk.py": """
                from quillet import cell
                from . import nothing

                @cell
                def wg(length=1):
                    return helper()

                def helper():
                    pass
            """,
            "quillet/__init__.py": "from ._cell import cell\n",
            "quillet/_cell.py": "def cell(func):\n    return func\n",
        },
    )
    graph = generate_call_graph({"flatpdk": str(tmp_path / "flatpdk.py"), "quillet": str(tmp_path / "quillet")})
    assert list(graph["modules"]) == ["flatpdk", "quillet", "quillet._cell"]
    assert list(graph["functions"])[:2] == ["flatpdk.wg", "flatpdk.helper"]
    wg = graph["functions"]["flatpdk.wg"]
    assert wg["resolved_decorators"] == ["quillet._cell.cell"]
    assert wg["resolved_calls"] == ["flatpdk.helper"]


def test_code_is_read_not_run(tmp_path):
    marker = tmp_path / "ran"
    write_tree(
        tmp_path,
        {"demo/__init__.py": f"open({str(marker)!r}, 'w').close()\nraise SystemExit(3)\n\ndef f():\n    pass\n"},
    )
    graph = generate_call_graph({"demo": str(tmp_path / "demo")})
    assert list(graph["functions"]) == ["demo.f"]
    assert not marker.exists()


@pytest.mark.parametrize(
    "lib_paths",
    [["demo"], None, {"demo": Path("demo")}, {1: "demo"}],
    ids=["list", "none", "path-value", "int-key"],
)
def test_lib_paths_must_map_texts_to_texts(lib_paths):
    with pytest.raises(TypeError, match="lib_paths"):
        generate_call_graph(lib_paths)
