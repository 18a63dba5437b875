"""The viewer part tree, its JSON, the PDK layer table and the conversion entry points."""

import base64
import json
import os
import subprocess
import sys

import klayout.db as pya
import numpy as np
import orjson
import pytest

from vorlane.core import communication
from vorlane.core import solidview as sv

from sv_layouts import WG

# A lone surrogate: a character Python texts hold although it has no UTF-8 form.
LONE = "\ud800"


def ids(node):
    return [node.id] + [i for child in getattr(node, "parts", []) for i in ids(child)]


def test_tree_by_cell(layout, table):
    parser = sv.ParseGDS(layout, table)
    parser.export_cells()
    data = parser.to_viewer(sv.Output.CELL)
    assert ids(data) == [
        "/Cells", "/Cells/T", "/Cells/T/WG (1, 0)", "/Cells/T/A", "/Cells/T/A/SLAB (2, 0)",
        "/Cells/T/A/B", "/Cells/T/A/B/WG (1, 0)",
    ]
    top_part = data.parts[0].parts[0]
    assert top_part.loc == ((0, 0, 0.0), (0, 0, 0, 1)) and top_part.shape.matrices.size == 0
    b_part = data.parts[0].parts[1].parts[1].parts[0]
    assert b_part.shape.matrices.dtype == np.float32 and b_part.shape.matrices.shape == (36,)
    assert b_part.shape.matrices[:6].tolist() == [1.0, -0.0, 0.0, 0.0, 1.0, 0.0]
    assert [a.tolist() for a in data.instances][0] == [0.0, 0.0, 0.0, 0.5, 1.0, 0.5, 1.0, 0.0]


def test_tree_by_layer(layout, table):
    parser = sv.ParseGDS(layout, table)
    parser.export_layers()
    data = parser.to_viewer(sv.Output.LAYER)
    assert ids(data) == [
        "/Layers",
        "/Layers/WG (1, 0)", "/Layers/WG (1, 0)/T", "/Layers/WG (1, 0)/T/components", "/Layers/WG (1, 0)/T/A",
        "/Layers/WG (1, 0)/T/A/B", "/Layers/WG (1, 0)/T/A/B/components",
        "/Layers/SLAB (2, 0)", "/Layers/SLAB (2, 0)/T", "/Layers/SLAB (2, 0)/T/A", "/Layers/SLAB (2, 0)/T/A/components",
    ]


@pytest.mark.parametrize(
    "patterns, cell_ids, layer_names",
    [
        (["wg*"], ["/Cells/T", "/Cells/T/A", "/Cells/T/A/SLAB (2, 0)"], ["SLAB (2, 0)"]),
        (["WG"], None, ["WG (1, 0)", "SLAB (2, 0)"]),
        (["*"], [], []),
    ],
)
def test_excluded_layers(layout, table, patterns, cell_ids, layer_names):
    by_cell = sv.ParseGDS(layout, table, exclude_layers=patterns)
    by_cell.export_cells()
    data = by_cell.to_viewer(sv.Output.CELL)
    if cell_ids is not None:
        assert ids(data)[1:] == cell_ids
    assert len(data.instances) == 3
    by_layer = sv.ParseGDS(layout, table, exclude_layers=patterns)
    by_layer.export_layers()
    assert [node.name for node in by_layer.to_viewer(sv.Output.LAYER).parts] == layer_names


@pytest.mark.parametrize(
    "patterns, excluded",
    [
        ([], False),
        ([f"wg{LONE}*"], True),
        (["wg\udc00*"], False),  # another surrogate is another character
    ],
)
def test_layer_names_holding_lone_surrogates(layout, table, patterns, excluded):
    table[WG] = sv.PdkLayer(name=f"WG{LONE}", thickness=0.22, zmin=0.0, color="#ff0000")
    label = f"WG{LONE} (1, 0)"
    by_cell = sv.ParseGDS(layout, table, exclude_layers=patterns)
    by_cell.export_cells()
    assert by_cell.get_name(WG) == label
    assert (f"/Cells/T/{label}" not in ids(by_cell.to_viewer(sv.Output.CELL))) == excluded
    by_layer = sv.ParseGDS(layout, table, exclude_layers=patterns)
    by_layer.export_layers()
    data = by_layer.to_viewer(sv.Output.LAYER)
    assert (f"/Layers/{label}/T/components" not in ids(data)) == excluded
    assert by_layer.asdict(data)["parts"][0]["name"] == ("SLAB (2, 0)" if excluded else label)


def test_unknown_output(layout, table):
    parser = sv.ParseGDS(layout, table)
    with pytest.raises(ValueError, match="^Unknown output CELL$"):
        parser.to_viewer("CELL")
    with pytest.raises(ValueError, match=f"^Unknown output CELL{LONE}$"):
        parser.to_viewer(f"CELL{LONE}")
    with pytest.raises(AssertionError):
        parser.to_viewer(sv.Output.CELL)


def test_mapping_form_and_json(layout, table):
    parser = sv.ParseGDS(layout, table)
    parser.export_cells()
    data = parser.to_viewer(sv.Output.CELL)
    mapping = parser.asdict(data)
    assert list(mapping) == ["name", "id", "version", "loc", "parts", "format", "instances"]
    part = mapping["parts"][0]["parts"][0]
    assert list(part) == ["name", "id", "version", "loc", "shape", "color", "renderback", "state", "type", "subtype"]
    assert part["loc"] == [[0, 0, 0.0], [0, 0, 0, 1]] and part["state"] == [1, 1]
    assert list(part["shape"]) == ["refs", "height", "matrices"]
    assert json.loads(parser.create_json(data)) == json.loads(orjson.dumps(mapping, option=orjson.OPT_SERIALIZE_NUMPY))
    empty = sv.ViewerData(name="Cells", id="/Cells")
    text = parser.create_json(empty)
    assert list(json.loads(text)) == ["name", "id", "version", "loc", "format"] and '\n  "id"' in text
    assert json.loads(parser.create_json(sv.ViewerData(name="x", id={1})))["id"] is None


# ---------------------------------------------------------------------------
# PDK layer table


def test_layer_properties_of_the_generic_pdk():
    from quillet import generic_tech

    pdk = generic_tech.get_generic_pdk()
    layers = sv.get_layer_properties(pdk.layer_stack, pdk.layer_views)
    # HEATER has no fill colour; the derived etch level draws on ETCH (3, 0).
    assert list(layers) == [(1, 0), (2, 0), (3, 0), (20, 0), (21, 0), (22, 0)]
    assert (layers[(1, 0)].name, layers[(1, 0)].thickness, layers[(1, 0)].zmin) == ("WG", 0.22, 0.0)
    assert layers[(1, 0)].color.startswith("#")


def test_layer_properties_edge_cases():
    from quillet import technology as qlt
    from quillet.generic_tech import get_generic_pdk

    pdk = get_generic_pdk()
    wg = pdk.layers["WG"]
    views = pdk.layer_views
    stack = qlt.LayerStack({
        "a": qlt.LayerLevel(qlt.LogicalLayer(wg), thickness=1.0, zmin=0.0),
        "pair": qlt.LayerLevel(qlt.LogicalLayer((1, 0)), thickness=5.0, zmin=5.0),
        "derived": qlt.LayerLevel(qlt.LogicalLayer(wg) - qlt.LogicalLayer(wg), thickness=1.0, zmin=0.0),
        "b": qlt.LayerLevel(qlt.LogicalLayer(wg), thickness=2.0, zmin=3.0),
    })
    assert sv.get_layer_properties(qlt.LayerStack({}), views) == {}
    (only,) = sv.get_layer_properties(stack, views).values()
    assert (only.thickness, only.zmin) == (2.0, 3.0)

    class Level:
        layer = None

    class Stack:
        layers = {"bad": Level()}

    with pytest.raises(TypeError, match="^Unknown type <class 'NoneType'>$"):
        sv.get_layer_properties(Stack(), views)


# ---------------------------------------------------------------------------
# Conversion entry


@pytest.fixture
def generic(monkeypatch, tmp_path):
    """The generic PDK active, temporary files under tmp_path."""
    import tempfile

    from quillet.generic_tech import get_generic_pdk

    pdk = get_generic_pdk()
    pdk.activate()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    communication.reset()
    yield pdk
    communication.reset()


def temp_files(tmp_path):
    return os.listdir(tmp_path / "tmp")


def test_to_3d_viewer_from_component_and_file(generic, tmp_path):
    from quillet.components import waveguide

    component = waveguide(length=5.0)
    data = sv.to_3D_viewer(component)
    assert isinstance(data, sv.ViewerData) and data.name == "Layers"
    # The etch level is derived (WG minus SLAB) and drawn on ETCH.
    assert [node.name for node in data.parts] == ["WG (1, 0)", "ETCH (3, 0)"]
    path = tmp_path / "wg.gds"
    component.write_gds(str(path))
    mapping = sv.to_3D_viewer(str(path), sv.Output.CELL, z_scale=2, as_dict=True)
    assert mapping["id"] == "/Cells" and mapping["parts"][0]["parts"][0]["shape"]["height"] == pytest.approx(0.44)
    assert temp_files(tmp_path) == []


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"output": 1}, ValueError, "Only Output.CELL and Output.LAYER are allowed"),
        ({"curve_tolerance": "x"}, TypeError, "Argument 'curve_tolerance' has incorrect type (expected float, got str)"),
        ({"exclude_layers": ("WG",)}, TypeError, "Argument 'exclude_layers' has incorrect type (expected list, got tuple)"),
    ],
)
def test_to_3d_viewer_refusals_leave_no_file(generic, tmp_path, kwargs, error, text):
    from quillet.components import waveguide

    with pytest.raises(error) as info:
        sv.to_3D_viewer(waveguide(), **kwargs)
    assert str(info.value) == text
    assert temp_files(tmp_path) == []


@pytest.mark.parametrize("z_scale", ["x", None, [2.0]])
def test_z_scale_refusals_are_those_of_float(layout, table, z_scale):
    with pytest.raises(Exception) as expected:
        float(z_scale)
    for call in (
        lambda: sv.ParseGDS(layout, table, z_scale=z_scale),
        lambda: sv.to_3D_viewer("never read.gds", z_scale=z_scale),
        lambda: sv.solidview("never read.gds", sv.Output.CELL, z_scale),
    ):
        with pytest.raises(type(expected.value)) as info:
            call()
        assert str(info.value) == str(expected.value)


def test_z_scale_text_scales_the_heights(generic, monkeypatch):
    from quillet.components import waveguide

    mapping = sv.to_3D_viewer(waveguide(), sv.Output.CELL, z_scale="2", as_dict=True)
    assert mapping["parts"][0]["parts"][0]["shape"]["height"] == pytest.approx(0.44)
    seen = []
    monkeypatch.setattr(sv, "vln_pdk", type("P", (), {"get_pdk": staticmethod(lambda: generic)}))
    monkeypatch.setattr(sv, "to_3D_viewer", lambda *args, **kwargs: seen.append(kwargs["z_scale"]) or {})
    sv.solidview(waveguide(), sv.Output.CELL, "2")
    assert seen == [2.0] and type(seen[0]) is float


def test_to_3d_viewer_without_pdk_views(generic, monkeypatch):
    monkeypatch.setattr(generic, "layer_views", None)
    with pytest.raises(ValueError, match=r"^PDK has no LayerViews configured \(got NoneType\)\. 3D viewer requires"):
        sv.to_3D_viewer("never read.gds")


@pytest.mark.parametrize(
    "attribute, value, text",
    [
        ("layer_views", np.zeros(1),
         "PDK has no LayerViews configured (got ndarray). 3D viewer requires a PDK with layer views."),
        ("layer_stack", None,
         "PDK has no LayerStack configured (got NoneType). 3D viewer requires a PDK with a layer stack."),
        ("layer_stack", {},
         "PDK has no LayerStack configured (got dict). 3D viewer requires a PDK with a layer stack."),
    ],
)
def test_missing_pdk_data_names_the_type_returned(generic, monkeypatch, tmp_path, attribute, value, text):
    monkeypatch.setattr(generic, attribute, value)
    with pytest.raises(ValueError) as info:
        sv.to_3D_viewer("never read.gds")
    assert str(info.value) == text
    assert temp_files(tmp_path) == []


def test_failed_write_removes_the_temporary_file(generic, tmp_path, monkeypatch):
    from quillet.components import waveguide

    component = waveguide()

    def broken_write(path, **_):
        with open(path, "w") as handle:
            handle.write("partial")
        raise OSError("disk full")

    flat_type = type(generic.layer_stack.get_component_with_derived_layers(component))
    monkeypatch.setattr(flat_type, "write_gds", lambda self, path, **kw: broken_write(path))
    with pytest.raises(OSError, match="disk full"):
        sv.to_3D_viewer(component)
    assert temp_files(tmp_path) == []


def test_signature_shows_the_default_organisation():
    import inspect

    assert inspect.signature(sv.to_3D_viewer).parameters["output"].default is sv.Output.LAYER


def test_default_organisation_is_fixed_when_the_module_loads(generic, monkeypatch, tmp_path):
    import enum

    from quillet.components import waveguide

    # A rebound Output does not change the default: the member made at load
    # time no longer equals either of the new members.
    monkeypatch.setattr(sv, "Output", enum.Enum("Output", ["CELL", "LAYER"]))
    with pytest.raises(ValueError, match="^Only Output.CELL and Output.LAYER are allowed$"):
        sv.to_3D_viewer(waveguide())
    assert temp_files(tmp_path) == []


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        ({"a": (1, 2), 3: "x"}, {"a": [1, 2], 3: "x"}),
        ({"m": np.zeros(0, dtype=np.float32)}, {"m": {"shape": (0,), "dtype": "float32", "buffer": "", "codec": "b64"}}),
        ({f"k{LONE}": (f"v{LONE}",)}, {f"k{LONE}": [f"v{LONE}"]}),
    ],
)
def test_buffer_records(value, expected):
    assert sv.numpy_to_buffer_json(value) == expected


def test_buffer_records_hold_row_major_bytes():
    matrix = np.arange(6, dtype=np.float32).reshape(2, 3)
    record = sv.numpy_to_buffer_json({"m": matrix, "t": [matrix.T]})
    assert record["m"]["shape"] == (6,) and len(base64.b64decode(record["m"]["buffer"])) == 24
    transposed = np.frombuffer(base64.b64decode(record["t"][0]["buffer"]), dtype=np.float32)
    assert transposed.tolist() == [0, 3, 1, 4, 2, 5]
    odd = np.arange(5, dtype=np.uint8)
    assert sv.numpy_to_buffer_json({"o": odd})["o"]["buffer"] == base64.b64encode(odd.tobytes()).decode()
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        sv.numpy_to_buffer_json([1])


VIEWER_CONFIG = [
    ("_splash", False), ("ambient_intensity", 1), ("angular_tolerance", 0.2), ("axes", False), ("axes0", True),
    ("black_edges", False), ("center_grid", False), ("collapse", 3), ("control", "trackball"),
    ("default_color", "#e8b024"), ("default_edgecolor", "#707070"), ("default_facecolor", "Violet"),
    ("default_opacity", 0.5), ("default_thickedgecolor", "MediumOrchid"), ("default_vertexcolor", "MediumOrchid"),
    ("direct_intensity", 1.1), ("explode", False), ("glass", True), ("grid", [False, False, False]),
    ("helper_scale", 10), ("metalness", 0.3),
    ("modifier_keys", {"shift": "shiftKey", "ctrl": "ctrlKey", "meta": "metaKey", "alt": "altKey"}),
    ("new_tree_behavior", True), ("ortho", True), ("pan_speed", 1), ("render_edges", True), ("render_joints", False),
    ("render_mates", False), ("render_normals", False), ("reset_camera", "reset"), ("rotate_speed", 1),
    ("roughness", 0.65), ("show_parent", False), ("show_sketch_local", True), ("ticks", 10), ("timeit", False),
    ("tools", True), ("transparent", False), ("up", "Z"), ("zoom_speed", 1), ("normal_len", 0),
]


def test_solidview_sends_one_compact_message(generic, tmp_path, monkeypatch):
    from quillet.components import waveguide

    monkeypatch.setattr(sv, "vln_pdk", type("P", (), {"get_pdk": staticmethod(lambda: generic)}))
    assert sv.solidview(waveguide(), sv.Output.CELL) is None
    (message,) = communication.sent
    assert message.content.startswith('{"type":"data","data":{')
    payload = json.loads(message.content)
    assert list(payload) == ["type", "data", "config"] and len(payload["config"]) == 41
    assert list(payload["config"])[:2] == ["_splash", "ambient_intensity"] and list(payload["config"])[-1] == "normal_len"
    assert payload["data"]["instances"][0]["codec"] == "b64"
    assert temp_files(tmp_path) == []

    assert [(key, value, type(value)) for key, value in payload["config"].items()] == [
        (key, value, type(value)) for key, value in VIEWER_CONFIG
    ]
    assert list(payload["config"]["modifier_keys"]) == ["shift", "ctrl", "meta", "alt"]

    communication.fail_next(RuntimeError("panel gone"))
    with pytest.raises(RuntimeError, match="panel gone"):
        sv.solidview(waveguide(), sv.Output.LAYER)
    monkeypatch.setattr(generic, "layer_stack", None)
    with pytest.raises(AssertionError):
        sv.solidview(waveguide(), sv.Output.LAYER)


# ---------------------------------------------------------------------------
# Malformed and cyclic input: errors, never a crash


class OddItems(dict):
    """A mapping whose items are not (key, value) pairs."""

    def items(self):
        return [("only key",)]


def cyclic_list():
    value = []
    value.append(value)
    return value


def odd_polygons(parser):
    parser.export_cells()
    parser.parsed_cells.cells[0].polygons = OddItems()
    parser.to_viewer(sv.Output.CELL)


def odd_layer_mapping(parser):
    parser.export_layers()
    parser.parsed_layers.layers[0] = OddItems()
    parser.to_viewer(sv.Output.LAYER)


@pytest.mark.parametrize(
    "call",
    [
        lambda parser: sv.numpy_to_buffer_json(OddItems()),
        lambda parser: parser.asdict(OddItems()),
        lambda parser: repr(type("Layer", (sv.PdkLayer,), {"__dict__": property(lambda self: OddItems())})("a", 1.0, 0.0, "c")),
        odd_polygons,
        odd_layer_mapping,
    ],
    ids=["buffer records", "asdict", "layer text", "cell polygons", "layer mapping"],
)
def test_items_that_are_not_pairs_are_refused(layout, table, call):
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        call(sv.ParseGDS(layout, table))


def self_placing(parser, organisation):
    """A tree whose first reference lists itself among its own references."""
    if organisation is sv.Output.CELL:
        parser.export_cells(combine=False)
        tree = parser.parsed_cells.cells[0]
    else:
        parser.export_layers(combine=False)
        tree = parser.parsed_layers.layers[0][str(parser.reverse_layer_map[WG])]
    reference = tree.references[0]
    reference.references = [reference]


def cyclic_combine(parser):
    self_placing(parser, sv.Output.CELL)
    parser.combine_references(sv.Output.CELL)


def cyclic_filter(parser):
    self_placing(parser, sv.Output.CELL)
    parser.export_layers(combine=False)


def cyclic_cell_view(parser):
    self_placing(parser, sv.Output.CELL)
    parser.cell_combined = True
    parser.to_viewer(sv.Output.CELL)


def cyclic_layer_view(parser):
    self_placing(parser, sv.Output.LAYER)
    parser.layer_combined = True
    parser.to_viewer(sv.Output.LAYER)


@pytest.mark.parametrize(
    "call",
    [
        lambda parser: sv.numpy_to_buffer_json({"a": cyclic_list()}),
        lambda parser: parser.asdict(cyclic_list()),
        cyclic_combine,
        cyclic_filter,
        cyclic_cell_view,
        cyclic_layer_view,
    ],
    ids=["buffer records", "asdict", "combine", "layer filter", "cell view", "layer view"],
)
def test_cyclic_data_raises_recursion_error(layout, table, call):
    with pytest.raises(RecursionError):
        call(sv.ParseGDS(layout, table))


# `sys.flags` replaced by an object that unbinds itself when one of its
# attributes is read: it lives on only while the reader holds it.
SELF_UNBINDING_FLAGS_SCRIPT = """if True:
    import sys
    import klayout.db as pya
    from vorlane.core import solidview as sv

    class Flags:
        def __getattribute__(self, name):
            sys.flags = None
            raise AttributeError(name)

        def __getattr__(self, name):
            return 0

    layout = pya.Layout()
    layout.create_cell("T")
    parser = sv.ParseGDS(layout, {})
    sys.flags = Flags()
    try:
        parser.to_viewer(sv.Output.CELL)  # nothing exported: the failed assertion reads sys.flags.optimize
    except AssertionError:
        print("AssertionError")
"""


def test_an_assertion_reads_sys_flags_that_unbind_themselves():
    done = subprocess.run([sys.executable, "-c", SELF_UNBINDING_FLAGS_SCRIPT], capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stdout) == (0, "AssertionError\n"), done.stderr


# ---------------------------------------------------------------------------
# Arrays of the viewer tree


def rotated_children(table):
    """T places C once in each of the eight plain rotations, then once at 30 degrees."""
    layout = pya.Layout()
    top, child = layout.create_cell("T"), layout.create_cell("C")
    child.shapes(layout.layer(*WG)).insert(pya.Box(0, 0, 1000, 500))
    for code in range(8):
        top.insert(pya.CellInstArray(child.cell_index(), pya.Trans(code % 4, code >= 4, 1000 * code - 3000, 7 - code)))
    top.insert(pya.CellInstArray(child.cell_index(), pya.ICplxTrans(1.5, 30.0, True, 5, -5)))
    parser = sv.ParseGDS(layout, table)
    parser.export_cells()
    return parser


def child_part(parser):
    data = parser.to_viewer(sv.Output.CELL)
    (part,) = data.parts[0].parts[0].parts
    return part


def expected_matrices(parser, matrix_of=lambda k: k.trans_matrix()):
    (reference,) = parser.parsed_cells.cells[0].references
    return np.array([matrix_of(k) for k in reference.trans], dtype="float32").flatten()


def test_matrices_are_those_of_each_placement(table):
    parser = rotated_children(table)
    matrices = child_part(parser).shape.matrices
    assert matrices.dtype == np.float32 and matrices.shape == (54,)
    assert matrices.tobytes() == expected_matrices(parser).tobytes()


def fixed(_):
    return ((2.0, 0.0, 1.0), (0.0, 2.0, 1.0))


@pytest.mark.parametrize("where", ["class", "object"])
def test_a_replaced_trans_matrix_gives_the_matrices(table, monkeypatch, where):
    parser = rotated_children(table)
    if where == "class":
        monkeypatch.setattr(sv.KTrans, "trans_matrix", fixed)
        matrix_of = fixed
    else:
        first = parser.parsed_cells.cells[0].references[0].trans[0]
        first.trans_matrix = lambda: fixed(None)
        matrix_of = lambda k: fixed(k) if k is first else k.trans_matrix()  # noqa: E731
    assert child_part(parser).shape.matrices.tobytes() == expected_matrices(parser, matrix_of).tobytes()


@pytest.mark.parametrize(
    "outline",
    [
        [],
        [(1, 2), (3, 4)],
        [[1.5, 2.5], [3.5, 4.5]],
        [(1.0, 2.0, 3.0)],
        [(0.1, -0.0), (1e-46, 3.4028235e38)],
        [(1e39, 0.0)],
        [(float("nan"), float("inf"))],
    ],
    ids=["empty", "integers", "lists", "triples", "float32 edges", "too large", "not finite"],
)
def test_outline_arrays_are_numpys_conversion(layout, table, outline):
    parser = sv.ParseGDS(layout, table)
    parser.export_cells()
    parser.instances[0] = outline
    with np.errstate(all="ignore"):
        expected = np.array(outline, dtype="float32").flatten()
        got = parser.to_viewer(sv.Output.CELL).instances[0]
    assert got.dtype == np.float32 and got.shape == expected.shape
    assert got.tobytes() == expected.tobytes()


def test_an_outline_numpy_refuses_is_refused(layout, table):
    parser = sv.ParseGDS(layout, table)
    parser.export_cells()
    parser.instances[0] = [(1.0, 2.0), (3.0,)]
    with pytest.raises(ValueError, match="inhomogeneous"):
        parser.to_viewer(sv.Output.CELL)


def test_mapping_form_follows_a_replaced_fields(layout, table, monkeypatch):
    import dataclasses

    parser = sv.ParseGDS(layout, table)
    parser.export_cells()
    data = parser.to_viewer(sv.Output.CELL)
    monkeypatch.setattr(sv, "fields", lambda obj: [f for f in dataclasses.fields(obj) if f.name != "id"])
    mapping = parser.asdict(data)
    assert "id" not in mapping and "id" not in mapping["parts"][0]
    monkeypatch.setattr(sv, "is_dataclass", lambda obj: isinstance(obj, sv.ViewerData))
    assert parser.asdict(data)["parts"][0] is data.parts[0]
