"""Cells, libraries and the layout cache of the cell library."""

from __future__ import annotations

import importlib
import shutil
import sys
import textwrap

import klayout.db as kdb
import pytest

import tavrix
from tavrix import DKCell, DSchema, KCLayout, kcell

WG = (1, 0)


@pytest.fixture
def lib() -> KCLayout:
    return KCLayout("test")


def make_waveguide(lib: KCLayout, name: str = "waveguide", length: float = 10.0) -> DKCell:
    """A finished (locked) factory cell with two optical ports."""
    wg = lib.layer(*WG)
    cell = DKCell(name=name, kcl=lib)
    cell.add_polygon(kdb.DBox(0, -0.25, length, 0.25), wg)
    cell.add_port("o1", center=(0, 0), orientation=180, width=0.5, layer=wg)
    cell.add_port("o2", center=(length, 0), orientation=0, width=0.5, layer=wg)
    cell.factory_name = "waveguide"
    cell.settings = {"length": length, "cross_section": "strip"}
    cell.info = {"loss_db": 0.1}
    cell.lvs_equivalent_ports = [["o1", "o2"]]
    cell.locked = True
    return cell


def make_chain(lib: KCLayout) -> DKCell:
    """Two waveguides end to end, one named instance and one left unnamed, and a schematic."""
    wg = make_waveguide(lib)
    top = DKCell(name="chain", kcl=lib)
    first = top.add_ref(wg, name="first")
    second = top.add_ref(wg)
    second.connect("o1", first["o2"])
    top.add_port("o1", port=first["o1"])
    top.schematic = DSchema.model_validate(
        {"instances": {"first": "waveguide"}, "ports": {"o1": "first,o1"}}
    )
    return top


def port_summary(cell) -> list[tuple]:
    layout = cell.kdb_cell.layout()
    return [
        (p.name, p.center, p.orientation, p.width, str(layout.get_info(p.layer)), p.port_type)
        for p in cell.ports
    ]


def cell_summary(cell) -> dict:
    return {
        "ports": port_summary(cell),
        "factory": cell.factory_name if cell.has_factory_name() else None,
        "settings": cell.settings,
        "info": cell.info,
        "lvs_equivalent_ports": cell.lvs_equivalent_ports,
        "schematic": cell.schematic,
        "instances": sorted((inst.name, inst.is_named()) for inst in cell.insts),
    }


def library_summary(lib: KCLayout) -> dict[str, dict]:
    return {cell.name: cell_summary(cell) for cell in lib.kcells.values()}


# --- layout cache -----------------------------------------------------------


@pytest.mark.parametrize(
    ("written", "read"),
    [
        ("cache.gds", "cache.gds"),
        ("cache.oas", "cache.oas"),
        # the cache save writes GDS under a temporary name and renames it to .oas
        ("celldb.temp.gds", "celldb.oas"),
    ],
)
def test_cache_round_trip_restores_cells_and_their_data(lib, tmp_path, written, read):
    make_chain(lib)
    before = library_summary(lib)
    layers = list(zip(lib.layout.layer_indexes(), lib.layout.layer_infos()))

    lib.write(tmp_path / written, convert_external_cells=True)
    if written != read:
        shutil.move(tmp_path / written, tmp_path / read)
    lib.clear(keep_layers=False)
    assert lib.layer_indexes() == [] and lib.tkcells == {}
    for index, info in layers:
        lib.layout.insert_layer_at(index, info)
    new_cells = lib.read(str(tmp_path / read), update_celldb_meta_data="overwrite", register_cells=True)

    assert sorted(lib.tkcells) == new_cells
    assert library_summary(lib) == before
    assert lib["chain"].insts["first"].cell.name == "waveguide"


def test_write_without_metadata_keeps_only_geometry_and_instance_names(lib, tmp_path):
    top = make_chain(lib)
    top.write(tmp_path / "bare.gds", with_metadata=False)

    other = KCLayout("bare")
    other.read(tmp_path / "bare.gds")
    read_top = other["chain"]

    assert list(read_top.ports) == [] and not read_top.has_factory_name()
    assert read_top.schematic is None
    assert [inst.name for inst in read_top.insts if inst.is_named()] == ["first"]


def test_cell_write_takes_only_its_own_hierarchy(lib, tmp_path):
    top = make_chain(lib)
    DKCell(name="bystander", kcl=lib)
    top.write(tmp_path / "chain.oas")

    other = KCLayout("copy")
    other.read(tmp_path / "chain.oas")
    assert sorted(cell.name for cell in other.kcells.values()) == ["chain", "waveguide"]
    assert other.top_kcell().name == "chain"


@pytest.mark.parametrize(
    ("mode", "expected"),
    [
        ("overwrite", {"tavrix:origin": "file", "tavrix:only_here": "here", "tavrix:only_file": "file"}),
        ("skip", {"tavrix:origin": "here", "tavrix:only_here": "here", "tavrix:only_file": "file"}),
        ("drop", {"tavrix:origin": "here", "tavrix:only_here": "here"}),
    ],
)
def test_read_settles_library_meta_info_by_mode(lib, tmp_path, mode, expected):
    source = KCLayout("source")
    DKCell(name="c", kcl=source)
    for key in ("tavrix:origin", "tavrix:only_file"):
        source.layout.add_meta_info(kdb.LayoutMetaInfo(key, "file", None, True))
    source.write(tmp_path / "meta.oas")
    for key in ("tavrix:origin", "tavrix:only_here"):
        lib.layout.add_meta_info(kdb.LayoutMetaInfo(key, "here", None, True))

    lib.read(tmp_path / "meta.oas", update_celldb_meta_data=mode)

    found = {m.name: m.value for m in lib.layout.each_meta_info() if m.name.startswith("tavrix:")}
    assert found == expected


@pytest.mark.parametrize(
    ("change", "error", "message"),
    [
        ({"test_merge": True}, ValueError, "test_merge is not supported"),
        ({"update_celldb_meta_data": "merge"}, ValueError, "update_celldb_meta_data"),
        ({"filename": "missing.gds"}, FileNotFoundError, "missing.gds"),
        ({"filename": 42}, TypeError, "file name"),
    ],
)
def test_read_refuses(lib, tmp_path, monkeypatch, change, error, message):
    monkeypatch.chdir(tmp_path)
    make_waveguide(lib).write("ok.gds")
    with pytest.raises(error, match=message):
        lib.read(**{"filename": "ok.gds", **change})
    assert len(lib.tkcells) == 1  # nothing was read


def test_reading_a_clashing_name_renames_the_new_cell(lib, tmp_path):
    wg = make_waveguide(lib)
    wg.write(tmp_path / "wg.gds")

    (new_index,) = lib.read(tmp_path / "wg.gds")

    assert wg.name == "waveguide" and list(wg.ports)  # the existing cell is untouched
    assert lib[new_index].name != "waveguide"
    assert port_summary(lib[new_index]) == port_summary(wg)


def test_top_kcell_needs_exactly_one_top_cell(lib):
    with pytest.raises(ValueError, match="0 top cells"):
        lib.top_kcell()
    make_chain(lib)
    assert lib.top_kcell().name == "chain"
    DKCell(name="second_top", kcl=lib)
    with pytest.raises(ValueError, match="2 top cells"):
        lib.top_kcell()


# --- registry ------------------------------------------------------------------


def test_pop_unregisters_but_leaves_the_layout(lib):
    top = make_chain(lib)
    wg_index = top.insts["first"].cell.cell_index()
    kcells = lib.kcells

    lib.tkcells.pop(wg_index, None)

    assert lib.layout.cell(wg_index).name == "waveguide"
    assert wg_index not in kcells and wg_index not in dict(lib.kcells)
    with pytest.raises(KeyError):
        lib[wg_index]
    with pytest.raises(KeyError):
        lib["waveguide"]
    # the parent still sees its child, with the data its layout holds
    assert top.insts["first"].cell.name == "waveguide"


def test_kcells_is_a_live_view_and_factory_name_needs_a_factory(lib):
    kcells = lib.kcells
    plain = DKCell(kcl=lib)
    assert plain.name == f"Unnamed_{plain.cell_index()}"
    assert list(kcells) == [plain.cell_index()]
    with pytest.raises(ValueError, match="not made by a factory"):
        kcells[plain.cell_index()].factory_name
    with pytest.raises(KeyError):
        lib.factories["never_registered"]


def test_repeated_names_are_kept_and_name_lookup_takes_the_newest(lib):
    first = DKCell(name="same", kcl=lib)
    second = DKCell(name="same", kcl=lib)
    assert first.name == second.name == "same"
    assert lib["same"] == second


# --- dup -----------------------------------------------------------------------


def test_dup_copies_instances_and_data_under_a_new_name(lib):
    top = make_chain(lib)
    top.factory_name = "chain"
    top.locked = True

    copies = [top.dup(), top.dup()]

    assert [c.name for c in copies] == ["chain$1", "chain$2"]
    copy = copies[0]
    assert not copy.locked and copy.cell_index() in lib.tkcells
    assert cell_summary(copy) == cell_summary(top)
    assert copy.called_cells() == top.called_cells()
    assert [lib[i].name for i in copy.called_cells()] == ["waveguide"]
    copy.settings["extra"] = 1
    copy.insts["first"].name = "renamed"
    assert "extra" not in top.settings and "first" in top.insts
    assert copies[0].dup().name == "chain$1$1"


# --- locking and instance names -----------------------------------------------------


@pytest.mark.parametrize(
    "change",
    [
        lambda cell, other: cell.add_ref(other),
        lambda cell, other: cell.add_port("p", center=(0, 0), orientation=0, width=1, layer=0),
        lambda cell, other: cell.add_polygon([(0, 0), (1, 0), (1, 1)], 0),
        lambda cell, other: setattr(cell, "name", "new"),
        lambda cell, other: setattr(cell, "settings", {}),
        lambda cell, other: setattr(cell, "factory_name", "f"),
        lambda cell, other: setattr(next(iter(cell.insts)), "name", "x"),
        lambda cell, other: next(iter(cell.insts)).move((1, 0)),
    ],
)
def test_locked_cell_refuses_changes(lib, change):
    top = make_chain(lib)
    other = DKCell(name="other", kcl=lib)
    top.locked = True
    with pytest.raises(RuntimeError, match="locked"):
        change(top, other)


def test_unset_instance_name_reads_from_child_and_position(lib):
    top = make_chain(lib)
    unnamed = next(inst for inst in top.insts if not inst.is_named())
    assert unnamed.name == "waveguide_10_0"

    unnamed.name = unnamed.name

    assert unnamed.is_named() and top.insts["waveguide_10_0"].is_named()


def test_instance_ports_follow_placement_and_array_elements(lib):
    wg = make_waveguide(lib)
    top = DKCell(name="arr", kcl=lib)
    inst = top.add_ref(wg, name="a", columns=3, column_pitch=20.0)
    inst.rotate(90)
    inst.move((5, 0))

    assert (inst.na, inst.nb) == (3, 1)
    assert inst["o2"].center == pytest.approx((5.0, 10.0))
    assert inst["o2"].orientation == pytest.approx(90.0)
    assert inst[("o2", 2, 0)].center == pytest.approx((5.0, 50.0))
    with pytest.raises(KeyError):
        inst[("o2", 3, 0)]
    with pytest.raises(KeyError):
        inst["o9"]


# --- layers and show ---------------------------------------------------------------


def test_layer_enum_redeclared_after_reload_keeps_indices(tmp_path, monkeypatch):
    source = tmp_path / "layers_pdk_fixture.py"
    source.write_text(
        textwrap.dedent(
            """
            from tavrix import LayerEnum

            class LAYER(LayerEnum):
                WG = (1, 0)
                M2 = (22, 0)
            """
        )
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    module = importlib.import_module("layers_pdk_fixture")
    first = {member.name: int(member) for member in module.LAYER}
    try:
        module = importlib.reload(module)
    finally:
        sys.modules.pop("layers_pdk_fixture", None)

    assert {member.name: int(member) for member in module.LAYER} == first
    m2 = module.LAYER["M2"]
    assert isinstance(m2, tavrix.LayerEnum)
    assert (m2.layer, m2.datatype) == (22, 0)
    assert tavrix.kcl.get_info(m2).to_s() == "22/0"


def test_show_uses_the_configured_hook_then_the_library_show(lib, monkeypatch):
    kcell.reset()
    cell = DKCell(name="shown", kcl=lib)
    hooked = []
    monkeypatch.setattr(tavrix.config, "show_function", lambda shown, **kw: hooked.append((shown, kw)))

    cell.show(lyrdb=None)
    assert hooked == [(cell, {"lyrdb": None})] and kcell.shown == []

    monkeypatch.setattr(tavrix.config, "show_function", None)
    cell.show(keep_position=True)
    assert kcell.shown == [{"layout": cell, "keep_position": True}]

    kcell.fail_next(OSError("no viewer"))
    with pytest.raises(OSError, match="no viewer"):
        cell.show()
    with pytest.raises(TypeError, match="layout"):
        kcell.show(lyrdb=None)
    kcell.reset()
    assert kcell.shown == []
