"""Layout cache: save and load against the cell library's own write and read.

`save_celldb` has the cell library write the whole library and puts the
file into the build directory without letting anyone redirect it; it also
removes duplicate cell names first (three factory-database calls). The
floor of any safe save is the library's own `write` to a path, followed by
an fsync of the file (a cache that a crash can tear is no cache). The floor
of a load is the library's own `read` of the same file after the same clear.

For a cache of 200 cells and one of 20,000 cells (each with three polygons
and a reference to an earlier cell), the script times save and load against
their floors, the four operations taking turns one call at a time, and
prints the median times and the ratio of each operation to its floor. It
runs once with the build directory on the disk (where the flushes weigh:
the system's temporary directory, or build/bench of the repository when
that is in memory) and once on a memory file system (where nothing hides
the rest of the work), where there is each; every place is printed with
the file system it is on. The library works in a private directory in the
build directory (each run's build directory keeps other users out), so a
save comes into place by a rename and a load reads the cache through a
second name; the temporary directory is printed for builds that work there.

Run it with the installed build and with another one to compare them:
    .venv/bin/python bench/celldb/bench_cache.py
    PYTHONPATH=build/quick/stage .venv/bin/python bench/celldb/bench_cache.py
"""

import argparse
import gc
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import filesystems  # noqa: E402
import quillet  # noqa: E402
from vorlane import settings  # noqa: E402
from vorlane.core import celldb, database  # noqa: E402

SIZES = (200, 20_000)
ROUNDS = 5
REPEATS = {200: 40, 20_000: 2}  # calls of each operation per round


def fill_library(count):
    """`count` cells in the process-wide library, each with three polygons
    and (but the first) a reference to an earlier one."""
    quillet.celldb.clear()
    layer = quillet.celldb.layout.layer(1, 0)
    cells = []
    for n in range(count):
        cell = quillet.Component(f"cell_{n}")
        for k in range(3):
            cell.add_polygon([(k, 0), (k + 1, 0), (k + 1, n % 7 + 1), (k, 1)], layer)
        if cells:
            cell.add_ref(cells[n // 2])
        cells.append(cell)


def make_project(parent):
    project = Path(tempfile.mkdtemp(dir=parent))
    (project / "pyproject.toml").write_text('[tool.vorlane]\nname = "bench"\n')
    settings.configure(project)
    database.configure(project / "factories.sqlite")
    return project


def library_save(path):
    quillet.celldb.write(path, convert_external_cells=True)
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def library_load(path):
    quillet.celldb.clear(keep_layers=True)
    quillet.celldb.read(path, update_celldb_meta_data="overwrite", register_cells=True, test_merge=False)


def measure(parent, size, rounds):
    """Median ms of each operation on a cache of `size` cells in a project
    under `parent`. The operations take turns one call at a time, so that a
    change of the machine's load meanwhile hits them alike."""
    project = make_project(parent)
    floor_file = project / "floor.gds"
    operations = {
        "library write": lambda: library_save(floor_file),
        "save_celldb": celldb.save_celldb,
        "library read": lambda: library_load(floor_file),
        "load_celldb": celldb.load_celldb,
    }
    times = {name: [] for name in operations}
    try:
        fill_library(size)
        celldb.save_celldb()
        library_save(floor_file)
        for _ in range(rounds * REPEATS[size]):
            for name, operation in operations.items():
                gc.collect()  # no operation pays for the garbage of the one before
                start = time.perf_counter()
                operation()
                times[name].append(time.perf_counter() - start)
    finally:
        quillet.celldb.clear()
        database.reset()
        settings.reset()
        shutil.rmtree(project)
    return {name: statistics.median(values) * 1e3 for name, values in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    arguments = parser.parse_args()
    print(f"module: {filesystems.shown(celldb.__file__)}")
    print(f"temporary directory (where a build directory others may change puts the private directories): "
          f"{filesystems.described(tempfile.gettempdir())}")
    for place, parent in filesystems.places():
        print(f"\nbuild directory {place}, median of {arguments.rounds} rounds")
        print(f"{'cells':>7} {'operation':>12} {'ms':>10} {'floor ms':>10} {'ratio':>7}")
        for size in SIZES:
            medians = measure(parent, size, arguments.rounds)
            for operation, floor in (("save_celldb", "library write"), ("load_celldb", "library read")):
                ms = medians[operation]
                print(f"{size:>7,} {operation:>12} {ms:>10.2f} {medians[floor]:>10.2f} {ms / medians[floor]:>6.2f}x")


if __name__ == "__main__":
    main()
