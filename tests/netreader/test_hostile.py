"""Hostile inputs: deep or re-entrant line stages and odd caller objects raise
clean errors; keys whose comparison changes what is being read, and record
classes changed past the interpreter's budget, give what plain Python gives."""

import contextlib
import io
import subprocess
import sys
import textwrap
import types

import pytest

from netreader_fakes import two_port_model
from reference import outcome, plain_netreader
from vorlane.core import netreader


def nested(depth, *names):
    """`depth` stages, each reading the one before, the innermost reading one line."""
    stage = iter(["a"])
    for level in range(depth):
        stage = getattr(netreader, names[level % len(names)])(stage)
    return stage


@pytest.mark.parametrize(
    "names",
    [("_strip_lines",), ("_strip_lines", "_join_continuations"), ("_filter_empty", "_standardize_spaces")],
)
def test_deep_stage_chain_raises_recursion_error_and_stays_exhausted(names):
    stage = nested(100_000, *names)
    with pytest.raises(RecursionError):
        next(stage)
    assert list(stage) == []


@pytest.mark.parametrize("names", [("_strip_lines",), ("_strip_lines", "_join_continuations")])
def test_deep_stage_chain_is_freed_without_exhausting_the_stack(names):
    stage = nested(1_000_000, *names)
    del stage
    assert list(nested(3, *names)) == ["a"]


@pytest.mark.parametrize(
    ("name", "answer"),
    [
        ("_strip_lines", "exhausted"),
        ("_standardize_spaces", "exhausted"),
        ("_filter_empty", "exhausted"),
        # lets go of its input while it still runs, as a generator would
        ("_join_continuations", "ValueError: generator already executing"),
    ],
)
def test_finaliser_of_the_input_asking_the_finished_stage_again(name, answer):
    holder, seen = [], []

    class Source:
        """An empty iterator whose finaliser asks the stage that read it for one more line."""

        def __iter__(self):
            return self

        def __next__(self):
            raise StopIteration

        def __del__(self):
            try:
                seen.append(next(holder[0], "exhausted"))
            except ValueError as error:
                seen.append(f"ValueError: {error}")

    holder.append(getattr(netreader, name)(Source()))
    assert list(holder[0]) == []
    assert seen == [answer]


class Raising:
    """A word whose comparisons and containment fail."""

    def __eq__(self, other):
        raise ArithmeticError("eq")

    __hash__ = object.__hash__

    def __contains__(self, item):
        raise ArithmeticError("contains")

    def strip(self):
        return self

    def lower(self):
        return self


class OddItems(dict):
    """A mapping whose items() yields things that are no pairs."""

    def __init__(self, items):
        super().__init__()
        self.odd = items

    def items(self):
        return self.odd


def nets_with_connections(connections):
    return {"top": {"instances": {}, "connections": connections, "ports": {}}}


def clearing(target):
    """A callback that empties `target` and answers True."""

    def callback(*args):
        target.clear()
        return True

    return callback


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: netreader._handle_sources([Raising()]), ArithmeticError, "eq"),
        (lambda: netreader._get_ir_ports([Raising()]), ArithmeticError, "contains"),
        (lambda: netreader._get_ir_settings([Raising()]), ArithmeticError, "contains"),
        (lambda: netreader._patch_ports(nets_with_connections(OddItems([("a,b",)]))), ValueError, "need more"),
        (lambda: netreader._patch_ports(nets_with_connections(OddItems([5]))), TypeError, "not iterable"),
        (lambda: netreader._patch_ports(nets_with_connections(OddItems(["a,b"]))), ValueError, "too many"),
    ],
)
def test_odd_objects_raise_clean_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize(
    ("name", "replacement", "call"),
    [
        # the settings dict is read as it is then, as a dict's own iteration reads it
        ("_is_probably_um", lambda settings: clearing(settings),
         lambda m, settings: m._convert_um(settings)),
        # the open subcircuits are the list handed to `_get_parent_id`
        ("_get_parent_id", lambda settings: lambda parents: parents.clear() or 0,
         lambda m, settings: m._parse_into_ir([".subckt top a", ".subckt inner b", ".ends", ".ends"], {})),
    ],
    ids=["settings emptied while converted", "open subcircuits emptied"],
)
def test_callbacks_emptying_what_is_being_read(monkeypatch, name, replacement, call):
    outcomes = []
    for module in (netreader, plain_netreader):
        settings = {"w": 5e-7, "l": 2e-6, "n": "x"}
        monkeypatch.setattr(module, name, replacement(settings))
        outcomes.append(outcome(lambda: call(module, settings)))
    assert outcomes[0] == outcomes[1]


class Collider:
    """A key that hashes like `text` and equals nothing; once armed, each
    comparison runs `hook`."""

    def __init__(self, text, hook):
        self.text = text
        self.hook = hook
        self.armed = False

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        if self.armed:
            self.hook()
        return False


LITTER = []
HELD = []  # entries kept alive besides their netlist


def emptying(mapping):
    """A hook that empties `mapping` and at once makes texts and dicts like
    the ones that frees, which take over their memory: a reader still holding
    a freed one borrowed then reads another."""

    def hook():
        mapping.clear()
        LITTER[:] = [f"x{i}" for i in range(64)] + [{"component": "other"} for _ in range(64)]

    return hook


def plant(net, where):
    """Puts colliding keys into the netlist mapping `net`, each ahead of the
    text it collides with, so that looking that text up compares them first."""
    colliders = []

    def collider(text, hook):
        colliders.append(Collider(text, hook))
        return colliders[-1]

    instances = net["instances"]
    entries = list(instances.items())
    instances.clear()
    for name, entry in entries:
        if where == "instance name":
            instances[collider(name, emptying(instances))] = {"component": "sub"}
        planted = {}
        if where == "component":  # the instances alone hold the entry and its name
            planted[collider("component", emptying(instances))] = None
        if where == "component, the entry held elsewhere":  # the instances alone hold its name
            planted[collider("component", emptying(instances))] = None
            HELD.append(planted)
        if where == "component, emptying the entry":
            planted[collider("component", emptying(planted))] = None
        planted.update(entry)
        instances[name] = planted
    if where == "instances":
        rest = dict(net)
        net.clear()
        net[collider("instances", emptying(instances))] = None
        net.update(rest)
    for key in colliders:
        key.armed = True


PLACES = [
    "component", "component, the entry held elsewhere", "component, emptying the entry", "instance name", "instances",
]


def renamed_top(module, where):
    """What `_patch_ports` makes of a netlist whose instance x1 of subcircuit
    sub has colliding keys planted `where`, and its outcome."""
    name = "".join(["x", "1"])  # held by the instances mapping alone
    top = {"instances": {name: {"component": "sub"}, "y": {"component": "wg"}},
           "connections": {"x1,o1": "y,o1", "y,o2": "x1,o2"}, "ports": {"t": "x1,o2"}}
    del name
    plant(top, where)
    netlist = {"sub": {"instances": {}, "connections": {}, "ports": {"p": "y,o1", "q": "y,o2"}}, "top": top}
    return outcome(lambda: module._patch_ports(netlist)), top["connections"], top["ports"]


@pytest.mark.parametrize("where", PLACES)
def test_patch_ports_with_colliding_keys(where):
    assert renamed_top(netreader, where) == renamed_top(plain_netreader, where)


SUBCIRCUITS = """\
.subckt sub a b
X1 a b wg
.ends
.subckt top p q
X1 p m sub
X2 m q wg $ location=(1,2,90)
.ends
"""


@pytest.fixture
def readers(monkeypatch):
    """The module and the plain reader over one fake PDK (model `wg` with o1, o2), port memos cleared."""
    pdk = types.SimpleNamespace(models={"wg": two_port_model}, cells={})
    modules = (netreader, plain_netreader)
    for module in modules:
        monkeypatch.setattr(module, "vln_pdk", types.SimpleNamespace(get_pdk=lambda: pdk))
        module._get_ports.cache_clear()
    yield modules
    for module in modules:
        module._get_ports.cache_clear()


@pytest.mark.parametrize("where", PLACES)
def test_parse_with_a_circuit_library_planting_colliding_keys(monkeypatch, readers, where):
    import sax

    def netlist(nets):
        result = sax.netlist(nets)
        result = result if isinstance(result, dict) else result.model_dump()
        for net in result.values():
            plant(net, where)
        return result

    outcomes = []
    for module in readers:
        monkeypatch.setattr(module, "sax", types.SimpleNamespace(netlist=netlist, get_ports=sax.get_ports))
        outcomes.append(outcome(lambda: module.parse_oc_spice(io.StringIO(SUBCIRCUITS))))
    assert outcomes[0] == outcomes[1]


@contextlib.contextmanager
def without(module, name):
    """`module` without the binding `name`, which then comes back in its place
    (the module's order of names is its body's order)."""
    names = vars(module)
    order = list(names)
    value = names.pop(name)
    try:
        yield
    finally:
        later = {key: names.pop(key) for key in order[order.index(name) + 1:] if key in names}
        names[name] = value
        names.update(later)


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m._convert_um({"n": "x", "k": 2}),
        lambda m: m._convert_um({"n": "x", "w": 5e-7}),
        lambda m: m._patch_settings({"b": "x", "a": 1}, {}),
        lambda m: m._patch_settings({"w": 5e-7}, {"w": "width"}),
        lambda m: m.parse_oc_spice(io.StringIO('.subckt top a b n="x"\nX1 a b wg\n.ends\n')),
        lambda m: m.parse_oc_spice(io.StringIO(".subckt top a b\nX1 a b wg w=1u\n.ends\n")),
    ],
    ids=["no float", "a float", "patched, no float", "patched, a float", "parse, no float", "parse, a float"],
)
def test_length_test_deleted_is_missed_at_the_first_float(readers, call):
    outcomes = []
    for module in readers:
        with without(module, "_is_probably_um"):
            outcomes.append(outcome(lambda: call(module)))
    assert outcomes[0] == outcomes[1]


@pytest.mark.slow
def test_record_class_changed_past_its_version_tags_is_still_honoured():
    # Each change and restoration spends version tags of the class, of which
    # the interpreter gives each class about 1,000; a process of its own
    # keeps the spent class away from the other tests.
    script = textwrap.dedent(
        """
        import io, types
        from vorlane.core import netreader

        pdk = types.SimpleNamespace(models={"wg": lambda: {("o1", "o2"): 1.0}}, cells={})
        netreader.vln_pdk = types.SimpleNamespace(get_pdk=lambda: pdk)

        def upper_component(self, name):
            value = object.__getattribute__(self, name)
            return value.upper() if name == "component" else value

        def component():
            nets = netreader.parse_oc_spice(io.StringIO(".subckt top a b\\nX1 a b wg\\n.ends\\n"))
            return nets["top"]["instances"]["X1"]["component"]

        seen = set()
        for _ in range(1200):
            netreader.Conn.__getattribute__ = upper_component
            seen.add(("changed", component()))
            del netreader.Conn.__getattribute__
            seen.add(("restored", component()))
        print(sorted(seen))
        """
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.strip() == "[('changed', 'WG'), ('restored', 'wg')]"
