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


def main():
    os.chdir(PROJECT)
    show_settings()
    show_lazy_loading()
    show_call_graph()
    register_cells()
    draw_dependency_graph()
    check_schematics()


if __name__ == "__main__":
    main()
