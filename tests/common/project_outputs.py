"""Every kind of file the system puts into a project, each made through the
module that makes it, in a small project of its own: cells to build (one
that fails, one schematic), a cell to show with a report database, a
simulation result and the layout cache. Usable in the test process and in
a child process (`python_in`), where a test needs a shim, a umask or
another user."""

import itertools
import json
import subprocess
import sys
import types
from pathlib import Path

import klayout.rdb as rdb

import quillet as ql
import tavrix
from tavrix import kcell
from vorlane import logger, settings
from vorlane.core import build, celldb, communication, database, resultvault, viewpush
from vorlane.models import FactoryRecord

HERE = Path(__file__).parent
_children = itertools.count()
sys.path.insert(0, str(HERE.parent / "build"))
sys.path.insert(0, str(HERE.parent))
import build_cells
from stored_results import save_result

LAYER = build_cells.LAYER
# The build tests' cells: one that builds, one that fails, one schematic.
PDK = ql.Pdk("outputs", cells={name: getattr(build_cells, name) for name in ("straight", "broken", "ring")})


def make_project(root):
    """A project at `root` (made here) with no build directory yet, its
    directories 0755 and its files 0644 whatever the umask: where private
    directories may lie, and what other users can read, follow from them."""
    (root / "pics").mkdir(parents=True)
    (root / "pyproject.toml").write_text('[tool.vorlane]\nname = "proj"\n')
    (root / "pics" / "ring.pic.yml").write_text("instances:\n  r1:\n    component: straight\n")
    for path in (root, *root.rglob("*")):
        path.chmod(0o755 if path.is_dir() else 0o644)


def configure(root, database_file, patch=setattr):
    """The project at `root` configured, with the factory records and the
    services the builds need; `patch` sets module attributes (a test's
    monkeypatch.setattr, so that they come back)."""
    settings.configure(root)
    database.configure(database_file)
    communication.reset()
    kcell.reset()
    for name in ("straight", "broken"):
        database.add_factories(FactoryRecord(name=name, source="pics/cells.py"))
    database.add_factories(FactoryRecord(name="ring", source=str(root / "pics" / "ring.pic.yml")))
    patch(build, "pdk", types.SimpleNamespace(get_pdk=lambda: PDK))
    patch(build, "rmap", types.SimpleNamespace(get_static_records=dict))
    patch(build, "linkscan_schema", lambda netlist: {"instances": sorted(netlist["instances"])})


def reset():
    communication.reset()
    kcell.reset()
    database.reset()
    settings.reset()
    ql.celldb.clear()


class Refused(Exception):
    """An output that its module reported, in its log, it could not make."""


def built(name, failure_level, **options):
    with logger.capture() as lines:
        build._build_by_name(name, **options)
    failures = [text for level, text in lines if level == failure_level]
    if failures:
        raise Refused("\n".join(failures))


def shown_cell(name, kind=None):
    cell = (kind or tavrix.DKCell)(name=name)
    cell.add_polygon([(0, 0), (1, 0), (1, 1)], LAYER)
    return cell


def show_with_a_pause(name, pause):
    """Makes the show file of a cell `name` whose write, once its file is
    written, calls `pause(path of that file)`."""

    class Pausing(tavrix.DKCell):
        def write(self, path, *args, **kwargs):
            super().write(path, *args, **kwargs)
            pause(Path(path))

    viewpush._show_gds_message(shown_cell(name, Pausing))


def report_database():
    db = rdb.ReportDatabase("findings")
    db.create_item(db.create_cell("TOP"), db.create_category("width"))
    return db


def make_gds():
    built("straight", "error")


def make_gds_without_metadata():
    built("straight", "error", with_metadata=False)


def make_schema():
    built("ring", "error")


def make_report():
    settings.get_log_dir().mkdir(parents=True, exist_ok=True)  # as the project keeps it
    built("broken", "warning")  # the cell's own failure is the error; the report's is a warning


def make_show_file():
    viewpush._show_gds_message(shown_cell("shown"))


def make_report_database():
    viewpush._show_gds_message(shown_cell("listed"), report_database())


def make_result():
    save_result()


def make_cache():
    ql.Component("cached")
    celldb.save_celldb()


# kind: (the output's path in the build directory, how it is made). A
# result's file name ends in its identifier, which the save gives.
OUTPUTS = {
    "gds": ("gds/straight.gds", make_gds),
    "gds-no-meta": ("gds/no-meta/straight.gds", make_gds_without_metadata),
    "schema": ("schemas/ring.json", make_schema),
    "report": ("log/broken.log", make_report),
    "show-gds": ("gds/show/shown.gds", make_show_file),
    "report-database": ("lyrdb/temp/listed.lyrdb", make_report_database),
    "result": ("simulations/sax/mzi_*.json", make_result),
    "cache": ("celldb.oas", make_cache),
}
# Data, flushed to the disk; the others are rebuilt on demand.
FLUSHED_OUTPUTS = ["result", "cache"]
# The outputs that the layout library writes, and the name of the file it
# writes for each in its private directory (it tells the format from it).
LIBRARY_FILES = {
    "cache": "celldb.temp.gds",
    "gds": "cell.gds",
    "show-gds": "cell.gds",
    "report-database": "report.lyrdb",
}


def cut_short(shown, where=""):
    """The start of the error that an output at `shown` gives when the
    library's write of it was cut short (`where`: in the temporary directory)."""
    return f"The layout library's write of {str(shown)!r}{where} was cut short"


def output_path(build_dir, kind):
    """The output of `kind` in `build_dir`, once it was made."""
    pattern = OUTPUTS[kind][0]
    if "*" not in pattern:
        return build_dir / pattern
    (path,) = build_dir.glob(pattern)
    return path


def make(kind):
    OUTPUTS[kind][1]()
    return output_path(settings.get_build_dir(), kind)


def loaded_cache():
    """The names of the cells a cache load brings in."""
    celldb.load_celldb()
    return sorted(cell.name for cell in ql.celldb.kcells.values())


def run(operation):
    """Makes the output of the kind `operation` (its path), or loads the
    cache ("cache-load": the names of the cells loaded)."""
    return loaded_cache() if operation == "cache-load" else str(make(operation))


def outcome(work):
    """What `work()` gives, or the error it raises, as JSON-ready data."""
    try:
        return {"value": work()}
    except Exception as error:
        return {"error": type(error).__name__, "message": str(error)}


# A child's script: the project configured, then `work`.
CHILD = """
import json, os, sys
sys.path.insert(0, {here!r})
import project_outputs as po
root, database_file, umask = sys.argv[1:4]
if umask:
    os.umask(int(umask, 8))
po.configure(po.Path(root), database_file)
{work}
"""


def python_in(root, work, *args, umask="", env=None, **options):
    """A fresh interpreter with the project at `root` configured (with a
    factory database of its own beside it), running the script text `work`
    with `po` for this module and the given arguments in sys.argv[4:]."""
    database_file = root.parent / f"child-{next(_children)}.sqlite"
    script = CHILD.format(here=str(HERE), work=work)
    return subprocess.Popen([sys.executable, "-c", script, str(root), str(database_file), umask, *map(str, args)],
                            text=True, env=env, **options)


RUN_IN_A_CHILD = """
{setup}
print(json.dumps({{operation: po.outcome(lambda: po.run(operation)) for operation in sys.argv[4:]}}))
"""


def run_in_a_child(root, operations, setup="", umask="", env=None):
    """{operation: {"value": what run() gives} or {"error": type, "message":
    text}} of each operation in a child, in order, after the script text
    `setup`."""
    child = python_in(root, RUN_IN_A_CHILD.format(setup=setup), *operations, umask=umask, env=env,
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    output, errors = child.communicate(timeout=120)
    assert child.returncode == 0, errors
    return json.loads(output)


def with_temporary_root(path):
    """The `setup` of a child whose temporary directory (tempfile.gettempdir()) is `path`."""
    return f"import tempfile\ntempfile.tempdir = {str(path)!r}\n"
