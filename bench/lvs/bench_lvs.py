"""The built-in optical LVS on chains of 200 and 2,000 waveguides, against plain Python.

Each chain is a `.pic.yml` schematic of N waveguides placed end to end, its
"nets" list linking each waveguide's o2 to the next one's o1. The clean chain
is placed as drawn; in the broken chain every tenth waveguide starts 2 um past
the end of the one before, so every tenth link is missing from the layout and
the check reports N / 10 - 1 missing nets, each with its two arrows.

Both sides check the cell built from the schematic against its file:
`vorlane.core.lvs.optical_lvs` and plain_lvs.py, the same check written in
plain Python, function for function; their reports are checked equal before
anything is timed. Times are the best of several runs, ours and plain Python
interleaved.

Goal: the check stays linear in its differences: from 200 to 2,000 waveguides
the broken chain's time grows at most 1.2 times as much as the clean chain's.
"""

import gc
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import plain_lvs as plain  # noqa: E402
import quillet as ql  # noqa: E402
import yaml  # noqa: E402
from quillet.generic_tech import get_generic_pdk  # noqa: E402

from vorlane.core import lvs  # noqa: E402

# Two chain lengths, the smaller first: `./dev bench lvs 200 5000` measures others.
SIZES = tuple(int(size) for size in sys.argv[1:3]) if len(sys.argv) == 3 else (200, 2_000)
LENGTH = 10
GAP = 2


def chain(count, broken):
    """The schematic of `count` waveguides in a row; broken, every tenth starts GAP um late."""
    instances, placements, x = {}, {}, 0
    for n in range(count):
        if broken and n and n % 10 == 0:
            x += GAP
        instances[f"w{n}"] = {"component": "waveguide", "settings": {"length": LENGTH}}
        placements[f"w{n}"] = {"x": x, "y": 0}
        x += LENGTH
    nets = [{"p1": f"w{n},o2", "p2": f"w{n + 1},o1"} for n in range(count - 1)]
    name = f"chain_{count}_{'broken' if broken else 'clean'}"
    ports = {"o1": "w0,o1", "o2": f"w{count - 1},o2"}
    return name, {"name": name, "instances": instances, "placements": placements, "nets": nets, "ports": ports}


def report_items(report):
    """Every item as its category and its values' texts, in a fixed order."""
    return sorted(
        (report.category_by_id(item.category_id()).name(), [value.to_s() for value in item.each_value()])
        for item in report.each_item()
    )


def timed(action):
    """Seconds of one run; its result is dropped outside the timing."""
    gc.collect()
    start = time.perf_counter()
    result = action()
    elapsed = time.perf_counter() - start
    del result
    return elapsed


def measure(directory, count, broken):
    name, schematic = chain(count, broken)
    path = directory / f"{name}.pic.yml"
    path.write_text(yaml.safe_dump(schematic, sort_keys=False))
    cell = ql.read.from_yaml(path)
    ours = lambda: lvs.optical_lvs(cell, str(path))  # noqa: E731
    theirs = lambda: plain.optical_lvs(cell, str(path))  # noqa: E731
    items = report_items(ours())
    assert items == report_items(theirs())
    assert len(items) == (count // 10 - 1 if broken else 0)
    ours_times, plain_times = [], []
    for _ in range(5 if count <= 200 else 3):  # interleaved, so that both sides see the same machine
        ours_times.append(timed(ours))
        plain_times.append(timed(theirs))
    return min(ours_times), min(plain_times)


def main():
    pdk = get_generic_pdk()
    pdk.activate()
    lvs.get_pdk = plain.get_pdk = lambda: pdk
    times = {}
    with tempfile.TemporaryDirectory() as tmp:
        for count in SIZES:
            for broken in (False, True):
                ours, theirs = measure(Path(tmp), count, broken)
                times[count, broken] = ours, theirs
                kind = "broken" if broken else "clean"
                print(
                    f"{kind:6s} chain of {count:5,d} waveguides: {ours * 1e3:8.1f} ms"
                    f"  plain Python {theirs * 1e3:8.1f} ms  ours {ours / theirs:5.2f}x the time"
                )
    small, large = SIZES
    growth = {}
    for side, index in (("ours", 0), ("plain Python", 1)):
        for broken in (False, True):
            growth[side, broken] = times[large, broken][index] / times[small, broken][index]
            kind = "broken" if broken else "clean"
            print(f"growth {small:,d} -> {large:,d}, {kind:6s} chain, {side:12s}: {growth[side, broken]:6.2f}x")
    for side in ("ours", "plain Python"):
        ratio = growth[side, True] / growth[side, False]
        goal = f"  (goal at most 1.2: {'met' if ratio <= 1.2 else 'missed'})" if side == "ours" else ""
        print(f"broken growth / clean growth, {side:12s}: {ratio:5.2f}{goal}")


if __name__ == "__main__":
    main()
