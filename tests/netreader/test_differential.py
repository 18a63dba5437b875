"""The reader's outputs on seeded generated and mutated netlists, against
digests of the outputs of the earlier, independently written build.

Each case is rebuilt from its seed (spice_gen.case); its outputs (relevant
lines, words, records, netlists, warnings, errors, and a few helpers on raw
text) are serialised and hashed. reader_digests.json holds the digests that
build gave. That build read a text whose first line with text is a "+" line
after blank lines differently, so those texts were recorded without their
leading blank lines, which it read the way the reader reads them now.
"""

import hashlib
import io
import json
import random
import types
import warnings
from pathlib import Path

import pytest

import spice_gen
from netreader_fakes import Built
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
        except Exception as e:  # noqa: BLE001 - the error is the output
            out = ["error", type(e).__module__ + "." + type(e).__qualname__, str(e), getattr(e, "__notes__", None)]
    return [section, out, [[w.category.__name__, str(w.message)] for w in caught]]


def helper_outputs(seed):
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


def outputs(seed):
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
        *helper_outputs(seed),
    ]


def digest(seed):
    return hashlib.sha256(json.dumps(outputs(seed), ensure_ascii=True).encode()).hexdigest()[:16]


@pytest.fixture
def recording_pdk(monkeypatch):
    pdk = fake_pdk()
    monkeypatch.setattr(netreader, "vln_pdk", types.SimpleNamespace(get_pdk=lambda: pdk))
    netreader._get_ports.cache_clear()
    yield
    netreader._get_ports.cache_clear()


def test_outputs_match_the_recorded_digests(recording_pdk):
    recorded = json.loads(DIGESTS.read_text())
    assert len(recorded) >= 3000
    changed = [seed for seed, expected in recorded.items() if digest(int(seed)) != expected]
    assert changed == []
