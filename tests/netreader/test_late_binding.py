"""Module-level helpers and record classes are read at each use: a caller's
replacement is called exactly where the reader calls the helper, and gives
the same result when it does the same work."""

import io

import pytest

from vorlane.core import netreader

TEXT = """\
* a chain of two waveguides
.subckt top a b w=1u
X1 a mid wg length=2u width='w' $ location=(o1)(1,2,90)
X2 mid b wg
X3 tap wg $ just a note
.ends
"""

# (binding, calls while reading TEXT)
CALLS = [
    ("_parse_oc_spice_into_ir", 1),
    ("_iter_relevant_lines", 1),
    ("_chain", 6),  # the pipeline, then once per non-empty code part
    ("_strip_lines", 2),
    ("_join_continuations", 1),
    ("_standardize_spaces", 1),
    ("_filter_empty", 6),
    ("_parse_into_ir", 1),
    ("_split_comments", 6),
    ("_split_words", 5),
    ("_handle_sources", 3),
    ("_get_ir_ports", 4),
    ("_get_ir_settings", 4),
    ("_parse_value", 6),  # w, length, width and the three numbers of the placement
    ("_eval", 1),
    ("_get_parent_id", 1),
    ("Subckt", 1),
    ("Conn", 3),
    ("_recursive_netlist_from_ir", 1),
    ("_netlist_from_subckt", 1),
    ("_patch_settings", 4),
    ("_map_settings_keys", 4),
    ("_convert_um", 4),
    ("_is_probably_um", 3),  # the floats among the patched settings: w, length, width
    ("_parse_location_comment", 2),
    ("_get_port", 5),
    ("_patch_ports", 1),
]


def spy_init(record, calls, cls, fields):
    calls.append(fields)
    cls.__init__(record, **fields)


def read():
    return netreader.parse_oc_spice(io.StringIO(TEXT))


@pytest.mark.parametrize(("name", "count"), CALLS)
def test_a_replacement_doing_the_same_work_is_called_where_the_helper_is(parse, monkeypatch, name, count):
    expected = read()
    original = getattr(netreader, name)
    calls = []

    def spy(*args, **kwargs):
        calls.append(args)
        return original(*args, **kwargs)

    if isinstance(original, type):
        # A record class stays a class: the assembly tests records with isinstance.
        spy = type(name, (original,), {"__init__": lambda self, **fields: spy_init(self, calls, original, fields)})
    monkeypatch.setattr(netreader, name, spy)
    assert read() == expected
    assert len(calls) == count


@pytest.mark.parametrize(
    ("name", "replacement", "check"),
    [
        ("_parse_value", lambda value, **kwargs: value, lambda n: n["instances"]["X1"]["settings"]["length"] == "2u"),
        ("_split_comments", lambda line: (line.split(" $")[0].split(" *")[0], ""), lambda n: n["placements"] == {}),
        ("_get_port", lambda ports, i: f"p{i}", lambda n: n["ports"]["a"] == "X1,p0"),
        ("_patch_settings", lambda settings, keymap: {"n": len(settings)}, lambda n: n["settings"] == {"n": 1}),
        ("_handle_sources", lambda words: [w if "=" in w else w.upper() for w in words],
         lambda n: n["instances"]["X2"]["component"] == "WG"),
    ],
)
def test_a_replacement_gives_its_own_result(parse, monkeypatch, name, replacement, check):
    monkeypatch.setattr(netreader, name, replacement)
    assert check(read()["top"])


def test_a_helper_replaced_during_the_parse_is_used_from_then_on(parse, fake_pdk, monkeypatch):
    def model():
        # Resolving the first instance's ports replaces the port naming.
        monkeypatch.setattr(netreader, "_get_port", lambda ports, i: f"q{i}")
        return {("o1", "o2"): 1.0}

    fake_pdk.models["wg"] = model
    assert read()["top"]["ports"] == {"a": "X1,q0", "b": "X2,q1", "tap": "X3,q0"}


def test_records_equal_what_their_constructor_gives():
    ir, _ = netreader._parse_into_ir([".subckt t a", "X1 a b wg w=1", ".ends"], {})
    for record in ir.values():
        made = type(record)(**vars(record))
        assert record == made
        assert list(vars(record).items()) == list(vars(made).items())
    assert [type(r) for r in ir.values()] == [netreader.Conn, netreader.Subckt]


def traced_init(self, id, name, component, ports, settings, parent_id):
    self.id, self.name, self.component = id, name, component
    self.ports, self.settings, self.parent_id = ports, settings, parent_id
    self.traced = name


@pytest.mark.parametrize(
    "change",
    [
        lambda mp: mp.setattr(netreader.Conn, "__init__", traced_init),
        lambda mp: mp.setattr(netreader.Conn.__init__, "__code__", traced_init.__code__),
        lambda mp: mp.setattr(netreader, "Conn", type("Traced", (netreader.Conn,), {"__init__": traced_init})),
    ],
    ids=["init", "code", "subclass"],
)
def test_a_record_class_that_constructs_differently_is_called(monkeypatch, change):
    change(monkeypatch)
    ir, _ = netreader._parse_into_ir([".subckt t a", "X1 a b wg", "X2 b c wg", ".ends"], {})
    assert [r.traced for r in ir.values() if isinstance(r, netreader.Conn)] == ["X1", "X2"]


def test_settings_a_replaced_helper_was_given_are_those_the_records_show_later(parse, monkeypatch):
    given, irs = [], []
    original_netlist = netreader._netlist_from_subckt

    def netlist_spy(ir, subckt, settings_keymap, comments=None):
        irs.append(ir)
        return original_netlist(ir, subckt, settings_keymap, comments)

    def patch(settings, settings_keymap):
        # The first call also replaces the assembly of the later subcircuits,
        # which then get the whole IR mapping.
        given.append(settings)
        monkeypatch.setattr(netreader, "_netlist_from_subckt", netlist_spy)
        return dict(settings)

    monkeypatch.setattr(netreader, "_patch_settings", patch)
    netreader.parse_oc_spice(io.StringIO(TEXT + ".subckt other c\nX9 c d wg\n.ends\n"))
    first = next(r for r in irs[0].values() if isinstance(r, netreader.Conn) and r.name == "X1")
    assert first.settings is given[0]
