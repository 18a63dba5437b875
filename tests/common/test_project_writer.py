"""The one writer of the files the system puts into a project, driven
through the modules that write them: temporaries made for their writer
alone and removed only by a clean-up that holds them, what dead writers
leave, flushes, descriptors, links at an output's name or at the
directories the system makes in the build directory, an output replaced by
an exchange with the old file, and the files the layout library wrote:
whole by their own format, with the group and mode of a file made where
they go, and an interrupt inside the library's write left as it is."""

import errno
import json
import os
import random
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import klayout.db as kdb
import pytest

from vorlane.core import _surface_probe as probe, celldb, resultvault as rv

import project_outputs as po
from private_directories import SHARED_WITH_ALL, left_behind

GDS_HEADER = b"\x00\x06\x00\x02"  # a GDS stream's first record
SLOT_0 = ".save.0000000000000000.tmp"  # the writer's first temporary name in a directory


def temporaries(directory):
    """The writer's temporary entries in `directory`."""
    return sorted(path.name for path in directory.iterdir() if path.name.startswith(".save."))


def output_directory(build_dir, kind):
    return (build_dir / po.OUTPUTS[kind][0]).parent


def tree(directory):
    """{path: bytes or "directory"} of everything below `directory`, links not followed."""
    found = {}
    for parent, names, files in os.walk(directory):
        for name in names + files:
            path = Path(parent, name)
            found[path] = "directory" if path.is_dir() and not path.is_symlink() else path.read_bytes()
    return found


# A process that opens a file and holds a lock on it until told to go: a
# writer's lock of its open file description, or a reader's shared record
# lock (as another user, when ids are given). It says "locked", or
# "refused" when it may not open the file.
HOLD_A_LOCK = """
import fcntl, os, struct, sys
path, kind, uid, gid = sys.argv[1:]
if uid:
    os.setgroups([])
    os.setgid(int(gid))
    os.setuid(int(uid))
try:
    file = open(path, "r+b" if kind == "writer" else "rb")
except PermissionError:
    print("refused", flush=True)
else:
    if kind == "writer":
        fcntl.fcntl(file, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
    else:
        fcntl.lockf(file, fcntl.LOCK_SH)
    print("locked", flush=True)
sys.stdin.readline()
"""


class LockHolder:
    def __init__(self, path, kind, uid="", gid=""):
        self.process = subprocess.Popen([sys.executable, "-c", HOLD_A_LOCK, str(path), kind, str(uid), str(gid)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if not select.select([self.process.stdout], [], [], 30)[0]:
            self.process.kill()
            raise AssertionError("the lock holder said nothing")
        self.answer = self.process.stdout.readline().strip()

    def release(self):
        if self.process.poll() is None:
            self.process.communicate("\n", timeout=30)


@pytest.fixture
def hold_a_lock():
    """`hold_a_lock(path, kind, uid="", gid="")`: a LockHolder, released at the end at the latest."""
    holders = []

    def start(*args):
        holders.append(LockHolder(*args))
        return holders[-1]

    yield start
    for holder in holders:
        holder.release()


# ---------------------------------------------------------------------------
# Temporaries made for their writer alone


SAVE_A_RESULT = "po.save_result(sys.argv[4], writer=sys.argv[4])"


def stored_writer(type_dir, name):
    """Whose result the file of the result `name` holds (None when there is none)."""
    files = list(type_dir.glob(f"{name}_*.json"))
    return json.loads(files[0].read_bytes())["result"]["writer"] if files else None


# Two saves want the same first slot of one directory while a reader holds a
# read lock on it. The first save ("alpha") has just made the entry and not
# yet locked it; the second ("beta") finds it taken and looks whether its
# writer is gone. Were an entry that only readers lock taken for a dead
# writer's, beta would remove alpha's entry under it and make its own by the
# same name, which alpha would then rename as its result: alpha's file would
# hold beta's result and beta's rename would find nothing. Another user cannot
# even open the entry to lock it; this user's own reader can, and then the
# clean-up leaves the entry alone.
@pytest.mark.parametrize("reader", ["this user", "another user"])
def test_a_clean_up_never_removes_a_temporary_it_does_not_hold(open_project, paused, hold_a_lock, request, reader):
    ids = ("", "")
    if reader == "another user":
        users = request.getfixturevalue("other_users")
        ids = (users.uids[0], users.gid)
    type_dir = open_project / "build" / "simulations" / "sax"
    alpha = paused(open_project, "alpha", SAVE_A_RESULT, "alpha", SHIM_PAUSE_CREATED=SLOT_0,
                   SHIM_PAUSE_RENAME="alpha_*.json")
    assert alpha.wait_for("created") == ("created", str(type_dir / SLOT_0))
    holder = hold_a_lock(type_dir / SLOT_0, "reader", *ids)
    beta = paused(open_project, "beta", SAVE_A_RESULT, "beta", SHIM_PAUSE_UNLINK=SLOT_0,
                  SHIM_PAUSE_RENAME="beta_*.json")
    # It decides to remove the entry (and waits to unlink it), or takes another slot.
    beta.wait_for("unlink", "rename")
    holder.release()
    alpha.go("created")  # locks, writes, and waits to rename
    alpha.wait_for("rename")
    beta.go("unlink")  # removes what it judged abandoned, makes its own, waits to rename
    beta.wait_for("rename")
    alpha.go("rename")
    (alpha_status, alpha_errors), (beta_status, beta_errors) = alpha.finish(), beta.finish()

    stored = {"alpha": stored_writer(type_dir, "alpha"), "beta": stored_writer(type_dir, "beta")}
    assert stored == {"alpha": "alpha", "beta": "beta"}
    assert (alpha_status, beta_status) == (0, 0), alpha_errors + beta_errors
    assert holder.answer == ("refused" if reader == "another user" else "locked")
    assert temporaries(type_dir) == []


@pytest.fixture
def other_file_system():
    """A directory of ours on a file system other than the test's own (/dev/shm)."""
    shared = Path("/dev/shm")
    if not shared.is_dir() or shared.stat().st_dev == Path(tempfile.gettempdir()).stat().st_dev:
        pytest.skip("no second file system at /dev/shm")
    directory = Path(tempfile.mkdtemp(dir=shared))
    yield directory
    shutil.rmtree(directory)


def through_the_writer(project, tmp_path, request, kind):
    """The build directory made, and the temporary directory of a child that
    makes `kind` through the writer: a GDS file comes through it when the
    layout library wrote it on another file system, so for "gds" a TMPDIR
    there and a build directory that others may write (the private directory
    then lies in TMPDIR)."""
    build = project / "build"
    build.mkdir()
    if kind == "gds":
        build.chmod(0o777)
        return request.getfixturevalue("other_file_system")
    build.chmod(0o755)
    temporary = tmp_path / "tmp"
    temporary.mkdir(mode=0o700)
    return temporary


# The temporary entry is made with mode 0600 and gets the output's mode (that
# of a new file there: 0666 less the umask) only once it is whole.
@pytest.mark.parametrize("umask", ["022", "002"])
@pytest.mark.parametrize("kind", ["result", "schema", "report", "gds"], ids=["result", "schema", "report", "gds-copied"])
def test_a_temporary_is_its_writers_alone_until_it_takes_the_outputs_mode(project, tmp_path, paused, request, kind,
                                                                          umask):
    build = project / "build"
    temporary = through_the_writer(project, tmp_path, request, kind)
    child = paused(project, kind, "po.make(sys.argv[4])", kind, umask=umask, env={"TMPDIR": str(temporary)},
                   SHIM_PAUSE_CREATED=".save.*.tmp")
    reached = child.wait_for("created")
    assert reached is not None, child.finish()
    entry = Path(reached[1])
    assert entry.parent == output_directory(build, kind)
    mode_while_written = stat.S_IMODE(entry.stat().st_mode)
    status, errors = child.finish()
    assert status == 0, errors
    final = po.output_path(build, kind)
    assert (oct(mode_while_written), oct(stat.S_IMODE(final.stat().st_mode))) == (
        oct(0o600), oct(0o666 & ~int(umask, 8)))  # fmt: skip


# ---------------------------------------------------------------------------
# What dead writers leave


CRASH_IN_THE_WRITE = """
import resource, signal
po.save_result(version="old")
# Past this size a write raises SIGXFSZ, whose default action ends the
# process at once: the save dies in the middle of writing its file.
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
po.save_result(version="new", blob="x" * 100_000)
"""


@pytest.fixture
def crashed_save(project):
    """A result save that died half-way through writing; returns the file it left."""
    process = po.python_in(project, CRASH_IN_THE_WRITE)
    assert process.wait(60) == -signal.SIGXFSZ
    type_dir = project / "build" / "simulations" / "sax"
    (result_file,) = type_dir.glob("*.json")
    (leftover,) = set(type_dir.iterdir()) - {result_file}
    return leftover


def test_a_save_that_dies_in_its_write_keeps_the_old_file(crashed_save):
    (record,) = rv.list_simulation_results()
    assert record.result == {"version": "old"}
    assert crashed_save.stat().st_size == 4096


@pytest.mark.parametrize(
    "later",
    [lambda: po.save_result("other"), lambda: rv.clear_simulation_results(component_name="nobody")],
    ids=["save", "clear"],
)
def test_a_later_operation_in_the_directory_removes_what_a_dead_save_left(crashed_save, later):
    later()
    assert not crashed_save.exists()


# An entry is removed only by a clean-up that holds its write lock itself: a
# lock anyone else holds, even a reader's, may belong to a writer between its
# creation of the entry and its own lock, whose file must not be taken away.
# The lock is held by another process: a record lock of this one would be
# let go as soon as the clean-up closed its own descriptor of the file.
@pytest.mark.parametrize("kind", ["writer", "reader"])
def test_a_locked_temporary_is_left_until_its_lock_goes(crashed_save, hold_a_lock, kind):
    holder = hold_a_lock(crashed_save, kind)
    assert holder.answer == "locked"
    po.save_result("other")
    rv.clear_simulation_results(component_name="nobody")
    assert crashed_save.exists()
    holder.release()
    rv.clear_simulation_results(component_name="nobody")
    assert not crashed_save.exists()


CELLS = 40
RESULT_SIZE = 100_000

# Each round renames one marker cell, so a cache names the save it came from;
# the bulk cells make every write long enough for saves to overlap.
CACHE_ROUNDS = f"""
name, rounds = sys.argv[4], int(sys.argv[5])
layer = po.ql.celldb.layout.layer(1, 0)
for k in range({CELLS}):
    bulk = po.ql.Component(f"{{name}}_bulk_{{k}}")
    for j in range(500):
        bulk.add_polygon([(j, 0), (j + 1, 0), (j, k + 1)], layer)
marker = po.ql.Component("marker")
for round in range(rounds):
    marker.name = f"{{name}}_{{round}}"
    po.celldb.save_celldb()
    print(round, flush=True)
"""

# Each round saves one result again; its blob tells a whole file from a part.
RESULT_ROUNDS = f"""
name, rounds = sys.argv[4], int(sys.argv[5])
for round in range(rounds):
    po.save_result(writer=name, round=round, blob=name * {RESULT_SIZE})
    print(round, flush=True)
"""


def whole_cache(build_dir):
    """(saver, round) of the save the cache comes from; every cell of that save must be there."""
    scratch = Path(tempfile.mkdtemp()) / "copy.gds"
    try:
        scratch.write_bytes((build_dir / "celldb.oas").read_bytes())
        layout = kdb.Layout()
        layout.read(str(scratch))  # a torn file fails to read
    finally:
        scratch.unlink(missing_ok=True)
        scratch.parent.rmdir()
    names = sorted(cell.name for cell in layout.each_cell())
    (marker,) = [name for name in names if "_bulk_" not in name]
    saver, round = marker.rsplit("_", 1)
    assert names == sorted([marker] + [f"{saver}_bulk_{k}" for k in range(CELLS)])
    return saver, int(round)


def whole_result(build_dir):
    (path,) = (build_dir / "simulations" / "sax").glob("*.json")
    result = json.loads(path.read_bytes())["result"]
    assert result["blob"] == result["writer"] * RESULT_SIZE
    return result["writer"], result["round"]


SAVES_IN_A_LOOP = {"cache": (CACHE_ROUNDS, whole_cache), "result": (RESULT_ROUNDS, whole_result)}


@pytest.mark.parametrize("kind", ["cache", "result"])
def test_a_save_killed_anywhere_leaves_a_whole_file(project, kind):
    script, whole = SAVES_IN_A_LOOP[kind]
    build = project / "build"
    for kill_after in (1, 2, 3):
        saver = po.python_in(project, script, f"k{kill_after}", 1000, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for _ in range(kill_after):
            assert saver.stdout.readline(), saver.stderr.read()
        os.kill(saver.pid, signal.SIGKILL)
        saver.communicate()
        assert whole(build)[0] == f"k{kill_after}"
    po.make(kind)
    assert temporaries(output_directory(build, kind)) == []
    assert [name for name in left_behind(build) if name.startswith(".")] == []


class ThreadSaver:
    def __init__(self, name, rounds):
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(name, rounds), daemon=True)
        self.thread.start()

    def _run(self, name, rounds):
        try:
            for round in range(rounds):
                po.save_result(writer=name, round=round, blob=name * RESULT_SIZE)
        except BaseException as error:
            self.error = error

    def running(self):
        return self.thread.is_alive()

    def finish(self):
        self.thread.join(60)
        if self.error is not None:
            raise self.error


class ProcessSaver:
    def __init__(self, project, name, rounds, kind):
        script = SAVES_IN_A_LOOP[kind][0]
        self.process = po.python_in(project, script, name, rounds, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def running(self):
        return self.process.poll() is None

    def finish(self):
        _, errors = self.process.communicate(timeout=60)
        assert self.process.returncode == 0, errors


@pytest.mark.parametrize(
    ("kind", "saver"),
    [("cache", "processes"), ("result", "processes"), ("result", "threads")],
    ids=["cache-processes", "result-processes", "result-threads"],
)
def test_readers_only_ever_see_a_whole_file_while_saves_overlap(project, kind, saver):
    build = project / "build"
    whole = SAVES_IN_A_LOOP[kind][1]
    if saver == "threads":
        savers = [ThreadSaver(f"p{n}", 20) for n in range(3)]
    else:
        savers = [ProcessSaver(project, f"p{n}", 20, kind) for n in range(3)]
    seen = set()
    while any(s.running() for s in savers):
        if list(build.glob(po.OUTPUTS[kind][0])):
            seen.add(whole(build))
    for s in savers:
        s.finish()
    assert whole(build) in {(f"p{n}", 19) for n in range(3)}
    assert seen
    assert temporaries(output_directory(build, kind)) == []
    assert [name for name in left_behind(build) if name.startswith(".")] == []


SAVE_AS_WRITER = "po.save_result(writer=sys.argv[4])"


# Saves of one result that overlap exchange one another's files out of the
# final name. Writer "a" holds the old file and waits to exchange it; "b",
# unable to hold it, renames over it. When "a" then exchanges b's file out,
# someone still holds it: b itself, flushing the directory after its rename,
# or "c", which holds it to exchange it in turn. "a" must leave it; whoever
# held it removes it once it lets go, so nothing is left behind.
@pytest.mark.parametrize("holder", ["its writer", "a third writer"])
def test_a_file_exchanged_out_while_someone_holds_it_is_removed_when_they_let_go(open_project, paused, tmp_path,
                                                                                 holder):
    type_dir = open_project / "build" / "simulations" / "sax"
    first = po.python_in(open_project, SAVE_AS_WRITER, "x", stderr=subprocess.PIPE)
    _, errors = first.communicate(timeout=60)
    assert first.returncode == 0, errors
    a = paused(open_project, "a", SAVE_AS_WRITER, "a", SHIM_PAUSE_RENAME="mzi_*.json")
    assert a.wait_for("rename") is not None, a.finish()
    flush = tmp_path / "hold-the-flush"
    flush.touch()
    b = paused(open_project, "b", SAVE_AS_WRITER, "b", SHIM_DIRECTORY_FSYNC_HOLD=flush)
    if holder == "its writer":
        while not Path(f"{flush}.reached").exists():
            assert b.process.poll() is None, b.finish()
            time.sleep(0.005)
    else:
        flush.unlink()
        assert b.finish()[0] == 0
        c = paused(open_project, "c", SAVE_AS_WRITER, "c", SHIM_PAUSE_RENAME="mzi_*.json")
        assert c.wait_for("rename") is not None, c.finish()
    assert stored_writer(type_dir, "mzi") == "b"
    (b_file,) = type_dir.glob("mzi_*.json")
    held = b_file.stat().st_ino
    a.go("rename")
    assert a.finish()[0] == 0
    assert (type_dir / SLOT_0).stat().st_ino == held  # exchanged out, and left by "a"
    if holder == "its writer":
        flush.unlink()
        (status, errors), last = b.finish(), "a"
    else:
        (status, errors), last = c.finish(), "c"
    assert status == 0, errors
    assert stored_writer(type_dir, "mzi") == last
    assert temporaries(type_dir) == []


# ---------------------------------------------------------------------------
# Flushes and descriptors


# Results and the cache are data: flushed, file and directory, and a failed
# flush of the directory is reported with the new file in place. The other
# outputs are rebuilt on demand and only renamed into place. A file system
# that cannot flush directories at all has nothing to flush.
@pytest.mark.parametrize("refusal", [errno.EINVAL, errno.ENOTSUP, errno.EIO], ids=["EINVAL", "ENOTSUP", "EIO"])
def test_a_directory_flush_the_file_system_refuses(project, preload_shim, refusal):
    made = po.run_in_a_child(project, list(po.OUTPUTS), env=preload_shim(SHIM_DIRECTORY_FSYNC_ERRNO=refusal))
    failed = {kind: outcome.get("error") for kind, outcome in made.items()}
    flush_fails = refusal == errno.EIO
    assert failed == {kind: "OSError" if flush_fails and kind in po.FLUSHED_OUTPUTS else None for kind in po.OUTPUTS}
    for kind in po.FLUSHED_OUTPUTS if flush_fails else []:
        assert made[kind]["message"].startswith(f"[Errno {refusal}] "), made[kind]
    build = project / "build"
    for kind in po.OUTPUTS:
        assert po.output_path(build, kind).is_file(), kind  # in place either way
        assert temporaries(output_directory(build, kind)) == []


# Every output once, a load of the cache and the result store's listing and
# clear, with a directory tree at the cache's old temporary name, which a save
# removes: whatever lists a directory lists it through a close-on-exec
# descriptor.
EVERY_OPERATION = """
for kind in po.OUTPUTS:
    po.make(kind)
po.loaded_cache()
po.resultvault.list_simulation_results()
po.resultvault.clear_simulation_results()
"""


def test_no_descriptor_is_inherited_by_a_new_program(project, tmp_path, preload_shim):
    stale = project / "build" / "celldb.temp.gds"
    stale.mkdir(parents=True)
    (stale / "half.gds").write_bytes(b"half")
    report = tmp_path / "inheritable"
    child = po.python_in(project, EVERY_OPERATION, env=preload_shim(SHIM_INHERITABLE_REPORT=report),
                         stderr=subprocess.PIPE)
    _, errors = child.communicate(timeout=120)
    assert child.returncode == 0, errors
    assert not report.exists(), report.read_text()


# A host that closed its standard streams, then makes an output: a stray
# write to them (a print for a console that is gone) comes from a second
# thread while the operation waits at its rename, holding its files open,
# and again once it is done. What the child learns is left beside its pauses.
STREAMS_CLOSED = """
import threading, time, traceback
from pathlib import Path
kind, pauses = sys.argv[4], Path(os.environ["SHIM_PAUSE_DIR"])
for stream in (0, 1, 2):
    os.close(stream)

def stray():
    for stream in (0, 1, 2):
        try:
            os.write(stream, b"STRAY")
        except OSError:
            pass

def paused():
    # The shim's file exists a moment before its line is there.
    try:
        return b"\\n" in (pauses / "events").read_bytes()
    except FileNotFoundError:
        return False

made = {}
try:
    operation = threading.Thread(target=lambda: made.update(po.outcome(lambda: po.run(kind))))
    operation.start()
    while not paused() and operation.is_alive():
        time.sleep(0.005)
    stray()
    (pauses / "go-rename").touch()
    operation.join()
    stray()
except BaseException:
    made = {"error": traceback.format_exc()}
(pauses / "outcome.json").write_text(json.dumps(made))
"""


@pytest.mark.parametrize("kind", ["gds", "result", "cache"])
def test_a_stray_write_to_closed_standard_streams_lands_in_no_project_file(project, paused, kind):
    child = paused(project, kind, STREAMS_CLOSED, kind, SHIM_PAUSE_RENAME=Path(po.OUTPUTS[kind][0]).name)
    _, errors = child.process.communicate(timeout=120)  # the child lets its own pause go
    made = json.loads((child.directory / "outcome.json").read_text())
    assert (child.process.returncode, made.get("error")) == (0, None), (errors, made)
    assert "rename" in child.events()  # the first stray write came while the output was put in place
    output = po.output_path(project / "build", kind)
    assert output.read_bytes().startswith(BEGINS.get(kind, b"{"))
    assert [path for path, data in tree(project).items() if data != "directory" and b"STRAY" in data] == []


# ---------------------------------------------------------------------------
# Links


# How each output begins: the cache is written under a GDS name.
BEGINS = {
    "gds": GDS_HEADER,
    "gds-no-meta": GDS_HEADER,
    "schema": b"{",
    "report": b"Build Error for broken\n",
    "show-gds": GDS_HEADER,
    "report-database": b"<?xml",
    "cache": GDS_HEADER,
}


# A result at a link is the result store's own matter (it refuses the link).
@pytest.mark.parametrize("target", ["file", "missing"])
@pytest.mark.parametrize("kind", list(BEGINS))
def test_a_link_at_an_output_name_is_replaced_and_its_target_kept(project, tmp_path, kind, target):
    outside = tmp_path / "outside"
    if target == "file":
        outside.write_bytes(b"keep")
    link = project / "build" / po.OUTPUTS[kind][0]
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(outside)
    assert po.make(kind) == link
    assert not link.is_symlink() and link.read_bytes().startswith(BEGINS[kind])
    assert (outside.read_bytes() if target == "file" else outside.exists()) == (b"keep" if target == "file" else False)


# The directories the system makes in the build directory, and an output
# that goes into each.
SYSTEM_DIRECTORIES = [
    ("gds", "gds"),
    ("gds/no-meta", "gds-no-meta"),
    ("gds/show", "show-gds"),
    ("log", "report"),
    ("schemas", "schema"),
    ("simulations", "result"),
    ("lyrdb/temp", "report-database"),
]


def planted_directory_link(project, tmp_path, directory, kind):
    """A link at `directory` of the build directory to a directory elsewhere
    (mode 0700) that holds a 0600 file at the output's name (beside it, for a
    result's name the save chooses). Returns (link, elsewhere)."""
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    name = Path(po.OUTPUTS[kind][0]).relative_to(directory)
    victim = elsewhere / (name.parent / "victim" if "*" in name.name else name)
    victim.parent.mkdir(parents=True, exist_ok=True)
    victim.write_bytes(b"precious")
    victim.chmod(0o600)
    link = project / "build" / directory
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(elsewhere)
    return link, elsewhere


# Another user who may write the build directory must not choose where the
# system's files go: the kernel's rule for links in sticky directories.
@pytest.mark.parametrize(("directory", "kind"), SYSTEM_DIRECTORIES, ids=[row[0] for row in SYSTEM_DIRECTORIES])
def test_a_link_another_user_made_at_a_system_directory_is_not_followed(project, tmp_path, other_users, directory,
                                                                         kind):
    link, elsewhere = planted_directory_link(project, tmp_path, directory, kind)
    os.lchown(link, other_users.uids[0], other_users.gid)
    before = tree(elsewhere)
    with pytest.raises((PermissionError, po.Refused)) as raised:
        po.make(kind)
    assert (
        f"{str(link)!r} is a symbolic link that another user (uid {other_users.uids[0]}) made in the build "
        "directory; the system does not follow it"
    ) in str(raised.value)
    assert tree(elsewhere) == before


@pytest.mark.parametrize(("directory", "kind"), SYSTEM_DIRECTORIES, ids=[row[0] for row in SYSTEM_DIRECTORIES])
def test_a_link_of_this_user_at_a_system_directory_is_followed(project, tmp_path, directory, kind):
    link, elsewhere = planted_directory_link(project, tmp_path, directory, kind)
    path = po.make(kind)
    assert path.resolve().is_relative_to(elsewhere) and path.read_bytes() != b"precious"


# What is in the way of a system directory, or of the build directory
# itself (the user's configuration, which every output is made in), is
# named, and no waiting or retrying changes it: a link of this user's to a
# directory that does not exist (the system makes nothing behind a link),
# or a non-directory. The error report's directory is the project's own to
# make.
IN_THE_WAY = {
    "missing-target": (lambda entry, elsewhere: entry.symlink_to(elsewhere / "missing"),
                       "[Errno 2] The symbolic link names a directory that does not exist: {entry!r} -> {missing!r}"),
    "file": (lambda entry, elsewhere: entry.write_bytes(b"precious"), "[Errno 20] Not a directory: {entry!r}"),
    "link-to-a-file": (lambda entry, elsewhere: entry.symlink_to(elsewhere / "file"),
                       "[Errno 20] Not a directory: {entry!r}"),
}


# The build directory itself ("") for every output but the report, whose
# directory the project keeps.
IN_THE_WAY_OF = [row for row in SYSTEM_DIRECTORIES if row[0] != "log"] + [
    ("", kind) for kind in po.OUTPUTS if kind != "report"
]


@pytest.mark.parametrize("in_the_way", list(IN_THE_WAY))
@pytest.mark.parametrize(("directory", "kind"), IN_THE_WAY_OF,
                         ids=[row[0] or f"build-{row[1]}" for row in IN_THE_WAY_OF])  # fmt: skip
def test_what_is_in_the_way_of_the_build_directory_or_a_system_directory_is_named(
    project, tmp_path, directory, kind, in_the_way
):
    put, message = IN_THE_WAY[in_the_way]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "file").write_bytes(b"precious")
    entry = project / "build" / directory
    entry.parent.mkdir(parents=True, exist_ok=True)
    put(entry, elsewhere)
    with pytest.raises((FileNotFoundError, NotADirectoryError, po.Refused)) as raised:
        po.make(kind)
    assert message.format(entry=str(entry), missing=str(elsewhere / "missing")) in str(raised.value)
    assert sorted(path.name for path in elsewhere.iterdir()) == ["file"]
    assert (elsewhere / "file").read_bytes() == b"precious"


# An error the system makes while its caller handles an exception carries
# that exception as its context, as Python's raise does: a link of the
# user's own to a directory that does not exist, and a temporary directory
# that others may change.
@pytest.mark.parametrize("fault", ["missing-target", "open-temporary-directory"])
def test_an_error_raised_while_the_caller_handles_one_carries_it_as_its_context(
    project, tmp_path, monkeypatch, fault
):
    build = project / "build"
    build.mkdir()
    if fault == "missing-target":
        (build / "simulations").symlink_to(tmp_path / "missing")
        expected, work = FileNotFoundError, lambda: po.make("result")
    else:
        build.chmod(SHARED_WITH_ALL)
        temporary = tmp_path / "open"
        temporary.mkdir()
        temporary.chmod(SHARED_WITH_ALL)
        monkeypatch.setattr(tempfile, "tempdir", str(temporary))
        expected, work = PermissionError, lambda: po.make("cache")
    handled = LookupError("handled")
    try:
        raise handled
    except LookupError:
        with pytest.raises(expected) as raised:
            work()
    assert raised.value.__context__ is handled


@pytest.mark.parametrize(
    "operation",
    [
        lambda record: rv.load_simulation_result(record.simulation_id),
        lambda record: rv.list_simulation_results(),
        lambda record: rv.delete_simulation_result(record.simulation_id),
    ],
    ids=["load", "list", "delete"],
)
def test_no_result_is_reached_through_a_link_another_user_made_at_the_store(project, tmp_path, other_users,
                                                                            operation):
    record = po.save_result()
    store = project / "build" / "simulations"
    elsewhere = tmp_path / "elsewhere"
    store.rename(elsewhere)
    elsewhere.chmod(0o700)
    store.symlink_to(elsewhere)
    os.lchown(store, other_users.uids[0], other_users.gid)
    before = tree(elsewhere)
    with pytest.raises(PermissionError, match="symbolic link that another user"):
        operation(record)
    assert tree(elsewhere) == before


def test_a_link_as_the_build_directory_is_followed(project, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (project / "build").symlink_to(elsewhere)
    for kind in po.OUTPUTS:
        assert po.make(kind).resolve().is_relative_to(elsewhere), kind


# ---------------------------------------------------------------------------
# Replacing an output


# A replaced output is exchanged with the file it replaces, which then goes
# from the temporary's name (a rename over the old file has ext4 write the
# new one out at once): a crash between the two leaves the new file in
# place and the old one where the next writer's clean-up removes it.
@pytest.mark.parametrize("kind", ["schema", "report", "gds"], ids=["schema", "report", "gds-copied"])
def test_a_replaced_output_is_exchanged_with_the_old_file_then_removed(project, tmp_path, paused, request, kind):
    temporary = through_the_writer(project, tmp_path, request, kind)
    env = {"TMPDIR": str(temporary)}
    path = Path(po.run_in_a_child(project, [kind], setup=po.with_temporary_root(temporary))[kind]["value"])
    old = path.stat().st_ino
    child = paused(project, kind, "po.make(sys.argv[4])", kind, env=env, SHIM_PAUSE_UNLINK=".save.*.tmp")
    reached = child.wait_for("unlink")
    assert reached is not None, child.finish()
    slot = Path(reached[1])
    assert slot.parent == path.parent
    assert slot.stat().st_ino == old and path.stat().st_ino != old
    child.kill()
    po.run_in_a_child(project, [kind], setup=po.with_temporary_root(temporary))
    assert temporaries(path.parent) == []


# Where the file system cannot exchange two entries, a replaced output is
# renamed over the old file.
def test_outputs_are_replaced_where_the_file_system_cannot_exchange(project, preload_shim):
    build = project / "build"
    replaced = [kind for kind in po.OUTPUTS if kind != "result"]  # a result is saved under a name of its own
    po.run_in_a_child(project, replaced)
    old = {kind: po.output_path(build, kind).stat().st_ino for kind in replaced}
    made = po.run_in_a_child(project, replaced, env=preload_shim(SHIM_EXCHANGE_ERRNO=errno.EINVAL))
    assert [outcome for outcome in made.values() if "error" in outcome] == []
    for kind in replaced:
        path = po.output_path(build, kind)
        assert path.stat().st_ino != old[kind] and temporaries(path.parent) == [], kind


# The old file is exchanged only while the writer holds its lock, so that no
# clean-up takes it, or a file made after it at the temporary's name, first.
# One that someone else holds locked is renamed over instead.
def test_a_replaced_output_that_a_reader_holds_locked_is_renamed_over(project, hold_a_lock):
    path = po.make("schema")
    old = path.stat().st_ino
    holder = hold_a_lock(path, "reader")
    assert holder.answer == "locked"
    assert po.make("schema") == path
    assert path.stat().st_ino != old and temporaries(path.parent) == []


# ---------------------------------------------------------------------------
# Files the layout library wrote


def placed(project, tmp_path, placement):
    """The temporary directory (tmp_path/tmp, made here) of a child, with the
    build directory holding the private directory or, where others may
    change the project directory, the temporary directory."""
    temporary = tmp_path / "tmp"
    temporary.mkdir(mode=0o700)
    if placement == "temporary-directory":
        project.chmod(0o777)
    return temporary


PLACEMENTS = ["build-directory", "temporary-directory"]


# The layout library says nothing when its last write of a file fails (a
# small file is written only as it is closed): over quota or on a full file
# system it leaves the file empty or cut short. Such a file shows it by its
# own end: it is refused, and the project's file stays. Over quota, the
# file is left empty; on a full file system, cut after its first 100 bytes.
# (The report database's writer itself reports a write that fails outright.)
CUT_SHORT = {
    f"{kind}-{how}": (kind, limit, error)
    for kind in po.LIBRARY_FILES
    for how, limit, error in [("empty", 0, errno.EDQUOT), ("cut", 100, errno.ENOSPC)]
    if (kind, how) != ("report-database", "empty")
}


@pytest.mark.parametrize(("kind", "limit", "error"), list(CUT_SHORT.values()), ids=list(CUT_SHORT))
def test_a_library_file_cut_short_is_refused_and_the_old_file_kept(project, preload_shim, kind, limit, error):
    before = Path(po.run_in_a_child(project, [kind])[kind]["value"])
    kept = before.read_bytes()
    env = preload_shim(SHIM_WRITE_NAME=po.LIBRARY_FILES[kind], SHIM_WRITE_LIMIT=limit, SHIM_WRITE_ERRNO=error)
    made = po.run_in_a_child(project, [kind], env=env)[kind]
    assert made.get("error") in ("OSError", "Refused") and po.cut_short(before) in made["message"], made
    assert "(no room left on the device or a disk quota reached are the usual causes)" in made["message"]
    assert before.read_bytes() == kept
    assert temporaries(before.parent) == []


# A show file of a triangle whose points include (263168 dbu, 0): the bytes
# of that pair, 00 04 04 00 00 00 00 00, read as ENDLIB and zero padding.
SHOW_A_POINT_LIKE_ITS_END = """
cell = po.tavrix.DKCell(name="shown")
cell.add_polygon([(0, 0), (263.168, 0), (263.168, 1)], po.LAYER)
print(json.dumps(po.outcome(lambda: po.viewpush._show_gds_message(cell) and None)))
"""


def show_a_point_like_its_end(project, env=None):
    child = po.python_in(project, SHOW_A_POINT_LIKE_ITS_END, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    output, errors = child.communicate(timeout=60)
    assert child.returncode == 0, errors
    return json.loads(output)


# Cut just after that pair, the file ends in what looks like ENDLIB then
# padding; but a library ends with ENDSTR (or UNITS) then ENDLIB.
def test_a_gds_file_cut_where_its_last_bytes_look_like_its_end_is_refused(project, preload_shim):
    assert show_a_point_like_its_end(project) == {"value": None}
    shown = project / "build" / "gds" / "show" / "shown.gds"
    kept = shown.read_bytes()
    cut = kept.index(bytes.fromhex("0004040000000000")) + 8
    assert cut < len(kept) - 12  # ENDEL, ENDSTR and ENDLIB at least are cut off
    made = show_a_point_like_its_end(project, preload_shim(SHIM_WRITE_NAME="cell.gds", SHIM_WRITE_LIMIT=cut))
    assert made.get("error") == "OSError" and po.cut_short(shown) in made["message"], made
    assert shown.read_bytes() == kept


# Whole GDS files end either way: ENDSTR then ENDLIB, or UNITS then ENDLIB
# where the library holds no cell (an empty cache).
@pytest.mark.parametrize("cells", [[], ["cached"]], ids=["no-cell", "one-cell"])
def test_a_whole_gds_file_is_put_into_place_with_or_without_cells(project, cells):
    for name in cells:
        po.ql.Component(name)
    celldb.save_celldb()
    data = (project / "build" / "celldb.oas").read_bytes().rstrip(b"\0") + b"\0"
    before_the_end = data[-8:-4] if cells else data[-24:-20]
    assert (before_the_end.hex(), data[-4:].hex()) == ("00040700" if cells else "00140305", "00040400")
    assert po.loaded_cache() == cells


def layout_of_boxes(cells, boxes):
    """A layout of `cells` cells of `boxes` boxes each, at places drawn from a fixed seed."""
    draw = random.Random(1)
    layout = kdb.Layout()
    layer = layout.layer(1, 0)
    for number in range(cells):
        cell = layout.create_cell(f"c{number}")
        for _ in range(boxes):
            x, y = draw.randint(-100000, 100000), draw.randint(-100000, 100000)
            cell.shapes(layer).insert(kdb.Box(x, y, x + draw.randint(1, 5000), y + draw.randint(1, 5000)))
        cell.shapes(layer).insert(kdb.Text(f"t{number}", 0, 0))
    return layout


def written(layout, path, **options):
    """The bytes of `layout` written at `path` with the save options given."""
    save = kdb.SaveLayoutOptions()
    for option, value in options.items():
        setattr(save, option, value)
    layout.write(str(path), save)
    return path.read_bytes()


@pytest.fixture(scope="module")
def library_forms(tmp_path_factory):
    """{form: (name, bytes)}: files the layout library wrote in the forms its
    end records take, under the names the system gives them (GDS) or the
    format's own (OASIS, which the system writes none of today)."""
    directory = tmp_path_factory.mktemp("forms")
    triangle = kdb.Layout()
    triangle.create_cell("shown").shapes(triangle.layer(1, 0)).insert(
        kdb.Polygon([kdb.Point(0, 0), kdb.Point(263168, 0), kdb.Point(263168, 1000)]))
    boxes = layout_of_boxes(30, 200)
    gds, oasis = directory / "cell.gds", directory / "cell.oas"
    return {
        "gds-no-cell": ("cell.gds", written(kdb.Layout(), gds)),
        "gds-a-point-like-its-end": ("cell.gds", written(triangle, gds, gds2_write_timestamps=False)),
        "gds-boxes": ("celldb.temp.gds", written(layout_of_boxes(3, 20), gds)),
        "oasis-no-cell": ("cell.oas", written(kdb.Layout(), oasis, format="OASIS")),
        "oasis-compressed": ("cell.oas", written(boxes, oasis, format="OASIS", oasis_write_cblocks=True)),
        "oasis-not-strict": ("cell.oas", written(boxes, oasis, format="OASIS", oasis_strict_mode=False)),
    }


# Whole as the library writes them, and no cut of one is: a GDS file ends
# with ENDSTR (or UNITS) then ENDLIB, an OASIS file with an END record whose
# fields fill its 256 bytes. The check reads only a file's last 4 KiB: each
# cut is given as its tail.
@pytest.mark.parametrize("form", ["gds-no-cell", "gds-a-point-like-its-end", "gds-boxes", "oasis-no-cell",
                                  "oasis-compressed", "oasis-not-strict"])  # fmt: skip
def test_a_library_file_is_whole_by_its_end_and_no_cut_of_it_is(library_forms, form):
    name, data = library_forms[form]
    assert probe.is_whole(data, name)
    assert [cut for cut in range(1, len(data)) if probe.is_whole(data[max(0, cut - 4096) : cut], name)] == []


# A file system that reports no blocks at all (ramfs, some FUSE file
# systems) tells nothing about its room: every output is put into place.
@pytest.mark.parametrize("placement", PLACEMENTS)
def test_a_file_system_that_reports_no_blocks_takes_every_output(project, tmp_path, preload_shim, placement):
    temporary = placed(project, tmp_path, placement)
    made = po.run_in_a_child(project, [*po.LIBRARY_FILES, "cache-load"], setup=po.with_temporary_root(temporary),
                             env=preload_shim(SHIM_NO_BLOCKS=1))  # fmt: skip
    assert {kind: "error" in outcome for kind, outcome in made.items()} == dict.fromkeys(made, False), made
    assert made["cache-load"]["value"] == ["cached"]


RAISED_IN_A_LIBRARY_WRITE = """
{setup}
def fail(path):
    raise {error}(str(path))

try:
    po.show_with_a_pause("interrupted", fail)
except BaseException as caught:
    print(json.dumps([type(caught).__name__, [str(argument) for argument in caught.args]]))
"""


# An error of the library's write names the output (and the temporary
# directory, where it wrote there), never its private path, whatever room
# the file system reports. Ctrl-C or an exit travels on as it was raised:
# never replaced by another error, never renamed.
@pytest.mark.parametrize("placement", PLACEMENTS)
@pytest.mark.parametrize("error", ["RuntimeError", "KeyboardInterrupt", "SystemExit"])
def test_an_error_in_a_library_write_names_the_output_and_an_interrupt_travels_unchanged(project, tmp_path,
                                                                                         preload_shim, placement,
                                                                                         error):
    temporary = placed(project, tmp_path, placement)
    script = RAISED_IN_A_LIBRARY_WRITE.format(setup=po.with_temporary_root(temporary), error=error)
    child = po.python_in(project, script, env=preload_shim(SHIM_NO_BLOCKS=1), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)  # fmt: skip
    output, errors = child.communicate(timeout=60)
    assert child.returncode == 0, errors
    caught, (argument,) = json.loads(output)
    assert caught == error
    if error == "RuntimeError":
        shown = str(project / "build" / "gds" / "show" / "interrupted.gds")
        if placement == "temporary-directory":
            shown += f" (in the temporary directory {str(temporary)!r}, TMPDIR)"
        assert argument == shown
    else:
        assert Path(argument).name == "cell.gds" and Path(argument).parent.name.startswith(".vorlane-")


RENAMING_INTERRUPTED = """
{setup}
def interrupted(self, value):
    try:
        raise KeyError("own")
    except KeyError:
        raise KeyboardInterrupt("renaming")

class Failing(RuntimeError):
    args = property(BaseException.args.__get__, interrupted)

def fail(path):
    raise Failing(str(path))

def chain(exc):
    found = []
    while exc is not None:
        found.append(type(exc).__name__)
        exc = exc.__context__
    return found

def python_use():
    try:
        fail("cell.gds")
    except Exception as error:
        error.args = ("renamed",)

outcomes = []
for use in (lambda: po.show_with_a_pause("interrupted", fail), python_use):
    try:
        use()
    except BaseException as caught:
        outcomes.append(chain(caught))
print(json.dumps(outcomes))
"""


# Ctrl-C while the library's error is given the output's name goes on,
# chained as Python chains an exception raised while handling another: its
# own context kept.
def test_an_interrupt_while_naming_a_library_error_keeps_its_own_context(project, tmp_path):
    script = RENAMING_INTERRUPTED.format(setup=po.with_temporary_root(placed(project, tmp_path, "build-directory")))
    child = po.python_in(project, script, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    output, errors = child.communicate(timeout=60)
    assert child.returncode == 0, errors
    ours, theirs = json.loads(output)
    assert ours == theirs == ["KeyboardInterrupt", "KeyError", "Failing"]


# A library output gets what a file made in its directory gets: the group of
# a set-group-ID build directory (of a team's group) and the mode the writer
# gives its own files there, whether it comes into place by a rename
# (private directory in the build directory, or in a TMPDIR on the same
# file system), by a copy (TMPDIR on another file system), or by a copy
# because the user may not give a file that group (fchown refused).
@pytest.mark.parametrize(
    ("build_mode", "placement"),
    [(0o2750, "build-directory"), (0o2750, "temporary-directory"), (0o2775, "temporary-directory"),
     (0o2775, "other-file-system"), (0o2750, "group-refused")],
    ids=["2750-build-directory", "2750-temporary-directory", "2775-temporary-directory", "2775-other-file-system",
         "2750-group-refused"],
)  # fmt: skip
def test_library_outputs_take_a_set_group_id_build_directorys_group(project, tmp_path, preload_shim, other_users,
                                                                    request, build_mode, placement):
    build = project / "build"
    build.mkdir()
    os.chown(build, 0, other_users.gid)
    build.chmod(build_mode)
    in_the_build_directory = placement in ("build-directory", "group-refused")
    temporary = placed(project, tmp_path, "build-directory" if in_the_build_directory else "temporary-directory")
    if placement == "other-file-system":
        temporary = request.getfixturevalue("other_file_system")
    env = preload_shim(SHIM_FCHOWN_ERRNO=errno.EPERM) if placement == "group-refused" else None
    made = po.run_in_a_child(project, list(po.LIBRARY_FILES), setup=po.with_temporary_root(temporary), umask="027",
                             env=env)  # fmt: skip
    found = {}
    for kind, outcome in made.items():
        st = Path(outcome["value"]).stat()
        found[kind] = (st.st_gid, oct(stat.S_IMODE(st.st_mode)))
    assert found == dict.fromkeys(po.LIBRARY_FILES, (other_users.gid, oct(0o640)))
