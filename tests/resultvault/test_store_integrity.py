"""The result store under hostile conditions: links planted in the store,
saves that overlap, crash or are killed, and readers polling meanwhile."""

import errno
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from vorlane.core import resultvault as rv
from vorlane.models import SimulationHyperparameters

HERE = Path(__file__).parent


def save(component_name="mzi", simulation_type="sax", **result):
    return rv.save_simulation_result(
        component_name=component_name,
        factory_name="factory",
        component_settings={"length": 10.0},
        model_parameters={},
        hyperparameters=SimulationHyperparameters(),
        simulation_type=simulation_type,
        result=result,
        wavelengths=[1.55],
        execution_time_seconds=1.0,
    )


def save_rounds(name, rounds, size, report=False):
    """Saves one identity again and again; the blob tells a whole result from a part."""
    for round in range(rounds):
        save(writer=name, round=round, blob=name * size)
        if report:
            print(round, flush=True)


def run_python(project, script, *args, **options):
    """A fresh interpreter with the project configured and this file's helpers at hand."""
    prelude = (
        f"import sys\nsys.path.insert(0, {str(HERE)!r})\n"
        f"from vorlane import settings\nsettings.configure({str(project)!r})\n"
        f"from {Path(__file__).stem} import save, save_rounds\n"
    )
    return subprocess.Popen([sys.executable, "-c", prelude + script, *map(str, args)], text=True, **options)


def files_under(directory):
    return {path: path.read_bytes() for path in directory.rglob("*") if path.is_file()}


def entries(directory):
    return sorted(path.name for path in directory.iterdir())


# ---------------------------------------------------------------------------
# Planted links


@pytest.fixture(params=["type directory", "result file"])
def planted(request, root, tmp_path):
    """A store holding one result of its own and, through a link, one result
    whose file lies outside it. Returns (link, outside record)."""
    save(component_name="own")
    outside_record = save(component_name="elsewhere", simulation_type="femwell")
    outside = tmp_path / "outside"
    if request.param == "type directory":
        link = root / "femwell"
        link.rename(outside)
        link.symlink_to(outside)
    else:
        link = root / "femwell" / f"elsewhere_{outside_record.simulation_id}.json"
        outside.mkdir()
        link.rename(outside / link.name)
        link.symlink_to(outside / link.name)
    return link, outside_record


def test_listing_and_clear_skip_what_a_link_reaches(planted, tmp_path):
    link, _ = planted
    before = files_under(tmp_path / "outside")
    assert [record.component_name for record in rv.list_simulation_results()] == ["own"]
    assert rv.list_simulation_results(simulation_type="femwell") == []
    assert rv.clear_simulation_results() == 1
    assert files_under(tmp_path / "outside") == before and link.is_symlink()


@pytest.mark.parametrize(
    "operation",
    [
        lambda record: rv.load_simulation_result(record.simulation_id),
        lambda record: rv.delete_simulation_result(record.simulation_id),
        lambda record: save(component_name="elsewhere", simulation_type="femwell", new=True),
    ],
    ids=["load", "delete", "save"],
)
def test_save_load_and_delete_refuse_a_link_by_name(planted, tmp_path, operation):
    link, outside_record = planted
    before = files_under(tmp_path / "outside")
    with pytest.raises(ValueError, match="symbolic link") as raised:
        operation(outside_record)
    assert str(link) in str(raised.value)
    assert files_under(tmp_path / "outside") == before and link.is_symlink()


@pytest.mark.parametrize("links_first", [True, False], ids=["linked copy listed first", "linked copy listed last"])
def test_a_result_beside_a_linked_copy_is_the_one_found_and_cleared(root, tmp_path, monkeypatch, links_first):
    record = save()
    outside = tmp_path / "outside"
    outside.mkdir()
    copy = outside / f"mzi_{record.simulation_id}.json"
    copy.write_bytes((root / "sax" / copy.name).read_bytes())
    (root / "linked").symlink_to(outside)

    class Listed(type(root)):
        """Paths whose directory listings put links first, or last."""

        def iterdir(self):
            return iter(sorted(super().iterdir(), key=lambda path: (path.is_symlink() != links_first, path.name)))

    monkeypatch.setattr(rv, "Path", Listed)
    assert rv._find_simulation_file(record.simulation_id) == root / "sax" / copy.name
    assert rv.load_simulation_result(record.simulation_id).simulation_id == record.simulation_id
    assert rv.clear_simulation_results() == 1
    assert entries(root / "sax") == [] and copy.exists()


def outside_copy(root, tmp_path, record):
    """A directory outside the store holding a file of the record's name, with another record in it."""
    outside = tmp_path / "outside"
    outside.mkdir()
    name = f"mzi_{record.simulation_id}.json"
    data = (root / "sax" / name).read_bytes().replace(b'"factory"', b'"outside"')
    (outside / name).write_bytes(data)
    return outside / name


@pytest.mark.parametrize("operation", ["load", "delete"])
def test_a_type_directory_swapped_for_a_link_after_the_search(root, tmp_path, monkeypatch, operation):
    record = save()
    outside = outside_copy(root, tmp_path, record)
    before = outside.read_bytes()
    found = rv._find_simulation_file(record.simulation_id)

    class Swapping(type(root)):
        """The found path; asked whether it exists, another process has just
        swapped its type directory for a link to a directory elsewhere."""

        def exists(self, **options):
            (root / "sax").rename(root / "sax.moved")
            (root / "sax").symlink_to(outside.parent)
            return super().exists(**options)

    monkeypatch.setattr(rv, "_find_simulation_file", lambda simulation_id: Swapping(found))
    try:
        result = getattr(rv, f"{operation}_simulation_result")(record.simulation_id)
    except ValueError as refused:
        assert "symbolic link" in str(refused)
    else:
        assert result == (record if operation == "load" else True)
    assert outside.read_bytes() == before


SWAP_THE_TYPE_DIRECTORY = """
import os, sys, time
root, outside, stop = sys.argv[1:]
real, moved = os.path.join(root, "sax"), os.path.join(root, "sax.moved")
deadline = time.monotonic() + 120
while not os.path.exists(stop) and time.monotonic() < deadline:
    os.rename(real, moved)
    os.symlink(outside, real)
    os.unlink(real)
    os.rename(moved, real)
"""


def test_a_process_swapping_a_type_directory_never_makes_load_or_delete_reach_outside(root, tmp_path):
    record = save()
    copy = outside_copy(root, tmp_path, record)
    outside = copy.parent
    data = (root / "sax" / copy.name).read_bytes()
    identifiers = [f"{n:016x}" for n in range(300)]
    for simulation_id in identifiers:
        (root / "sax" / f"mzi_{simulation_id}.json").write_bytes(data)
        (outside / f"mzi_{simulation_id}.json").write_bytes(copy.read_bytes())
    before = files_under(outside)
    stop = tmp_path / "stop"
    racer = subprocess.Popen([sys.executable, "-c", SWAP_THE_TYPE_DIRECTORY, root, outside, stop])
    read = []
    try:
        for operation in [rv.load_simulation_result] * 3 + [rv.delete_simulation_result]:
            for simulation_id in identifiers:
                try:
                    result = operation(simulation_id)
                except (ValueError, OSError):  # refused, or gone in the swap
                    continue
                if result not in (None, False, True):
                    read.append(result.factory_name)
    finally:
        stop.touch()
        racer.wait(60)
    assert set(read) <= {"factory"}
    assert files_under(outside) == before


@pytest.mark.parametrize("operation", [rv.load_simulation_result, rv.delete_simulation_result])
def test_a_found_file_outside_the_root_is_refused(root, tmp_path, monkeypatch, operation):
    record = save()
    stray = tmp_path / "elsewhere" / "sax" / f"mzi_{record.simulation_id}.json"
    stray.parent.mkdir(parents=True)
    stray.write_bytes((root / "sax" / stray.name).read_bytes())
    monkeypatch.setattr(rv, "_find_simulation_file", lambda simulation_id: stray)
    with pytest.raises(ValueError, match="outside the store") as raised:
        operation(record.simulation_id)
    assert str(stray) in str(raised.value) and stray.exists()


# ---------------------------------------------------------------------------
# Saves that die


CRASH_IN_THE_WRITE = """
import resource, signal
save(version="old")
# Past this size a write raises SIGXFSZ, whose default action ends the
# process at once: the save dies in the middle of writing its file.
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
save(version="new", blob="x" * 100_000)
"""


@pytest.fixture
def crashed_save(project, root):
    """A save that died half-way through writing; returns the file it left."""
    process = run_python(project, CRASH_IN_THE_WRITE)
    assert process.wait(60) == -signal.SIGXFSZ
    (result_file,) = (root / "sax").glob("*.json")
    (leftover,) = set((root / "sax").iterdir()) - {result_file}
    return leftover


def test_a_save_that_dies_in_its_write_keeps_the_old_result(root, crashed_save):
    (record,) = rv.list_simulation_results()
    assert record.result == {"version": "old"}
    assert crashed_save.stat().st_size == 4096


@pytest.mark.parametrize(
    "later",
    [lambda: save(component_name="other"), lambda: rv.clear_simulation_results(component_name="nobody")],
    ids=["save", "clear"],
)
def test_a_later_operation_in_the_directory_removes_what_a_dead_save_left(crashed_save, later):
    later()
    assert not crashed_save.exists()


HOLD_A_LOCK = """
import fcntl, os, struct, sys
path, kind = sys.argv[1:]
if kind == "writer":  # a writer's lock, of its open file description
    file = open(path, "r+b")
    fcntl.fcntl(file, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
else:  # a reader's shared record lock
    file = open(path, "rb")
    fcntl.lockf(file, fcntl.LOCK_SH)
print("locked", flush=True)
sys.stdin.readline()
"""


# An entry is removed only by a clean-up that holds its write lock itself: a
# lock anyone else holds, even a reader's, may belong to a writer between its
# creation of the entry and its own lock, whose file must not be taken away.
# The lock is held by another process: a record lock of this one would be
# let go as soon as the clean-up closed its own descriptor of the file.
@pytest.mark.parametrize("kind", ["writer", "reader"])
def test_a_locked_temporary_is_left_until_its_lock_goes(crashed_save, kind):
    holder = subprocess.Popen([sys.executable, "-c", HOLD_A_LOCK, str(crashed_save), kind],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        save(component_name="other")
        rv.clear_simulation_results(component_name="nobody")
        assert crashed_save.exists()
    finally:
        holder.communicate("\n", timeout=60)
    rv.clear_simulation_results(component_name="nobody")
    assert not crashed_save.exists()


SAVE_IN_A_LOOP = "save_rounds(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), report=True)"


def test_a_save_killed_anywhere_leaves_a_whole_result(project, root):
    for kill_after in (1, 2, 3):
        saver = run_python(project, SAVE_IN_A_LOOP, f"k{kill_after}", 1000, 400_000, stdout=subprocess.PIPE)
        for _ in range(kill_after):
            assert saver.stdout.readline()
        os.kill(saver.pid, signal.SIGKILL)
        saver.communicate()
        (record,) = rv.list_simulation_results()
        assert record.result["blob"] == record.result["writer"] * 400_000
    save(component_name="other")
    assert [path.name for path in (root / "sax").iterdir() if path.name.startswith(".")] == []


# ---------------------------------------------------------------------------
# Overlapping saves


class ThreadSaver:
    def __init__(self, project, name, rounds, size):
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(name, rounds, size), daemon=True)
        self.thread.start()

    def _run(self, name, rounds, size):
        try:
            save_rounds(name, rounds, size)
        except BaseException as error:
            self.error = error

    def running(self):
        return self.thread.is_alive()

    def finish(self):
        self.thread.join(60)
        if self.error is not None:
            raise self.error


class ProcessSaver:
    def __init__(self, project, name, rounds, size):
        self.process = run_python(
            project, SAVE_IN_A_LOOP, name, rounds, size, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
        )

    def running(self):
        return self.process.poll() is None

    def finish(self):
        _, errors = self.process.communicate(timeout=60)
        assert self.process.returncode == 0, errors


@pytest.mark.parametrize("saver", [ThreadSaver, ProcessSaver], ids=["threads", "processes"])
def test_overlapping_saves_leave_one_whole_result_and_readers_never_see_a_part(project, root, saver):
    simulation_id = save(writer="w", round=-1, blob="w" * 100_000).simulation_id
    savers = [saver(project, f"w{n}", 20, 100_000) for n in range(3)]
    while any(s.running() for s in savers):
        record = rv.load_simulation_result(simulation_id)
        assert record.result["blob"] == record.result["writer"] * 100_000
    for s in savers:
        s.finish()
    (record,) = rv.list_simulation_results()
    assert (record.result["round"], record.result["blob"]) == (19, record.result["writer"] * 100_000)
    assert entries(root / "sax") == [f"mzi_{simulation_id}.json"]


# ---------------------------------------------------------------------------
# File systems and descriptors


@pytest.mark.parametrize(
    ("refusal", "succeeds"),
    [(errno.EINVAL, True), (errno.ENOTSUP, True), (errno.EIO, False)],
    ids=["EINVAL", "ENOTSUP", "EIO"],
)
def test_a_directory_flush_the_file_system_refuses(project, root, preload_shim, refusal, succeeds):
    saver = run_python(project, "save(done=True)", stderr=subprocess.PIPE,
                       env=preload_shim(SHIM_DIRECTORY_FSYNC_ERRNO=refusal))
    _, errors = saver.communicate(timeout=60)
    if succeeds:
        assert saver.returncode == 0, errors
    else:
        assert saver.returncode != 0 and f"OSError: [Errno {refusal}]" in errors, errors
    (record,) = rv.list_simulation_results()  # in place either way
    assert record.result == {"done": True}
    assert [path.name for path in (root / "sax").iterdir() if path.name.startswith(".")] == []


def test_no_descriptor_of_the_store_is_inherited_by_a_new_program(project, tmp_path, preload_shim):
    report = tmp_path / "inheritable"
    script = "save(component_name='a')\nsave(component_name='b')\nfrom vorlane.core import resultvault\n" \
             "resultvault.list_simulation_results()\nresultvault.clear_simulation_results()\n"
    saver = run_python(project, script, stderr=subprocess.PIPE, env=preload_shim(SHIM_INHERITABLE_REPORT=report))
    _, errors = saver.communicate(timeout=60)
    assert saver.returncode == 0, errors
    assert not report.exists(), report.read_text()
