"""The reader from text to netlists: assembly, entry, files and buffers."""

import io
import pathlib

import pytest

from vorlane.core import netreader

CHAIN = """\
* a chain of two waveguides
.subckt top a b
X1 a mid wg length=2u $ location=(o1)(1,2,90)
X2 mid b wg
X3 tap wg $ just a note
.ends
"""


def test_assembly_of_one_subcircuit(parse):
    netlists = parse(CHAIN)
    top = netlists["top"]
    assert list(top) == ["instances", "connections", "ports", "settings", "placements"]
    assert top["instances"]["X1"] == {"component": "wg", "settings": {"length": 2.0}}
    assert top["connections"] == {"X1,o2": "X2,o1"}
    assert top["ports"] == {"a": "X1,o1", "b": "X2,o2", "tap": "X3,o1"}
    assert top["placements"] == {"X1": {"x": 1.0, "y": 2.0, "rotation": 90.0, "port": "o1"}}


def test_subcircuit_instances_get_its_port_names_and_order_is_reversed(parse):
    text = ".subckt sub p q\nY1 p q wg\n.ends\n.subckt top a b\nX1 a b sub\n.ends\n.subckt empty a\n.ends\n"
    netlists = parse(text)
    assert list(netlists) == ["top", "sub"]
    assert netlists["top"]["ports"] == {"a": "X1,p", "b": "X1,q"}


@pytest.mark.parametrize(
    ("body", "message"),
    [
        ("X1 mid a wg\nX2 mid b wg\nX3 c mid wg\n",
         r"^Net 'mid' is connected to more than two ports: \['X1,o1', 'X2,o1', 'X3,o2'\]\. "
         r"This is currently not supported\.$"),
        ("X1 a c wg\nX2 a d wg\n", r"Exposed port 'a' of subcircuit 'top' .*\['X1,o1', 'X2,o1'\]"),
        ("X1 a a wg\n", r"Exposed port 'a' .*\['X1,o1', 'X1,o2'\]"),
        ("X1 a c wg\nX1 c b wg\n", r"^Instance 'X1' is defined more than once in subcircuit 'top'\.$"),
    ],
)
def test_unsupported_wiring_is_refused(parse, body, message):
    with pytest.raises(netreader.ParseError, match=message):
        parse(".subckt top a b\n" + body + ".ends\n")


def test_generic_names_and_settings_of_records_are_kept(parse):
    ir, comments = netreader._parse_oc_spice_into_ir(io.StringIO(".subckt t a\nX1 a n m q unknown w=1u\n.ends"), {})
    netlist = netreader._netlist_from_subckt(ir, ir[1], {"w": "width"})
    assert list(netlist["instances"]["X1"]["settings"]) == ["width"]
    assert ir[2].settings == {"w": 1e-6}
    assert netlist["connections"] == {}
    assert netlist["ports"] == {"a": "X1,o1", "n": "X1,o2", "m": "X1,o3", "q": "X1,o4"}


def test_normaliser_model_and_unknown_names(parse, monkeypatch):
    class Model:
        def __init__(self, data):
            self.data = data

        def model_dump(self):
            return self.data

    import sax

    class FakeSax:
        get_ports = staticmethod(sax.get_ports)

        @staticmethod
        def netlist(nets):
            return Model(dict(nets))

    monkeypatch.setattr(netreader, "sax", FakeSax)
    assert list(parse(CHAIN)) == ["top"]
    FakeSax.netlist = staticmethod(lambda nets: {"other": {"connections": {}, "ports": {}, "instances": {}}})
    with pytest.raises(KeyError, match="other"):
        parse(CHAIN)


def test_keymap_component_map_and_keyword_values(parse):
    text = ".subckt top a b\nX1 a b strip length='L'\n.ends\n"
    netlists = parse(text, settings_keymap={"length": "len"}, component_map={"strip": "wg"}, L=3e-6)
    assert netlists["top"]["instances"]["X1"] == {"component": "wg", "settings": {"len": 3.0}}
    assert parse(text, settings_keymap={}, component_map={}, L=1.0) == parse(text, L=1.0)


def test_path_and_buffer_inputs(parse, tmp_path):
    path = tmp_path / "chain.sp"
    path.write_text(CHAIN)
    by_text = netreader.parse_oc_spice(str(path))
    by_path = netreader.parse_oc_spice(path)
    assert by_text == by_path == parse(CHAIN)

    buffer = io.StringIO("ignored\n" + CHAIN)
    buffer.readline()
    assert netreader.parse_oc_spice(buffer) == by_path
    assert not buffer.closed and buffer.read() == ""


def test_file_is_closed_after_a_parse_error(parse, tmp_path, monkeypatch):
    path = tmp_path / "bad.sp"
    path.write_text(".ends\n")
    opened = []
    real_open = open

    def tracking_open(*args):
        handle = real_open(*args)
        opened.append(handle)
        return handle

    monkeypatch.setattr("builtins.open", tracking_open)
    with pytest.raises(netreader.ParseError, match="before begin"):
        netreader.parse_oc_spice(path)
    assert len(opened) == 1 and opened[0].closed


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: netreader.parse_oc_spice(".subckt top a\n.ends"), FileNotFoundError, None),
        (lambda: netreader.parse_oc_spice(io.BytesIO(b"R1 a b")), TypeError, "Argument 'content'"),
        (lambda: netreader.parse_oc_spice(42), AttributeError, "read"),
        (lambda: netreader.parse_oc_spice(io.StringIO(""), lines=1), TypeError,
         r"^_parse_into_ir\(\) got multiple values for keyword argument 'lines'$"),
        (lambda: netreader.parse_oc_spice(io.StringIO(""), settings_keymap=[]), TypeError,
         r"^Argument 'settings_keymap' has incorrect type \(expected dict, got list\)$"),
    ],
)
def test_entry_errors(fake_pdk, call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_dict_subclass_is_refused_with_a_note():
    from collections import OrderedDict

    buffer = io.StringIO(".subckt t a\n.ends")
    with pytest.raises(TypeError, match="Argument 'component_map' has incorrect type") as info:
        netreader.parse_oc_spice(buffer, component_map=OrderedDict())
    assert any("Subclasses" in note for note in info.value.__notes__)
    assert buffer.tell() == 0


def test_empty_text(parse):
    assert parse("") == {}
    assert parse("\n\n   \n") == {}


def test_example_project_netlist(tmp_path):
    from vorlane import settings
    from vorlane.core import pdk

    root = pathlib.Path(__file__).resolve().parents[2] / "examples" / "photonics_demo"
    settings.configure(root)
    netreader._get_ports.cache_clear()
    try:
        netlists = netreader.parse_oc_spice(root / "photonics_demo" / "netlists" / "mzi.sp")
    finally:
        settings.reset()
        pdk._get_pdk.cache_clear()
        pdk.get_base_pdk.cache_clear()
        netreader._get_ports.cache_clear()
    mzi = netlists["mzi_schematic"]
    assert mzi["instances"]["Xarm_top"] == {"component": "waveguide", "settings": {"length": 40.0}}
    assert mzi["ports"] == {"o1": "Xsplit,o1", "o2": "Xcombine,o1"}
    assert mzi["connections"]["Xsplit,o2"] == "Xarm_top,o1"
    assert mzi["placements"]["Xarm_bot"] == {"x": 10.0, "y": -1.0, "rotation": 0.0, "port": "o1"}
