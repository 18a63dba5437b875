"""The layout cache under hostile conditions: links planted in the build
directory, saves that overlap or die half-way, and cache files that cannot
be read."""

import os
import signal
import subprocess
import sys
import threading
import time

import klayout.db as kdb
import pytest

import quillet
import tavrix
from vorlane import logger, settings
from vorlane.core import celldb


def cache_path():
    return settings.get_build_dir() / "celldb.oas"


def cell_names(data, scratch):
    """The cell names of a cache file's bytes; a torn file fails to read."""
    scratch.write_bytes(data)
    layout = kdb.Layout()
    layout.read(str(scratch))
    return sorted(cell.name for cell in layout.each_cell())


def cached_cells(tmp_path):
    return cell_names(cache_path().read_bytes(), tmp_path / "copy.gds")


def files_under(directory):
    return {path: path.read_bytes() for path in directory.rglob("*") if path.is_file()}


def leftovers(project):
    """What a save left in the build directory besides the cache and its lock file."""
    return sorted(path.name for path in (project / "build").iterdir() if path.name not in ("celldb.oas", "celldb.lock"))


def layer_table():
    layout = quillet.celldb.layout
    return list(zip(layout.layer_indexes(), [str(info) for info in layout.layer_infos()]))


# ---------------------------------------------------------------------------
# Planted links


@pytest.mark.parametrize(
    ("planted", "target"),
    [
        ("celldb.temp.gds", "victim.gds"),
        ("celldb.temp.gds", "new.gds"),
        ("celldb.oas", "victim.gds"),
        ("celldb.oas", "new.gds"),
        ("celldb.lock", "victim.gds"),
        ("celldb.lock", "new.gds"),
        ("celldb.temp.gds.0123456789abcdef", "."),
    ],
    ids=["temp-file", "temp-missing", "cache-file", "cache-missing", "lock-file", "lock-missing", "temp-directory"],
)
def test_links_in_the_build_directory_never_lead_outside(library, project, tmp_path, planted, target):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim.gds").write_bytes(b"precious")
    build = project / "build"
    build.mkdir()
    (build / planted).symlink_to((outside / target).resolve())
    library.cell("fresh")
    before = files_under(outside)

    celldb.save_celldb()

    assert files_under(outside) == before
    assert not [path for path in build.iterdir() if path.is_symlink()]
    assert cached_cells(tmp_path) == ["fresh"]


def test_a_leftover_temporary_is_named_in_a_warning(library, project, tmp_path):
    stale = project / "build" / "celldb.temp.gds.0123456789abcdef"
    stale.mkdir(parents=True)
    (stale / "celldb.temp.gds").write_bytes(b"half")
    library.cell("fresh")
    with logger.capture() as lines:
        celldb.save_celldb()
    assert lines == [("warning", f"Removing stale temporary CELLDB file {stale}.")]
    assert leftovers(project) == []


# ---------------------------------------------------------------------------
# Unreadable cache files


@pytest.mark.parametrize(
    "damage",
    [lambda data: data[: len(data) // 2], lambda data: b"", lambda data: b"not a layout\n" * 40],
    ids=["truncated", "empty", "garbage"],
)
def test_an_unreadable_cache_fails_the_load_and_leaves_a_saveable_library(library, tmp_path, damage):
    layer = quillet.celldb.layout.layer(kdb.LayerInfo(1, 0))
    for k in range(20):
        library.cell(f"c{k}").add_polygon([(0, 0), (k + 1, 0), (0, 1)], layer)
    celldb.save_celldb()
    table = layer_table()
    cache_path().write_bytes(damage(cache_path().read_bytes()))

    with pytest.raises(RuntimeError) as raised:
        celldb.load_celldb()

    assert library.registered() == {} and list(quillet.celldb.layout.each_cell()) == []
    assert layer_table() == table
    library.cell("after")
    celldb.save_celldb()
    celldb.load_celldb()
    assert list(library.registered().values()) == ["after"]
    assert any(str(cache_path()) in note for note in getattr(raised.value, "__notes__", []))


# ---------------------------------------------------------------------------
# Overlapping saves


class PausingLibrary(tavrix.KCLayout):
    """A library of one cell whose writer stops once its file is written."""

    def __init__(self, name):
        super().__init__(name)
        tavrix.DKCell(name=name, kcl=self)
        self.written = threading.Event()
        self.go_on = threading.Event()

    def write(self, filename, **options):
        super().write(filename, **options)
        self.written.set()
        assert self.go_on.wait(60)


class PerThreadLayoutLibrary:
    """Stands in for the layout library: each thread saves a library of its own."""

    def __init__(self):
        self._local = threading.local()

    @property
    def celldb(self):
        return self._local.celldb

    def use(self, library):
        self._local.celldb = library


class ThreadSave:
    def __init__(self, name, layout_library):
        self.library = PausingLibrary(name)
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(layout_library,), daemon=True)
        self.thread.start()

    def _run(self, layout_library):
        layout_library.use(self.library)
        try:
            celldb.save_celldb()
        except BaseException as error:
            self.error = error

    def wait_written(self):
        assert self.library.written.wait(60)

    def go_on(self):
        self.library.go_on.set()

    def finish(self):
        self.thread.join(60)
        assert not self.thread.is_alive()
        if self.error is not None:
            raise self.error


SAVE_WITH_A_PAUSE = """
import sys
import quillet
from vorlane import settings
from vorlane.core import celldb, database

project, name = sys.argv[1:]
settings.configure(project)
database.configure(f"{project}/../{name}.sqlite")
quillet.Component(name)
write = quillet.celldb.write

def pausing_write(path, **options):
    write(path, **options)
    print("written", flush=True)
    sys.stdin.readline()

quillet.celldb.write = pausing_write
celldb.save_celldb()
"""


class ProcessSave:
    def __init__(self, name, project):
        self.process = subprocess.Popen(
            [sys.executable, "-c", SAVE_WITH_A_PAUSE, str(project), name],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )

    def wait_written(self):
        line = self.process.stdout.readline()
        assert line == "written\n", self.process.stderr.read()

    def go_on(self):
        self.process.stdin.write("\n")
        self.process.stdin.flush()

    def finish(self):
        _, errors = self.process.communicate(timeout=60)
        assert self.process.returncode == 0, errors

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.communicate(timeout=60)


@pytest.fixture(params=["threads", "processes"])
def start_save(request, project, monkeypatch):
    if request.param == "processes":
        return lambda name: ProcessSave(name, project)
    layout_library = PerThreadLayoutLibrary()
    monkeypatch.setattr(celldb, "ql", layout_library)
    return lambda name: ThreadSave(name, layout_library)


def wait_for_a_blocked_save(lock_file):
    """Returns once the kernel's lock table shows a save waiting for the lock file."""
    inode = lock_file.stat().st_ino
    for _ in range(6000):
        with open("/proc/locks") as table:
            if any(" -> " in line and f":{inode} " in line for line in table):
                return
        time.sleep(0.01)
    raise AssertionError("the second save never waited for the first one")


def test_a_second_save_waits_for_the_first_and_both_are_published(project, tmp_path, start_save):
    first = start_save("first")
    first.wait_written()
    second = start_save("second")
    wait_for_a_blocked_save(project / "build" / "celldb.lock")

    first.go_on()
    first.finish()
    assert cached_cells(tmp_path) == ["first"]
    second.wait_written()
    second.go_on()
    second.finish()
    assert cached_cells(tmp_path) == ["second"]
    assert leftovers(project) == []


CELLS = 40

# Each round renames one marker cell, so a cache names the save it came from;
# the bulk cells make every write long enough for saves to overlap.
SAVE_IN_A_LOOP = f"""
import sys
import quillet
from vorlane import settings
from vorlane.core import celldb, database

project, name, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
settings.configure(project)
database.configure(f"{{project}}/../{{name}}.sqlite")
layer = quillet.celldb.layout.layer(1, 0)
for k in range({CELLS}):
    bulk = quillet.Component(f"{{name}}_bulk_{{k}}")
    for j in range(500):
        bulk.add_polygon([(j, 0), (j + 1, 0), (j, k + 1)], layer)
marker = quillet.Component("marker")
for round in range(rounds):
    marker.name = f"{{name}}_{{round}}"
    celldb.save_celldb()
    print(round, flush=True)
"""


def save_in_a_loop(project, name, rounds):
    return subprocess.Popen(
        [sys.executable, "-c", SAVE_IN_A_LOOP, str(project), name, str(rounds)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def one_save(names):
    """The save a cache's cells come from; every cell of that save must be there."""
    markers = [name for name in names if "_bulk_" not in name]
    assert len(markers) == 1, names
    process = markers[0].rsplit("_", 1)[0]
    assert sorted(names) == sorted(markers + [f"{process}_bulk_{k}" for k in range(CELLS)])
    return markers[0]


def test_readers_only_ever_see_a_whole_cache_while_processes_save(project, tmp_path):
    savers = [save_in_a_loop(project, f"p{n}", 20) for n in range(3)]
    seen = set()
    while any(saver.poll() is None for saver in savers):
        if cache_path().exists():
            seen.add(one_save(cached_cells(tmp_path)))
    for saver in savers:
        _, errors = saver.communicate()
        assert saver.returncode == 0, errors
    assert one_save(cached_cells(tmp_path)) in {"p0_19", "p1_19", "p2_19"}
    assert seen
    assert leftovers(project) == []


# ---------------------------------------------------------------------------
# Saves that die


def test_a_save_killed_in_its_write_leaves_the_old_cache(library, project, tmp_path):
    library.cell("old")
    celldb.save_celldb()
    dying = ProcessSave("new", project)
    dying.wait_written()
    dying.kill()
    assert cached_cells(tmp_path) == ["old"]

    with logger.capture() as lines:
        celldb.save_celldb()
    assert [level for level, _ in lines] == ["warning"]
    assert cached_cells(tmp_path) == ["old"]
    assert leftovers(project) == []


def test_a_save_killed_anywhere_leaves_a_whole_cache(library, project, tmp_path):
    for kill_after in (1, 2, 3):
        saver = save_in_a_loop(project, f"k{kill_after}", 1000)
        for _ in range(kill_after):
            assert saver.stdout.readline(), saver.stderr.read()
        os.kill(saver.pid, signal.SIGKILL)
        saver.communicate()
        one_save(cached_cells(tmp_path))
    library.cell("last")
    celldb.save_celldb()
    assert cached_cells(tmp_path) == ["last"]
    assert leftovers(project) == []
