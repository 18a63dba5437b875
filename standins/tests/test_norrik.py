"""The optional LVS engine: comparison of a GDS file with schematic netlists."""

from __future__ import annotations

import sys
import types
from pathlib import Path

import klayout.db as kdb
import klayout.rdb as rdb
import pytest

import norrik
from tavrix import DKCell, KCLayout


@pytest.fixture(autouse=True)
def clean_engine(monkeypatch):
    # Without a layout library only the netlist's own keys name known components.
    monkeypatch.setitem(sys.modules, "quillet", None)
    norrik.reset()
    yield
    norrik.reset()


def write_chain(path: Path, *, joined: bool = True, extra: bool = False) -> str:
    """Two waveguides `a` and `b`, end to end unless `joined` is false; top ports in and out."""
    lib = KCLayout("source")
    wg_layer = lib.layer(1, 0)
    wg = DKCell(name="waveguide", kcl=lib)
    wg.add_polygon(kdb.DBox(0, -0.25, 10, 0.25), wg_layer)
    wg.add_port("o1", center=(0, 0), orientation=180, width=0.5, layer=wg_layer)
    wg.add_port("o2", center=(10, 0), orientation=0, width=0.5, layer=wg_layer)
    wg.factory_name = "waveguide"
    top = DKCell(name="chain", kcl=lib)
    a = top.add_ref(wg, name="a")
    b = top.add_ref(wg, name="b").connect("o1", a["o2"])
    if not joined:
        b.move((0, 5))
    if extra:
        top.add_ref(wg).move((0, 50))
    top.add_port("in", port=a["o1"])
    top.add_port("out", port=b["o2"])
    top.write(path)
    return str(path)


CHAIN = {
    "instances": {"a": "waveguide", "b": "waveguide"},
    "nets": [{"p1": "a,o2", "p2": "b,o1"}],
    "ports": {"in": "a,o1", "out": "b,o2"},
}


def report_items(report: rdb.ReportDatabase) -> dict[str, list[str]]:
    found: dict[str, list[str]] = {category.name(): [] for category in report.each_category()}
    for item in report.each_item():
        category = report.category_by_id(item.category_id()).name()
        found[category] += [value.string() for value in item.each_value()]
    return found


@pytest.mark.parametrize(
    ("layout", "schematic", "expected"),
    [
        pytest.param({}, CHAIN, {"instances": [], "nets": []}, id="matching"),
        pytest.param(
            {"joined": False},
            CHAIN,
            {
                "instances": [],
                "nets": ["net missing from the layout: a,o2 b,o1"],
            },
            id="ports-not-placed-together",
        ),
        pytest.param(
            {"extra": True},
            {**CHAIN, "instances": {**CHAIN["instances"], "c": "heater"}},
            {
                "instances": [
                    "instance 'c' uses unknown component 'heater'",
                    "instance 'c' is missing from the layout",
                    "instance 'waveguide_0_50' is not in the reference",
                ],
                "nets": [],
            },
            id="instances-differ",
        ),
        pytest.param(
            {},
            {**CHAIN, "instances": {"a": "waveguide", "b": "bend"}},
            {
                "instances": [
                    "instance 'b' uses unknown component 'bend'",
                    "instance 'b' places 'waveguide' but the reference expects 'bend'",
                ],
                "nets": [],
            },
            id="wrong-component",
        ),
    ],
)
def test_lvs_rdb_reports_every_difference(tmp_path, layout, schematic, expected):
    gds = write_chain(tmp_path / "lvs.gds", **layout)

    report = norrik.lvs_rdb(gds, {"chain": schematic, "waveguide": {}}, top_cell="chain")

    assert isinstance(report, rdb.ReportDatabase)
    assert report.name() == "norrik LVS" and report.top_cell_name == "chain"
    assert report_items(report) == expected


def test_active_pdk_cells_count_as_known_components(tmp_path, monkeypatch):
    pdk = types.SimpleNamespace(cells={"waveguide": object()})
    monkeypatch.setitem(sys.modules, "quillet", types.SimpleNamespace(get_active_pdk=lambda: pdk))
    gds = write_chain(tmp_path / "lvs.gds")

    report = norrik.lvs_rdb(gds, {"chain": CHAIN}, top_cell="chain")

    assert report.num_items() == 0


@pytest.mark.parametrize(
    ("args", "kwargs", "error"),
    [
        pytest.param(("PATH_OBJECT", {"chain": CHAIN}), {"top_cell": "chain"}, TypeError, id="path-object"),
        pytest.param(("GDS", [CHAIN]), {"top_cell": "chain"}, TypeError, id="netlist-not-dict"),
        pytest.param(("GDS", {"chain": CHAIN}), {"top_cell": b"chain"}, TypeError, id="top-cell-not-text"),
        pytest.param(("MISSING", {"chain": CHAIN}), {"top_cell": "chain"}, FileNotFoundError, id="missing-file"),
        pytest.param(("GDS", {"chain": CHAIN}), {"top_cell": "nope"}, KeyError, id="unknown-top-cell"),
        pytest.param(("GDS", {}), {"top_cell": "chain"}, ValueError, id="no-schematic"),
    ],
)
def test_lvs_rdb_refuses(tmp_path, args, kwargs, error):
    gds = write_chain(tmp_path / "lvs.gds")
    stand_ins = {"GDS": gds, "PATH_OBJECT": Path(gds), "MISSING": str(tmp_path / "gone.gds")}
    path = stand_ins[args[0]]
    with pytest.raises(error):
        norrik.lvs_rdb(path, args[1], **kwargs)


def test_calls_are_recorded_and_a_failure_can_be_injected(tmp_path):
    gds = write_chain(tmp_path / "lvs.gds")
    netlist = {"chain": CHAIN, "waveguide": {}}
    norrik.fail_next(RuntimeError("engine crashed"))

    with pytest.raises(RuntimeError, match="engine crashed"):
        norrik.lvs_rdb(gds, netlist, top_cell="chain")
    norrik.lvs_rdb(gds, netlist, top_cell="chain")

    assert norrik.calls == [(gds, netlist, "chain")] * 2
    assert norrik.calls[0].top_cell == "chain"
    norrik.reset()
    assert norrik.calls == []
