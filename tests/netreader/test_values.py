"""Parameter values, controlled sources, settings keys and placement comments."""

import math
import random
import warnings

import pytest

from vorlane.core import netreader


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("", None),
        ("2.5", 2.5),
        ("10p", 10.0 * 1e-12),
        ("3n", 3.0 * 1e-9),
        ("4.7u", 4.7 * 1e-6),
        ("2m", 0.002),
        ("2M", 0.002),
        ("1e-3m", 1e-6),
        ("5f", 5.0 * 1e-15),
        ("10k", 1e4),
        ("1meg", 1e6),
        ("2MEG", 2e6),
        ("3g", 3e9),
        ("2T", 2e12),
        ("5V", 5.0),
        ("5um", "5um"),
        ("abc", "abc"),
        ('"abc"', "abc"),
        ("{1,2}", "[1,2]"),
        ("'{1,2}'", [1, 2]),
        ("'(1, 2)'", (1, 2)),
        ("'\"x\"'", "x"),
        ("'{3}'", [3]),
        # a quoted number is that number, suffix included
        ("'1.5'", 1.5),
        ("'2m'", 0.002),
        ("'1meg'", 1e6),
    ],
)
def test_parse_value(text, expected):
    value = netreader._parse_value(text)
    assert value == expected and type(value) is type(expected)


def test_nan_and_inf_are_floats():
    assert math.isnan(netreader._parse_value("nan"))
    assert netreader._parse_value("-inf") == -math.inf


def test_references_resolve_or_warn():
    assert netreader._parse_value("'w'", w=3) == 3
    assert netreader._parse_value("'w*2'", **{"w*2": 7}) == 7
    with pytest.warns(netreader.ParseWarning) as caught:
        assert netreader._parse_value("'w'") is None
    assert len(caught) == 1
    assert str(caught[0].message).count("'w'") == 2
    assert caught[0].filename == __file__
    with pytest.warns(netreader.ParseWarning):
        assert netreader._parse_value("\"'x'\"") is None


def test_unreadable_literal_raises():
    with pytest.raises(SyntaxError):
        netreader._parse_value("'a b'")


def test_eval_takes_text_only():
    with pytest.raises(TypeError, match="Argument 'key_or_value' has incorrect type"):
        netreader._eval(None)


def test_settings_of_words():
    words = ["a", "w=2u", "name='n'", "w=3", "=5", "flag="]
    assert netreader._get_ir_settings(words, n="x") == {"w": 3.0, "name": "x", "": 5.0, "flag": None}
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        netreader._get_ir_settings(["a=b=c"])


def test_parameter_named_like_an_argument_does_not_collide(parse):
    netlists = parse(".subckt top a b value=2 words=3\nX1 a b wg length='value' width='words'\n.ends\n")
    assert netlists["top"]["instances"]["X1"]["settings"] == {"length": 2.0, "width": 3.0}


@pytest.mark.parametrize(
    ("words", "expected"),
    [
        ("a b wg", "a b wg"),
        ("out 0 VCVS inp inn 2.5 1e-3", "inn inp out 0 VCVS inp= inn= gain=2.5 unknown1=1e-3"),
        ("x cccs y vcvs c 0", "c x cccs y vcvs c= gain=0"),
        ("vccs a 'k' g=3 2", "a vccs a= gain='k' g=3 unknown1=2"),
        ("a b CcVs", "a b CcVs"),
    ],
)
def test_handle_sources(words, expected):
    given = words.split()
    result = netreader._handle_sources(given)
    assert result == expected.split()
    assert result is not given and given == words.split()


def test_settings_keys_and_lengths():
    settings = {"W": 5e-07, "L": 2e-06, "n": 0, "neg": -1e-6, "t": "x", "big": 0.5, "edge": 0.01, "low": 1e-10}
    result = netreader._patch_settings(settings, {"W": "width"})
    assert list(result.items()) == [
        ("L", 2.0), ("width", 0.5), ("big", 0.5), ("edge", 0.01), ("low", 1e-10), ("n", 0), ("neg", -1e-6),
        ("t", "x"),
    ]
    assert settings["W"] == 5e-07
    assert netreader._map_settings_keys({"b": 1.0, "a": 2.0}, {"a": "z"}) == {"z": 2.0, "b": 1.0}
    assert netreader._map_settings_keys({"a": 1.0, "b": 2.0}, {"a": "c", "b": "c"}) == {"c": 2.0}


@pytest.mark.parametrize(
    ("value", "expected"),
    [(1e-6, True), (0.01, False), (1e-10, False), (0, False), (float("nan"), False), (-1e-6, False)],
)
def test_is_probably_um(value, expected):
    assert netreader._is_probably_um(value) is expected


@pytest.mark.parametrize(
    ("comment", "expected"),
    [
        ("$ location=(o1)(10,20,90)", {"x": 10.0, "y": 20.0, "rotation": 90.0, "port": "o1"}),
        ("$ location=(10,20,90)", {"x": 10.0, "y": 20.0, "rotation": 90.0}),
        ("$ location=10,20,90", {"x": 10.0, "y": 20.0, "rotation": 90.0}),
        ("* some note location=(0,0,180) more words", {"x": 0.0, "y": 0.0, "rotation": 180.0}),
        ("$ location=((o1))((1,2,3))", {"x": 1.0, "y": 2.0, "rotation": 3.0, "port": "o1"}),
        ("$ xlocation=(1,2,3)", {"x": 1.0, "y": 2.0, "rotation": 3.0}),
        ("$ placed here", {}),
    ],
)
def test_location_comment(comment, expected):
    assert netreader._parse_location_comment(comment) == expected


@pytest.mark.parametrize(
    ("comment", "message"),
    [
        ("$ location=(10,20,90)(o1)", "need more than 1 value to unpack"),
        ("$ location=(o1)(10, 20, 90)", "need more than 2 values to unpack"),
        ("$ location=", "need more than 1 value to unpack"),
        ("$ location=1,2,3,4", r"too many values to unpack \(expected 3\)"),
        ("$ location=1,2,3 location=1,2,3", r"too many values to unpack \(expected 2\)"),
        ("$ location=(a)(b)(1,2,3)", r"too many values to unpack \(expected 2\)"),
    ],
)
def test_location_comment_errors(comment, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError, match=message):
            netreader._parse_location_comment(comment)


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("1_000", 1000.0),
        ("1_000k", 1e6),
        ("١٢", 12.0),  # decimal digits of another script
        ("1e500", math.inf),
        ("-Infinity", -math.inf),
        ("1e-400", 0.0),
        ("-0", -0.0),
        (".5", 0.5),
        ("5.", 5.0),
        ("0.1", 0.1),
        ("123456789012345678", 1.2345678901234568e17),
        ("1.7976931348623157e308", 1.7976931348623157e308),
        ("5e-324", 5e-324),
        ("9007199254740993", 9007199254740992.0),
        ("5\u212a", 5000.0),  # the Kelvin sign lower-cases to k
        ("0x10", "0x10"),
        ("1e", 1.0),  # the rest after dropping one letter is a number
        ("1_", 1.0),
        ("e5", "e5"),
        ("\u00b52", "\u00b52"),
    ],
)
def test_numbers_as_float_reads_them(text, expected):
    value = netreader._parse_value(text)
    assert repr(value) == repr(expected)


def test_random_decimals_convert_like_float():
    rng = random.Random(99)
    for _ in range(3000):
        digits = "".join(rng.choice("0123456789") for _ in range(rng.randrange(1, 20)))
        cut = rng.randrange(len(digits) + 1)
        text = rng.choice(["", "-", "+"]) + digits[:cut] + rng.choice([".", ""]) + digits[cut:]
        if rng.random() < 0.5:
            text += rng.choice("eE") + rng.choice(["", "-", "+"]) + str(rng.randrange(0, 40))
        expected = float(text)
        assert repr(netreader._parse_value(text)) == repr(expected), text
        assert repr(netreader._parse_value(text + "u")) == repr(expected * 1e-6), text


# Decimals float() reads, with the hard cases of correct rounding: halfway
# cases, the largest and smallest doubles and the ranges past them, long
# digit strings and signed zeros.
DECIMALS = [
    "0", "-0", "+0.0", "-0e5", "0.1", ".5", "5.", "+.5e-3", "-7.25E+2", "00012.50", "1E5", "1e+5",
    "1e23", "8.98846567431158e307", "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
    "1e309", "-1e400", "2.2250738585072011e-308", "2.2250738585072014e-308", "4.9e-324", "2.4703282292062327e-324",
    "2.4703282292062328e-324", "1e-400", "9007199254740993", "9007199254740992.5", "123456789012345678901234567890",
    "0.30000000000000004", "3.0000000000000004e-09", "0." + "0" * 300 + "1", "1" + "0" * 400,
    "0.1000000000000000055511151231257827021181583404541015625", "1.00000000000000011102230246251565404236316680908203125",
]


def random_decimals(count, seed=20240613):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        digits = "".join(rng.choice("0123456789") for _ in range(rng.randrange(1, 25)))
        point = rng.randrange(len(digits) + 1)
        text = rng.choice(["", "-", "+"]) + digits[:point] + "." + digits[point:]
        if rng.random() < 0.6:
            text += rng.choice("eE") + rng.choice(["", "-", "+"]) + str(rng.randrange(0, 330))
        out.append(text)
    return out


@pytest.mark.parametrize("suffix", ["", "u", "meg"])
def test_decimals_read_as_float_reads_them(suffix):
    factor = {"": 1.0, "u": 1e-6, "meg": 1e6}[suffix]
    for text in DECIMALS + random_decimals(3000):
        expected = float(text) * factor
        assert repr(netreader._parse_value(text + suffix)) == repr(expected), text
