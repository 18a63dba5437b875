"""Line pipeline, comment splitting and word splitting."""

import random

import pytest

from vorlane.core import netreader


def relevant(text):
    return list(netreader._iter_relevant_lines(text))


@pytest.fixture(params=["one pass", "stages"])
def pipeline(request, monkeypatch):
    """The module's own pipeline runs in one pass; with one stage replaced, the stages run one by one."""
    if request.param == "stages":
        monkeypatch.setattr(netreader, "_filter_empty", lambda lines: (line for line in lines if line))


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("", []),
        ("\n  \n\t\n", []),
        ("R1 a b\r\nX1 c d wg\r\n", ["R1 a b", "X1 c d wg"]),
        ("\t R1   a\t\tb  \n", ["R1 a b"]),
        ("X1 a 'x    y'", ["X1 a 'x y'"]),
        ("R1 a b\n  + r=5\n+\n+ c=2", ["R1 a b r=5  c=2".replace("  ", " ")]),
        ("+ r=5\nR1 a b", ["+ r=5", "R1 a b"]),
        # before the first line with text there is nothing to continue
        ("\n+ x", ["+ x"]),
        (" \n\t\r\n+ x\n+ y\nR1 a b", ["+ x y", "R1 a b"]),
        ("\n+\n+ x", ["+ x"]),
        ("R1 a b $ note\n+ r=5", ["R1 a b $ note r=5"]),
        # odd line boundaries of the interpreter's line splitting
        ("a\x0bb\x1cc\u2028d\x85e", ["a", "b", "c", "d", "e"]),
        ("a\u00a0\u2003b", ["a b"]),
    ],
)
def test_relevant_lines(pipeline, text, expected):
    assert relevant(text) == expected


@pytest.mark.parametrize(
    ("lines", "expected"),
    [
        (["R1 a b", "", "+ r=5"], ["R1 a b r=5"]),
        (["R1 a b", "* note", "+ r=5"], ["R1 a b r=5", "* note"]),
        (["R1 a b", "$ note", "", "* more", "+ r=5", "+ c=1", "X2 c d wg"],
         ["R1 a b r=5 c=1", "$ note", "* more", "X2 c d wg"]),
        (["* title", "+ more"], ["* title more"]),
        (["* title", "", "+ more"], ["* title more"]),
        (["R1 a b", "", "* c", "", "+ r=5", "", "X2 c d wg"], ["R1 a b r=5", "* c", "X2 c d wg"]),
    ],
)
def test_continuation_skips_blank_and_comment_lines(pipeline, lines, expected):
    assert relevant("\n".join(lines)) == expected


def test_stages_are_lazy_and_one_pass():
    seen = []

    def source():
        for line in [" a ", "+ b", "c"]:
            seen.append(line)
            yield line

    stage = netreader._join_continuations(netreader._strip_lines(source()))
    assert seen == []
    assert next(stage) == "a b"
    assert seen == [" a ", "+ b", "c"]
    assert list(stage) == ["c"]
    assert list(stage) == []


def test_join_needs_an_iterator():
    stage = netreader._join_continuations(["a"])
    with pytest.raises(TypeError, match="^list object is not an iterator$"):
        next(stage)


@pytest.mark.parametrize("function", ["_iter_relevant_lines", "_split_comments", "_split_words"])
def test_text_arguments_are_exact(function):
    with pytest.raises(TypeError, match="has incorrect type"):
        getattr(netreader, function)(b"R1 a b")


@pytest.mark.parametrize(
    ("line", "expected"),
    [
        ("R1 a b $ note", ("R1 a b", "$ note")),
        ("R1 a*b $ note", ("R1 a*b", "$ note")),
        ("* only comment", ("", "* only comment")),
        ("* star $ dollar", ("* star", "$ dollar")),
        ("R1 a b", ("R1 a b", "")),
        ("R1 a b $", ("R1 a b", "$")),
        ("X1 a w='w*2'", ("X1 a w='w", "*2'")),
    ],
)
def test_split_comments(line, expected):
    assert netreader._split_comments(line) == expected


@pytest.mark.parametrize(
    ("line", "expected"),
    [
        ("R1 a b", ["R1", "a", "b"]),
        ('p="x y" q', ['p="x y"', "q"]),
        ("p='x y' q", ["p='x y'", "q"]),
        ("p='a \"b c' d", ["p='a \"b c'", "d"]),
        ("p=\"x y", ['p="x y']),
        ("", [""]),
        ("a  b", ["a", "", "b"]),
    ],
)
def test_split_words(line, expected):
    assert list(netreader._split_words(line)) == expected


def test_chain():
    identity = netreader._chain()
    assert identity(5) == 5
    f = netreader._chain(lambda x: x + 1, lambda x: x * 10)
    assert f(1) == 20 and f(2) == 30
    assert f.__qualname__ == "_chain.<locals>.f"
    with pytest.raises(TypeError, match=r"_chain\(\) got an unexpected keyword argument 'k'"):
        netreader._chain(k=1)


def test_filter_empty_drops_falsy_items():
    assert list(netreader._filter_empty(["a", "", "b", ""])) == ["a", "b"]


def test_fuzz_pipeline_and_tokenizer():
    rng = random.Random(1234)
    alphabet = "ab+*$=\"' \t\r\n\x0b\x0c\x1c\x85\u2028\u00a0(),.{}xR1"
    for _ in range(400):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 120)))
        for line in relevant(text):
            assert line and line == line.strip() and "  " not in line
            code, comment = netreader._split_comments(line)
            words = list(netreader._split_words(code))
            assert " ".join(words) == code
        try:
            netreader._parse_into_ir(relevant(text), {})
        except (netreader.ParseError, IndexError, ValueError, SyntaxError, TypeError):
            pass


def test_lone_surrogates_and_other_scripts_pass_through(parse):
    text = "X1 \ud800 b\u00a0\u3000wg w='\udfff'\u2028.subckt t é\n"
    assert relevant(text) == ["X1 \ud800 b wg w='\udfff'", ".subckt t é"]
    assert list(netreader._split_words("p=\ud800 q")) == ["p=\ud800", "q"]
    ir, _ = netreader._parse_into_ir([".subckt t a", "X1 a \ud800 wg", ".ends"], {})
    assert ir[2].ports == ("a", "\ud800")
    assert parse(".subckt t a\nX1 a \ud800 wg\n.ends")["t"]["ports"] == {"a": "X1,o1", "\ud800": "X1,o2"}


def test_a_helper_may_pull_lines_from_the_iterator_being_read(monkeypatch):
    lines = netreader._iter_relevant_lines("a\nb\nc\nd")
    monkeypatch.setattr(netreader, "_split_comments", lambda line: ("", next(lines, "end")))
    assert netreader._parse_into_ir(lines, {}) == ({}, {1: "b", 2: "d"})


# Every line boundary of str.splitlines, and characters close to them that are none.
LINE_BREAKS = ["\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]
NO_BREAKS = ["\x1f", "\t", "\u00a0", "\u2027", "\u202a", "\u2030", "\u0585", "\x8d"]


@pytest.mark.parametrize("boundary", LINE_BREAKS + NO_BREAKS, ids=ascii)
def test_line_boundaries_are_those_of_splitlines(pipeline, boundary):
    text = f"R1 a b{boundary}X2 c{boundary}d wg{boundary}"
    expected = [" ".join(line.split()) for line in text.splitlines() if line.strip()]
    assert len(expected) == (3 if boundary in LINE_BREAKS else 1)
    assert relevant(text) == expected


@pytest.mark.parametrize("boundary", LINE_BREAKS, ids=ascii)
def test_whole_reader_splits_lines_at_every_boundary(parse, boundary):
    text = boundary.join([".subckt top a b", "X1 a m wg", "+ length=2u", "X2 m b wg", ".ends"])
    top = parse(text)["top"]
    assert top["instances"]["X1"]["settings"] == {"length": 2.0}
    assert top["connections"] == {"X1,o2": "X2,o1"}
