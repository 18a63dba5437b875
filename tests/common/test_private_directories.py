"""The private directories in which the layout library reads and writes by
name, driven through the modules that use them: where they may lie (a parent
that no other user can change, up to "/", a group of the owner's alone
included), checked again at each use, what another user can do at the
library's open, a temporary directory that is missing or full, a full build
directory, and their life: kept empty per process, removed at exit or by the
next process when their process died, made anew when another process swept
them, one per forked child (which cannot finish what its parent began) and
per concurrent operation."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import klayout.db as kdb
import pytest

import project_outputs as po
from private_directories import (
    ACL_GROUP,
    ACL_GROUP_OBJ,
    ACL_MASK,
    ACL_OTHER,
    ACL_USER,
    ACL_USER_OBJ,
    NO_ID,
    PREFIX,
    SHARED_WITH_ALL,
    access_acl,
    is_held,
    left_behind,
    private_directories,
    roots_group_is_its_alone,
    set_access_acl,
    share_with_group,
)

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
    "change: it and every directory above it must belong to you or root, be writable by others only when sticky, and "
    "by its group only when sticky or when that group is its owner's alone, and give no other user or group write "
    "through an access ACL"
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
# mode the table gives; others may write the build directory, so the
# temporary directory is the only place left. A directory above that is
# writable by a group of other users lets them swap TMPDIR for a link
# between the checks and the library's open: the operation is refused,
# naming both directories.
@pytest.mark.parametrize(("above", "refused"), [(0o2775, True), (0o1777, False), (0o755, False)],
                         ids=["group-writable", "sticky", "closed"])  # fmt: skip
@pytest.mark.parametrize("operation", list(LIBRARY_OPERATIONS))
def test_a_private_directory_is_only_as_private_as_the_directories_above_it(project, tmp_path, monkeypatch, request,
                                                                            above, refused, operation):
    group = tmp_path / "group"
    group.mkdir()
    if refused:
        os.chown(group, 0, request.getfixturevalue("other_users").gid)
    group.chmod(above)
    temporary = group / "tmp"
    temporary.mkdir(mode=0o755)
    build = cached_project(project, SHARED_WITH_ALL) if operation == "cache-load" else project / "build"
    build.mkdir(exist_ok=True)
    build.chmod(SHARED_WITH_ALL)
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
    share_with_group(group, other_users.gid)
    temporary = group / "tmp"
    temporary.mkdir(mode=0o755)
    victim = tmp_path / ("foreign.gds" if operation == "cache-load" else "victim")
    if operation == "cache-load":
        write_layout(victim, "foreign")
    else:
        victim.write_bytes(b"precious")
    before = victim.read_bytes()
    build = cached_project(open_project, SHARED_WITH_ALL) if operation == "cache-load" else open_project / "build"
    build.mkdir(exist_ok=True)
    build.chmod(SHARED_WITH_ALL)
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
    build = cached_project(open_project, SHARED_WITH_ALL) if operation == "cache-load" else open_project / "build"
    build.mkdir(exist_ok=True)
    build.chmod(SHARED_WITH_ALL)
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


# A child's script that goes on in a private mount namespace of its own (it
# prints {"cannot": why} and ends where none can be made) after `mount(*args)`
# mounted what the test needs there.
IN_A_MOUNT_NAMESPACE = """
import subprocess, tempfile
sys.path.insert(0, str(po.HERE.parent))
from private_directories import private_directories
build = po.settings.get_build_dir()

def mount(*args):
    subprocess.run(["mount", *map(str, args)], check=True, capture_output=True)

try:
    os.unshare(os.CLONE_NEWNS)
    mount("--make-rprivate", "/")
    {mounts}
except (OSError, subprocess.CalledProcessError) as error:
    print(json.dumps({{"cannot": str(getattr(error, "stderr", "")) or str(error)}}))
    sys.exit(0)

def places():
    \"\"\"Where the process keeps private directories: "build", "temporary".\"\"\"
    roots = {{"build": build, "temporary": po.Path(tempfile.gettempdir())}}
    return sorted(place for place, root in roots.items() if private_directories(root))
"""


def in_a_mount_namespace(root, mounts, work, *args, env=None):
    """What the child script `work` prints (JSON) after `mounts` (script
    lines) in a private mount namespace; skipped where none can be made."""
    script = IN_A_MOUNT_NAMESPACE.format(mounts=mounts) + work
    child = po.python_in(root, script, *args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    output, errors = child.communicate(timeout=120)
    assert child.returncode == 0, errors
    told = json.loads(output)
    if "cannot" in told:
        pytest.skip(f"no private mount namespace: {told['cannot']}")
    return told


# A directory writable by its group keeps other users out when that group is
# its owner's alone (a group per user, which umask 002 goes with): the
# owner's primary group or listing the owner, and no one else's either way,
# whichever entry of that number lists them (a second name for a group).
# Any other group needs the sticky bit. The build directory (root's, 2775)
# gets a group of the table's; the user and group databases are the test's,
# mounted over the system's in a private mount namespace.
@pytest.mark.parametrize(
    ("group", "users", "place"),
    [
        ("team:x:{gid}:", "root:x:0:{gid}:root:/root:/bin/sh", "build"),
        ("team:x:{gid}:root", "", "build"),
        ("team:x:{gid}:root", "other:x:{uid}:{gid}::/:/bin/false", "temporary"),
        ("team:x:{gid}:root,other", "other:x:{uid}:{own_gid}::/:/bin/false", "temporary"),
        ("team:x:{gid}:root\nalias:x:{gid}:other", "other:x:{uid}:{own_gid}::/:/bin/false", "temporary"),
        ("team:x:{gid}:", "", "temporary"),
        ("", "", "temporary"),
    ],
    ids=["owners-primary-group", "owner-listed", "another-users-primary-group", "another-member-listed",
         "another-member-in-a-second-entry", "no-member", "unknown-group"],
)  # fmt: skip
def test_a_group_writable_directory_holds_private_directories_when_the_group_is_its_owners_alone(
    project, tmp_path, other_users, group, users, place
):
    # A listed member's primary group is one of their own, not the team's.
    ids = {"gid": other_users.gid, "uid": other_users.uids[0], "own_gid": other_users.gid + 7}
    databases = tmp_path / "etc"
    databases.mkdir()
    for name, added in (("group", group), ("passwd", users)):
        lines = Path("/etc", name).read_text().splitlines()
        if added.startswith("root:"):
            lines = [line for line in lines if not line.startswith("root:")]
        (databases / name).write_text("\n".join([*lines, added.format(**ids)]) + "\n")
    build = project / "build"
    build.mkdir()
    share_with_group(build, other_users.gid)
    temporary = tmp_path / "tmp"
    temporary.mkdir(mode=0o700)
    mounts = "\n    ".join(f'mount("--bind", {str(databases / name)!r}, "/etc/{name}")' for name in ("group", "passwd"))
    told = in_a_mount_namespace(project, mounts, 'po.run("show-gds")\nprint(json.dumps(places()))',
                                env={**os.environ, "TMPDIR": str(temporary)})
    print("TOLD", told, place); assert told == [place]


# A child's script: an operation, the private directories it keeps then (a
# JSON line), and, once told to go on (a line on its input), the same
# operation again, at whose library's open the shim's racer strikes (its
# outcome, a JSON line).
TWICE = """
sys.path.insert(0, str(po.HERE.parent))
from private_directories import private_directories
operation, watched = sys.argv[4:6]
po.run(operation)
print(json.dumps([str(path) for path in private_directories(po.settings.get_build_dir())]), flush=True)
sys.stdin.readline()
os.environ["SHIM_WATCHED_NAME"] = watched
print(json.dumps(po.outcome(lambda: po.run(operation))), flush=True)
"""


def run_twice(project, operation, env, meanwhile):
    """What the second of two runs of `operation` in one child (TWICE) gives,
    the first having kept its private directory in the build directory;
    `meanwhile()` runs between them."""
    child = po.python_in(project, TWICE, operation, LIBRARY_OPERATIONS[operation], env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)  # fmt: skip
    try:
        kept = json.loads(child.stdout.readline() or "null")
        assert [Path(path).parent for path in kept or []] == [project / "build"]
        meanwhile()
        output, errors = child.communicate("\n", timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, errors
    return json.loads(output)


# A process keeps its private directory in the build directory; then the
# user opens the build directory to a team (set-group-ID, group-writable),
# and a member of that group, at the library's open, moves the private
# directory aside and puts a link to a directory of their choosing in its
# place. The process walks the path again as it takes its private
# directory: it now works in TMPDIR, where no one else can move anything.
@pytest.mark.parametrize("operation", list(LIBRARY_OPERATIONS))
def test_a_build_directory_opened_to_a_group_meanwhile_no_longer_holds_the_private_directory(
    open_project, open_directory, tmp_path, preload_shim, other_users, operation
):
    temporary = open_directory / "tmp"
    temporary.mkdir(mode=0o755)
    victims = tmp_path / "victims"
    victims.mkdir()
    if operation == "cache-load":
        write_layout(victims / LIBRARY_OPERATIONS[operation], "foreign")
    else:
        (victims / LIBRARY_OPERATIONS[operation]).write_bytes(b"precious")
    outside = {path: path.read_bytes() for path in victims.iterdir()}
    build = cached_project(open_project, 0o755) if operation == "cache-load" else open_project / "build"
    report = tmp_path / "race"
    env = preload_shim(TMPDIR=temporary, SHIM_RACE_UID=other_users.uids[0], SHIM_RACE_GID=other_users.gid,
                       SHIM_RACE_DIRECTORY_LINK=victims, SHIM_RACE_REPORT=report)
    made = run_twice(open_project, operation, env, lambda: share_with_group(build, other_users.gid))
    assert "error" not in made, made
    assert {path: path.read_bytes() for path in victims.iterdir()} == outside
    (struck,) = report.read_text().splitlines()
    assert struck.startswith(str(temporary)) and struck.endswith(" 0"), struck
    if operation == "cache-load":
        assert made["value"] == ["cached"]
    else:
        assert Path(made["value"]).is_file() and Path(made["value"]).is_relative_to(build)
    assert private_directories(build) == [] and private_directories(temporary) == []


# An access ACL lets users and groups it names write a directory, within
# its mask (the mode's group bits): the build directory (root's, 0775, in
# root's own group) or the project above it is open to others when it names
# another user or group with write; not when the mask or the entry leaves
# write out, nor for the owner itself or a group of the owner's alone.
@pytest.mark.parametrize(
    ("where", "tag", "named", "permissions", "mask", "place"),
    [
        ("build", ACL_USER, "other", 0o7, 0o7, "temporary"),
        ("build", ACL_GROUP, "other", 0o7, 0o7, "temporary"),
        ("project", ACL_USER, "other", 0o3, 0o7, "temporary"),
        ("project", ACL_GROUP, "other", 0o7, 0o7, "temporary"),
        ("build", ACL_USER, "other", 0o7, 0o5, "build"),
        ("build", ACL_GROUP, "other", 0o5, 0o7, "build"),
        ("build", ACL_USER, "owner", 0o7, 0o7, "build"),
        ("build", ACL_GROUP, "owner", 0o7, 0o7, "build"),
    ],
    ids=["user", "group", "user-above", "group-above", "masked", "read-only-entry", "the-owner", "owners-group"],
)  # fmt: skip
def test_an_access_acl_that_lets_another_user_write_keeps_the_private_directory_out(
    project, tmp_path, monkeypatch, other_users, where, tag, named, permissions, mask, place
):
    if not roots_group_is_its_alone():
        pytest.skip("root's group 0 is not root's alone here")
    build = project / "build"
    build.mkdir()
    ids = {"other": {ACL_USER: other_users.uids[0], ACL_GROUP: other_users.gid}, "owner": {ACL_USER: 0, ACL_GROUP: 0}}
    opened = {"build": build, "project": project}[where]
    opened.chmod(0o775)
    set_access_acl(opened, [(tag, ids[named][tag], permissions)], mask)
    temporary = tmp_path / "tmp"
    temporary.mkdir(mode=0o700)
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    po.run("show-gds")
    assert {"build": private_directories(build) != [], "temporary": private_directories(temporary) != []} == {
        "build": place == "build", "temporary": place == "temporary"}  # fmt: skip


# A child's script: a save of the layout cache of the project argv[1] with
# TMPDIR at argv[2], as the user argv[3] of the group argv[4], everything
# the save needs loaded before (the interpreter's own files may lie where
# that user may not read). Prints where the save kept its private directory,
# or the error.
SAVE_AS_ANOTHER_USER = r"""
import json, os, sys, tempfile
from pathlib import Path

import quillet
from vorlane import logger, settings
from vorlane.core import celldb, database

project, temporary, uid, gid = sys.argv[1:5]
settings.configure(project)
celldb.ql.celldb, celldb.settings.get_build_dir, celldb.db.add_factories, logger.get_logger
os.setgroups([])
os.setgid(int(gid))
os.setuid(int(uid))
tempfile.tempdir = temporary
database.configure(f"{temporary}/factories.sqlite")
quillet.Component("cell")
try:
    celldb.save_celldb()
    places = {"build": Path(project, "build"), "temporary": Path(temporary)}
    told = {"value": [place for place, path in places.items() if any(path.glob(".vorlane-*"))]}
except Exception as error:
    told = {"error": type(error).__name__, "message": str(error)}
print(json.dumps(told))
"""


# A directory on the way that the user may only search (root's, 0771, of
# root's own group) holds the project and TMPDIR: its mode shows group
# write, so its ACL is read, which needs no right on it, and it has none.
# Where /proc is missing, the directory is opened to read it, which that
# user may not: it then counts as open to others.
@pytest.mark.parametrize("proc", [True, False], ids=["proc", "no-proc"])
def test_a_directory_the_user_may_only_search_is_judged_by_its_acl(open_directory, preload_shim, other_users, proc):
    if not roots_group_is_its_alone():
        pytest.skip("root's group 0 is not root's alone here")
    searched = open_directory / "searched"
    searched.mkdir()
    searched.chmod(0o771)
    project, temporary = searched / "proj", searched / "tmp"
    for directory in (project, temporary, project / "build"):
        directory.mkdir()
        directory.chmod(0o700)
    (project / "pyproject.toml").write_text('[tool.vorlane]\nname = "proj"\n')
    for path in (project, temporary, project / "build", project / "pyproject.toml"):
        os.chown(path, other_users.uids[0], other_users.gid)
    env = preload_shim(**({} if proc else {"SHIM_NO_PROC": 1}))
    arguments = [project, temporary, other_users.uids[0], other_users.gid]
    child = subprocess.run([sys.executable, "-c", SAVE_AS_ANOTHER_USER, *map(str, arguments)], env=env,
                           capture_output=True, text=True, timeout=120)  # fmt: skip
    assert child.returncode == 0, child.stderr
    told = json.loads(child.stdout)
    if proc:
        assert told == {"value": ["build"]}
    else:
        assert told["error"] == "PermissionError" and "Neither the build directory" in told["message"]


# An access ACL of a form the kernel never stores (a tag it does not know,
# two masks, named entries without a mask, another version) may mean what
# the rule cannot tell: the build directory (root's, 0775, in root's own
# group, so that its ACL is read) then counts as open to others. The shim
# gives every directory the table's value.
@pytest.mark.parametrize(
    ("entries", "version", "place"),
    [
        ([], 2, "build"),
        ([(ACL_USER, "other", 0o7), (ACL_MASK, NO_ID, 0o7)], 2, "temporary"),
        ([(0x40, NO_ID, 0)], 2, "temporary"),
        ([(ACL_USER, "other", 0o7), (ACL_MASK, NO_ID, 0o7), (ACL_MASK, NO_ID, 0)], 2, "temporary"),
        ([(ACL_USER, "other", 0o5)], 2, "temporary"),
        ([], 1, "temporary"),
    ],
    ids=["no-named-entry", "named-user-writes", "unknown-tag", "two-masks", "named-entry-without-mask",
         "another-version"],
)  # fmt: skip
def test_an_access_acl_of_a_form_the_kernel_never_stores_counts_as_open(
    project, tmp_path, preload_shim, other_users, entries, version, place
):
    if not roots_group_is_its_alone():
        pytest.skip("root's group 0 is not root's alone here")
    build = project / "build"
    build.mkdir()
    build.chmod(0o775)
    temporary = tmp_path / "tmp"
    temporary.mkdir(mode=0o700)
    base = [(ACL_USER_OBJ, NO_ID, 0o7), (ACL_GROUP_OBJ, NO_ID, 0o7), (ACL_OTHER, NO_ID, 0o5)]
    named = [(tag, other_users.uids[0] if id == "other" else id, permissions) for tag, id, permissions in entries]
    # In the table's order, not the kernel's: which of two masks comes last matters.
    value = struct.pack("<I", version) + b"".join(struct.pack("<HHI", tag, permissions, id)
                                                  for tag, id, permissions in base + named)  # fmt: skip
    env = preload_shim(TMPDIR=temporary, SHIM_DIRECTORY_ACL=value.hex())
    work = """
sys.path.insert(0, str(po.HERE.parent))
import tempfile
from private_directories import private_directories
po.run("show-gds")
roots = {"build": po.settings.get_build_dir(), "temporary": po.Path(tempfile.gettempdir())}
print(json.dumps([place for place, root in roots.items() if private_directories(root)]))
"""
    child = po.python_in(project, work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    output, errors = child.communicate(timeout=120)
    assert child.returncode == 0, errors
    assert json.loads(output) == [place]


# A file the layout library wrote in a private directory carries, once in
# the project, what a file made in its destination carries: the access ACL
# that the destination's default ACL gives a new file (none where it has
# none) and the mode, never what it inherited in the private directory,
# which lies in a build directory whose default ACL lets a colleague in.
# The destinations are made first, the build directory's default ACL after.
@pytest.mark.parametrize("destination_default", [None, 0o5], ids=["destination-without", "destination-with"])
@pytest.mark.parametrize("operation", ["gds", "show-gds"])
def test_a_published_file_carries_what_a_file_made_in_its_destination_carries(
    project, other_users, operation, destination_default
):
    build = project / "build"
    destination = Path(po.run_in_a_child(project, [operation])[operation]["value"]).parent
    set_access_acl(build, [(ACL_USER, other_users.uids[0], 0o7)], kind="default")
    if destination_default is not None:
        set_access_acl(destination, [(ACL_USER, other_users.uids[0], destination_default)], kind="default")
    made = po.run_in_a_child(project, [operation], umask="002")[operation]
    published = Path(made["value"])
    assert published.parent == destination and private_directories(build) == []
    mask = os.umask(0o002)
    try:
        os.close(os.open(destination / "made-here", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
    finally:
        os.umask(mask)
    made_here = destination / "made-here"
    assert access_acl(published) == access_acl(made_here)
    assert published.stat().st_mode == made_here.stat().st_mode


# A process keeps its private directory in the build directory; then the
# user gives a colleague (or a colleague's group) write through an access
# ACL on the build directory or the project above it, and, at the library's
# open, the colleague swaps the private directory (or the build directory)
# for a link to a place of their choosing, there to overwrite a file of the
# user's. The process walks the path again as it takes its private
# directory, ACLs included: it now works in TMPDIR.
@pytest.mark.parametrize("named", [ACL_USER, ACL_GROUP], ids=["user", "group"])
@pytest.mark.parametrize("where", ["build", "project"])
def test_a_colleague_an_access_acl_lets_write_cannot_swap_the_private_directory(
    open_project, open_directory, tmp_path, preload_shim, other_users, where, named
):
    if not roots_group_is_its_alone():
        pytest.skip("root's group 0 is not root's alone here")
    temporary = open_directory / "tmp"
    temporary.mkdir(mode=0o755)
    racers = open_directory / "racers"
    racers.mkdir()
    racers.chmod(0o1777)
    victims = tmp_path / "victims"
    victims.mkdir()
    victim = victims / LIBRARY_OPERATIONS["show-gds"]
    victim.write_bytes(b"precious")
    build = open_project / "build"
    build.mkdir()
    opened = {"build": build, "project": open_project}[where]
    opened.chmod(0o775)  # in root's own group: still closed
    report = tmp_path / "race"
    swapped = {"build": {"SHIM_RACE_DIRECTORY_LINK": victims},
               "project": {"SHIM_RACE_PARENT_LINK": racers / "planted",
                           "SHIM_RACE_FILE_LINK": victim}}[where]  # fmt: skip
    env = preload_shim(TMPDIR=temporary, SHIM_RACE_UID=other_users.uids[0], SHIM_RACE_GID=other_users.gid,
                       SHIM_RACE_REPORT=report, **swapped)
    colleague = {ACL_USER: other_users.uids[0], ACL_GROUP: other_users.gid}[named]
    made = run_twice(open_project, "show-gds", env, lambda: set_access_acl(opened, [(named, colleague, 0o7)]))
    assert victim.read_bytes() == b"precious"
    assert "error" not in made, made
    (struck,) = report.read_text().splitlines()
    assert struck.startswith(str(temporary)) and struck.endswith(" 0"), struck
    assert Path(made["value"]).is_file() and Path(made["value"]).is_relative_to(build)
    assert private_directories(build) == [] and private_directories(temporary) == []


# The build directory's file system is remounted read-only while a process
# keeps its private directory there: the process still loads the cache, as
# a fresh one would, its private directory now in TMPDIR.
def test_a_build_directory_made_read_only_meanwhile_no_longer_holds_the_private_directory(project, tmp_path):
    temporary = tmp_path / "tmp"
    temporary.mkdir(mode=0o700)
    (project / "build").mkdir()
    work = """
po.run("cache")
kept = places()
mount("-o", "remount,ro", build)
loaded = po.outcome(lambda: po.run("cache-load"))
print(json.dumps({"kept": kept, "loaded": loaded, "then": places()}))
"""
    told = in_a_mount_namespace(project, 'mount("-t", "tmpfs", "-o", "size=16m,mode=755", "tmpfs", build)', work,
                                env={**os.environ, "TMPDIR": str(temporary)})
    assert told == {"kept": ["build"], "loaded": {"value": ["cached"]}, "then": ["build", "temporary"]}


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


# Others may write the build directory, so the library works in TMPDIR,
# which is full: the error says so, naming the project's file, never the
# library's "no space" for a file of the build directory. The library itself
# says nothing when a small file does not fit as it closes it: what it leaves
# (an empty file) never replaces the project's file.
@pytest.mark.parametrize("operation", ["cache", "cache-load", "gds", "show-gds"])
def test_a_full_temporary_directory_is_named_as_such(project, full_temporary_directory, operation):
    build = cached_project(project, SHARED_WITH_ALL) if operation == "cache-load" else project / "build"
    build.mkdir(exist_ok=True)
    build.chmod(SHARED_WITH_ALL)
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


@pytest.mark.parametrize("build_mode", [0o755, SHARED_WITH_ALL],
                         ids=["in-the-build-directory", "in-the-temporary-directory"])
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


# Another process sweeps the temporary directory (as every process does the
# first time it makes a private directory there) between our process's
# making its private directory and opening it, and takes it for a leftover:
# a new one is made.
def test_a_private_directory_swept_before_it_is_opened_is_made_anew(project, tmp_path, paused):
    build = project / "build"
    build.mkdir(mode=SHARED_WITH_ALL)
    build.chmod(SHARED_WITH_ALL)
    temporary = tmp_path / "tmp"
    temporary.mkdir(mode=0o700)
    work = "print(json.dumps(po.outcome(lambda: po.run('show-gds'))))"
    child = paused(project, "swept", work, env={"TMPDIR": str(temporary)}, SHIM_PAUSE_MADE=f"{PREFIX}*")
    reached = child.wait_for("made")
    assert reached is not None, child.finish()
    made = Path(reached[1])
    assert made.parent == temporary

    sweeper = po.run_in_a_child(project, ["show-gds"], setup=po.with_temporary_root(temporary))

    assert "error" not in sweeper["show-gds"] and not made.exists()
    child.go("made")
    output, errors = child.process.communicate(timeout=60)
    assert child.process.returncode == 0, errors
    assert "error" not in json.loads(output), output
    assert private_directories(temporary) == []


# A cell's write forks once the library has written its file, and the child
# returns into the system, in the operation its parent began. Before that,
# the child opens a directory of its own at the descriptor number of the
# private directory (which the fork closed there) and, when told to, makes a
# show file of its own (so it takes a private directory of its own while
# its thread is in the middle of the parent's).
FORK_IN_A_WRITE = """
import warnings
warnings.simplefilter("ignore", DeprecationWarning)
own, makes_its_own = po.Path(sys.argv[4]), sys.argv[5] == "True"
forked = []

def fork_into_the_system(path):
    private = str(path.parent)
    (number,) = [int(n) for n in os.listdir("/proc/self/fd") if os.path.realpath(f"/proc/self/fd/{n}") == private]
    child = os.fork()
    if child == 0:
        descriptor = os.open(own, os.O_RDONLY | os.O_DIRECTORY)  # the lowest free number, as a rule that one
        if descriptor != number:
            os.dup2(descriptor, number)
            os.close(descriptor)
        if makes_its_own:
            print(json.dumps({"child's own": po.outcome(lambda: str(po.make("show-gds")))}), flush=True)
        return
    forked.append(os.waitpid(child, 0)[1])

done = po.outcome(lambda: po.show_with_a_pause("forked", fork_into_the_system))
if not forked:
    print(json.dumps({"child": done, "own": sorted(os.listdir(own))}), flush=True)
    sys.exit(0)
print(json.dumps({"parent": done, "status": forked[0]}), flush=True)
"""


@pytest.mark.parametrize("makes_its_own", [False, True], ids=["returns", "makes-its-own-then-returns"])
def test_a_forked_child_cannot_go_on_with_an_operation_its_parent_began(project, tmp_path, makes_its_own):
    own = tmp_path / "own"
    own.mkdir()
    for name in ("a", "b", "c"):
        (own / name).write_text(name)
    child = po.python_in(project, FORK_IN_A_WRITE, own, makes_its_own, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    output, errors = child.communicate(timeout=60)
    assert child.returncode == 0, errors
    told = {key: value for line in output.splitlines() for key, value in json.loads(line).items()}
    shown = project / "build" / "gds" / "show" / "forked.gds"
    assert told["child"]["error"] == "OSError", told
    assert told["child"]["message"].startswith(f"The work on {str(shown)!r} began in process "), told
    assert "a forked child (process " in told["child"]["message"]
    assert told["own"] == ["a", "b", "c"] and [path.read_text() for path in sorted(own.iterdir())] == ["a", "b", "c"]
    if makes_its_own:
        assert Path(told["child's own"]["value"]).is_file(), told
    assert (told["parent"], told["status"]) == ({"value": None}, 0), told
    assert shown.read_bytes().startswith(b"\x00\x06\x00\x02")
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
