"""Project import, graph construction and the partial search, against baselines.

Prints the best of several repeats and the ratios the project tracks:
- import_modules over 2,000 generated cell files in nested packages / a bare
  importlib loop over the same files (goal: at most 1.2x);
- a plain-Python implementation of the graph construction / create_reachmap
  on synthetic analyser data of 20,000 functions (goal: at least 3x faster);
- find_partial_definition on files of growing size: time per assignment
  should stay flat (goal: linear in the file size).
"""

import compileall
import importlib.util
import sys
import tempfile
import time
import types
from pathlib import Path

import networkx as nx

from vorlane import settings
from vorlane.core import imports, reachmap

REPEAT = 5
IMPORT_REPEAT = 9
PACKAGES, SUBPACKAGES, CELLS_PER_PACKAGE = 20, 10, 10  # 2,000 cell files

CELL_SOURCE = '''"""Generated cell {index}."""

import quillet as ql


@ql.cell
def cell_{index}(length: float = {index}.0) -> ql.Component:
    return ql.Component()
'''


def best(function, repeat=REPEAT, setup=None):
    times = []
    for _ in range(repeat):
        if setup:
            setup()
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


# ---------------------------------------------------------------------------
# import_modules


def make_project(root):
    (root / "pyproject.toml").write_text('[tool.vorlane]\nname = "bench"\n')
    pics = root / "bench" / "pics"
    pics.mkdir(parents=True)
    (root / "bench" / "__init__.py").write_text("")
    (pics / "__init__.py").write_text("")
    index = 0
    for p in range(PACKAGES):
        package = pics / f"pkg{p:02d}"
        package.mkdir()
        (package / "__init__.py").write_text("")
        for s in range(SUBPACKAGES):
            sub = package / f"sub{s:02d}"
            sub.mkdir()
            (sub / "__init__.py").write_text("")
            for _ in range(CELLS_PER_PACKAGE):
                (sub / f"cell_{index}.py").write_text(CELL_SOURCE.format(index=index))
                index += 1
    compileall.compile_dir(str(root / "bench"), quiet=1)
    return pics


def module_names(pics):
    """(dotted name, file) of every file, packages before their modules."""
    names = []
    for path in sorted(pics.rglob("*.py"), key=lambda p: (len(p.parts), p.name != "__init__.py", str(p))):
        relative = path.relative_to(pics.parent.parent).with_suffix("")
        parts = list(relative.parts)
        if parts[-1] == "__init__":
            parts.pop()
        names.append((".".join(parts), path))
    return names


def bare_import_loop(named_files):
    for name, path in named_files:
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)


def forget_bench_modules():
    for name in [n for n in sys.modules if n == "bench" or n.startswith("bench.")]:
        del sys.modules[name]


def bench_import_modules():
    import quillet  # noqa: F401  (loaded once, as in a real session)

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp).resolve()
        pics = make_project(root)
        settings.configure(root)
        named = module_names(pics)
        files = [path for _, path in named]
        bare_import_loop(named)  # warm the file-system cache
        forget_bench_modules()

        # Interleaved, so that a busy machine slows every variant alike.
        variants = {
            "bare": lambda: bare_import_loop(named),
            "full": lambda: imports.import_modules(),
            "given": lambda: imports.import_modules(paths=files, from_project=False),
        }
        times = {key: [] for key in variants}
        for _ in range(IMPORT_REPEAT):
            for key, run in variants.items():
                forget_bench_modules()
                start = time.perf_counter()
                run()
                times[key].append(time.perf_counter() - start)
        bare, full, given = (min(times[key]) for key in ("bare", "full", "given"))
        settings_cost = best(lambda: [settings.get_settings() for _ in files], repeat=3)
        modules, errors = imports.import_modules()
        assert len(modules) == len(named) and not errors
        forget_bench_modules()
        settings.reset()

    n = len(named)
    print(f"import of {n} files ({PACKAGES * SUBPACKAGES * CELLS_PER_PACKAGE} cells, nested packages), "
          f"best of {IMPORT_REPEAT}, interleaved:")
    print(f"  bare importlib loop                           {bare * 1e3:8.1f} ms  ({bare / n * 1e6:6.1f} us/file)")
    print(f"  import_modules() (discovery, ignore setting)  {full * 1e3:8.1f} ms  ({full / n * 1e6:6.1f} us/file)")
    print(f"  import_modules(paths=..., from_project=False) {given * 1e3:8.1f} ms  ({given / n * 1e6:6.1f} us/file)")
    print(f"  ratio import_modules() / bare loop:            {full / bare:5.2f}x (goal at most 1.2x)")
    print(f"  ratio import_modules(paths) / bare loop:       {given / bare:5.2f}x (goal at most 1.2x)")
    print(f"  of which the settings read once per file (development settings module): "
          f"{settings_cost / n * 1e6:.1f} us/file")


# ---------------------------------------------------------------------------
# create_reachmap


ALLOWED = ["yaml", "pdk_device", "quillet.cell", "quillet._cell.cell", "quillet._cell.cell_with_module_name",
           "quillet.cell(...)", "quillet._cell.cell(...)", "quillet._cell.cell_with_module_name(...)"]  # fmt: skip


def py_is_valid_node(func_info):
    decorators = func_info.get("decorators", [])
    resolved = func_info.get("resolved_decorators", [])
    return any(d in resolved or d in decorators for d in ALLOWED)


def py_create_reachmap(graph_data, lib_paths, settings, log):
    """The graph construction written in plain Python, step by step."""
    order = list(lib_paths)
    if len(order) > 2:
        order = [name for name in order if name != "quillet"]
    functions, modules = graph_data["functions"], graph_data["modules"]
    all_functions = {}
    for full_name, info in functions.items():
        if full_name.startswith("quillet.samples") or not py_is_valid_node(info):
            continue
        package = next((lib for lib in lib_paths if full_name.startswith(lib)), None)
        if package is None or package not in order:
            continue
        *module_parts, short_name = full_name.split(".")
        module = ".".join(module_parts)
        if module not in modules:
            log().debug(f"Module {module} not found in graph data for function {full_name}.")
            continue
        source = modules[module]["path"]
        resolved = Path(source).resolve()
        if resolved in settings.ignored_paths():
            continue
        defaults = info["parameter_defaults"]
        resolved_defaults = [v for k, v in info["resolved_parameter_defaults"].items()
                             if v != defaults[k] and isinstance(v, str)]  # fmt: skip
        children = sorted(set(info["resolved_calls"]) | set(info["resolved_component_gets"]) | set(resolved_defaults))
        children = [c for c in children if py_is_valid_node(functions.get(c, {}))]
        all_functions.setdefault(short_name, []).append({
            "full_name": full_name, "short_name": short_name, "source": source, "children": children,
            "module": module, "package": package, "has_model": False, "default_settings": defaults,
            "is_partial": info["is_partial"],
            "pdk_type": "pdk" if resolved.is_relative_to(settings.get_pics_dir()) else "base_pdk",
            "tags": info["tags"],
        })  # fmt: skip
    nodes = {}
    for short_name, candidates in all_functions.items():
        if not candidates:
            continue
        if len(candidates) == 1:
            node = {**candidates[0], "other_sources": []}
        else:
            packages = {c["package"] for c in candidates}
            first = next(lib for lib in order if lib in packages)
            winner = next(i for i, c in enumerate(candidates) if c["package"] == first)
            others = [c["source"] for i, c in enumerate(candidates) if i != winner]
            node = {**candidates[winner], "other_sources": others}
        nodes[short_name] = node
    for short_name, node in nodes.items():
        node["children"] = [c.split(".")[-1] for c in node["children"] if c.split(".")[-1] != short_name]
    graph = nx.DiGraph()
    for short_name, node in nodes.items():
        graph.add_node(short_name, **{k: v for k, v in node.items() if k != "children"})
    for short_name, node in nodes.items():
        graph.add_edges_from([(short_name, c) for c in node["children"] if c in nodes])
    return graph


def synthetic_data(root, n_functions=20_000, per_module=10):
    """Three libraries, clashing short names, calls, component gets and defaults."""
    libs = ["proj", "pdk", "quillet"]
    functions, modules = {}, {}
    n_modules = n_functions // per_module
    for m in range(n_modules):
        lib = libs[m % 3]
        module = f"{lib}.cells.mod{m}"
        path = root / lib / f"mod{m}.py"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.touch()
        modules[module] = {"path": str(path), "errors": []}
        for f in range(per_module):
            i = m * per_module + f
            short = f"cell{i % 7000}"  # about one name in three clashes
            callee = f"{libs[(m + 1) % 3]}.cells.mod{(m + 1) % n_modules}.cell{(i + 11) % 7000}"
            functions[f"{module}.{short}"] = {
                "decorators": ["cell"],
                "resolved_decorators": ["quillet._cell.cell" if f % 5 else "helper"],
                "resolved_calls": [callee, "numpy.sum"],
                "resolved_component_gets": [f"{module}.cell{(i + 3) % 7000}"],
                "parameter_defaults": {"length": "10", "xs": "strip", "inner": "bend"},
                "resolved_parameter_defaults": {"length": 10, "xs": "strip", "inner": f"{module}.cell{(i + 5) % 7000}"},
                "is_partial": False,
                "tags": [],
            }
    return {"functions": functions, "modules": modules}, {lib: str(root / lib) for lib in libs}


def bench_create_reachmap():
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp).resolve()
        data, lib_paths = synthetic_data(root)
        pics = root / "proj"
        ignored = frozenset()
        cheap_settings = types.SimpleNamespace(ignored_paths=lambda: ignored, get_pics_dir=lambda: pics)
        from vorlane.logger import get_logger

        real_settings = reachmap.settings
        reachmap.settings = cheap_settings
        try:
            ours = best(lambda: reachmap.create_reachmap(data, lib_paths=lib_paths))
            graph = reachmap.create_reachmap(data, lib_paths=lib_paths)
        finally:
            reachmap.settings = real_settings
        python = best(lambda: py_create_reachmap(data, lib_paths, cheap_settings, get_logger))
        reference = py_create_reachmap(data, lib_paths, cheap_settings, get_logger)
        assert list(graph.nodes(data=True)) == list(reference.nodes(data=True))
        assert list(graph.edges) == list(reference.edges)

        # With the development settings module (reads the project file per call).
        (root / "pyproject.toml").write_text('[tool.vorlane]\nname = "proj"\n[tool.vorlane.paths]\npics = "proj"\n')
        settings.configure(root)
        ours_real = best(lambda: reachmap.create_reachmap(data, lib_paths=lib_paths), repeat=3)
        python_real = best(lambda: py_create_reachmap(data, lib_paths, settings, get_logger), repeat=3)
        settings.reset()

    print(f"create_reachmap on {len(data['functions'])} functions ({graph.number_of_nodes()} nodes, "
          f"{graph.number_of_edges()} edges), best of {REPEAT}:")  # fmt: skip
    print(f"  plain-Python implementation      {python * 1e3:8.1f} ms")
    print(f"  create_reachmap                  {ours * 1e3:8.1f} ms")
    print(f"  ratio plain Python / ours:        {python / ours:5.2f}x faster (goal at least 3x)")
    print(f"  with the development settings module: {python_real * 1e3:.1f} ms / {ours_real * 1e3:.1f} ms"
          f" = {python_real / ours_real:.2f}x")  # fmt: skip


# ---------------------------------------------------------------------------
# find_partial_definition


def bench_partial_search():
    print("find_partial_definition, one file of N module-level assignments (name absent: whole file scanned):")
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for n in (1250, 2500, 5000, 10000):
            path = Path(tmp) / f"assign_{n}.py"
            lines = ["from functools import partial", "import quillet as ql"]
            for i in range(n):
                lines.append(f"c{i} = partial(ql.cell, tags=['t{i}'])" if i % 2 else f"v{i} = {i} if {i} > 2 else -1")
            path.write_text("\n".join(lines) + "\n")
            text = path.read_text()
            import ast

            parse = best(lambda: ast.parse(text))
            scan = best(lambda: imports._find_partial_definition("absent", [path]))
            rows.append((n, parse, scan))
            print(f"  N={n:6d}: {scan * 1e3:8.2f} ms ({scan / n * 1e6:5.2f} us/assignment; ast.parse alone "
                  f"{parse * 1e3:.2f} ms)")  # fmt: skip
    (n0, _, t0), (n1, _, t1) = rows[0], rows[-1]
    print(f"  time per assignment, N={n1} / N={n0}: {(t1 / n1) / (t0 / n0):.2f} (1.00 is linear)")


def main():
    bench_import_modules()
    print()
    bench_create_reachmap()
    print()
    bench_partial_search()


if __name__ == "__main__":
    main()
