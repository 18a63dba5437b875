"""Cell registration on a generated project of 5,000 cells in 500 files.

Baseline, measured in the same run: what registration cannot avoid, i.e.
importing every cell file (a bare importlib loop) plus the static analysis of
the project and its libraries. Then: a full registration into an empty
factory database, a re-registration of one file, and a full re-registration
with nothing changed.

Goals: one file costs at most 10% of a full registration; a full
registration adds at most 30% to the baseline.
"""

import importlib.util
import shutil
import sys
import tempfile
import time
from pathlib import Path

FILES = 500
CELLS_PER_FILE = 10
PACKAGES = 10


def write_project(root: Path) -> list[Path]:
    root.mkdir(parents=True)
    (root / "pyproject.toml").write_text('[tool.vorlane]\nname = "bigchip"\n\n[tool.vorlane.pdk]\nname = "generic"\n')
    pics = root / "bigchip" / "pics"
    pics.mkdir(parents=True)
    (root / "bigchip" / "__init__.py").write_text("")
    (pics / "__init__.py").write_text("")
    files = []
    for f in range(FILES):
        package = pics / f"block{f % PACKAGES}"
        package.mkdir(exist_ok=True)
        (package / "__init__.py").touch()
        lines = ["import quillet as ql", "from quillet.components import waveguide", ""]
        for c in range(CELLS_PER_FILE):
            child = f"cell_{f}_{c - 1}()" if c else "waveguide(length=5.0)"
            lines += [
                "",
                "@ql.cell",
                f"def cell_{f}_{c}(length: float = {c + 1}.0) -> ql.Component:",
                "    comp = ql.Component()",
                f"    comp.add_ref({child}, name='inner')",
                "    return comp",
                "",
            ]
        path = package / f"cells_{f}.py"
        path.write_text("\n".join(lines))
        files.append(path.resolve())
    return files


REPEAT = 3


def best(label, action):
    """The best of REPEAT runs, in seconds; the machine's noise only adds time."""
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    print(f"{label:44s} {min(times) * 1000:9.1f} ms")
    return min(times)


def bare_import(files, root):
    for path in files:
        relative = path.relative_to(root).with_suffix("")
        name = ".".join(relative.parts)
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)


def main():
    from vorlane import settings
    from vorlane.core import database, pdk, reachmap
    from vorlane.vorlane import generate_call_graph

    work = Path(tempfile.mkdtemp(prefix="bench-registration-"))
    try:
        root = work / "project"
        files = write_project(root)
        sys.path.insert(0, str(root))
        settings.configure(root)
        database.configure(work / "factories.sqlite")
        for package in ("bigchip", "bigchip.pics"):
            importlib.import_module(package)
        for index in range(PACKAGES):
            importlib.import_module(f"bigchip.pics.block{index}")

        # The PDK is active before registering, as in the server.
        pdk.get_pdk()
        lib_paths = {name: str(path) for name, path in reachmap.default_lib_paths().items()}
        analysis = best("baseline: static analysis", lambda: generate_call_graph(lib_paths))
        importing = best("baseline: bare import of 500 files", lambda: bare_import(files, root))
        baseline = analysis + importing

        def full_registration(round_index=[0]):
            round_index[0] += 1
            database.configure(work / f"factories-{round_index[0]}.sqlite")
            added, _ = pdk.register_cells()
            assert len(added) >= FILES * CELLS_PER_FILE, len(added)

        def unchanged_registration():
            assert pdk.register_cells() == ([], [])

        full = best("full registration", full_registration)
        one = best("re-registration of one file", lambda: pdk.register_cells(paths=[files[FILES // 2]]))
        unchanged = best("full re-registration, nothing changed", unchanged_registration)

        print()
        print(f"one file / full registration            {one / full * 100:6.1f}%  (goal <= 10%)")
        print(f"full registration / baseline            {full / baseline:6.2f}x  (goal <= 1.30x)")
        print(f"unchanged re-registration / full        {unchanged / full * 100:6.1f}%")
    finally:
        settings.reset()
        database.reset()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
