"""Layout-to-netlist extraction of GDS files."""

import hashlib
import inspect
import os
import stat
import subprocess
import sys
import tempfile
from pathlib import Path
from types import SimpleNamespace

import klayout.db as kdb
import pytest

import quillet
from quillet.generic_tech import get_generic_pdk
from vorlane.core import lazy, linkscan

# A text layer first, so that it is layer index 0 of the layout read back.
TEXT, M1, VIA1, M2 = (60, 0), (20, 0), (21, 0), (22, 0)


def write_gds(path, extra_layer=None, text_at=(500, 500)):
    """M1 under a via under M2 (one net when the via connects), plus a lone M1 island; text "A" on the via."""
    layout = kdb.Layout()
    index = {pair: layout.layer(*pair) for pair in (TEXT, M1, VIA1, M2)}
    top = layout.create_cell("TOP")
    top.shapes(index[M1]).insert(kdb.Box(0, 0, 1000, 1000))
    top.shapes(index[VIA1]).insert(kdb.Box(400, 400, 600, 600))
    top.shapes(index[M2]).insert(kdb.Box(0, 0, 5000, 1000))
    top.shapes(index[M1]).insert(kdb.Box(10000, 0, 11000, 1000))
    top.shapes(index[TEXT]).insert(kdb.Text("A", kdb.Trans(*text_at)))
    if extra_layer is not None:
        top.shapes(layout.layer(*extra_layer)).insert(kdb.Box(0, 0, 10, 10))
    layout.write(str(path))
    return path


def write_tech(path, *stacks):
    """A technology file with one connectivity stack per list of (a, via, b) triples."""
    tech = kdb.Technology()
    for n, triples in enumerate(stacks):
        stack = kdb.NetTracerConnectivity()
        stack.name = f"stack{n}"
        for a, via, b in triples:
            stack.connection(a, via, b)
        tech.component("connectivity").add(stack)
    tech.save(str(path))
    return path


def net_count(l2n):
    circuit = next(l2n.netlist().each_circuit_top_down())
    return len(list(circuit.each_net()))


def layer_names(l2n):
    return [l2n.layer_name(i) for i in l2n.layer_indexes()]


def fake_pdk(monkeypatch, layers, write_tech=None):
    """Makes a hand-built PDK the one the extraction sees."""

    def refuse(tech_dir):
        raise AssertionError("the technology writer must not be called")

    pdk = SimpleNamespace(
        layers=[SimpleNamespace(name=n, layer=l, datatype=d) for n, (l, d) in layers],
        klayout_technology=SimpleNamespace(write_tech=write_tech or refuse),
    )
    monkeypatch.setattr(linkscan, "ql", SimpleNamespace(get_active_pdk=lambda: pdk))
    return pdk


@pytest.fixture
def temp_dir(tmp_path, monkeypatch):
    """The system temporary directory, moved into the test's own directory."""
    directory = tmp_path / "systemp"
    directory.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(directory))
    return directory


@pytest.fixture(autouse=True)
def generic_pdk(temp_dir):
    get_generic_pdk().activate()


@pytest.fixture
def gds(tmp_path):
    return write_gds(tmp_path / "layout.gds")


def tech_dir_of(temp_dir, gds_path):
    key = hashlib.md5(str(Path(gds_path).resolve()).encode()).hexdigest()[:8]
    return temp_dir.resolve() / key / "klayout"


# ---------------------------------------------------------------------------
# The technology directory


def test_written_technology_is_keyed_by_resolved_path(tmp_path, temp_dir, gds, monkeypatch):
    other = write_gds(tmp_path / "other.gds")
    linkscan.get_l2n(gds)
    tech_file = tech_dir_of(temp_dir, gds) / "tech.lyt"
    os.utime(tech_file, ns=(0, 0))

    # A relative path and an empty technology path land in the same directory, written again.
    monkeypatch.chdir(tmp_path)
    linkscan.get_l2n("layout.gds", "")
    assert tech_file.stat().st_mtime_ns != 0
    linkscan.get_l2n(other)

    keys = sorted(p.name for p in temp_dir.iterdir())
    assert len(keys) == 2 and tech_dir_of(temp_dir, other).parent.name in keys
    for key in keys:
        assert sorted(p.name for p in (temp_dir / key).iterdir()) == ["klayout"]
        assert (temp_dir / key / "klayout" / "tech.lyt").is_file()


def test_missing_temporary_directory_is_created_with_its_parents(tmp_path, gds, monkeypatch):
    missing = tmp_path / "not" / "yet"
    monkeypatch.setattr(tempfile, "tempdir", str(missing))
    assert net_count(linkscan.get_l2n(gds, include_labels=False)) == 2
    tech_dir = tech_dir_of(missing, gds)
    assert (tech_dir / "tech.lyt").is_file()
    for directory in (tech_dir.parent, tech_dir):
        assert stat.S_IMODE(directory.stat().st_mode) & 0o077 == 0


def test_technology_directories_are_private(temp_dir, gds):
    linkscan.get_l2n(gds)
    tech_dir = tech_dir_of(temp_dir, gds)
    for directory in (tech_dir.parent, tech_dir):
        assert stat.S_IMODE(directory.stat().st_mode) & 0o077 == 0


@pytest.mark.parametrize("planted", ["key", "klayout"])
def test_symlinked_technology_directory_is_refused(tmp_path, temp_dir, gds, planted):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    tech_dir = tech_dir_of(temp_dir, gds)
    link = tech_dir.parent if planted == "key" else tech_dir
    link.parent.mkdir(exist_ok=True)
    link.symlink_to(elsewhere, target_is_directory=True)
    with pytest.raises(PermissionError, match="symbolic link"):
        linkscan.get_l2n(gds)
    assert list(elsewhere.iterdir()) == []


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="needs to hand a directory to another user")
def test_technology_directory_of_another_user_is_refused(temp_dir, gds):
    key_dir = tech_dir_of(temp_dir, gds).parent
    key_dir.mkdir(mode=0o777)
    os.chown(key_dir, 4242, 4242)
    with pytest.raises(PermissionError, match="not owned"):
        linkscan.get_l2n(gds)
    assert list(key_dir.iterdir()) == []


def test_technology_directory_that_is_a_file_is_refused(temp_dir, gds):
    key_dir = tech_dir_of(temp_dir, gds).parent
    key_dir.write_text("")
    with pytest.raises(FileExistsError):
        linkscan.get_l2n(gds)


@pytest.mark.parametrize("digest", [b"0123456789abcdef", 12345678, None, ["0123456789"]])
def test_a_replaced_digest_that_is_not_text_is_refused(temp_dir, gds, monkeypatch, digest):
    monkeypatch.setattr(linkscan, "md5", lambda data: SimpleNamespace(hexdigest=lambda: digest))
    with pytest.raises(TypeError, match="str"):
        linkscan.get_l2n(gds)
    assert list(temp_dir.iterdir()) == []


class ReadList(list):
    """A layer table that records each time it is read."""

    def __init__(self, items, log):
        super().__init__(items)
        self.log = log

    def __iter__(self):
        self.log.append("read")
        return super().__iter__()


def test_given_technology_writes_nothing(tmp_path, temp_dir, gds, monkeypatch):
    tech = write_tech(tmp_path / "mine.lyt", [("M1", "VIA1", "M2")])
    pdk = fake_pdk(monkeypatch, [("TEXT", TEXT), ("M1", M1), ("VIA1", VIA1), ("M2", M2)])
    read = []
    monkeypatch.setattr(pdk, "layers", ReadList(pdk.layers, read))
    l2n = linkscan.get_l2n(gds, tech, include_labels=False)
    assert list(temp_dir.iterdir()) == []
    assert read == ["read"]  # the layer table is still the PDK's
    assert net_count(l2n) == 2


def test_failing_technology_writer_propagates(gds, monkeypatch):
    def broken(tech_dir):
        raise OSError("disk full")

    fake_pdk(monkeypatch, [("M1", M1)], write_tech=broken)
    with pytest.raises(OSError, match="disk full"):
        linkscan.get_l2n(gds)


# ---------------------------------------------------------------------------
# Layer naming and connectivity


def test_layer_of_a_pair_the_pdk_does_not_name(tmp_path):
    gds = write_gds(tmp_path / "odd.gds", extra_layer=(99, 7))
    with pytest.raises(KeyError) as info:
        linkscan.get_l2n(gds)
    assert info.value.args == ((99, 7),)


@pytest.mark.parametrize(
    "include_labels, expected",
    [
        (True, ["TEXT", "TEXT_LABELS", "M1", "M1_LABELS", "VIA1", "VIA1_LABELS", "M2", "M2_LABELS"]),
        (False, ["TEXT", "M1", "VIA1", "M2"]),
    ],
)
def test_layers_are_named_after_the_pdk(gds, include_labels, expected):
    # KLayout's own helper layers (the label texts) carry "$" names.
    names = layer_names(linkscan.get_l2n(gds, include_labels=include_labels))
    assert [n for n in names if not n.startswith("$")] == expected


@pytest.mark.parametrize(
    "stacks, expected",
    [
        ([[("METAL1", "VIA1", "M2")]], "METAL1"),
        ([[("M1", "VIA1", "M2")]], "M1"),
        ([[("M2", "VIA1", "M2")], [("METAL1", "VIA1", "M2")]], "M1"),  # only the first stack guides
        ([[("METAL1", "VIA1", "M2")], [("M1", "VIA1", "M2")]], "METAL1"),
    ],
)
def test_a_pair_named_twice_takes_the_connectivity_name(tmp_path, gds, monkeypatch, stacks, expected):
    fake_pdk(monkeypatch, [("TEXT", TEXT), ("M1", M1), ("METAL1", M1), ("VIA1", VIA1), ("M2", M2)])
    tech = write_tech(tmp_path / "t.lyt", *stacks)
    names = layer_names(linkscan.get_l2n(gds, tech, include_labels=False))
    assert expected in names and ({"M1", "METAL1"} - {expected}).isdisjoint(names)


def test_a_pair_named_twice_outside_the_connectivity_gets_one_name(tmp_path, gds, monkeypatch):
    fake_pdk(monkeypatch, [("TEXT", TEXT), ("M1", M1), ("METAL1", M1), ("VIA1", VIA1), ("M2", M2)])
    names = layer_names(linkscan.get_l2n(gds, write_tech(tmp_path / "t.lyt"), include_labels=False))
    assert len({"M1", "METAL1"} & set(names)) == 1


@pytest.mark.parametrize(
    "stacks, nets",
    [
        ([[("M1", "VIA1", "M2")]], 2),  # the via joins M1 and M2
        ([], 4),  # no stack: every layer on its own
        ([[("M1", "", "M2")]], 4),  # no via layer: nothing declared
        ([[("M1", "VIA1", "NOPE")]], 3),  # no b layer: only M1 with the via
        ([[("NOPE", "VIA1", "M2")]], 3),  # no a layer: only the via with M2
        ([[("M1", "VIA1", "NOPE")], [("M1", "VIA1", "M2")]], 3),  # the second stack is ignored
    ],
)
def test_connections_of_the_first_stack(tmp_path, gds, stacks, nets):
    tech = write_tech(tmp_path / "t.lyt", *stacks)
    assert net_count(linkscan.get_l2n(gds, klayout_tech_path=tech, include_labels=False)) == nets


def test_generated_technology_connects_through_the_via(gds):
    assert net_count(linkscan.get_l2n(gds, include_labels=False)) == 2


def named_nets(l2n):
    circuit = next(l2n.netlist().each_circuit_top_down())
    return sorted(n.name for n in circuit.each_net() if n.name)


def test_texts_of_layer_index_zero_label_nets_only_with_labels(gds):
    assert named_nets(linkscan.get_l2n(gds)) == ["A"]
    assert named_nets(linkscan.get_l2n(gds, include_labels=False)) == []


def net_layers(l2n, net):
    """The net's name (or "") and the extraction layers its shapes lie on, the label copies left out."""
    layers = [
        l2n.layer_name(i)
        for i in l2n.layer_indexes()
        if not l2n.layer_name(i).endswith("_LABELS")
        and not l2n.shapes_of_net(net, l2n.layer_by_index(i), True).is_empty()
    ]
    return net.name or "", sorted(layers)


def nets_by_layers(l2n):
    """Each net's name (or "") by the extraction layers its shapes lie on."""
    circuit = next(l2n.netlist().each_circuit_top_down())
    nets = {}
    for net in circuit.each_net():
        name, layers = net_layers(l2n, net)
        nets.setdefault(frozenset(layers), []).append(name)
    return nets


@pytest.mark.parametrize(
    "text_at, named",
    [
        pytest.param((500, 500), {"M1", "VIA1", "M2"}, id="on-the-via"),
        pytest.param((3000, 500), {"M1", "VIA1", "M2"}, id="on-m2-of-the-same-net"),
        pytest.param((10500, 500), {"M1"}, id="on-the-lone-island"),
    ],
)
def test_a_text_names_the_net_under_it(tmp_path, text_at, named):
    gds = write_gds(tmp_path / "labelled.gds", text_at=text_at)
    nets = nets_by_layers(linkscan.get_l2n(gds))
    # The same two nets as without labels, one of them named after the text.
    assert sorted(nets.values()) == [[""], ["A"]]
    assert nets[frozenset(named)] == ["A"]
    netlist = linkscan.linkscan(gds)
    circuit = next(netlist.each_circuit_top_down())
    assert sorted(net.name or "" for net in circuit.each_net()) == ["", "A"]


# ---------------------------------------------------------------------------
# Labels against an extraction written with KLayout's own calls

WG, VIA2, M3 = (1, 0), (23, 0), (24, 0)
NAMES = {TEXT: "TEXT", WG: "WG", M1: "M1", VIA1: "VIA1", M2: "M2", VIA2: "VIA2", M3: "M3"}
STACK = [("M1", "VIA1", "M2"), ("M2", "VIA2", "M3")]


def write_layout(path, shapes=(), texts=(), wires_placed_at=()):
    """Boxes as (pair, (x1, y1, x2, y2)) and texts as (pair, name, x, y) in the top cell "TOP", plus a
    cell "WIRE" (an M1 wire 3 um long) placed at each (x, y) of `wires_placed_at`.

    Layers are made in NAMES order, so the text layer, when it holds anything, is layer index 0 of the file
    read back. The placed cell is written before the top cell, so it carries a text of its own, lying on
    nothing, to keep it so.
    """
    layout = kdb.Layout()
    index = {pair: layout.layer(*pair) for pair in NAMES}
    top = layout.create_cell("TOP")
    if wires_placed_at:
        wire = layout.create_cell("WIRE")
        wire.shapes(index[TEXT]).insert(kdb.Text("OFF", kdb.Trans(-5000, -5000)))
        wire.shapes(index[M1]).insert(kdb.Box(0, 0, 3000, 500))
        for x, y in wires_placed_at:
            top.insert(kdb.CellInstArray(wire.cell_index(), kdb.Trans(x, y)))
    for pair, box in shapes:
        top.shapes(index[pair]).insert(kdb.Box(*box))
    for pair, name, x, y in texts:
        top.shapes(index[pair]).insert(kdb.Text(name, kdb.Trans(x, y)))
    layout.write(str(path))
    return path


def reference_extraction(path, include_labels):
    """Every layer's polygons connected, with labels through a copy of the layer to texts of its own; then the vias."""
    layout = kdb.Layout()
    layout.read(str(path))
    top = layout.top_cell()
    l2n = kdb.LayoutToNetlist(top.begin_shapes_rec(0))
    for index in layout.layer_indexes():
        info = layout.get_info(index)
        name = NAMES[(info.layer, info.datatype)]
        layer = l2n.make_polygon_layer(index, name)
        l2n.connect(layer)
        if include_labels:
            labels = l2n.make_layer(index, name + "_LABELS")
            l2n.connect(labels, kdb.Texts(top.begin_shapes_rec(0)))
            l2n.connect(layer, labels)
    for a, via, b in ((l2n.layer_by_name(name) for name in names) for names in STACK):
        if a and via:
            l2n.connect(a, via)
        if via and b:
            l2n.connect(via, b)
    l2n.extract_netlist()
    return l2n


def circuits(l2n):
    """Each circuit's pin count and its nets, as `net_layers` gives them."""
    return {
        circuit.name: (circuit.pin_count(), sorted(net_layers(l2n, net) for net in circuit.each_net()))
        for circuit in l2n.netlist().each_circuit()
    }


def net_names(summary):
    return {name: (pins, [net for net, _ in nets]) for name, (pins, nets) in summary.items()}


def top(*names):
    return {"TOP": (0, sorted(names))}


def wires_across_a_waveguide(count):
    shapes, texts = [(WG, (0, 0, 4000 * count, 500))], []
    for n in range(count):
        x = 2000 + 4000 * n
        shapes.append((M1, (x, -2000, x + 500, 2500)))
        texts.append((TEXT, f"W{n:02}", x + 250, 250))
    return {"shapes": shapes, "texts": texts}


METALS_UNDER_A_TEXT = [(M1, (0, 0, 1000, 1000)), (M2, (0, 0, 1000, 1000))]
WIRES = [f"W{n:02}" for n in range(20)]
VIAS_MEETING_WITHOUT_M2 = [(M1, (0, 0, 1000, 1000)), (VIA1, (400, 400, 600, 600)), (VIA2, (400, 400, 600, 600)),
                           (M3, (0, 0, 1000, 1000))]  # fmt: skip

# Layout, then the nets with labels and without. With labels, a text of layer index 0 names every net it
# lies on; without, nothing names a net; a text never joins two nets.
LABELLED_LAYOUTS = [
    pytest.param(
        {"shapes": VIAS_MEETING_WITHOUT_M2, "texts": [(M2, "ONM2", 500, 500)]},
        top("", ""),
        top("", ""),
        id="vias-meet-under-a-text-on-m2-where-no-m2-is-drawn",
    ),
    pytest.param(
        {"shapes": [(M1, (0, 0, 1000, 1000))], "texts": [(M1, "ONM1", 500, 500)]},
        top("ONM1"),
        top(""),
        id="text-on-a-conductor-names-nothing-without-labels",
    ),
    pytest.param(
        {"texts": [(TEXT, "A", 1500, 250)], "wires_placed_at": [(0, 0), (0, 2000)]},
        {"TOP": (0, ["", "A"]), "WIRE": (1, [""])},
        {"WIRE": (0, [""])},
        id="label-over-a-placed-cell-adds-a-pin-to-it-and-joins-nothing",
    ),
    pytest.param(
        wires_across_a_waveguide(2), top("W00", "W00,W01", "W01"), top("", "", ""), id="two-wires-cross-a-waveguide"
    ),
    pytest.param(wires_across_a_waveguide(20), top(*WIRES, ",".join(WIRES)), top(*[""] * 21), id="twenty-wires"),
    pytest.param(
        {"shapes": METALS_UNDER_A_TEXT, "texts": [(TEXT, "A", 500, 500)]},
        top("A", "A"),
        top("", ""),
        id="two-metals-without-a-via",
    ),
    pytest.param(
        {"shapes": METALS_UNDER_A_TEXT + [(VIA1, (400, 400, 600, 600))], "texts": [(TEXT, "A", 500, 500)]},
        top("A"),
        top(""),
        id="two-metals-with-a-via",
    ),
    pytest.param(
        {"shapes": [(M1, (0, 0, 1000, 1000)), (WG, (0, 2000, 1000, 2500))],
         "texts": [(TEXT, "A", 1500, 500), (TEXT, "B", 500, 3000)]},  # fmt: skip
        top("", ""),
        top("", ""),
        id="texts-beside-shapes",
    ),
]


@pytest.mark.parametrize("layout, with_labels, without_labels", LABELLED_LAYOUTS)
def test_texts_name_the_nets_they_lie_on_without_joining_them(tmp_path, monkeypatch, layout, with_labels, without_labels):
    fake_pdk(monkeypatch, [(name, pair) for pair, name in NAMES.items()])
    gds = write_layout(tmp_path / "labelled.gds", **layout)
    tech = write_tech(tmp_path / "t.lyt", STACK)
    for include_labels, expected in [(True, with_labels), (False, without_labels)]:
        nets = circuits(linkscan.get_l2n(gds, tech, include_labels=include_labels))
        assert net_names(nets) == expected
        assert nets == circuits(reference_extraction(gds, include_labels))


def test_label_texts_are_collected_without_labels(gds, monkeypatch):
    collected = []

    def texts(shapes):
        collected.append(shapes)
        return kdb.Texts(shapes)

    monkeypatch.setattr(linkscan, "kdb", SimpleNamespace(Technology=kdb.Technology, Texts=texts))
    names = layer_names(linkscan.get_l2n(gds, include_labels=False))
    assert len(collected) == 1 and collected[0].layer() == 0  # the texts of layer index 0, once
    assert not any(name.endswith("_LABELS") for name in names)


def test_missing_gds_propagates(tmp_path):
    with pytest.raises(FileNotFoundError):
        linkscan.get_l2n(tmp_path / "absent.gds")


# ---------------------------------------------------------------------------
# linkscan


def test_linkscan_returns_an_independent_netlist(tmp_path, gds):
    tech = write_tech(tmp_path / "t.lyt", [("M1", "VIA1", "M2")])
    netlist = linkscan.linkscan(gds, klayout_tech_path=tech, include_labels=False)
    assert isinstance(netlist, kdb.Netlist)
    circuit = next(netlist.each_circuit_top_down())
    assert len(list(circuit.each_net())) == 2
    assert linkscan.linkscan(gds_path := str(gds)).to_s() == linkscan.get_l2n(gds_path).netlist().to_s()


def test_linkscan_passes_every_argument_by_keyword(gds, monkeypatch):
    seen = []

    def record(**kwargs):
        seen.append(kwargs)
        return SimpleNamespace(netlist=lambda: SimpleNamespace(dup=lambda: "copy"))

    monkeypatch.setattr(linkscan, "get_l2n", record)
    assert linkscan.linkscan(gds, include_labels=False) == "copy"
    assert linkscan.linkscan(gdspath="x") == "copy"
    assert seen == [{"include_labels": False, "gdspath": gds}, {"gdspath": "x"}]
    # get_l2n(gdspath=gdspath, **kwargs): the path comes first.
    assert [list(kwargs) for kwargs in seen] == [["gdspath", "include_labels"], ["gdspath"]]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda g: linkscan.linkscan(g, None), "takes 1 positional argument but 2 were given"),
        (lambda g: linkscan.linkscan(g, bogus=1), "get_l2n() got an unexpected keyword argument 'bogus'"),
        (lambda g: linkscan.get_l2n(g, None, False), "takes from 1 to 2 positional arguments but 3 were given"),
    ],
)
def test_call_shape_errors(gds, call, error):
    with pytest.raises(TypeError) as info:
        call(gds)
    assert error in str(info.value)


# ---------------------------------------------------------------------------
# Surface


def documented_arguments(doc):
    """The argument lines of a docstring's "Args:" section."""
    lines = doc.splitlines()
    start = lines.index("Args:") + 1
    end = lines.index("", start)
    return [line.strip() for line in lines[start:end]]


@pytest.mark.parametrize(
    "function, summary, arguments",
    [
        (
            linkscan.get_l2n,
            "Get the layout to netlist object from a given GDS and klayout technology file.",
            [
                "gdspath: Path to the GDS file.",
                "klayout_tech_path: Path to the klayout technology file.",
                "include_labels: Whether to include labels in the netlist connected as nets.",
            ],
        ),
        (
            linkscan.linkscan,
            "Returns the SPICE netlist from a given GDS and klayout technology file.",
            ["kwargs: kwargs for get_l2n"],
        ),
    ],
    ids=["get_l2n", "linkscan"],
)
def test_docstrings_list_exactly_their_arguments(function, summary, arguments):
    assert function.__doc__.splitlines()[0] == summary
    assert documented_arguments(function.__doc__) == arguments


def test_surface(lazy_binding):
    is_lazy_binding = lazy_binding
    assert linkscan.__all__ == []
    assert linkscan.__doc__.startswith("Get netlist from GDS using KLayout.")
    assert str(inspect.signature(linkscan.get_l2n)) == (
        "(gdspath: 'pathlib.Path | str', klayout_tech_path: 'qlt.PathType | None' = None, *,"
        " include_labels: 'bool' = True) -> 'kdb.LayoutToNetlist'"
    )
    assert str(inspect.signature(linkscan.linkscan)) == "(gdspath: 'qlt.PathType', **kwargs: 'Any') -> 'kdb.Netlist'"
    assert linkscan.get_l2n.__doc__.startswith(
        "Get the layout to netlist object from a given GDS and klayout technology file."
    )
    assert linkscan.linkscan.__doc__.startswith("Returns the SPICE netlist from a given GDS and klayout technology file.")
    bindings = {"tvx": "tavrix", "kdb": "klayout.db", "ql": "quillet", "qlt": "quillet.typings"}
    for name, target in bindings.items():
        assert is_lazy_binding(vars(linkscan)[name], target)


def test_loading_imports_no_library():
    code = (
        "import sys; import vorlane.core.linkscan; "
        "print([m for m in ('tavrix', 'klayout.db', 'quillet', 'quillet.typings') if m in sys.modules])"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=os.environ)
    assert out.stdout.strip() == "[]"
