"""Two builds of the core side by side, each figure in fresh processes.

A benchmark that compares a build with an older one runs each measurement
in a child process per build and round, the child importing the core from
its build's stage directory (PYTHONPATH), so that both builds can be
imported; the builds take turns (new, old, new, old, ...), so that a change
of the machine's load meanwhile hits both alike. An older build's stage is
made by bench/build/make_old_stage.sh COMMIT (under build/old-COMMIT).
"""

import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

from filesystems import CHECKOUT as ROOT
from filesystems import shown


def old_stage(commit):
    """Where bench/build/make_old_stage.sh puts the stage of `commit`."""
    return ROOT / "build" / f"old-{commit}" / "build" / "quick" / "stage"


def checked_stage(option, stage):
    """`stage` resolved, or None for the installed build; exits naming
    `option` when it is no stage directory."""
    if stage is None:
        return None
    if not (stage / "vorlane" / "core").is_dir():
        sys.exit(f"{option} {stage}: no stage directory (vorlane/core missing)")
    return stage.resolve()


def child_environment(stage):
    """The environment of a child: the stage first on the path, or none for
    the installed build."""
    environment = dict(os.environ)
    environment.pop("PYTHONPATH", None)
    if stage is not None:
        environment["PYTHONPATH"] = str(stage)
    return environment


def run_child(command, stage, what, environment=None):
    """Runs `command` in the build of `stage` and returns the JSON of its last
    line; exits with the child's errors when it fails."""
    done = subprocess.run(
        command, env=environment or child_environment(stage), capture_output=True, text=True
    )
    if done.returncode != 0:
        sys.exit(f"the {what} child of {shown(stage) if stage else 'the installed build'} failed:\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def describe_build(label, stage, modules):
    """A line naming the build of `label` and where its modules came from."""
    places = {shown(Path(path).parent) for path in modules.values()}
    given = shown(stage) if stage is not None else "installed build"
    if len(places) == 1:
        return f"{label}: {given}, modules from {places.pop()}"
    return f"{label}: {given}, modules " + ", ".join(f"{name} {shown(path)}" for name, path in modules.items())


def progress(text):
    """Shows `text` in place of the last progress line, on a terminal only."""
    if sys.stderr.isatty():
        sys.stdout.flush()
        print(f"\r{text:<20}", end="\r" if not text else "", file=sys.stderr, flush=True)


def load_average():
    return " ".join(f"{load:.2f}" for load in os.getloadavg())


def compared(new, old):
    """(new ms, old ms, ratio, lowest, highest) of two builds' seconds per
    round: the medians, their ratio, and the range of each round's ratio
    (each round's new against the same round's old)."""
    new_ms, old_ms = statistics.median(new) * 1e3, statistics.median(old) * 1e3
    per_round = [n / o for n, o in zip(new, old)]
    return new_ms, old_ms, new_ms / old_ms, min(per_round), max(per_round)


def verdict(ratio, goal):
    """The goal column and its verdict, or blanks for a figure without one."""
    if goal is None:
        return f"{'':>7} {'':6}"
    return f"{f'<={goal:g}x':>7} {'met' if ratio <= goal else 'missed':6}"
