"""Module-level helpers, record classes and library bindings are read at each
use: a caller's replacement, made before a read or in the middle of one, is
used from then on, and the read gives what the reader in plain Python gives
with the same replacement."""

import gc
import io
import os
import subprocess
import sys
import types
import warnings

import pytest

from reference import plain_netreader, shape
from vorlane.core import netreader

TEXT = """\
* a chain of two waveguides
.subckt top a b w=1u
X1 a mid wg length=2u width='w' $ location=(o1)(1,2,90)
X2 mid b wg
X3 tap wg $ just a note
.ends
"""


def read():
    return netreader.parse_oc_spice(io.StringIO(TEXT))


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
    # Nothing else differs from plain Python with the same replacement.
    replace = lambda module: monkeypatch.setattr(module, name, replacement)  # noqa: E731
    outcomes = [read_midway(module, monkeypatch, "start", replace) for module in (netreader, plain_netreader)]
    assert outcomes[0] == outcomes[1]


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


# ---------------------------------------------------------------------------
# Bindings replaced before or in the middle of a read, against the reader in
# plain Python

HELPERS = [
    "parse_oc_spice", "_recursive_netlist_from_ir", "_netlist_from_subckt", "_parse_oc_spice_into_ir",
    "_split_comments", "_split_words", "_parse_into_ir", "_handle_sources", "_parse_value", "_eval", "_chain",
    "_strip_lines", "_join_continuations", "_standardize_spaces", "_filter_empty", "_get_parent_id",
    "_get_ir_ports", "_get_ir_settings", "_get_ports_from_model", "_get_ports_from_component", "_get_ports",
    "_sort_ports", "_get_port", "_map_settings_keys", "_convert_um", "_is_probably_um", "_patch_settings",
    "_iter_relevant_lines", "_parse_location_comment", "_patch_ports",
]
# Libraries the reader calls through its own bindings, with the attributes it uses.
LIBRARIES = {"re": ["sub"], "warnings": ["warn"], "ast": ["literal_eval"], "sax": ["netlist", "get_ports"],
             "vln_pdk": ["get_pdk"]}

# Two subcircuits, one an instance of the other; a reference no value resolves
# (a warning while the records are made), an unclosed subcircuit (a warning
# when they are done), placements, a continuation and a controlled source.
MIDWAY = """\
* title
.subckt sub p q w=1u
Y1 p m wg length='w'
Y2 m q wg2 width=2u $ location=(o1)(1,2,90)
Y3 s t wg length='w'
.ends
.subckt top a b c w=2u
X1 a n1 wg length='undefined'
X2 n1 n2 sub
+ w=3u
R1 n2 n3 10k
X3 n3 b wg width='w' $ note location=3,4,180
E1 c 0 VCVS k1 2.5
.ends
.subckt open q
X9 q r wg
"""


class Key:
    """A component-map key that compares like the text "wg2" and runs `hook` whenever it is compared."""

    def __init__(self, hook):
        self.hook = hook

    def __hash__(self):
        return hash("wg2")

    def __eq__(self, other):
        self.hook()
        return False


class HookedConnections(dict):
    """Connections whose items() runs `hook` first."""

    hook = None

    def items(self):
        type(self).hook()
        return super().items()


def hooked_sax():
    """A circuit library whose netlists hand out HookedConnections."""
    import sax

    def netlist(nets):
        result = sax.netlist(nets)
        result = result if isinstance(result, dict) else result.model_dump()
        for net in result.values():
            net["connections"] = HookedConnections(net["connections"])
        return result

    return types.SimpleNamespace(netlist=netlist, get_ports=sax.get_ports)


class Replaced(Exception):
    """What a failing replacement raises at its first call."""


def replacement_of(module, name, calls, fails):
    """`name` of `module` replaced by something that notes each of its calls in
    `calls` and then does the same work, or (`fails`) raises Replaced."""
    original = getattr(module, name)

    def noted(label, function):
        def call(*args, **kwargs):
            calls.append(label)
            if fails:
                raise Replaced(label)
            return function(*args, **kwargs)

        call.__name__ = label
        return call

    if isinstance(original, type):
        # A class stays a class: records and warnings made by it are
        # instances of the original.
        return type(name, (original,), {"__init__": noted(name, original.__init__)})
    if name in LIBRARIES:
        return types.SimpleNamespace(
            **{attribute: noted(f"{name}.{attribute}", getattr(original, attribute)) for attribute in LIBRARIES[name]}
        )
    return noted(name, original)


def two_ports():
    return {("o1", "o2"): 1.0, ("o2", "o1"): 1.0}


def read_midway(module, monkeypatch, trigger, action, text=MIDWAY):
    """The outcome of reading `text` with `module`, where `action(module)` runs
    once, at the first moment `trigger` names ("start": before the read)."""
    fired = []

    def fire():
        if not fired:
            fired.append(True)
            action(module)

    pdk = types.SimpleNamespace(models={"wg": two_ports, "wg2": two_ports}, cells={})
    if trigger == "pdk":
        pdk.models["wg"] = lambda: fire() or two_ports()
    monkeypatch.setattr(module, "vln_pdk", types.SimpleNamespace(get_pdk=lambda: pdk))
    memo = module._get_ports
    memo.cache_clear()
    options = {}
    if trigger == "component map":
        options["component_map"] = {Key(fire): "never"}
    if trigger == "items":
        monkeypatch.setattr(module, "sax", hooked_sax())
        monkeypatch.setattr(HookedConnections, "hook", staticmethod(fire))
    shown = []
    if trigger == "start":
        fire()

    def show(message, category, *args, **kwargs):
        shown.append((category.__name__, str(message)))
        if trigger == "warning" or (trigger == "unclosed" and "not closed" in str(message)):
            fire()

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show
        try:
            result = ("ok", shape(module.parse_oc_spice(io.StringIO(text), **options)))
        except Exception as error:  # noqa: BLE001 - the error is the outcome
            result = ("error", type(error).__name__, str(error))
    memo.cache_clear()
    assert fired, f"{trigger} never happened"
    return result, shown


TRIGGERS = ["warning", "unclosed", "pdk", "component map", "items"]
BINDINGS = HELPERS + ["Subckt", "Conn", "ParseWarning", "natsorted", *LIBRARIES]


@pytest.mark.parametrize("fails", [False, True], ids=["same", "fails"])
@pytest.mark.parametrize("moment", ["start", *TRIGGERS])
@pytest.mark.parametrize("name", BINDINGS)
def test_a_binding_replaced_before_or_during_a_read_is_used_from_then_on(monkeypatch, name, moment, fails):
    outcomes, called = [], []
    for module in (netreader, plain_netreader):
        calls = []

        def replace(module):
            monkeypatch.setattr(module, name, replacement_of(module, name, calls, fails))

        outcomes.append(read_midway(module, monkeypatch, moment, replace))
        called.append(bool(calls))
    # Netlists, warnings and errors are plain Python's; a replacement that
    # fails shows where its first use falls among them.
    assert outcomes[0] == outcomes[1]
    # The replacement is used wherever plain Python uses it after that moment,
    # and every binding has a use in this read.
    assert called[0] == called[1]
    assert called[1] or moment != "start"


def open_subcircuit(module):
    """The record of the innermost subcircuit still open, found the way any code could find it."""
    return [o for o in gc.get_objects() if type(o) is module.Subckt and o.children_ids == ()][-1]


def renaming_subckt(module):
    """A subcircuit record class that keeps its settings under upper-case keys."""
    original = module.Subckt

    def init(self, settings, **fields):
        original.__init__(self, settings={key.upper(): value for key, value in settings.items()}, **fields)

    return type("Subckt", (original,), {"__init__": init})


def upper_component(self, name):
    value = object.__getattribute__(self, name)
    return value.upper() if name == "component" else value


# (what changes, how), each a function of the reader's module and the test's monkeypatch
CHANGES = {
    # classes rebound
    "Conn made as a Subckt": lambda m, mp: mp.setattr(m, "Conn", type("Conn", (m.Subckt,), {"__init__": m.Conn.__init__})),
    "Subckt is object": lambda m, mp: mp.setattr(m, "Subckt", object),
    "Subckt renames its settings": lambda m, mp: mp.setattr(m, "Subckt", renaming_subckt(m)),
    # classes changed in place
    "Conn.name a property": lambda m, mp: mp.setattr(m.Conn, "name", property(lambda self: vars(self)["name"] + "!"), raising=False),
    "Conn.__getattribute__": lambda m, mp: mp.setattr(m.Conn, "__getattribute__", upper_component),
    "Conn.__class__ a Subckt": lambda m, mp: mp.setattr(m.Conn, "__class__", property(lambda self: m.Subckt)),
    "Subckt.settings a property": lambda m, mp: mp.setattr(
        m.Subckt, "settings", property(lambda self: {"w": 7.0}, lambda self, value: None), raising=False),
    # a library binding's attribute replaced where it lives
    "re.sub": lambda m, mp: mp.setattr(m.re, "sub", lambda pattern, repl, text: text.replace("\t", repl)),
}
# The record of the subcircuit open while records are made, changed then.
OPEN_RECORD_CHANGES = {
    "settings changed": lambda m, mp: open_subcircuit(m).settings.update(w=99.0),
    "settings replaced": lambda m, mp: setattr(open_subcircuit(m), "settings", {"w": 5.0}),
    "id replaced": lambda m, mp: setattr(open_subcircuit(m), "id", 77),
}
CHANGES.update(OPEN_RECORD_CHANGES)


@pytest.mark.parametrize(
    ("change", "trigger"),
    [(change, trigger) for change in CHANGES for trigger in TRIGGERS
     if change not in OPEN_RECORD_CHANGES or trigger in ("warning", "component map")],
)
def test_records_and_values_changed_midway_read_as_plain_python_reads_them(monkeypatch, trigger, change):
    outcomes = []
    for module in (netreader, plain_netreader):
        # Each read's changes are undone as it ends: both readers use the one
        # `re` module, which the rest of the process (pytest's reports
        # included) uses too.
        with monkeypatch.context() as changes:
            outcomes.append(read_midway(module, changes, trigger, lambda m: CHANGES[change](m, changes)))
    assert outcomes[0] == outcomes[1]


class HookedPorts(dict):
    """Exposed ports whose items() runs `hook` first."""

    def __init__(self, entries, hook):
        super().__init__(entries)
        self.hook = hook

    def items(self):
        self.hook()
        return super().items()


@pytest.mark.parametrize(
    "change",
    [
        lambda instances, name: instances.pop(name),
        lambda instances, name: instances[name].update(component="wg"),
        lambda instances, name: instances.update({name: {"component": "other"}}),
    ],
    ids=["instance removed", "component changed", "entry replaced"],
)
def test_instances_changed_while_ports_are_renamed(change):
    results = []
    for module in (netreader, plain_netreader):
        name = "".join(["x", "1"])  # held by the instances mapping alone
        instances = {name: {"component": "sub"}, "y": {"component": "wg"}}
        del name
        top = {"instances": instances, "connections": {"x1,o1": "y,o1"},
               "ports": HookedPorts({"t": "x1,o2"}, lambda: change(instances, "x1"))}
        netlist = {"sub": {"instances": {}, "connections": {}, "ports": {"p": "y,o1", "q": "y,o2"}},
                   "other": {"instances": {}, "connections": {}, "ports": {"r": "y,o1", "s": "y,o2"}}, "top": top}
        module._patch_ports(netlist)
        results.append((top["connections"], top["ports"]))
    assert results[0] == results[1]


@pytest.mark.slow
def test_without_watcher_slots_every_use_reads_afresh():
    # The same comparisons in a process whose watcher slots are all taken.
    environment = dict(os.environ, NETREADER_TAKE_WATCHER_SLOTS="1")
    selection = (
        "instances_changed or (records_and_values and (settings or Conn.name) and warning)"
        " or (during_a_read and (_get_ports-pdk or Conn-warning or re-warning or _parse_value-component))"
    )
    run = subprocess.run(
        [sys.executable, "-m", "pytest", __file__, "-q", "-p", "no:cacheprovider", "-k", selection],
        env=environment, capture_output=True, text=True,
    )
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    assert " passed" in run.stdout
