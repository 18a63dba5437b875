"""Records of the 3D export and the placement transforms."""

import math

import klayout.db as pya
import numpy as np
import pytest

from vorlane.core import solidview as sv


def test_part_defaults_and_keyword_only_fields():
    part = sv.Part(name="n", id="/n", shape=sv.Shape([0], 1.0), color="#000000")
    assert (part.version, part.loc, part.renderback, part.state, part.type, part.subtype) == (
        "3",
        ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0)),
        False,
        (1, 1),
        "polygon",
        "solid",
    )
    with pytest.raises(TypeError):
        sv.Part("n", "/n", "3", part.loc, sv.Shape([0], 1.0), "#000000")


@pytest.mark.parametrize(
    "make, attribute",
    [
        (lambda: sv.Cell(0, "c"), "polygons"),
        (lambda: sv.Cell(0, "c"), "references"),
        (lambda: sv.Reference(0, "r"), "trans"),
        (lambda: sv.Parts(name="p", id="/p"), "parts"),
        (lambda: sv.ViewerData(name="v", id="/v"), "instances"),
        (lambda: sv.Shape([], 0.0), "matrices"),
    ],
)
def test_every_instance_gets_its_own_container(make, attribute):
    first, second = make(), make()
    assert getattr(first, attribute) is not getattr(second, attribute)
    if attribute == "matrices":
        assert first.matrices.dtype == np.float32 and first.matrices.shape == (0,)


def test_record_classes():
    import dataclasses

    assert [f.name for f in dataclasses.fields(sv.ViewerData)] == [
        "name", "id", "version", "loc", "parts", "format", "instances"
    ]
    assert isinstance(sv.Reference(1, "r"), sv.Cell)
    assert sv.Reference(1, "r") == sv.Reference(1, "r", trans_count=0)
    with pytest.raises(TypeError):
        hash(sv.Cell(0, "c"))
    assert (sv.Output.CELL.value, sv.Output.LAYER.value) == (1, 2)
    assert (sv.FORMAT, sv.VERSION, sv.__all__) == ("GDS", "3", ["solidview"])
    assert sv.__doc__ is None


class Layer(sv.PdkLayer):
    pass


@pytest.mark.parametrize(
    "layer, text",
    [
        (sv.PdkLayer("WG", 0.22, 0.0, "#ff0000"), "PdkLayer(name='WG', thickness= 0.22, zmin=  0.0, color='#ff0000')"),
        (sv.PdkLayer("M", 1, 123.456, "#000"), "PdkLayer(name='M', thickness=1, zmin=1.23e+02, color='#000')"),
        (Layer("X", 1.0, 0.0, "c"), "Layer(name='X', thickness=  1.0, zmin=  0.0, color='c')"),
        (
            sv.PdkLayer("W\ud800", 1.0, 0.0, "#\udc00"),
            "PdkLayer(name='W\\ud800', thickness=  1.0, zmin=  0.0, color='#\\udc00')",
        ),
    ],
)
def test_pdk_layer_text(layer, text):
    assert repr(layer) == str(layer) == text


def test_pdk_layer_text_lists_added_attributes():
    layer = sv.PdkLayer("WG", 0.5, 0.0, "c")
    layer.extra = 2.0
    assert repr(layer).endswith("color='c', extra=  2.0)")


@pytest.mark.parametrize(
    "trans, as_dict, matrix",
    [
        (pya.Trans(), {"mirror": False, "angle": 0, "displacement": [0.0, 0.0]}, ((1.0, -0.0, 0.0), (0.0, 1.0, 0.0))),
        (pya.Trans(0, True, 5, 7), {"mirror": True, "angle": 0, "displacement": [0.005, 0.007]},
         ((1.0, 0.0, 0.005), (0.0, -1.0, 0.007))),
        (pya.Trans(1, False, 100, 200), {"mirror": False, "angle": 90, "displacement": [0.1, 0.2]},
         ((math.cos(math.pi / 2), -1.0, 0.1), (1.0, math.cos(math.pi / 2), 0.2))),
    ],
)
def test_placement_dict_and_matrix(trans, as_dict, matrix):
    k = sv.KTrans(trans)
    assert k.to_dict() == as_dict
    result = k.trans_matrix()
    assert result == matrix
    assert math.copysign(1.0, result[0][1]) == math.copysign(1.0, matrix[0][1])


def test_complex_placement_keeps_angle_and_magnification():
    k = sv.KTrans(pya.DCplxTrans(2.0, 30.0, False, 1000.0, 0.0))
    d = k.to_dict()
    assert (d["magnification"], d["displacement"]) == (2.0, [1.0, 0.0])
    (a, b, x), (c, dd, y) = k.trans_matrix()
    assert (a, b, c, dd) == pytest.approx((2 * math.cos(math.pi / 6), -1.0, 1.0, 2 * math.cos(math.pi / 6)))
    assert (x, y) == (1.0, 0.0)


def k(x, y=0):
    return sv.KTrans(pya.Trans(x, y))


def test_multiply_order_and_pass_through():
    p1, p2, c1, c2 = k(1), k(2), k(0, 10), k(0, 20)
    assert [str(t.trans) for t in sv.KTrans.multiply([p1, p2], [c1, c2])] == ["r0 1,10", "r0 2,10", "r0 1,20", "r0 2,20"]
    children = [c1]
    assert sv.KTrans.multiply(None, children) is children
    assert sv.KTrans.multiply(None, c1) == [c1]
    assert sv.KTrans.multiply(p1, None) == [p1]
    assert sv.KTrans.multiply(p1, []) == [] and sv.KTrans.multiply([], c1) == []
    with pytest.raises(ValueError, match="^Either parent_trans or trans must be provided$"):
        sv.KTrans.multiply(None, None)


def test_multiply_mixes_plain_and_complex_placements():
    plain = k(1000)
    rotated = sv.KTrans(pya.DCplxTrans(1.0, 45.0, False, 0.0, 0.0))
    (composed,) = sv.KTrans.multiply(plain, rotated)
    assert composed.to_dict()["angle"] == pytest.approx(45.0)
    assert composed.to_dict()["displacement"] == pytest.approx([1.0, 0.0])


ROTATIONS = [(quarter, mirror) for mirror in (False, True) for quarter in range(4)]


@pytest.mark.parametrize("parent_rotation", ROTATIONS)
def test_products_of_plain_placements_are_klayouts_own(parent_rotation):
    parents = [pya.Trans(*parent_rotation, 1000, -3000), pya.Trans(*parent_rotation, 2_000_000_000, 0)]
    children = [pya.Trans(*rotation, 17, 250) for rotation in ROTATIONS]
    # Displacements that leave the coordinate range on composing.
    children.append(pya.Trans(0, False, 2_000_000_000, 0))
    result = sv.KTrans.multiply([sv.KTrans(p) for p in parents], [sv.KTrans(c) for c in children])
    expected = [p * c for c in children for p in parents]
    assert [type(k.trans) for k in result] == [pya.Trans] * len(expected)
    assert [k.trans for k in result] == expected
