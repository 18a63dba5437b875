"""The main job: run the example project through the vorlane core.

Run it with `./dev demo` from the repository root. Each step prints what the
system did, so a person can follow it.
"""

import os
import sys
from pathlib import Path

PROJECT = Path(__file__).resolve().parent / "photonics_demo"
# Where the layout library's own cells live, as the call graph names them.
LIBRARY_CELLS = "quillet.components."


def step(title):
    print(f"\n== {title}")


def show_settings():
    from vorlane import settings

    step("Project settings (found by walking up from the current directory)")
    print(f"project:   {settings.get_project_name()} in {settings.get_project_dir()}")
    print(f"PDK:       {settings.get_pdk_name()} (project is a PDK: {settings.is_a_pdk()})")
    print(f"cells:     {settings.get_pics_dir()}")
    print(f"build dir: {settings.get_build_dir()}")


def show_lazy_loading():
    from vorlane.core import lazy

    step("Lazy loading")
    layout_library = lazy.lazy_import("quillet")
    print(f"bound the layout library lazily: {layout_library}")
    print(f"  loaded yet? {'quillet' in sys.modules}")
    pdk = layout_library.get_active_pdk()
    print(f"  first use loads it: {'quillet' in sys.modules}; active PDK {pdk.name!r}")
    print(f"  the memo now hands out the module itself: {lazy.lazy_import('quillet') is sys.modules['quillet']}")
    log = lazy.lazy_import("vorlane.logger", "get_logger")
    print(f"a lazy function: {type(log).__name__}, called -> {type(log()).__name__}")


def _cell_label(name, cells, project):
    """A child's name as the listing shows it: project cells below pics, library cells marked."""
    if name in cells:
        return name.removeprefix(f"{project}.pics.")
    return name.removeprefix(LIBRARY_CELLS) + " (PDK)"


def show_call_graph():
    from vorlane import settings
    from vorlane.vorlane import generate_call_graph

    project = settings.get_project_name()
    step("Static call graph of the cells (the sources are read, never imported)")
    graph = generate_call_graph({project: str(settings.get_pics_dir().parent)})
    cells = {
        name: entry
        for name, entry in graph["functions"].items()
        if entry["decorators"] or entry["is_partial"]
    }
    print(f"{len(graph['modules'])} modules, {len(cells)} cells and schematics")
    for name, entry in cells.items():
        calls = entry["resolved_calls"] + entry["resolved_component_gets"]
        children = [
            _cell_label(call, cells, project)
            for call in calls
            if call in cells or call.startswith(LIBRARY_CELLS)
        ]
        if entry["is_partial"]:
            how = "partial"
        elif entry["decorators"] == ["yaml"]:
            how = "schematic"
        else:
            how = " ".join(f"@{decorator}" for decorator in entry["decorators"])
        print(f"  {_cell_label(name, cells, project)}  [{how}]")
        if children:
            print(f"      children: {', '.join(children)}")


def _report_texts(report):
    """The text of every item of an LVS report, as `category: text`."""
    texts = []
    for item in report.each_item():
        category = report.category_by_id(item.category_id()).name()
        texts += [f"{category}: {value.string()}" for value in item.each_value() if value.is_string()]
    return texts


def check_schematics():
    import norrik
    import quillet
    from vorlane import settings

    step("Schematics against their layouts (LVS)")
    out_dir = settings.get_build_dir() / "demo"
    out_dir.mkdir(parents=True, exist_ok=True)
    for path in sorted(settings.get_pics_dir().glob("*.pic.yml")):
        component = quillet.read.from_yaml(path)
        gds = component.write_gds(out_dir / f"{component.name}.gds")
        reference = {component.name: component.schematic.model_dump(exclude_none=True)}
        report = norrik.lvs_rdb(str(gds), reference, top_cell=component.name)
        differences = _report_texts(report)
        where = gds.relative_to(settings.get_project_dir())
        verdict = "clean" if not differences else f"{len(differences)} difference(s)"
        print(f"{path.name}: {len(component.schematic.instances)} instances, {where}: {verdict}")
        for text in differences:
            print(f"    {text}")


def register_cells():
    from vorlane.core import database, pdk

    step("Cell registration into the PDK and the factory database")
    added, removed = pdk.register_cells()
    print(f"new or changed records: {len(added)}, removed: {len(removed)}; factory database {database_path()}")
    active = pdk.get_pdk()
    print(f"{'name':16s} {'status':8s} {'in PDK':6s} source")
    for name, record in database.get_all_factories().items():
        source = Path(record.source)
        shown = source if not source.is_absolute() else _short_source(source)
        print(f"{name:16s} {record.status:8s} {'yes' if name in active.cells else 'no':6s} {shown}")


def database_path():
    from vorlane import settings

    return (settings.get_build_dir() / "factories.sqlite").relative_to(settings.get_project_dir())


def _short_source(source):
    from vorlane import settings

    try:
        return source.relative_to(settings.get_project_dir())
    except ValueError:
        return Path("<layout library>") / source.name


def draw_dependency_graph():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from vorlane import settings
    from vorlane.core import reachmap

    step("Dependency graph of the cell factories")
    graph = reachmap.create_reachmap()
    print(f"{graph.number_of_nodes()} cells, {graph.number_of_edges()} parent-to-child links")
    for parent, child in sorted(graph.edges()):
        print(f"  {parent} -> {child}")
    reachmap.plot_reachmap(graph, show=False)
    out = settings.get_build_dir() / "reachmap.png"
    out.parent.mkdir(parents=True, exist_ok=True)
    plt.savefig(out, dpi=200)
    plt.close("all")
    print(f"drawn into {out.relative_to(settings.get_project_dir())}")


def build_cells():
    from vorlane import settings
    from vorlane.core import build, celldb, database

    step("Building cells into GDS files (and schemas for schematic cells)")
    celldb.load_celldb()
    names = ["mzi", "mzi_cascade", "tuned_mzi", "mzi_schematic", "tap_coupler"]
    build.build_by_names(*names)
    records = database.get_factories_by_name(*names)
    project = settings.get_project_dir()
    for name in names:
        gds = settings.get_gds_dir() / f"{name}.gds"
        schema = settings.get_build_dir() / "schemas" / f"{name}.json"
        extra = f", schema {schema.relative_to(project)}" if schema.exists() else ""
        print(f"{name:14s} {records[name].status:8s} {gds.relative_to(project)}{extra}")
    celldb.save_celldb()
    print(f"layout cache saved to {(settings.get_build_dir() / 'celldb.oas').relative_to(project)}")


def freeze_and_read_netlists():
    from vorlane import settings
    from vorlane.core import freeze, netreader

    step("Netlists: a code cell frozen, a SPICE file read")
    frozen = freeze.freeze("mzi")
    print(f"mzi frozen: {len(frozen['instances'])} instances, {len(frozen['nets'])} nets, ports {sorted(frozen['ports'])}")
    spice = settings.get_project_dir() / "photonics_demo" / "netlists" / "mzi.sp"
    for name, netlist in netreader.parse_oc_spice(spice).items():
        components = sorted({inst["component"] for inst in netlist["instances"].values()})
        print(f"{spice.name} -> {name}: {len(netlist['instances'])} instances of {components}, ports {sorted(netlist['ports'])}")


def run_lvs_checks():
    from vorlane.core import lvs, pdk

    step("LVS through the system (built-in optical check)")
    for name in ["mzi_schematic", "tap_coupler"]:
        component = pdk.get_pdk().get_component(name)
        report = lvs.run_lvs(component)
        items = _report_texts(report)
        print(f"{name}: {'clean' if not items else f'{len(items)} item(s)'}")
        for text in items:
            print(f"    {text}")


def export_3d_view():
    from vorlane.core import communication, pdk, solidview

    step("3D view export")
    component = pdk.get_pdk().get_component("tuned_mzi")
    data = solidview.to_3D_viewer(component, as_dict=True)
    print(f"tuned_mzi: viewer data with keys {sorted(data)}")
    before = len(communication.sent)
    solidview.solidview(component, solidview.Output.LAYER)
    message = communication.sent[before]
    print(f"sent {type(message).__name__} with {len(message.content)} characters of JSON")


def store_simulation_result():
    from vorlane.core import resultvault
    from vorlane.models import SimulationHyperparameters

    step("Simulation result store")
    stored = resultvault.save_simulation_result(
        component_name="mzi",
        factory_name="mzi",
        component_settings={"delta_length": 10.0},
        model_parameters={"wavelength_nm": 1550},
        hyperparameters=SimulationHyperparameters(points=3),
        simulation_type="sax",
        result={"o1,o2": [0.5, 0.49, 0.47]},
        wavelengths=[1.54, 1.55, 1.56],
        execution_time_seconds=0.12,
    )
    print(f"saved result {stored.simulation_id}")
    listed = resultvault.list_simulation_results(component_name="mzi")
    print(f"results stored for mzi: {len(listed)}")


def keep_temporary_files_in_the_build_directory():
    """The system's temporary files go to a private directory of the demo's
    (mode 0700): some of them are written by name, which a shared /tmp allows
    only where the kernel guards it (fs.protected_symlinks)."""
    import tempfile

    from vorlane import settings

    directory = settings.get_build_dir() / "tmp"
    directory.mkdir(mode=0o700, parents=True, exist_ok=True)
    directory.chmod(0o700)
    tempfile.tempdir = str(directory)


def main():
    os.chdir(PROJECT)
    keep_temporary_files_in_the_build_directory()
    show_settings()
    show_lazy_loading()
    show_call_graph()
    register_cells()
    draw_dependency_graph()
    check_schematics()
    build_cells()
    freeze_and_read_netlists()
    run_lvs_checks()
    export_3d_view()
    store_simulation_result()


if __name__ == "__main__":
    main()
