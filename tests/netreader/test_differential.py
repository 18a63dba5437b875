"""The reader's outputs on seeded generated and mutated netlists, against
digests of recorded outputs.

Each case is rebuilt from its seed (spice_gen.case); its outputs (relevant
lines, words, records, netlists, warnings, errors, and a few helpers on raw
text) are serialised and hashed. An error is recorded by its class and, when
the reader words it, its message; a SyntaxError of the literal reader is
recorded by its class alone, since the interpreter words it and its words
change between versions. reader_digests.json holds the digests of outputs on
which the module and the reader in plain Python agreed when they were
recorded (`python test_differential.py --record`). A case whose digest
differs is shown with its input and the outputs of both readers.
"""

import hashlib
import io
import json
import random
import sys
import types
import warnings
from pathlib import Path

import pytest

import spice_gen
from netreader_fakes import Built
from reference import plain_netreader
from vorlane.core import netreader

DIGESTS = Path(__file__).with_name("reader_digests.json")


def broken_model():
    raise RuntimeError("model")


def broken_cell():
    raise ValueError("cell")


def fake_pdk():
    return types.SimpleNamespace(
        models={
            "wg": lambda: {("o1", "o2"): 1.0, ("o2", "o1"): 1.0},
            "mmi": lambda: {("o1", "o2"): 0.5, ("o1", "o3"): 0.5},
            "dc": lambda: {("in1", "out2"): 1.0, ("in2", "out1"): 1.0},
            "strip": lambda: {("e1", "x"): 1.0, ("o2", "e1"): 1.0},
            "broken": broken_model,
        },
        cells={"gc": lambda: Built("o1", "e1", "opt", None), "ring": broken_cell, "sub": lambda: Built("o2", "o1")},
    )


def run(section, call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            out = ["ok", repr(call())]
        except SyntaxError as e:
            out = ["error", type(e).__module__ + "." + type(e).__qualname__]
        except Exception as e:  # noqa: BLE001 - the error is the output
            out = ["error", type(e).__module__ + "." + type(e).__qualname__, str(e), getattr(e, "__notes__", None)]
    return [section, out, [[w.category.__name__, str(w.message)] for w in caught]]


def helper_outputs(netreader, seed):
    """The helpers on raw text that the pipeline never hands them."""
    rng = random.Random(seed * 7919 + 1)
    alphabet = "ab cV+*$='\"{}(),.\t\u00a0\u2003\x1c\x85é İK0129mkpgu_-e"

    def raw(n):
        return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, n)))

    words = [
        rng.choice(["vcvs", " VCVS ", "VcVs\u00a0", "ccvs", "x", "0", "'k'", "g=3", "a=", "İ", "\u212avcvs", raw(6)])
        for _ in range(rng.randrange(0, 6))
    ]
    value = rng.choice([spice_gen.value_text(rng, ("w", "q")), raw(8)])
    line = raw(30)
    comment = "$ " + raw(4) + "location=" + rng.choice(["(o1)(1,2,3)", "1,2,3", raw(12), "(1u, 2)"])
    return [
        run("sources", lambda: netreader._handle_sources(list(words))),
        run("ir_settings", lambda: netreader._get_ir_settings(list(words), w=1.0)),
        run("ir_ports", lambda: netreader._get_ir_ports(list(words))),
        run("value", lambda: netreader._parse_value(value, w=2.0, q=None)),
        run("split_comments", lambda: netreader._split_comments(line)),
        run("split_words", lambda: list(netreader._split_words(line))),
        run("relevant_raw", lambda: list(netreader._iter_relevant_lines(line.replace("a", "\n")))),
        run("location", lambda: netreader._parse_location_comment(comment)),
    ]


def outputs(netreader, seed):
    text, kwargs, component_map, settings_keymap = spice_gen.case(seed)

    def tokens():
        out = []
        for line in netreader._iter_relevant_lines(text):
            code, comment = netreader._split_comments(line)
            out.append((code, comment, list(netreader._split_words(code))))
        return out

    return [
        run("relevant", lambda: list(netreader._iter_relevant_lines(text))),
        run("tokens", tokens),
        run("ir", lambda: netreader._parse_oc_spice_into_ir(io.StringIO(text), component_map or {}, **kwargs)),
        run("netlists", lambda: netreader.parse_oc_spice(io.StringIO(text), settings_keymap, component_map, **kwargs)),
        *helper_outputs(netreader, seed),
    ]


def digest(case_outputs):
    return hashlib.sha256(json.dumps(case_outputs, ensure_ascii=True).encode()).hexdigest()[:16]


def shown(seed):
    """A case that differs from its record: its input, and both readers' outputs where they differ."""
    text, kwargs, component_map, settings_keymap = spice_gen.case(seed)
    ours, theirs = outputs(netreader, seed), outputs(plain_netreader, seed)
    lines = [f"seed {seed}: text={text!r} kwargs={kwargs!r} component_map={component_map!r} "
             f"settings_keymap={settings_keymap!r}"]
    for mine, reference in zip(ours, theirs):
        if json.dumps(mine) != json.dumps(reference).replace("plain_netreader.", "vorlane.core.netreader."):
            lines += [f"  module:    {mine!r}", f"  reference: {reference!r}"]
    return "\n".join(lines)


@pytest.fixture
def recording_pdk(monkeypatch):
    pdk = fake_pdk()
    for module in (netreader, plain_netreader):
        monkeypatch.setattr(module, "vln_pdk", types.SimpleNamespace(get_pdk=lambda: pdk))
        module._get_ports.cache_clear()
    yield
    for module in (netreader, plain_netreader):
        module._get_ports.cache_clear()


@pytest.mark.slow
def test_outputs_match_the_recorded_digests(recording_pdk):
    recorded = json.loads(DIGESTS.read_text())
    assert len(recorded) >= 6000
    changed = [int(seed) for seed, expected in recorded.items() if digest(outputs(netreader, int(seed))) != expected]
    assert changed == [], "\n".join(shown(seed) for seed in changed[:3])


def record(count=6000):
    """Records the digests of the outputs on which the module and the reference agree (all of them)."""
    pdk = fake_pdk()
    for module in (netreader, plain_netreader):
        module.vln_pdk = types.SimpleNamespace(get_pdk=lambda: pdk)
    digests = {}
    for seed in range(count):
        ours, theirs = outputs(netreader, seed), outputs(plain_netreader, seed)
        if json.dumps(ours) != json.dumps(theirs).replace("plain_netreader.", "vorlane.core.netreader."):
            raise SystemExit(shown(seed))
        digests[str(seed)] = digest(ours)
    DIGESTS.write_text("{\n" + ",\n".join(f"{json.dumps(k)}: {json.dumps(v)}" for k, v in digests.items()) + "\n}\n")


if __name__ == "__main__":
    if sys.argv[1:] == ["--record"]:
        record()
