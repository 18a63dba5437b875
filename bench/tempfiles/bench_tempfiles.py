"""Work under the temporary directory: this build against an older one.

Four calls write a file by name under the system's temporary directory for
an outside library or engine: `linkscan.get_l2n` (the active PDK's
technology file under "<key>/klayout"), `solidview.to_3D_viewer` of a
component (a GDS file), `check.check_conn` (the report's file) and
`lvs._run_norrik_lvs` (a run directory holding the cell's GDS file). Before
each, the system walks the temporary directory's path from "/" and checks
that no other user can change the way (a few opens and stats per call, no
verdict kept from one call to the next). This script times each call, in
milliseconds per call, for two builds side by side (bench/sidebyside.py):
each round runs every call CALLS times in a fresh child per build, after
one call to warm up, the builds taking turns; the table shows the medians
over the rounds, the ratio new/old and its range.

The temporary directory is a private one (mode 0700) made for the run under
the system's (whose file system is printed): the older build writes there
too, unchecked. The old build is a quick build of an older commit, by
default cc26a1e, the last before these checks; make it once with
    bench/build/make_old_stage.sh cc26a1e
(without it the script says so and skips), then:
    .venv/bin/python bench/tempfiles/bench_tempfiles.py
    ./dev quick --co -qq && .venv/bin/python bench/tempfiles/bench_tempfiles.py --new build/quick/stage
"""

import argparse
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from filesystems import file_system, shown  # noqa: E402
from sidebyside import (  # noqa: E402
    checked_stage,
    child_environment,
    compared,
    describe_build,
    load_average,
    old_stage,
    progress,
    run_child,
    verdict,
)

CALLS = ["get_l2n", "to_3D_viewer", "check_conn", "_run_norrik_lvs"]
OLD_COMMIT = "cc26a1e"
DEFAULT_OLD = old_stage(OLD_COMMIT)
# A figure within this of the older build's is noise on a shared machine.
GOAL = 1.05

CHILD = r"""
import json, sys, tempfile, time
from pathlib import Path

import klayout.db as kdb
import norrik
from quillet.components import waveguide
from quillet.generic_tech import get_generic_pdk
from vorlane import settings

calls, count, temporary, files = sys.argv[1].split(","), int(sys.argv[2]), sys.argv[3], Path(sys.argv[4])
tempfile.tempdir = temporary
settings.configure(files)
get_generic_pdk().activate()
from vorlane.core import check, linkscan, lvs, solidview

gds = files / "layout.gds"
component = waveguide(length=5.0)


class Cell:
    name = "top"

    def write(self, path):
        component.write_gds(path)


lvs._build_recursive_netlist = lambda ref: {"top": {}}
norrik.lvs_rdb = lambda path, netlist, *, top_cell: None
work = {
    "get_l2n": lambda: linkscan.get_l2n(gds),
    "to_3D_viewer": lambda: solidview.to_3D_viewer(component, as_dict=True),
    "check_conn": lambda: check.check_conn(gds, verbose=False),
    "_run_norrik_lvs": lambda: lvs._run_norrik_lvs(Cell(), "top.pic.yml"),
}
seconds = {}
for name in calls:
    work[name]()
    started = time.perf_counter()
    for _ in range(count):
        work[name]()
    seconds[name] = (time.perf_counter() - started) / count
modules = {name: module.__file__ for name, module in
           (("check", check), ("linkscan", linkscan), ("lvs", lvs), ("solidview", solidview))}
print(json.dumps({"seconds": seconds, "modules": modules}))
"""


def make_files(directory):
    """The project and the GDS file the calls read."""
    import klayout.db as kdb

    directory.mkdir(parents=True, exist_ok=True)
    (directory / "pyproject.toml").write_text('[project]\nname = "bench"\n\n[tool.vorlane]\n')
    layout = kdb.Layout()
    top = layout.create_cell("TOP")
    for n in range(50):
        top.shapes(layout.layer(1, 0)).insert(kdb.Box(n * 2000, 0, n * 2000 + 1000, 500))
    layout.write(str(directory / "layout.gds"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--new", type=Path, help="stage directory of the new build (default: the installed build)")
    parser.add_argument("--old", type=Path, help=f"stage directory of the old build (default: {shown(DEFAULT_OLD)})")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=40, help="calls of each kind per round and build")
    arguments = parser.parse_args()
    if arguments.old is None and not DEFAULT_OLD.is_dir():
        print(f"skipped: no old build at {shown(DEFAULT_OLD)}; make it with bench/build/make_old_stage.sh {OLD_COMMIT}")
        return
    new, old = checked_stage("--new", arguments.new), checked_stage("--old", arguments.old or DEFAULT_OLD)
    run = Path(tempfile.mkdtemp(prefix="bench-tempfiles-"))
    try:
        temporary = run / "tmp"
        temporary.mkdir(mode=0o700)
        files = run / "files"
        make_files(files)
        print(f"temporary directory: {shown(temporary)} ({file_system(temporary)}); load {load_average()}")
        times = {"new": {name: [] for name in CALLS}, "old": {name: [] for name in CALLS}}
        modules = {}
        for round_ in range(arguments.rounds):
            for label, stage in (("new", new), ("old", old)):
                progress(f"round {round_ + 1} {label}")
                command = [sys.executable, "-c", CHILD, ",".join(CALLS), str(arguments.calls), str(temporary),
                           str(files)]  # fmt: skip
                told = run_child(command, stage, "timing", child_environment(stage))
                modules[label] = told["modules"]
                for name, seconds in told["seconds"].items():
                    times[label][name].append(seconds)
        progress("")
        print(describe_build("new", new, modules["new"]))
        print(describe_build("old", old, modules["old"]))
        print(f"{'call':<16} {'new ms':>8} {'old ms':>8} {'new/old':>8} {'range':>13} {'goal':>7} verdict")
        for name in CALLS:
            new_ms, old_ms, ratio, lowest, highest = compared(times["new"][name], times["old"][name])
            print(f"{name:<16} {new_ms:8.3f} {old_ms:8.3f} {ratio:7.2f}x {lowest:5.2f}-{highest:5.2f}x "
                  f"{verdict(ratio, GOAL)}")  # fmt: skip
        print(f"load {load_average()}")
    finally:
        shutil.rmtree(run, ignore_errors=True)


if __name__ == "__main__":
    main()
