"""Texts holding lone surrogates, which have no UTF-8 form: every helper and
the whole reader take them as Python's own str operations do, and none
raises UnicodeEncodeError where those operations cannot fail."""

import io
import warnings

import pytest

from vorlane.core import netreader

S, T = "\ud800", "\udfff"


def netlists_with_subcircuit_instance():
    return {
        "sub": {"instances": {}, "connections": {}, "ports": {S: "y,o1", "b": "y,o2"}},
        "top": {
            "instances": {f"x{S}": {"component": "sub"}, "y": {"component": "wg"}},
            "connections": {f"x{S},o2": f"y,o{T}"},
            "ports": {T: f"x{S},o1"},
        },
    }


def patched_ports():
    netlists = netlists_with_subcircuit_instance()
    netreader._patch_ports(netlists)
    return netlists["top"]["connections"], netlists["top"]["ports"]


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        (lambda: netreader._split_comments(f"a{S} b {T}$ c{S} * d"), (f"a{S} b {T}", f"$ c{S} * d")),
        (lambda: netreader._split_comments(f"{S}*{T}"), (S, f"*{T}")),
        (lambda: list(netreader._split_words(f"p='{S} x' {T}q")), [f"p='{S} x'", f"{T}q"]),
        (lambda: list(netreader._strip_lines([f"\u3000{S}\t"])), [S]),
        (lambda: list(netreader._standardize_spaces(iter([f"{S}\t\u00a0{T}"]))), [f"{S} {T}"]),
        (lambda: list(netreader._join_continuations(iter([f"a{S}", f"+ {T} "]))), [f"a{S} {T}"]),
        (lambda: netreader._get_ir_ports([S, f"{S}=1", T]), (S, T)),
        # a surrogate is no letter: no identifier, so a bare value
        (
            lambda: netreader._handle_sources(["o", "VCVS", f"c{S}", f"n{S}", f"{T}=1", "né"]),
            ["né", "o", "VCVS", f"gain=c{S}", f"unknown1=n{S}", f"{T}=1", "né="],
        ),
        (lambda: netreader._handle_sources([f"vcvs{S}", "x"]), [f"vcvs{S}", "x"]),
        (lambda: netreader._get_ir_settings([f"{S}=1m", f"k={T}", f"q=2{S}"]), {S: 0.001, "k": T, "q": 2.0}),
        (lambda: netreader._parse_value(f"3{S}"), 3.0),
        (lambda: netreader._parse_value(f"{S}3"), f"{S}3"),
        (lambda: netreader._parse_value("{" + S + "}"), f"[{S}]"),
        (lambda: netreader._parse_value(f"'{S}'", **{S: 5}), 5),
        (lambda: netreader._eval(T, **{T: [1]}), [1]),
        (
            lambda: netreader._parse_location_comment(f"$ {S} location=({T})(1,2,90{S}) {S}"),
            {"x": 1.0, "y": 2.0, "rotation": 90.0, "port": T},
        ),
        (lambda: netreader._get_port((S,), 0), S),
        (lambda: netreader._get_port((S,), 1), "o2"),
        (
            lambda: netreader._sort_ports([S, f"o{S}", f"in{S}", "e1", f"out{T}"]),
            (f"in{S}", f"out{T}", S, f"o{S}", "e1"),
        ),
        # instance x\ud800 is of the subcircuit "sub": its o1 and o2 are \ud800 and b
        (patched_ports, ({f"x{S},b": f"y,o{T}"}, {T: f"x{S},{S}"})),
    ],
)
def test_helpers(call, expected):
    assert call() == expected


@pytest.mark.parametrize(
    ("settings", "keymap"),
    [
        # code point order: surrogates after U+D7FF, before U+E000 and the astral planes
        ({T: 1.0, "\U00010000": 2.0, "\ue000": 3.0, S: 4.0, "\ud7ff": 5.0, "a": 6.0}, {}),
        ({T: 1.0, "\U00010000": 2.0, S: 4.0}, {S: "s"}),
        ({"a": 1.0, S: 2.0, T: 3.0}, {}),  # already in order
        ({S: 1.0, "a": 2.0}, {}),
    ],
)
def test_settings_keys_sort_as_texts(settings, keymap):
    expected = {keymap.get(key, key): settings[key] for key in sorted(settings)}
    for helper in (netreader._map_settings_keys, netreader._patch_settings):
        result = helper(settings, keymap)
        assert list(result.items()) == list(expected.items())


def test_literal_reader_refusing_a_surrogate_is_an_unresolved_reference():
    # ast.literal_eval cannot encode the text; its error is a ValueError, so
    # the value is unresolved: None and a warning, as for any other name.
    with pytest.warns(netreader.ParseWarning, match=f"Could not parse '{S}'") as caught:
        assert netreader._parse_value(f"'{S}'") is None
    assert str(caught[0].message).count(S) == 2


TEXT = (
    f".subckt top{S} a{T} b w{S}=1u\n"
    f"X1 a{T} mid wg w='w{S}' l=2{S} $ location=({T})(1,2,90) note{S}\n"
    f"X2 mid b wg{S}\n"
    f"R{S} c d 3\n"
    ".ends\n"
)


def split_comments(line):
    """_split_comments in Python: the reader then reads each code part from a str it did not make."""
    for marker in "$*":
        if marker in line:
            at = line.index(marker)
            return line[:at].strip(), line[at:].strip()
    return line, ""


@pytest.mark.parametrize("replaced", [False, True], ids=["own helpers", "comments split in Python"])
def test_whole_reader(parse, monkeypatch, replaced):
    if replaced:
        monkeypatch.setattr(netreader, "_split_comments", split_comments)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = parse(TEXT, component_map={f"wg{S}": "wg"}, settings_keymap={f"w{S}": "width"})
    top = result[f"top{S}"]
    assert top["instances"]["X1"] == {"component": "wg", "settings": {"l": 2.0, "w": 1.0}}
    assert top["instances"][f"R{S}"]["component"] == "resistor"
    assert top["connections"] == {"X1,o2": "X2,o1"}
    assert top["ports"] == {f"a{T}": "X1,o1", "b": "X2,o2", "c": f"R{S},minus", "d": f"R{S},plus", "3": f"R{S},o3"}
    assert top["settings"] == {"width": 1.0}
    assert top["placements"] == {"X1": {"x": 1.0, "y": 2.0, "rotation": 90.0, "port": T}}


def test_reader_into_records_and_comments():
    ir, comments = netreader._parse_oc_spice_into_ir(io.StringIO(TEXT), {"wg": f"W{S}"})
    assert [(r.id, r.component, r.ports) for r in ir.values()] == [
        (2, f"W{S}", (f"a{T}", "mid")),
        (3, f"wg{S}", ("mid", "b")),
        (4, "resistor", ("c", "d", "3")),
        (1, f"top{S}", (f"a{T}", "b")),
    ]
    assert comments == {2: f"$ location=({T})(1,2,90) note{S}"}


def test_file_name_and_netlist_of_bytes_that_are_no_utf8(parse, tmp_path):
    # Both reach the reader as texts with lone surrogates (os.fsdecode and
    # the "surrogateescape" error handler).
    path = tmp_path / "net\udcff.sp"
    path.write_bytes(b".subckt top a b\nX1 a b wg\n.ends\n")
    assert netreader.parse_oc_spice(str(path))["top"]["ports"] == {"a": "X1,o1", "b": "X1,o2"}
    path.write_bytes(b".subckt top a b\nX1 a b wg\xff\n.ends\n")
    with open(path, errors="surrogateescape") as buffer:
        ir, _ = netreader._parse_oc_spice_into_ir(buffer, {})
    assert ir[2].component == "wg\udcff"
