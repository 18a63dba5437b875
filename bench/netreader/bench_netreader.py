"""The SPICE reader against plain Python, PySpice and spicelib.

Generated netlists of 1,000, 10,000 and 100,000 element lines (subcircuits of
waveguide, resistor, capacitor and controlled-source lines with `+`
continuations, `*` and `$` comments, suffixed and quoted values and
placements), and one subcircuit of 1,000 to 16,000 exposed ports. Times are
the best of several runs in this process, with the collector on as usual.

Baselines, each checked equal to the module's output before it is timed:
- plain_netreader.py, the same reader in plain Python, function for function
  (each helper called through its module's globals, as the module's own late
  binding requires), for (a) the line pipeline, (b) the IR stage (text to
  records), (c) the whole reader, and the assembly of a wide subcircuit;
- (d) PySpice's SpiceParser(source=text) and spicelib's SpiceEditor on the
  same text (written to a file, which SpiceEditor reads; ours reads the same
  file), for the whole reader.
Peak memory of the whole reader: the rise of the peak resident size of a
fresh process over the parse (the text already in memory), for each side.

Goals: IR stage at least 20x faster than plain Python at 10,000 and 100,000
elements; whole reader at least 2x faster than PySpice and than spicelib;
cost per element flat (within 1.5x) from 1,000 to 100,000 elements, and per
port from 1,000 to 16,000 ports; peak memory no more than plain Python's.
"""

import dataclasses
import gc
import io
import os
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parents[1] / "tests" / "netreader")]

import plain_netreader as plain  # noqa: E402
import spice_gen  # noqa: E402

from vorlane.core import netreader  # noqa: E402

SIZES = (1_000, 10_000, 100_000)
PORTS = (1_000, 4_000, 16_000)


def repeats(count):
    return 7 if count <= 10_000 else 3


def install_pdk():
    """A PDK whose only model is a two-port waveguide, for both readers."""
    pdk = types.SimpleNamespace(models={"wg": lambda: {("o1", "o2"): 1.0, ("o2", "o1"): 1.0}}, cells={})
    netreader.vln_pdk = types.SimpleNamespace(get_pdk=lambda: pdk)
    plain.vln_pdk = netreader.vln_pdk


def best(action, count):
    """Seconds of the fastest of several runs; the result of each run is dropped outside the timing."""
    times = []
    for _ in range(repeats(count)):
        gc.collect()
        start = time.perf_counter()
        result = action()
        times.append(time.perf_counter() - start)
        del result
    return min(times)


def records(ir_and_comments):
    ir, comments = ir_and_comments
    return {k: (type(r).__name__, dataclasses.astuple(r)) for k, r in ir.items()}, comments


def row(label, ours, theirs, count, unit="element"):
    ratio = theirs / ours
    print(
        f"{label:34s} {ours / count * 1e6:8.3f} us/{unit}  baseline {theirs / count * 1e6:8.3f} us/{unit}"
        f"  {ratio:6.2f}x faster"
    )
    return ratio


def stages(text, count):
    lines = lambda: list(netreader._iter_relevant_lines(text))  # noqa: E731
    plain_lines = lambda: list(plain._iter_relevant_lines(text))  # noqa: E731
    ir = lambda: netreader._parse_oc_spice_into_ir(io.StringIO(text), {})  # noqa: E731
    plain_ir = lambda: plain._parse_oc_spice_into_ir(io.StringIO(text), {})  # noqa: E731
    whole = lambda: netreader.parse_oc_spice(io.StringIO(text))  # noqa: E731
    plain_whole = lambda: plain.parse_oc_spice(io.StringIO(text))  # noqa: E731
    assert lines() == plain_lines()
    assert records(ir()) == records(plain_ir())
    assert whole() == plain_whole()
    return {
        "lines": (best(lines, count), best(plain_lines, count)),
        "ir": (best(ir, count), best(plain_ir, count)),
        "whole": (best(whole, count), best(plain_whole, count)),
    }


def peers(text, count, path):
    from PySpice.Spice.Parser import SpiceParser
    from spicelib import SpiceEditor

    ours_text = best(lambda: netreader.parse_oc_spice(io.StringIO(text)), count)
    pyspice = best(lambda: SpiceParser(source=text), count)
    ours_file = best(lambda: netreader.parse_oc_spice(path), count)
    spicelib = best(lambda: SpiceEditor(path, encoding="utf-8", include_file=True), count)
    return ours_text, pyspice, ours_file, spicelib


def wide(ports):
    text = spice_gen.ports_netlist(ports)
    ir, comments = netreader._parse_oc_spice_into_ir(io.StringIO(text), {})
    plain_ir, plain_comments = plain._parse_oc_spice_into_ir(io.StringIO(text), {})
    sub = next(r for r in ir.values() if isinstance(r, netreader.Subckt) and r.component == "wide")
    plain_sub = next(r for r in plain_ir.values() if isinstance(r, plain.Subckt) and r.component == "wide")
    assembly = lambda: netreader._netlist_from_subckt(ir, sub, {}, comments)  # noqa: E731
    plain_assembly = lambda: plain._netlist_from_subckt(plain_ir, plain_sub, {}, plain_comments)  # noqa: E731
    whole = lambda: netreader.parse_oc_spice(io.StringIO(text))  # noqa: E731
    plain_whole = lambda: plain.parse_oc_spice(io.StringIO(text))  # noqa: E731
    assert assembly() == plain_assembly()
    assert whole() == plain_whole()
    return (best(assembly, ports), best(plain_assembly, ports)), (best(whole, ports), best(plain_whole, ports))


# ---------------------------------------------------------------------------
# Peak memory, measured in a fresh process per side


def status_kib(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(field)


def measure_peak(side, path):
    """In a child process: the rise of the peak resident size over one whole parse, in KiB."""
    install_pdk()
    text = Path(path).read_text()
    gc.collect()
    Path("/proc/self/clear_refs").write_text("5")  # resets the peak to the current size
    before = status_kib("VmRSS")
    reader = netreader.parse_oc_spice if side == "ours" else plain.parse_oc_spice
    result = reader(io.StringIO(text))
    peak = status_kib("VmHWM")
    print(peak - before, len(result))


def peak_goal_line(peaks):
    """The goal line of peak memory: the worst ratio over the sizes where
    plain Python's peak rose at all. A rise of 0 KiB (the parse fitted in
    pages the process already held) gives no ratio; such sizes are named
    with their figures instead."""
    ratios = [ours / plain for ours, plain in peaks.values() if plain > 0]
    unmeasured = [f"{count:,} lines: ours {ours:,} KiB, plain Python {plain:,} KiB"
                  for count, (ours, plain) in peaks.items() if plain <= 0]
    line = (f"peak memory, ours / plain Python, worst size: {max(ratios):.2f} (goal <= 1)" if ratios
            else "peak memory, ours / plain Python: no size to compare (goal <= 1)")
    if unmeasured:
        line += "; no ratio where plain Python's peak did not rise (" + "; ".join(unmeasured) + ")"
    return line


def peak_rise(side, path):
    out = subprocess.run(
        [sys.executable, __file__, "--peak", side, path], check=True, capture_output=True, text=True
    ).stdout
    return int(out.split()[0])


def main():
    install_pdk()
    work = Path(tempfile.mkdtemp(prefix="bench-netreader-"))
    figures = {}
    try:
        print("Per element (best of 7, 3 at 100,000), ours against plain Python:")
        for count in SIZES:
            text = spice_gen.chain_netlist(count)
            path = work / f"chain{count}.sp"
            path.write_text(text)
            figures[count] = stages(text, count)
            figures[count]["peers"] = peers(text, count, str(path))
            figures[count]["peak"] = (peak_rise("ours", str(path)), peak_rise("plain", str(path)))
            lines, ir, whole = (figures[count][k] for k in ("lines", "ir", "whole"))
            print(f"-- {count:,} element lines, {len(text) / 1e6:.1f} MB")
            row("(a) line pipeline", *lines, count)
            row("(b) IR stage", *ir, count)
            row("(c) whole reader", *whole, count)
            ours_text, pyspice, ours_file, spicelib = figures[count]["peers"]
            row("(d) whole reader vs PySpice", ours_text, pyspice, count)
            row("(d) whole reader vs spicelib (file)", ours_file, spicelib, count)
            ours_peak, plain_peak = figures[count]["peak"]
            print(f"{'peak memory of the whole reader':34s} {ours_peak / 1024:8.1f} MiB  plain {plain_peak / 1024:8.1f} MiB")

        print("\nOne subcircuit of many exposed ports, per port:")
        ports = {}
        for count in PORTS:
            ports[count] = wide(count)
            print(f"-- {count:,} exposed ports")
            row("_netlist_from_subckt", *ports[count][0], count, "port")
            row("whole reader", *ports[count][1], count, "port")

        small, large = SIZES[0], SIZES[-1]
        print("\nGoals:")
        for count in SIZES[1:]:
            ours, theirs = figures[count]["ir"]
            print(f"IR stage vs plain Python at {count:,}: {theirs / ours:.1f}x faster (goal >= 20x)")
        worst_pyspice = min(p / o for o, p, _, _ in (figures[c]["peers"] for c in SIZES))
        worst_spicelib = min(s / o for _, _, o, s in (figures[c]["peers"] for c in SIZES))
        print(f"whole reader vs PySpice, worst size: {worst_pyspice:.2f}x faster (goal >= 2x)")
        print(f"whole reader vs spicelib, worst size: {worst_spicelib:.2f}x faster (goal >= 2x)")
        for stage in ("ir", "whole"):
            growth = (figures[large][stage][0] / large) / (figures[small][stage][0] / small)
            print(f"{stage} cost per element, {large:,} / {small:,}: {growth:.2f} (goal <= 1.5)")
        growth = (ports[PORTS[-1]][0][0] / PORTS[-1]) / (ports[PORTS[0]][0][0] / PORTS[0])
        print(f"assembly cost per port, {PORTS[-1]:,} / {PORTS[0]:,}: {growth:.2f} (goal <= 1.5)")
        print(peak_goal_line({count: figures[count]["peak"] for count in SIZES}))
    finally:
        for path in work.iterdir():
            path.unlink()
        work.rmdir()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--peak":
        measure_peak(sys.argv[2], sys.argv[3])
    else:
        main()
