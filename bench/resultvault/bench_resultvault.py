"""Result store: one save as the type directory fills up; saves and loads against older builds.

Growth (in this process, the build on the path). A save writes a temporary
file, flushes it, renames it over the result file and flushes the
directory; besides, it removes what saves that died left behind. Its cost
should not grow with the number of results already stored. For each store
size (STORE_SIZES results in one type directory, the files made directly,
all of one record's bytes) the script saves one identity SAVES times over,
the sizes taking turns in ROUNDS rounds, and prints the median time of one
save and its ratio to the smallest store's.

Builds (side by side, see bench/sidebyside.py): this build against each
older one whose stage exists (by default the builds before the one writer,
96b2bad, and before the work on the interpreter's exit, 976b8fb; make them
with bench/build/make_old_stage.sh COMMIT). In a fresh process per build,
place and round, the builds taking turns, a child times SAVED saves of
results of their own (new files in one type directory) and LOADS loads
going round the LOAD_STORE results of a small store (a load searches the
store by reading every name: a fuller store would time the search, the
same in every build), each the fastest of PASSES, the passes of saves and
loads taking turns; the table shows the medians over the rounds, the ratio
new/old with its range over the rounds, and the time each save or load
costs more.

Both run once with the store on the disk (where the two flushes of a save
dominate: the system's temporary directory, or build/bench of the
repository when that is in memory) and once on a memory file system (where
nothing hides the rest of the work), where there is each; every place is
printed with the file system it is on.

Run it with the installed build, or with a quick build of the sources here
in both parts:
    .venv/bin/python bench/resultvault/bench_resultvault.py
    ./dev quick --co -qq
    PYTHONPATH=build/quick/stage .venv/bin/python bench/resultvault/bench_resultvault.py --new build/quick/stage
"""

import argparse
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import filesystems  # noqa: E402
import sidebyside  # noqa: E402

STORE_SIZES = (200, 2_000, 20_000)
SAVES = 600
ROUNDS = 6

OLD_COMMITS = ("96b2bad", "976b8fb")
BUILD_ROUNDS = 12
SAVED = 300
LOADS = 300
LOAD_STORE = 10
PASSES = 5
FIGURES = (("save", f"save, {SAVED} new results", SAVED), ("load", f"load, {LOADS} of {LOAD_STORE} results", LOADS))
# The goals against an older build: {(commit, figure, place kind): ratio}; a
# place kind of None holds in every place. Other figures are peer figures.
GOALS = {
    ("976b8fb", "load", None): 1.05,
    ("96b2bad", "save", "memory"): 1.1,
}


def save(component_name="mzi"):
    from vorlane.core import resultvault as rv
    from vorlane.models import SimulationHyperparameters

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


def make_project(parent):
    """A new project under `parent`, configured as the current one; returns its directory."""
    from vorlane import settings

    project = Path(tempfile.mkdtemp(dir=parent))
    (project / "pyproject.toml").write_text('[project]\nname = "bench"\n\n[tool.vorlane]\n')
    settings.configure(project)
    return project


# ---------------------------------------------------------------------------
# Growth: one save as the type directory fills up


def fill(type_dir, count, data):
    for n in range(count):
        (type_dir / f"filler{n}_{n:016x}.json").write_bytes(data)


def make_store(parent, size):
    """A project whose store holds `size` results of type "sax"; returns its directory."""
    project = make_project(parent)
    record = save()
    type_dir = project / "build" / "simulations" / "sax"
    fill(type_dir, size - 1, (type_dir / f"mzi_{record.simulation_id}.json").read_bytes())
    assert len(os.listdir(type_dir)) == size
    return project


def median_save_ms(parent, saves):
    """Median time of one save per store size. The sizes take turns in
    rounds, so that a change of the machine's load meanwhile hits them alike."""
    from vorlane import settings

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


def run_growth(saves):
    from vorlane.core import resultvault as rv

    print(f"module: {filesystems.shown(rv.__file__)}")
    for place, parent in filesystems.places():
        print(f"\nstore {place}, median of {saves} saves")
        print(f"{'results stored':>15} {'ms per save':>12} {'ratio':>7}")
        medians = median_save_ms(parent, saves)
        baseline = medians[STORE_SIZES[0]]
        for size, ms in medians.items():
            print(f"{size:>15,} {ms:>12.3f} {ms / baseline:>6.2f}x")


# ---------------------------------------------------------------------------
# Builds: the child, in the build on its path


def timed(operation):
    """Seconds `operation` takes, with no garbage of earlier work to collect."""
    gc.collect()
    start = time.perf_counter()
    operation()
    return time.perf_counter() - start


def measure(parent):
    """{figure: seconds} of this process's build, each the fastest of PASSES
    (other work on the machine only ever slows a pass down). The passes of
    saves and loads take turns, so that a burst of other work spans no
    figure's every pass."""
    from vorlane import settings
    from vorlane.core import resultvault as rv

    saving, loading = make_project(parent), make_project(parent)
    times = {"save": [], "load": []}
    try:
        settings.configure(loading)
        identifiers = [save(f"c{n}").simulation_id for n in range(LOAD_STORE)]
        order = [identifiers[n % LOAD_STORE] for n in range(LOADS)]
        for group in range(PASSES):
            # Each switch of project has the settings read its file again:
            # an untimed call pays for that (and, the first time, the imports).
            settings.configure(saving)
            save("warm_up")
            names = [f"c{group}_{n}" for n in range(SAVED)]
            times["save"].append(timed(lambda: [save(name) for name in names]))
            settings.configure(loading)
            rv.load_simulation_result(identifiers[0])
            times["load"].append(timed(lambda: [rv.load_simulation_result(i) for i in order]))
    finally:
        settings.reset()
        shutil.rmtree(saving)
        shutil.rmtree(loading)
    return {figure: min(seconds) for figure, seconds in times.items()}


def run_child(parent):
    from vorlane.core import resultvault as rv

    print(json.dumps({"seconds": measure(parent), "modules": {"resultvault": rv.__file__}}))


# ---------------------------------------------------------------------------
# Builds: the parent


def commit_of(stage):
    """The older commit among OLD_COMMITS whose worktree holds `stage`, or None."""
    done = subprocess.run(["git", "-C", str(stage), "rev-parse", "HEAD"], capture_output=True, text=True)
    head = done.stdout.strip() if done.returncode == 0 else ""
    return next((commit for commit in OLD_COMMITS if head.startswith(commit)), None)


def run_builds(new, olds, places, rounds):
    """Runs the children of `new` and each older build in turn over `rounds`
    rounds; returns {old stage: {build label: {(figure, place): [seconds]}}}
    and the modules seen per build."""
    times = {old: {"new": defaultdict(list), "old": defaultdict(list)} for old in olds}
    modules = {}
    command = [sys.executable, str(Path(__file__).resolve()), "--child"]
    for round_index in range(rounds):
        sidebyside.progress(f"round {round_index + 1}/{rounds}")
        for old in olds:
            for kind, (_, parent) in places.items():
                for label, stage in (("new", new), ("old", old)):
                    measured = sidebyside.run_child(command + [str(parent)], stage, f"{kind} {label}")
                    modules[stage] = measured["modules"]
                    for figure, seconds in measured["seconds"].items():
                        times[old][label][(figure, kind)].append(seconds)
    sidebyside.progress("")
    return times, modules


def print_builds(times, places, rounds):
    for old, measured in times.items():
        commit = commit_of(old)
        turns = "the builds in turn, each round in fresh processes"
        print(f"\nagainst {commit or filesystems.shown(old)}: median of {rounds} rounds; {turns}")
        print(
            f"{'figure':<34} {'new ms':>8} {'old ms':>8} {'new/old':>8} {'range':>12} {'goal':>7} {'':6} {'+us/op':>7}"
        )
        for kind in places:
            for figure, label, operations in FIGURES:
                goal = GOALS.get((commit, figure, kind), GOALS.get((commit, figure, None)))
                new_ms, old_ms, ratio, lowest, highest = sidebyside.compared(
                    measured["new"][(figure, kind)], measured["old"][(figure, kind)]
                )
                extra = (new_ms - old_ms) * 1e3 / operations
                print(
                    f"{label + ', ' + kind:<34} {new_ms:>8.2f} {old_ms:>8.2f} {ratio:>7.2f}x"
                    f" {f'{lowest:.2f}-{highest:.2f}x':>12} {sidebyside.verdict(ratio, goal)} {extra:>+7.1f}"
                )


def compare_builds(arguments):
    olds = arguments.old or [
        sidebyside.old_stage(commit) for commit in OLD_COMMITS if sidebyside.old_stage(commit).is_dir()
    ]
    if not olds:
        print("\nskipped the builds: no older build; make one with bench/build/make_old_stage.sh "
              + " or ".join(OLD_COMMITS))
        return
    new = sidebyside.checked_stage("--new", arguments.new)
    olds = [sidebyside.checked_stage("--old", old) for old in olds]
    places = {
        "memory" if filesystems.file_system(parent) in filesystems.MEMORY else "disk": (place, parent)
        for place, parent in filesystems.places()
    }
    print(f"\nload average before: {sidebyside.load_average()} ({os.cpu_count()} cores)")
    for place, _ in places.values():
        print(f"store {place}")
    times, modules = run_builds(new, olds, places, arguments.rounds)
    for label, stage in [("new", new)] + [("old", old) for old in olds]:
        print(sidebyside.describe_build(label, stage, modules[stage]))
    print_builds(times, places, arguments.rounds)
    print(f"load average after: {sidebyside.load_average()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--part", choices=("growth", "builds"), help="run only this part (default: both)")
    parser.add_argument("--saves", type=int, default=SAVES, help="saves per store size of the growth")
    parser.add_argument("--new", type=Path, help="stage directory of this build (default: the installed build)")
    parser.add_argument(
        "--old", type=Path, action="append",
        help="stage directory of an older build, again for more (default: the stages of "
        + " and ".join(OLD_COMMITS) + " that exist)",
    )  # fmt: skip
    parser.add_argument("--rounds", type=int, default=BUILD_ROUNDS, help="rounds of the builds")
    parser.add_argument("--child", type=Path, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        run_child(arguments.child)
        return
    if arguments.part in (None, "growth"):
        run_growth(arguments.saves)
    if arguments.part in (None, "builds"):
        compare_builds(arguments)


if __name__ == "__main__":
    main()
