"""Result store: the time of one save as the type directory fills up.

A save writes a temporary file, flushes it, renames it over the result file
and flushes the directory; besides, it removes what saves that died left
behind. Its cost should not grow with the number of results already stored.

For each store size (STORE_SIZES results in one type directory, the files
made directly, all of one record's bytes) the script saves one identity
SAVES times over, the sizes taking turns in ROUNDS rounds, and prints the
median time of one save and its ratio to the smallest store's. It runs once
with the store on the disk (where the two flushes dominate: the system's
temporary directory, or build/bench of the repository when that is in
memory) and once on a memory file system (where nothing hides the rest of
the save's work), where there is each; every place is printed with the file
system it is on.

Run it with the installed build and with a staged one to compare them:
    .venv/bin/python bench/resultvault/bench_resultvault.py
    PYTHONPATH=build/quick/stage .venv/bin/python bench/resultvault/bench_resultvault.py
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import filesystems  # noqa: E402
from vorlane import settings  # noqa: E402
from vorlane.core import resultvault as rv  # noqa: E402
from vorlane.models import SimulationHyperparameters  # noqa: E402

STORE_SIZES = (200, 2_000, 20_000)
SAVES = 600
ROUNDS = 6


def save(component_name="mzi"):
    return rv.save_simulation_result(
        component_name=component_name,
        factory_name="factory",
        component_settings={"length": 10.0},
        model_parameters={},
        hyperparameters=SimulationHyperparameters(),
        simulation_type="sax",
        result={"s21": [0.5, 0.25]},
        wavelengths=[1.55],
        execution_time_seconds=1.0,
    )


def fill(type_dir, count, data):
    for n in range(count):
        (type_dir / f"filler{n}_{n:016x}.json").write_bytes(data)


def make_store(parent, size):
    """A project whose store holds `size` results of type "sax"; returns its directory."""
    project = Path(tempfile.mkdtemp(dir=parent))
    (project / "pyproject.toml").write_text('[project]\nname = "bench"\n\n[tool.vorlane]\n')
    settings.configure(project)
    record = save()
    type_dir = project / "build" / "simulations" / "sax"
    fill(type_dir, size - 1, (type_dir / f"mzi_{record.simulation_id}.json").read_bytes())
    assert len(os.listdir(type_dir)) == size
    return project


def median_save_ms(parent, saves):
    """Median time of one save per store size. The sizes take turns in
    rounds, so that a change of the machine's load meanwhile hits them alike."""
    projects = {size: make_store(parent, size) for size in STORE_SIZES}
    times = {size: [] for size in STORE_SIZES}
    try:
        for _ in range(ROUNDS):
            for size, project in projects.items():
                settings.configure(project)
                for _ in range(saves // ROUNDS):
                    start = time.perf_counter()
                    save()
                    times[size].append(time.perf_counter() - start)
    finally:
        settings.reset()
        for project in projects.values():
            shutil.rmtree(project)
    return {size: statistics.median(values) * 1e3 for size, values in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--saves", type=int, default=SAVES)
    arguments = parser.parse_args()
    print(f"module: {rv.__file__}")
    for place, parent in filesystems.places():
        print(f"\nstore {place}, median of {arguments.saves} saves")
        print(f"{'results stored':>15} {'ms per save':>12} {'ratio':>7}")
        medians = median_save_ms(parent, arguments.saves)
        baseline = medians[STORE_SIZES[0]]
        for size, ms in medians.items():
            print(f"{size:>15,} {ms:>12.3f} {ms / baseline:>6.2f}x")

if __name__ == "__main__":
    main()
