"""The private directories in which the layout library reads and writes by
name, driven through the modules that use them: where they may lie (a parent
that no other user can change, up to "/"), what another user can do at the
library's open, a temporary directory that is missing or full, a full build
directory, and their life: kept empty per process, removed at exit or by the
next process when their process died, one per forked child and per
concurrent operation."""

import json
import os
import subprocess
import tempfile
import threading
from pathlib import Path

import klayout.db as kdb
import pytest

import project_outputs as po
from private_directories import is_held, left_behind, private_directories

# The operations in which the layout library works by name, and the name it
# opens in its private directory.
LIBRARY_OPERATIONS = {
    "cache": "celldb.temp.gds",
    "cache-load": "celldb.oas",
    "gds": "cell.gds",
    "show-gds": "cell.gds",
    "report-database": "report.lyrdb",
}
RULE = (
    "a private directory for the files that outside libraries read and write needs a parent that no other user can "
    "change: it and every directory above it must belong to you or root and be writable by group or others only "
    "when sticky"
)


def cached_project(project, build_mode):
    """The project's build directory (returned) with a cache of one cell, then given `build_mode`."""
    build = project / "build"
    po.run_in_a_child(project, ["cache"])
    build.chmod(build_mode)
    return build


def write_layout(path, *cells):
    layout = kdb.Layout()
    for name in cells:
        layout.create_cell(name)
    layout.write(str(path))


# ---------------------------------------------------------------------------
# Where a private directory may lie


# TMPDIR is a directory of the user's (0755) in a directory above it whose
# mode the table gives; the build directory is group-writable, so the
# temporary directory is the only place left. A group-writable directory
# above lets the group's members swap TMPDIR for a link between the checks
# and the library's open: the operation is refused, naming both directories.
@pytest.mark.parametrize(("above", "refused"), [(0o2775, True), (0o1777, False), (0o755, False)],
                         ids=["group-writable", "sticky", "closed"])  # fmt: skip
@pytest.mark.parametrize("operation", list(LIBRARY_OPERATIONS))
def test_a_private_directory_is_only_as_private_as_the_directories_above_it(project, tmp_path, monkeypatch, above,
                                                                            refused, operation):
    group = tmp_path / "group"
    group.mkdir()
    group.chmod(above)
    temporary = group / "tmp"
    temporary.mkdir(mode=0o755)
    build = cached_project(project, 0o775) if operation == "cache-load" else project / "build"
    build.mkdir(exist_ok=True)
    build.chmod(0o775)
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    if not refused:
        po.run(operation)
        assert [path.parent for path in private_directories(temporary)] == [temporary]
        return
    with pytest.raises((PermissionError, po.Refused)) as raised:
        po.run(operation)
    assert (
        f"Neither the build directory {str(build)!r} nor the temporary directory {str(temporary)!r} (TMPDIR) can be "
        f"used: {RULE}"
    ) in str(raised.value)
    assert list(group.iterdir()) == [temporary] and list(temporary.iterdir()) == []
    assert [name for name in left_behind(build) if name.startswith(".")] == []


# At the library's open, another user of the group swaps TMPDIR for a link
# to a copy of the path below it whose file is a link to a file of theirs
# choosing: a victim to overwrite, or a layout of theirs to be loaded.
@pytest.mark.parametrize("operation", list(LIBRARY_OPERATIONS))
def test_another_user_cannot_swap_the_temporary_directory_at_the_librarys_open(
    open_project, open_directory, tmp_path, preload_shim, other_users, operation
):
    group = open_directory / "group"
    group.mkdir()
    os.chown(group, 0, other_users.gid)
    group.chmod(0o2775)
    temporary = group / "tmp"
    temporary.mkdir(mode=0o755)
    victim = tmp_path / ("foreign.gds" if operation == "cache-load" else "victim")
    if operation == "cache-load":
        write_layout(victim, "foreign")
    else:
        victim.write_bytes(b"precious")
    before = victim.read_bytes()
    build = cached_project(open_project, 0o775) if operation == "cache-load" else open_project / "build"
    build.mkdir(exist_ok=True)
    build.chmod(0o775)
    report = tmp_path / "race"
    env = preload_shim(TMPDIR=temporary, SHIM_WATCHED_NAME=LIBRARY_OPERATIONS[operation],
                       SHIM_RACE_UID=other_users.uids[0], SHIM_RACE_GID=other_users.gid,
                       SHIM_RACE_PARENT_LINK=group / "planted", SHIM_RACE_FILE_LINK=victim, SHIM_RACE_REPORT=report)

    made = po.run_in_a_child(open_project, [operation], setup=po.with_temporary_root(temporary), env=env)[operation]

    assert victim.read_bytes() == before
    assert "foreign" not in made.get("value", [])
    assert not report.exists()  # the library never opened a file there
    assert made["error"] in ("PermissionError", "Refused") and "Neither the build directory" in made["message"]


# Where others may write the build directory, the private directory lies in
# a sticky TMPDIR, in which no other user can move or replace anything of
# ours: at the library's open another user tries to move its file and its
# directory aside and put links to their own choice in their place.
@pytest.mark.parametrize("operation", list(LIBRARY_OPERATIONS))
def test_another_user_cannot_redirect_a_library_in_its_private_directory(
    open_project, open_directory, tmp_path, preload_shim, other_users, operation
):
    temporary = open_directory / "sticky"
    temporary.mkdir()
    temporary.chmod(0o1777)
    victims = tmp_path / "victims"
    victims.mkdir()
    (victims / LIBRARY_OPERATIONS[operation]).write_bytes(b"precious")
    victim = tmp_path / "victim.oas"
    write_layout(victim, "outside")
    build = cached_project(open_project, 0o777) if operation == "cache-load" else open_project / "build"
    build.mkdir(exist_ok=True)
    build.chmod(0o777)
    outside = {path: path.read_bytes() for path in [victim, *victims.iterdir()]}
    report = tmp_path / "race"
    env = preload_shim(TMPDIR=temporary, SHIM_WATCHED_NAME=LIBRARY_OPERATIONS[operation],
                       SHIM_RACE_UID=other_users.uids[0], SHIM_RACE_GID=other_users.gid,
                       SHIM_RACE_FILE_LINK=victim, SHIM_RACE_DIRECTORY_LINK=victims, SHIM_RACE_REPORT=report)

    made = po.run_in_a_child(open_project, [operation], env=env)[operation]

    assert "error" not in made, made
    (struck,) = report.read_text().splitlines()  # the library opened its file once, and the other user struck then
    assert struck.startswith(str(temporary)) and struck.endswith(" 0"), struck  # but could link nothing
    assert {path: path.read_bytes() for path in outside} == outside
    if operation == "cache-load":
        assert made["value"] == ["cached"]
    else:
        assert Path(made["value"]).is_file()


# ---------------------------------------------------------------------------
# The temporary directory


def test_no_temporary_directory_is_needed_where_the_build_directory_can_hold_the_private_one(project, tmp_path):
    cached_project(project, 0o755)
    missing = tmp_path / "missing"
    made = po.run_in_a_child(project, list(LIBRARY_OPERATIONS), setup=po.with_temporary_root(missing))
    assert {operation: "error" in outcome for operation, outcome in made.items()} == dict.fromkeys(made, False), made
    assert not missing.exists()


def fill(directory):
    """Writes into `directory` until its file system is full."""
    descriptor = os.open(directory / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(descriptor, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(descriptor)


@pytest.fixture
def small_file_system():
    """`mount_at(directory, mode, size)`: a small file system mounted at the
    directory (made here), unmounted at the end. Needs root."""
    mounted = []

    def mount_at(directory, mode, size):
        directory.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode={mode:o}", "tmpfs", str(directory)],
                              capture_output=True, text=True)  # fmt: skip
        if done.returncode != 0:
            pytest.skip(f"cannot mount a small file system: {done.stderr.strip()}")
        mounted.append(directory)
        return directory

    yield mount_at
    for directory in mounted:
        subprocess.run(["umount", "-l", str(directory)], check=True)


@pytest.fixture
def full_temporary_directory(tmp_path, small_file_system):
    """A full file system at tmp_path/full."""
    full = small_file_system(tmp_path / "full", 0o700, "64k")
    fill(full)
    return full


# The build directory is group-writable, so the library works in TMPDIR,
# which is full: the error says so, naming the project's file, never the
# library's "no space" for a file of the build directory. The library itself
# says nothing when a small file does not fit as it closes it: what it leaves
# (an empty file) never replaces the project's file.
@pytest.mark.parametrize("operation", ["cache", "cache-load", "gds", "show-gds"])
def test_a_full_temporary_directory_is_named_as_such(project, full_temporary_directory, operation):
    build = cached_project(project, 0o775) if operation == "cache-load" else project / "build"
    build.mkdir(exist_ok=True)
    build.chmod(0o775)
    shown = {"cache": build / "celldb.oas", "cache-load": build / "celldb.oas", "gds": build / "gds" / "straight.gds",
             "show-gds": build / "gds" / "show" / "shown.gds"}[operation]  # fmt: skip
    before = shown.read_bytes() if operation == "cache-load" else None
    made = po.run_in_a_child(project, [operation], setup=po.with_temporary_root(full_temporary_directory))[operation]
    assert (shown.read_bytes() if shown.exists() else None) == before
    full = str(full_temporary_directory)
    if operation == "cache-load":
        expected = f"No space in the temporary directory {full!r} (TMPDIR) for a copy of {str(shown)!r}"
    else:
        expected = po.cut_short(shown, f" (in the temporary directory {full!r}, TMPDIR)")
    assert expected in made.get("message", ""), made
    assert "No space left on device" not in made["message"]


# Where the build directory holds the private directory, the library's file
# comes into place by a rename: one it could not write whole on a full file
# system never replaces the project's file.
@pytest.mark.parametrize("operation", ["cache", "gds", "show-gds"])
def test_a_full_build_directory_keeps_the_projects_files(project, small_file_system, operation):
    build = small_file_system(project / "build", 0o755, "4m")
    before = po.run_in_a_child(project, [operation])[operation]["value"]
    kept = Path(before).read_bytes()
    fill(build)
    made = po.run_in_a_child(project, [operation])[operation]
    assert po.cut_short(before) in made.get("message", ""), made
    assert Path(before).read_bytes() == kept


# ---------------------------------------------------------------------------
# The life of a private directory


def test_an_operation_empties_its_private_directory_and_the_process_keeps_it(project):
    build = project / "build"
    kept = []
    for _ in range(2):
        for operation in LIBRARY_OPERATIONS:
            po.run(operation)
            directories = private_directories(build)
            assert all(is_held(path) and list(path.iterdir()) == [] for path in directories), operation
        kept.append(directories)
    assert kept[0] and kept[1] == kept[0]  # made once, then used again


@pytest.mark.parametrize("build_mode", [0o755, 0o775], ids=["in-the-build-directory", "in-the-temporary-directory"])
def test_a_process_that_exits_leaves_no_private_directory(project, tmp_path, build_mode):
    build = cached_project(project, build_mode)
    temporary = tmp_path / "tmp"
    temporary.mkdir(mode=0o700)
    made = po.run_in_a_child(project, list(LIBRARY_OPERATIONS), setup=po.with_temporary_root(temporary))
    assert [outcome for outcome in made.values() if "error" in outcome] == []
    assert private_directories(build) == [] and private_directories(temporary) == []


WRITE_AND_WAIT = """
def pause(path):
    print(path, flush=True)
    sys.stdin.readline()

po.show_with_a_pause(sys.argv[4], pause)
"""


def test_a_private_directory_whose_process_died_goes_with_the_next_process(project):
    build = project / "build"
    living = po.python_in(project, WRITE_AND_WAIT, "living", stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    dying = po.python_in(project, WRITE_AND_WAIT, "dying", stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        held, left = Path(living.stdout.readline().strip()), Path(dying.stdout.readline().strip())
        dying.kill()
        dying.communicate()
        assert left.is_file() and not is_held(left.parent)

        po.run_in_a_child(project, ["gds"])

        assert not left.parent.exists()
        assert held.is_file() and is_held(held.parent)  # a living process's own is left alone
    finally:
        living.communicate("\n", timeout=60)
    assert living.returncode == 0
    assert private_directories(build) == []


FORK_BESIDE_A_PRIVATE_DIRECTORY = """
import warnings
sys.path.insert(0, str(po.HERE.parent))
from private_directories import is_held
warnings.simplefilter("ignore", DeprecationWarning)
written = []
po.show_with_a_pause("parent", written.append)
child = os.fork()
if child == 0:
    po.show_with_a_pause("child", written.append)
    print(written[-1].parent, flush=True)
    sys.exit(0)  # a normal exit: its clean-up runs
_, status = os.waitpid(child, 0)
kept = written[0].parent
print(json.dumps({"status": status, "kept": str(kept), "held": kept.exists() and is_held(kept)}), flush=True)
po.show_with_a_pause("again", written.append)
print(written[-1].parent, flush=True)
"""


def test_a_forked_child_makes_its_own_private_directory_and_leaves_its_parents(project):
    child = po.python_in(project, FORK_BESIDE_A_PRIVATE_DIRECTORY, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    output, errors = child.communicate(timeout=60)
    assert child.returncode == 0, errors
    childs, parents, again = output.splitlines()
    parents = json.loads(parents)
    assert parents == {"status": 0, "kept": parents["kept"], "held": True}
    assert childs != parents["kept"] and not Path(childs).exists()
    assert again == parents["kept"]
    assert private_directories(project / "build") == []


def test_operations_at_once_in_one_build_directory_each_get_their_own(project):
    both_writing = threading.Barrier(2, timeout=20)
    written = {}
    errors = []

    def show(name):
        try:
            po.show_with_a_pause(name, lambda path: (written.__setitem__(name, path), both_writing.wait()))
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=show, args=(name,)) for name in ("first", "second")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert errors == []
    assert written["first"].parent != written["second"].parent
    assert {written["first"].parent.parent, written["second"].parent.parent} == {project / "build"}
    assert all(list(path.iterdir()) == [] for path in private_directories(project / "build"))


# The layout library and the private directories need no /proc.
def test_library_work_needs_no_proc(project, preload_shim):
    cached_project(project, 0o755)
    made = po.run_in_a_child(project, list(LIBRARY_OPERATIONS), env=preload_shim(SHIM_NO_PROC=1))
    assert [outcome for outcome in made.values() if "error" in outcome] == []
    assert made["cache-load"]["value"] == ["cached"]
