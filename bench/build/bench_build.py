"""Build outputs through the one project writer: this build against an older one.

Every file the system puts into a project goes through one writer: a
temporary entry beside the final name, made for its writer alone (mode
0600, write-locked), given the output's mode and put into place by a
rename, or, where it replaces a file, by an exchange with that file, which
then goes; only the layout cache and results are flushed (file and
directory). An outside library that writes by name writes in a private
directory that the process keeps for its life: in the build directory
where it and every directory above it keep other users out, else in the
system's temporary directory (TMPDIR). Once the library's file ends as its
format ends, it gets the group and mode of a file made where it goes and
comes into place by the same rename or exchange where both lie on one file
system, or is copied through the writer otherwise. This script times what
a user waits for, for two builds of the core side by side:

- `build_by_names` of 300 code-defined cells of a registered project, into
  an empty GDS directory (new files; three batches of cells of their own,
  median) and again over the files of the first batch (replaced; median of
  three);
- 300 show files (`viewpush._show_gds_message` of a cell), new and replaced
  in the same way;
- the layout cache benchmark's 200-cell `save_celldb` and `load_celldb`
  (its library and project, from `bench/celldb/bench_cache.py`), median of
  40 calls each, the two taking turns.

It does so in two placements of the private directories (`--placements`,
both by default):

- `build-directory`: each project's build directory keeps other users out
  (the usual case), so it holds them, on the outputs' own file system;
- `temporary-directory`: each build directory is writable by others
  without the sticky bit (as one shared with a team may be), so they lie in
  TMPDIR, a memory file system (tmpfs) mounted for the run in a private
  mount namespace (`unshare -m`, which needs root): the outputs come in by
  a copy across file systems, and the cache is copied out for each load.
  Where no such namespace can be made, the placement is skipped, saying so.

Each figure runs in a fresh child process per build and round, the child
importing the core from its build's stage directory (PYTHONPATH), so both
builds can be imported; the builds take turns (new, old, new, old, ...),
and the table shows the medians over the rounds, the ratio new/old with its
range over the rounds, and the time each output costs more. Projects live
in a directory on the disk (under this repository's build/ by default).
The temporary directory and the projects' directory are printed with their
file systems, since the flushes and copies cost what the file system makes
them cost.

The old build is a quick build of an older commit, by default 96b2bad, the
last before the one writer. Make it once (a git worktree under build/ that
shares this repository's environment; prints the stage directory):
    bench/build/make_old_stage.sh
which does
    git worktree add --detach build/old-96b2bad 96b2bad
    ln -s $PWD/.venv build/old-96b2bad/.venv
    (cd build/old-96b2bad && ./dev quick --co -qq)
Then run it against the installed build, or against a quick build of the
sources here:
    .venv/bin/python bench/build/bench_build.py
    ./dev quick --co -qq && .venv/bin/python bench/build/bench_build.py --new build/quick/stage
`--breakdown` instead counts and times the C library calls of a show file,
new and replaced (what the writer does per output), in each build, through
a preload library (`call_clock.c`, compiled with cc at each run).
"""

import argparse
import ctypes
import gc
import importlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections import Counter, defaultdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import filesystems  # noqa: E402
from sidebyside import (  # noqa: E402
    checked_stage,
    child_environment,
    compared,
    describe_build,
    load_average,
    old_stage,
    progress,
    run_child as run_child_in,
    verdict,
)

ROOT = Path(__file__).resolve().parents[2]
OLD_COMMIT = "96b2bad"
DEFAULT_OLD = old_stage(OLD_COMMIT)
DEFAULT_DIRECTORY = ROOT / "build" / "bench-build"
ROUNDS = 7
CELLS = 300
SHOW_FILES = 300
CACHE_CELLS = 200
CACHE_CALLS = 40
PASSES = 3  # of each build and show figure per child, each new one on cells of its own
MODULES = ("build", "viewpush", "celldb")
# Where the private directories lie, and what the placement is.
PLACEMENTS = {
    "build-directory": "build directories that keep other users out hold the private directories",
    "temporary-directory": "build directories writable by others without the sticky bit: the private directories "
    "lie in TMPDIR, a tmpfs in a private mount namespace",
}
TMPFS_SIZE = "2g"

# (figure key, child that measures it, label, outputs per figure, goal new/old)
FIGURES = (
    ("build_new", "build", f"build_by_names, {CELLS} cells, new files", CELLS, 1.2),
    ("build_again", "build", f"build_by_names, {CELLS} cells, replaced", CELLS, 1.2),
    ("show_new", "show", f"show files, {SHOW_FILES}, new", SHOW_FILES, 1.5),
    ("show_again", "show", f"show files, {SHOW_FILES}, replaced", SHOW_FILES, 1.5),
    ("save", "cache", f"save_celldb, {CACHE_CELLS} cells", 1, 1.2),
    ("load", "cache", f"load_celldb, {CACHE_CELLS} cells", 1, 1.2),
)
CHILDREN = tuple(dict.fromkeys(child for _, child, *_ in FIGURES))


# ---------------------------------------------------------------------------
# The children: one figure group each, in the build on their path


def cache_benchmark():
    """The layout cache benchmark's project and library helpers."""
    sys.path.insert(0, str(ROOT / "bench" / "celldb"))
    import bench_cache

    return bench_cache


def timed(operation, clock=None):
    """Seconds `operation` takes, with no garbage of earlier work to collect.
    With `clock` (a file), the preloaded call clock runs meanwhile and writes
    its counts there."""
    gc.collect()
    if clock is not None:
        library = ctypes.CDLL(None)
        library.call_clock_start()
    start = time.perf_counter()
    operation()
    seconds = time.perf_counter() - start
    if clock is not None and library.call_clock_stop(os.fsencode(clock)) != 0:
        raise OSError(f"the call clock could not write {clock}")
    return seconds


def write_cells(project, names):
    """A cell file in the project's cells package defining `names`, each a
    cell of one rectangle."""
    pics = project / "bench" / "pics"
    pics.mkdir(parents=True)
    (project / "bench" / "__init__.py").write_text("")
    (pics / "__init__.py").write_text("")
    lines = ["import quillet as ql", ""]
    for n, name in enumerate(names):
        lines += [
            "",
            "@ql.cell",
            f"def {name}(length: float = {n % 17 + 1}.0) -> ql.Component:",
            "    c = ql.Component()",
            "    c.add_polygon([(0, 0), (length, 0), (length, 1), (0, 1)], (1, 0))",
            "    return c",
        ]
    (pics / "cells.py").write_text("\n".join(lines) + "\n")


def measure_build(project, clock):
    from vorlane.core import build, pdk

    groups = [[f"cell_{group}_{n}" for n in range(CELLS)] for group in range(PASSES)]
    write_cells(project, ["warm_up", *(name for names in groups for name in names)])
    sys.path.insert(0, str(project))
    pdk.get_pdk()  # active before registering, as in the server
    pdk.register_cells()
    build.build_by_names("warm_up")  # the lazy imports and first calls are paid here
    new = [timed(lambda: build.build_by_names(*groups[0]), clock and f"{clock}.build_new")]
    new += [timed(lambda: build.build_by_names(*names)) for names in groups[1:]]
    again = [timed(lambda: build.build_by_names(*groups[0])) for _ in range(PASSES)]
    assert len(list((project / "build" / "gds").glob("cell_*.gds"))) == CELLS * PASSES
    return {"build_new": statistics.median(new), "build_again": statistics.median(again)}


def measure_show(project, clock):
    import tavrix
    from vorlane.core import viewpush

    def make_cells(group):
        cells = []
        for n in range(SHOW_FILES):
            cell = tavrix.DKCell(name=f"show_{group}_{n}")
            cell.add_polygon([(0, 0), (n % 7 + 1, 0), (1, 1)], (1, 0))
            cells.append(cell)
        return cells

    def show_all(cells):
        for cell in cells:
            viewpush._show_gds_message(cell)

    viewpush._show_gds_message(make_cells("warm_up")[0])
    groups = [make_cells(group) for group in range(PASSES)]
    new = [timed(lambda: show_all(groups[0]), clock and f"{clock}.show_new")]
    new += [timed(lambda: show_all(cells)) for cells in groups[1:]]
    again = [timed(lambda: show_all(groups[0]), clock and f"{clock}.show_again")]
    again += [timed(lambda: show_all(groups[0])) for _ in range(PASSES - 1)]
    assert len(list((project / "build" / "gds" / "show").glob("show_*.gds"))) == SHOW_FILES * PASSES + 1
    return {"show_new": statistics.median(new), "show_again": statistics.median(again)}


def measure_cache(project, clock):
    import quillet
    from vorlane.core import celldb

    cache_benchmark().fill_library(CACHE_CELLS)
    celldb.save_celldb()
    times = {"save": [], "load": []}
    try:
        for _ in range(CACHE_CALLS):
            times["save"].append(timed(celldb.save_celldb))
            times["load"].append(timed(celldb.load_celldb))
    finally:
        quillet.celldb.clear()
    return {name: statistics.median(values) for name, values in times.items()}


MEASURES = {"build": measure_build, "show": measure_show, "cache": measure_cache}


def run_child(child, directory, placement, clock):
    """Measures one figure group in a new project under `directory`, its
    build directory made for `placement`; prints the seconds of each figure
    and the files of the modules, as JSON. With `clock`, the calls of the
    first pass of each new and replaced figure are counted into
    `<clock>.<figure>`."""
    from vorlane import settings
    from vorlane.core import database

    directory.mkdir(parents=True, exist_ok=True)
    project = cache_benchmark().make_project(directory)
    if placement == "temporary-directory":
        build = project / "build"
        build.mkdir()
        build.chmod(0o777)  # others may change it: no private directory of ours may lie in it
    try:
        seconds = MEASURES[child](project, clock)
    finally:
        database.reset()
        settings.reset()
        shutil.rmtree(project)
    modules = {name: importlib.import_module(f"vorlane.core.{name}").__file__ for name in MODULES}
    print(json.dumps({"seconds": seconds, "modules": modules}))


# ---------------------------------------------------------------------------
# The parent: children in turn, the table


def child_command(child, directory, placement):
    return [sys.executable, str(Path(__file__).resolve()), "--child", child, "--directory", str(directory),
            "--placements", placement]  # fmt: skip


def measure_in_child(stage, child, directory, placement):
    return run_child_in(child_command(child, directory, placement), stage, child)


def describe_place(label, path):
    return f"{label}: {filesystems.described(path)}"


def run_benchmark(builds, directory, placement, rounds):
    """Runs every child for each build in turn over `rounds` rounds; returns
    {build label: {figure: [seconds per round]}} and the modules seen."""
    times = {label: defaultdict(list) for label in builds}
    modules = {}
    for round_index in range(rounds):
        progress(f"round {round_index + 1}/{rounds}")
        for child in CHILDREN:
            for label, stage in builds.items():
                result = measure_in_child(stage, child, directory, placement)
                modules[label] = result["modules"]
                for figure, seconds in result["seconds"].items():
                    times[label][figure].append(seconds)
    progress("")
    return times, modules


def print_table(times, rounds):
    print(f"\nmedian of {rounds} rounds; the builds in turn, each round in fresh processes")
    print(
        f"{'figure':<38} {'new ms':>9} {'old ms':>9} {'new/old':>8} {'range':>13}"
        f" {'goal':>7} {'':6} {'+ms/output':>10}"
    )
    for figure, _, label, outputs, goal in FIGURES:
        new_ms, old_ms, ratio, lowest, highest = compared(times["new"][figure], times["old"][figure])
        extra = (new_ms - old_ms) / outputs
        print(
            f"{label:<38} {new_ms:>9.2f} {old_ms:>9.2f}"
            f" {ratio:>7.2f}x {f'{lowest:.2f}-{highest:.2f}x':>13} {verdict(ratio, goal)} {extra:>+10.3f}"
        )


# ---------------------------------------------------------------------------
# --breakdown: the C library calls of a show file, counted and timed


def build_call_clock(directory):
    """The preload library of call_clock.c, compiled into `directory`."""
    library = Path(directory) / "call_clock.so"
    source = Path(__file__).resolve().with_name("call_clock.c")
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(library), str(source), "-ldl"], check=True)
    return library


def read_call_clock(path):
    """{call: (count, seconds)} as call_clock_stop wrote them."""
    calls = {}
    for line in Path(path).read_text().splitlines():
        name, count, nanoseconds = line.split()
        calls[name] = (int(count), int(nanoseconds) / 1e9)
    return calls


# The show-file figures whose calls the breakdown counts, and their labels.
CLOCKED = {"show_new": "new files", "show_again": "replaced"}


def clocked_show_files(stage, directory, placement, library, clock):
    """{figure: (seconds, {call: (count, seconds)})} of the show files of one child."""
    environment = child_environment(stage)
    environment["LD_PRELOAD"] = " ".join(filter(None, [environment.get("LD_PRELOAD"), str(library)]))
    command = child_command("show", directory, placement) + ["--clock", str(clock)]
    seconds = run_child_in(command, stage, "clocked show", environment)["seconds"]
    return {figure: (seconds[figure], read_call_clock(f"{clock}.{figure}")) for figure in CLOCKED}


def print_breakdown(builds, directory, placement, rounds):
    """Per show file of each build, new and replaced: each C library call's
    count and its median time over the rounds, and the time outside those
    calls."""
    totals = {figure: {label: [] for label in builds} for figure in CLOCKED}
    calls = {figure: {label: defaultdict(list) for label in builds} for figure in CLOCKED}
    with tempfile.TemporaryDirectory() as scratch:
        library = build_call_clock(scratch)
        for round_index in range(rounds):
            progress(f"round {round_index + 1}/{rounds}")
            for label, stage in builds.items():
                clocked = clocked_show_files(stage, directory, placement, library, Path(scratch) / "calls")
                for figure, (total, figure_calls) in clocked.items():
                    totals[figure][label].append(total)
                    for name, measured in figure_calls.items():
                        calls[figure][label][name].append(measured)
    progress("")
    for figure, what in CLOCKED.items():
        print_calls(what, calls[figure], totals[figure], rounds)


def print_calls(what, calls, totals, rounds):
    def per_file(label, name):
        """(count, microseconds) of one call per show file, median over rounds."""
        measured = calls[label].get(name) or [(0, 0.0)]
        count = statistics.median(count for count, _ in measured)
        return count / SHOW_FILES, statistics.median(seconds for _, seconds in measured) * 1e6 / SHOW_FILES

    print(f"\nC library calls per show file ({SHOW_FILES} {what}), median of {rounds} rounds, "
          "timed by a preload library")
    print(f"{'call':<18} {'new count':>9} {'old count':>9} {'new us':>9} {'old us':>9}")
    names = set(calls["new"]) | set(calls["old"])
    inside = Counter()
    for name in sorted(names, key=lambda name: -per_file("new", name)[1]):
        (new_count, new_us), (old_count, old_us) = per_file("new", name), per_file("old", name)
        inside.update({"new": new_us, "old": old_us})
        print(f"{name:<18} {new_count:>9.2f} {old_count:>9.2f} {new_us:>9.1f} {old_us:>9.1f}")
    total = {label: statistics.median(values) * 1e6 / SHOW_FILES for label, values in totals.items()}
    print(f"{'in these calls':<38} {inside['new']:>9.1f} {inside['old']:>9.1f}")
    print(f"{'outside them':<38} {total['new'] - inside['new']:>9.1f} {total['old'] - inside['old']:>9.1f}")
    print(f"{'show file':<38} {total['new']:>9.1f} {total['old']:>9.1f}")


# ---------------------------------------------------------------------------


def in_private_tmpfs(arguments, placement):
    """Runs this script again for `placement` in a private mount namespace
    (`unshare -m`), where it mounts a tmpfs as its TMPDIR; says so and skips
    where no such namespace can be made."""
    namespace = ["unshare", "--mount", "--propagation", "private"]
    if shutil.which("unshare") is None or subprocess.run([*namespace, "true"], capture_output=True).returncode != 0:
        print(f"\nplacement {placement}: skipped, no private mount namespace can be made here (unshare -m needs root)")
        return
    sys.stdout.flush()
    command = [*namespace, sys.executable, str(Path(__file__).resolve()), *arguments, "--placements", placement,
               "--in-namespace"]  # fmt: skip
    done = subprocess.run(command)
    if done.returncode not in (0, NO_TMPFS):
        sys.exit(done.returncode)


NO_TMPFS = 75  # the namespace's process could not mount a tmpfs (it says so)


def mount_private_tmpfs():
    """Mounts a tmpfs (mode 0700) on a new directory under the system's
    temporary directory, in this process's own mount namespace, and makes it
    TMPDIR for this process and its children; returns the directory."""
    mount_point = tempfile.mkdtemp(prefix="bench-build-tmpfs-")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={TMPFS_SIZE},mode=0700", "tmpfs", mount_point],
                          capture_output=True, text=True)  # fmt: skip
    if done.returncode != 0:
        os.rmdir(mount_point)
        print(f"\nplacement temporary-directory: skipped, no tmpfs can be mounted: {done.stderr.strip()}")
        sys.exit(NO_TMPFS)
    os.environ["TMPDIR"] = mount_point
    tempfile.tempdir = None
    return mount_point


def unmount(mount_point):
    subprocess.run(["umount", mount_point], check=True)
    os.rmdir(mount_point)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--new", type=Path, help="stage directory of the new build (default: the installed build)")
    parser.add_argument(
        "--old", type=Path, help=f"stage directory of the old build (default: {filesystems.shown(DEFAULT_OLD)})"
    )
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    parser.add_argument(
        "--directory", type=Path, default=DEFAULT_DIRECTORY,
        help=f"where the projects are made (default: {filesystems.shown(DEFAULT_DIRECTORY)})",
    )  # fmt: skip
    parser.add_argument(
        "--placements", nargs="+", choices=list(PLACEMENTS), default=list(PLACEMENTS),
        help="where the private directories lie (default: both)",
    )  # fmt: skip
    parser.add_argument(
        "--breakdown", action="store_true", help="count and time the C library calls of a show file instead"
    )
    parser.add_argument("--child", choices=CHILDREN, help=argparse.SUPPRESS)
    parser.add_argument("--clock", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    directory = arguments.directory.resolve()
    if arguments.child:
        run_child(arguments.child, directory, arguments.placements[0], arguments.clock)
        return

    old = arguments.old
    if old is None and not DEFAULT_OLD.is_dir():
        print(f"skipped: no old build at {filesystems.shown(DEFAULT_OLD)}; make it with bench/build/make_old_stage.sh")
        return
    builds = {"new": checked_stage("--new", arguments.new), "old": checked_stage("--old", old or DEFAULT_OLD)}

    if arguments.in_namespace:
        mount_point = mount_private_tmpfs()
        try:
            run_placement(arguments, builds, directory, "temporary-directory")
        finally:
            unmount(mount_point)
        return
    for placement in arguments.placements:
        if placement == "temporary-directory":
            # The arguments as given, but for the placements.
            passed = [argument for argument in sys.argv[1:] if argument not in ("--placements", *PLACEMENTS)]
            in_private_tmpfs(passed, placement)
        else:
            run_placement(arguments, builds, directory, placement)


def run_placement(arguments, builds, directory, placement):
    print(f"\nplacement {placement}: {PLACEMENTS[placement]}")
    print(f"load average before: {load_average()} ({os.cpu_count()} cores)")
    print(describe_place("temporary directory", tempfile.gettempdir()))
    directory.mkdir(parents=True, exist_ok=True)
    print(describe_place("projects, each with its build directory", directory))
    try:
        if arguments.breakdown:
            print_breakdown(builds, directory, placement, arguments.rounds)
            print(f"load average after: {load_average()}")
            return
        times, modules = run_benchmark(builds, directory, placement, arguments.rounds)
        for label, stage in builds.items():
            print(describe_build(label, stage, modules[label]))
        print_table(times, arguments.rounds)
        print(f"load average after: {load_average()}")
    finally:
        if not any(directory.iterdir()):
            directory.rmdir()


if __name__ == "__main__":
    main()
