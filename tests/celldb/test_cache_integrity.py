"""The layout cache under hostile conditions: links planted in the build
directory, members of a group saving in turn, saves that overlap, fork or die
half-way, and cache files that cannot be read. What the one writer and the
private directories do for every output is tested in tests/common."""

import errno
import fcntl
import json
import os
import select
import signal
import stat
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

from children import finish, sigint_default
from private_directories import (
    ACL_MASK,
    ACL_USER,
    access_acl,
    left_behind,
    readers_that_cannot_write,
    set_access_acl,
)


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
    """What a save left in the build directory besides the cache, its lock
    file and the private directories of living processes."""
    return left_behind(project / "build", "celldb.oas", "celldb.lock")


def layer_table():
    layout = quillet.celldb.layout
    return list(zip(layout.layer_indexes(), [str(info) for info in layout.layer_infos()]))


def tree(directory):
    """Every path below a directory, relative to it, links not followed."""
    return sorted(
        os.path.relpath(os.path.join(parent, name), directory)
        for parent, names, files in os.walk(directory)
        for name in names + files
    )


def python_in(project, name, script, *args, **options):
    """A fresh interpreter with the project configured and a factory database of its own."""
    prelude = (
        "import sys\nimport quillet\nfrom vorlane import settings\nfrom vorlane.core import celldb, database\n"
        f"settings.configure({str(project)!r})\ndatabase.configure({str(project.parent / (name + '.sqlite'))!r})\n"
    )
    return subprocess.Popen([sys.executable, "-c", prelude + script, *map(str, args)], text=True, **options)


# ---------------------------------------------------------------------------
# Planted links


@pytest.mark.parametrize(
    ("planted", "target"),
    [
        ("celldb.temp.gds", "victim.gds"),
        ("celldb.temp.gds", "new.gds"),
        ("celldb.lock", "victim.gds"),
        ("celldb.lock", "new.gds"),
        ("celldb.temp.gds", "."),
    ],
    ids=["temp-file", "temp-missing", "lock-file", "lock-missing", "temp-directory"],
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


def test_a_link_at_the_cache_name_is_not_loaded(library, project, tmp_path):
    outside = tmp_path / "outside.oas"
    layout = kdb.Layout()
    layout.create_cell("outside")
    layout.write(str(outside))
    cache_path().parent.mkdir(parents=True)
    cache_path().symlink_to(outside)
    kept = library.cell("kept")
    with logger.capture() as lines:
        celldb.load_celldb()
    assert lines == [("info", "Creating new CELLDB.")]
    assert library.registered() == {kept.cell_index(): "kept"}


def test_a_leftover_temporary_is_named_in_a_warning(library, project, tmp_path):
    stale = project / "build" / "celldb.temp.gds"
    stale.parent.mkdir()
    stale.write_bytes(b"half")
    library.cell("fresh")
    with logger.capture() as lines:
        celldb.save_celldb()
    assert lines == [("warning", f"Removing stale temporary CELLDB file {stale}.")]
    assert leftovers(project) == []


@pytest.mark.parametrize("leftover", ["celldb.temp.gds", "celldb.lock"])
def test_a_leftover_directory_tree_never_blocks_a_save(library, project, tmp_path, leftover):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim.gds").write_bytes(b"precious")
    planted = project / "build" / leftover
    (planted / "a" / "b").mkdir(parents=True)
    (planted / "a" / "b" / "half.gds").write_bytes(b"half")
    (planted / "a" / "outside").symlink_to(outside)
    library.cell("fresh")
    before = files_under(outside)

    celldb.save_celldb()

    assert cached_cells(tmp_path) == ["fresh"]
    assert leftovers(project) == [] and (project / "build" / "celldb.lock").is_file()
    assert files_under(outside) == before


def test_a_directory_at_the_cache_name_fails_the_load_but_not_the_next_save(library, project, tmp_path):
    (cache_path() / "sub").mkdir(parents=True)
    (cache_path() / "sub" / "file").write_bytes(b"not a layout")
    with pytest.raises(OSError) as raised:
        celldb.load_celldb()
    assert str(raised.value) == f"The CELLDB file {cache_path()} is not a regular file: it is a directory."
    library.cell("fresh")
    with logger.capture() as lines:
        celldb.save_celldb()
    assert lines == [("warning", f"Removing the directory {cache_path()} in the place of the CELLDB file.")]
    assert cached_cells(tmp_path) == ["fresh"]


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
    texts = [str(raised.value), *getattr(raised.value, "__notes__", [])]
    assert str(cache_path()) in texts[0]  # the library's own words, about the file the user knows
    assert any(str(cache_path()) in note for note in texts[1:])
    assert not [text for text in texts if "vorlane-" in text]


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
    def __init__(self, name, project, env=None):
        self.process = subprocess.Popen(
            [sys.executable, "-c", SAVE_WITH_A_PAUSE, str(project), name],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )

    def wait_written(self):
        if not select.select([self.process.stdout], [], [], 60)[0]:
            self.kill()
            raise AssertionError("the save did not get to its write")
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


def inodes_under(directory):
    found = set()
    for parent, names, files in os.walk(directory):
        for name in names + files:
            try:
                found.add(os.lstat(os.path.join(parent, name)).st_ino)
            except FileNotFoundError:
                pass
    return found


def waiting_inodes():
    """The inodes that the kernel's lock table shows someone waiting to lock."""
    with open("/proc/locks") as table:
        # "1: -> OFDLCK ADVISORY WRITE -1 fd:01:1234 0 EOF": device and inode third from the end.
        return {int(line.split()[-3].rsplit(":", 1)[1]) for line in table if " -> " in line}


def wait_for_a_blocked_save(build):
    """Returns once a save waits for a lock on a file in the build directory
    (the lock file, or a file a running save holds)."""
    for _ in range(6000):
        if waiting_inodes() & inodes_under(build):
            return
        time.sleep(0.01)
    raise AssertionError("the second save never waited for the first one")


# A lock file deleted or replaced while the first save holds it lets the
# second one run beside it: neither may take the other's files from under it.
@pytest.mark.parametrize("lock_file", ["kept", "deleted", "replaced"])
def test_a_second_save_waits_for_the_lock_and_both_are_published(project, tmp_path, start_save, lock_file):
    lock = project / "build" / "celldb.lock"
    first = start_save("first")
    first.wait_written()
    if lock_file != "kept":
        lock.unlink()
    if lock_file == "replaced":
        lock.write_bytes(b"")
    second = start_save("second")
    if lock_file == "kept":
        wait_for_a_blocked_save(project / "build")
    else:
        second.wait_written()

    first.go_on()
    first.finish()
    assert cached_cells(tmp_path) == ["first"]
    if lock_file == "kept":
        second.wait_written()
    second.go_on()
    second.finish()
    assert cached_cells(tmp_path) == ["second"]
    assert leftovers(project) == []


# ---------------------------------------------------------------------------
# The save lock


INTERRUPTED_SAVE = """
quillet.Component("second")
try:
    celldb.save_celldb()
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_ctrl_c_ends_a_save_waiting_for_another_one(project, tmp_path):
    build = project / "build"
    first = ProcessSave("first", project)
    first.wait_written()
    second = python_in(project, "second", INTERRUPTED_SAVE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       preexec_fn=sigint_default)
    try:
        wait_for_a_blocked_save(build)
        before = tree(build)
        second.send_signal(signal.SIGINT)
        # The first save holds the lock until it is told to go on: only the
        # interrupt can end the second one's wait meanwhile.
        answered, _, _ = select.select([second.stdout], [], [], 30)
        assert answered and second.stdout.readline() == "interrupted\n"
        errors = finish(second)
        assert second.returncode == 0, errors
        assert tree(build) == before  # nothing written, nothing left
    finally:
        if second.poll() is None:
            second.kill()
        first.go_on()
    first.finish()
    assert cached_cells(tmp_path) == ["first"]
    assert leftovers(project) == []


def test_a_reader_of_the_lock_file_cannot_hold_up_saves(project, tmp_path):
    lock = project / "build" / "celldb.lock"
    lock.parent.mkdir()
    lock.parent.chmod(0o755)  # no group writes it, whatever the umask: saves make the lock file 0600
    lock.touch()
    lock.chmod(0o644)  # as a save under a umask of 022 would make it
    with open(lock, "rb") as held:
        with pytest.raises(OSError) as refused:
            fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        assert refused.value.errno == errno.EBADF  # a reader cannot take the save's lock
        fcntl.lockf(held, fcntl.LOCK_SH)  # but a read lock holds up a write lock all the same
        saver = python_in(project, "second", 'quillet.Component("second")\ncelldb.save_celldb()\n',
                          stderr=subprocess.PIPE)
        errors = finish(saver, timeout=20)
        assert saver.returncode == 0, errors
        assert os.fstat(held.fileno()).st_nlink == 0  # what the reader holds is no longer the lock file
    assert cached_cells(tmp_path) == ["second"]
    assert stat.S_IMODE(lock.stat().st_mode) == 0o600


@pytest.mark.parametrize(
    ("directory", "before", "after"),
    [
        (0o755, 0o644, 0o600),
        (0o755, 0o664, 0o600),
        (0o755, 0o666, 0o666),
        (0o755, 0o600, 0o600),
        (0o775, 0o644, 0o660),
        (0o775, 0o600, 0o660),
        (0o775, 0o660, 0o660),
        (0o775, None, 0o660),
        (0o777, None, 0o666),
    ],
    ids=["644", "664", "666", "600", "group-644", "group-600", "group-660", "group-new", "all-new"],
)
def test_who_may_save_may_lock_and_no_one_else_may_read_the_lock_file(library, project, directory, before, after):
    # A read lock needs only read access and would stall every save; one who
    # may write the directory may save, so must be able to lock. A lock file
    # that does not fit is replaced: taking read access away from it would
    # leave the descriptors opened meanwhile.
    build = project / "build"
    build.mkdir()
    build.chmod(directory)
    lock = build / "celldb.lock"
    if before is not None:
        lock.touch()
        lock.chmod(before)
        inode = lock.stat().st_ino
    library.cell("fresh")
    celldb.save_celldb()
    assert stat.S_IMODE(lock.stat().st_mode) == after
    if before is not None:
        assert (lock.stat().st_ino == inode) == (before == after)


# An ACL counts as the mode does: a user that the build directory's default
# ACL lets read new files but not write them cannot read the lock file (a
# read lock would stall every save), one it lets write may lock (and read);
# a lock file whose own ACL lets someone read without writing is replaced.
@pytest.mark.parametrize(
    ("default", "before", "after"),
    [(0o5, None, 0), (0o7, None, 0o6), (None, 0o4, 0), (None, 0o6, 0o6)],
    ids=["default-reads", "default-writes", "lock-reads", "lock-writes"],
)  # fmt: skip
def test_no_user_an_acl_names_may_read_the_lock_file_without_writing_it(
    library, project, other_users, default, before, after
):
    build = project / "build"
    build.mkdir()
    build.chmod(0o775)
    user = other_users.uids[0]
    if default is not None:
        set_access_acl(build, [(ACL_USER, user, default)], kind="default")
    lock = build / "celldb.lock"
    if before is not None:
        lock.touch()
        lock.chmod(0o660)
        set_access_acl(lock, [(ACL_USER, user, before)], mask=0o6)
        inode = lock.stat().st_ino
    library.cell("fresh")
    celldb.save_celldb()
    assert readers_that_cannot_write(lock) == []
    named = {(tag, id): permissions for tag, id, permissions in access_acl(lock) or []}
    mask = next((permissions for (tag, _), permissions in named.items() if tag == ACL_MASK), 0o7)
    assert named.get((ACL_USER, user), 0) & mask == after
    if before is not None:
        assert (lock.stat().st_ino == inode) == (before == after)


SAVE_AS_ANOTHER_USER = """
import os, sys
import quillet
from vorlane import logger, settings
from vorlane.core import celldb, database

project, databases, name, uid, gid, umask = sys.argv[1:]
settings.configure(project)
# Everything the save needs is loaded before the process becomes the other
# user: the interpreter's own files may lie where that user may not read.
celldb.ql.celldb, celldb.settings.get_build_dir, celldb.db.add_factories, logger.get_logger
os.setgroups([])
os.setgid(int(gid))
os.setuid(int(uid))
os.umask(int(umask, 8))
database.configure(f"{databases}/{name}.sqlite")
quillet.Component(name)
celldb.save_celldb()
"""


@pytest.mark.parametrize("first_umask", ["022", "002"])
def test_members_of_a_group_take_turns_in_a_group_writable_build_directory(
    open_project, tmp_path, other_users, first_umask
):
    build = open_project / "build"
    build.mkdir()
    os.chown(build, 0, other_users.gid)
    build.chmod(0o770)
    databases = open_project.parent / "databases"
    databases.mkdir()
    databases.chmod(0o777)
    other_umask = {"022": "002", "002": "022"}[first_umask]
    members = [(other_users.uids[0], first_umask), (other_users.uids[1], other_umask)]
    for turn, (uid, umask) in enumerate(members + members[:1]):
        name = f"turn{turn}"
        arguments = [open_project, databases, name, uid, other_users.gid, umask]
        saver = subprocess.run([sys.executable, "-c", SAVE_AS_ANOTHER_USER, *map(str, arguments)],
                               capture_output=True, text=True, timeout=60)
        assert saver.returncode == 0, saver.stderr
        assert cached_cells(tmp_path) == [name]
    assert stat.S_IMODE((build / "celldb.lock").stat().st_mode) == 0o660


FORK_DURING_A_SAVE = """
import os, signal, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # a fork with threads running
quillet.Component("parent")
write = quillet.celldb.write
written, go_on = threading.Event(), threading.Event()

def pausing_write(path, **options):
    write(path, **options)
    if threading.current_thread().name == "saver":
        written.set()
        go_on.wait(60)

quillet.celldb.write = pausing_write
saver = threading.Thread(target=celldb.save_celldb, name="saver")
saver.start()
written.wait(60)
child_saved, tell_parent = os.pipe()
parent_saved, tell_child = os.pipe()
child = os.fork()
if child == 0:
    signal.alarm(30)  # a child whose save waits for ever ends here
    os.close(tell_child)
    quillet.Component("child")
    celldb.save_celldb()  # waits for the save in flight in the parent, no longer
    os.write(tell_parent, b"s")
    os.read(parent_saved, 1)  # stays alive until the parent saved again
    os._exit(0)
os.close(tell_parent)
go_on.set()
saver.join()
print(f"child saved: {os.read(child_saved, 1) == b's'}", flush=True)
started = time.monotonic()
celldb.save_celldb()
print(f"parent saved again in {time.monotonic() - started:.1f} s", flush=True)
os.close(tell_child)
_, status = os.waitpid(child, 0)
print(f"child ended with {status}", flush=True)
"""


def test_a_process_forked_during_a_save_keeps_no_lock(project, tmp_path):
    process = python_in(project, "forking", FORK_DURING_A_SAVE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    output, errors = process.communicate(timeout=90)
    assert process.returncode == 0, errors
    child, parent, ended = output.splitlines()
    assert child == "child saved: True"
    assert float(parent.split()[-2]) < 10, parent
    assert ended == "child ended with 0"
    assert cached_cells(tmp_path) == ["parent"]
    assert leftovers(project) == []


SAVE_FROM_A_SIGNAL_HANDLER = """
import os, signal
quillet.Component("outer")
refusals = []

def save_again(signum, frame):
    try:
        celldb.save_celldb()
    except RuntimeError as error:
        refusals.append(str(error))

signal.signal(signal.SIGUSR1, save_again)
write = quillet.celldb.write

def write_with_a_signal(path, **options):
    os.kill(os.getpid(), signal.SIGUSR1)  # its handler runs before the next line
    return write(path, **options)

quillet.celldb.write = write_with_a_signal
celldb.save_celldb()
print(refusals)
"""


def test_a_save_started_from_a_signal_handler_during_a_save_is_refused(project, tmp_path):
    saver = python_in(project, "outer", SAVE_FROM_A_SIGNAL_HANDLER, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        output, errors = saver.communicate(timeout=20)
    finally:
        if saver.poll() is None:
            saver.kill()
            saver.communicate()
    assert saver.returncode == 0, errors
    (refusal,) = eval(output)
    assert "save_celldb() is already running on this thread" in refusal
    assert cached_cells(tmp_path) == ["outer"]
    assert leftovers(project) == []


# ---------------------------------------------------------------------------
# Saves that die


def temporary_root_in(tmp_path):
    """The environment of a save that is killed: its private directory, which
    it cannot remove, lies in tmp_path rather than in the system's."""
    root = tmp_path / "temporary"
    root.mkdir(mode=0o700, exist_ok=True)
    return {**os.environ, "TMPDIR": str(root)}


def test_a_save_killed_in_its_write_leaves_the_old_cache(library, project, tmp_path):
    library.cell("old")
    celldb.save_celldb()
    dying = ProcessSave("new", project, env=temporary_root_in(tmp_path))
    dying.wait_written()
    dying.kill()
    assert cached_cells(tmp_path) == ["old"]

    with logger.capture() as lines:
        celldb.save_celldb()
    assert lines == []  # the dead save wrote nothing into the build directory
    assert cached_cells(tmp_path) == ["old"]
    # Its private directory goes with the next process that makes one there.
    assert finish(python_in(project, "next", "celldb.load_celldb()\n", stderr=subprocess.PIPE)) == ""
    assert leftovers(project) == []


# ---------------------------------------------------------------------------
# Failures of the layout library


REPORT_THE_FAILURE = """
import json, sys
quillet.Component("fresh")
try:
    getattr(celldb, sys.argv[1])()
except RuntimeError as error:
    print(json.dumps([str(error), *getattr(error, "__notes__", [])]))
"""


@pytest.mark.parametrize(("operation", "opened"), [("save_celldb", "celldb.temp.gds"), ("load_celldb", "celldb.oas")])
def test_a_failure_of_the_layout_library_names_the_cache_file(library, project, preload_shim, operation, opened):
    library.cell("cached")
    celldb.save_celldb()
    child = python_in(project, "child", REPORT_THE_FAILURE, operation, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                      env=preload_shim(SHIM_WATCHED_NAME=opened, SHIM_WATCHED_FAIL_ERRNO=errno.ENOSPC))
    output, errors = child.communicate(timeout=60)
    assert child.returncode == 0, errors
    message, *notes = json.loads(output)
    assert f"Unable to open file: {cache_path()} (errno={errno.ENOSPC})" in message
    private = ("/proc", "vorlane-", "celldb.temp.gds.")
    assert not [text for text in [message, *notes] if any(part in text for part in private)]
