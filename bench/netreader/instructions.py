"""Rounds of work for counting instructions with callgrind, one build at a time.

Each round (a whole parse of a 10,000-element netlist, then 1,000 calls of a
never-failing wrapper that succeed and 200 that fail) is followed by
os.getppid(), after which callgrind dumps its counts:

    PYTHONHASHSEED=0 PYTHONPATH=<stage> valgrind --tool=callgrind \\
        --dump-after=os_getppid --callgrind-out-file=<dir>/cg.out \\
        .venv/bin/python bench/netreader/instructions.py 8

Dump 1 is the set-up, dumps 2 to 9 the parses, 10 to 17 the wrapper calls;
the first round of each pays for first use. Compare the median of the other
rounds ("summary:" line of each dump) between builds.
"""

import io
import logging
import os
import sys
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "netreader"))

import spice_gen  # noqa: E402

from vorlane.core import netreader, shared  # noqa: E402


def failing(x):
    raise ValueError(x)


def main(rounds):
    pdk = types.SimpleNamespace(models={"wg": lambda: {("o1", "o2"): 1.0, ("o2", "o1"): 1.0}}, cells={})
    netreader.vln_pdk = types.SimpleNamespace(get_pdk=lambda: pdk)
    text = spice_gen.chain_netlist(10_000)
    succeeds, fails = shared.try_func(lambda x: x), shared.try_func(failing, default=0)
    logging.disable(logging.CRITICAL)
    os.getppid()  # the set-up ends
    for _ in range(rounds):
        result = netreader.parse_oc_spice(io.StringIO(text))
        del result
        os.getppid()
    for _ in range(rounds):
        for i in range(1000):
            succeeds(i)
        for i in range(200):
            fails(i)
        os.getppid()


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 8)
