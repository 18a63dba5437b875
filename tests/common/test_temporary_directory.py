"""The files the system writes under the temporary directory by name: the
technology directory of an extraction, the 3D export's GDS file, the
connectivity check's report and the outside LVS engine's run directory.
The temporary directory, and every directory above it, must keep other
users out (as the private directories' parents must): elsewhere another
user could swap an entry for a link between the file's making and the
library's open, and have the write land on a file of ours."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from private_directories import ACL_USER, roots_group_is_its_alone, set_access_acl

# A child's script: `operation` with TMPDIR at argv[2], after the set-up in
# argv[3] (a directory of its files); prints {"value": ...} or {"error":
# type, "message": text}.
OPERATION = r"""
import json, sys
from pathlib import Path

import klayout.db as kdb

from vorlane import settings

operation, files = sys.argv[1], Path(sys.argv[3])
(files / "pyproject.toml").write_text('[project]\nname = "proj"\n\n[tool.vorlane]\n')
settings.configure(files)


def gds():
    path = files / "layout.gds"
    layout = kdb.Layout()
    top = layout.create_cell("TOP")
    top.shapes(layout.layer(1, 0)).insert(kdb.Box(0, 0, 1000, 500))
    layout.write(str(path))
    return path


def technology():
    from quillet.generic_tech import get_generic_pdk
    from vorlane.core import linkscan

    get_generic_pdk().activate()
    linkscan.get_l2n(gds())
    return "extracted"


def export():
    from quillet.components import waveguide
    from quillet.generic_tech import get_generic_pdk
    from vorlane.core import solidview

    get_generic_pdk().activate()
    return solidview.to_3D_viewer(waveguide(length=5.0)).name


def connectivity():
    from vorlane.core import check

    return check.check_conn(gds(), verbose=False)[:5]


def outside_lvs():
    import norrik
    from vorlane.core import lvs

    class Cell:
        name = "top"

        def write(self, path):
            Path(path).write_bytes(b"layout")

    lvs._build_recursive_netlist = lambda ref: {"top": {}}
    norrik.lvs_rdb = lambda path, netlist, *, top_cell: Path(path).read_text()
    return lvs._run_norrik_lvs(Cell(), "top.pic.yml")


work = {"technology": technology, "export": export, "connectivity": connectivity, "outside-lvs": outside_lvs}
try:
    told = {"value": work[operation]()}
except Exception as error:
    told = {"error": type(error).__name__, "message": str(error)}
print(json.dumps(told))
"""

# For each write: what the outside library opens by name, how many opens
# of that name come before it (the file's own making), what another user
# swaps for a link at that moment (the shim's racer), what the operation
# gives when it is done, and whether the file lies in the temporary
# directory itself (the layout library moves it aside and makes it anew by
# name: its name is free for a moment).
WRITES = {
    "technology": ("tech.lyt", 0, "parent", "extracted", False),
    "export": ("tmp????????.gds", 1, "file", "Layers", True),
    "connectivity": ("tmp????????", 1, "file", "<?xml", True),
    "outside-lvs": ("lvs.gds", 0, "directory", "layout", False),
}


def kernel_guards_sticky_directories():
    """Whether the kernel follows no link and opens no file that another user
    put into a sticky directory everyone may write."""
    settings = [Path("/proc/sys/fs", name) for name in ("protected_symlinks", "protected_regular")]
    return all(setting.exists() and setting.read_text().strip() not in ("", "0") for setting in settings)


def run(operation, temporary, files, env):
    child = subprocess.run([sys.executable, "-c", OPERATION, operation, str(temporary), str(files)],
                           env={**env, "TMPDIR": str(temporary)}, capture_output=True, text=True, timeout=120)  # fmt: skip
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


def refusal(temporary, file_in_it=False):
    if file_in_it:
        return (
            f"The temporary directory {str(temporary)!r} (TMPDIR) cannot be used: a file the system makes there is "
            "written again by name by the layout library, which makes it anew, so no other user may add entries to "
            "it; a sticky directory that everyone may write passes only where the kernel keeps other users' links and "
            "files there from being opened (fs.protected_symlinks and fs.protected_regular). Point TMPDIR at a "
            "private directory (mode 0700)."
        )
    return (
        f"The temporary directory {str(temporary)!r} (TMPDIR) cannot be used: the files the system writes there are "
        "opened by name, so it and every directory above it must belong to you or root, be writable by others only "
        "when sticky, and by its group only when sticky or when that group is its owner's alone, and give no other "
        "user or group write through an access ACL, and a link on its path counts only where you or root made it. "
        "Point TMPDIR at a private directory (mode 0700) or a sticky one (mode 1777)."
    )


# TMPDIR is open to another user (to everyone without the sticky bit, or to
# them through an ACL entry) or not (private, or sticky). Where it is open,
# nothing is written there: at the library's open that user would have
# swapped the file, its directory or the directory above for a link to a
# file of ours. Where it is not, the write goes on and the other user's
# swap fails. A sticky one holds the files that lie in it only where the
# kernel guards it: the name of a file the library makes anew is free for a
# moment, and another user could put a link there.
@pytest.mark.parametrize("tmpdir", ["open-to-all", "acl-entry", "private", "sticky"])
@pytest.mark.parametrize("operation", list(WRITES))
def test_no_write_under_a_temporary_directory_another_user_can_change(
    open_directory, tmp_path, preload_shim, other_users, operation, tmpdir
):
    if tmpdir == "acl-entry" and not roots_group_is_its_alone():
        pytest.skip("root's group 0 is not root's alone here")
    temporary = open_directory / "tmp"
    temporary.mkdir()
    temporary.chmod({"open-to-all": 0o777, "acl-entry": 0o770, "private": 0o700, "sticky": 0o1777}[tmpdir])
    if tmpdir == "acl-entry":
        set_access_acl(temporary, [(ACL_USER, other_users.uids[0], 0o7)])
    racers = open_directory / "racers"
    racers.mkdir()
    racers.chmod(0o1777)
    victims = tmp_path / "victims"
    victims.mkdir()
    watched, skipped, swapped, done, file_in_it = WRITES[operation]
    victim = victims / ("lvs.gds" if swapped == "directory" else "victim")
    victim.write_bytes(b"precious")
    files = tmp_path / "files"
    files.mkdir()
    report = tmp_path / "race"
    links = {"file": {"SHIM_RACE_FILE_LINK": victim},
             "directory": {"SHIM_RACE_DIRECTORY_LINK": victims},
             "parent": {"SHIM_RACE_PARENT_LINK": racers / "planted", "SHIM_RACE_FILE_LINK": victim}}[swapped]  # fmt: skip
    env = preload_shim(SHIM_WATCHED_NAME=watched, SHIM_WATCHED_SKIP=skipped, SHIM_RACE_UID=other_users.uids[0],
                       SHIM_RACE_GID=other_users.gid, SHIM_RACE_REPORT=report, **links)  # fmt: skip

    told = run(operation, temporary, files, env)

    assert victim.read_bytes() == b"precious"
    unguarded = tmpdir == "sticky" and file_in_it and not kernel_guards_sticky_directories()
    if tmpdir in ("open-to-all", "acl-entry") or unguarded:
        assert told == {"error": "PermissionError", "message": refusal(temporary, unguarded)}
        assert not report.exists()  # the library never opened its file there
        assert list(temporary.iterdir()) == []
        return
    assert told.get("value", "").startswith(done), told
    (struck,) = report.read_text().splitlines()
    assert struck.startswith(str(temporary)) and struck.endswith(" 0"), struck  # the swap failed


# The path TMPDIR gives may pass through links: one this user made, in a
# directory that keeps others out, is followed (where it leads is checked
# as well); one that another user made in a sticky directory, or one in a
# directory others may change, is not. The connectivity check stands for
# every write.
@pytest.mark.parametrize(
    ("link_in", "link_owner", "target_in", "passes"),
    [
        ("closed", "self", "closed", True),
        ("sticky", "self", "closed", True),
        ("sticky", "other", "closed", False),
        ("open", "self", "closed", False),
        ("closed", "self", "open", False),
    ],
    ids=["own-link", "own-link-in-sticky", "another-users-link", "link-in-open-directory", "link-to-open-directory"],
)  # fmt: skip
def test_a_link_on_the_temporary_directorys_path_counts_where_its_maker_could_change_it(
    open_directory, tmp_path, other_users, link_in, link_owner, target_in, passes
):
    places = {}
    for name, mode in (("closed", 0o755), ("sticky", 0o1777), ("open", 0o777)):
        places[name] = open_directory / name
        places[name].mkdir()
        places[name].chmod(mode)
    target = places[target_in] / "tmp"
    target.mkdir(mode=0o700)
    link = places[link_in] / "link"
    link.symlink_to(target)
    if link_owner == "other":
        os.lchown(link, other_users.uids[0], other_users.gid)
    files = tmp_path / "files"
    files.mkdir()
    told = run("connectivity", link, files, dict(os.environ))
    assert told == ({"value": "<?xml"} if passes else {"error": "PermissionError", "message": refusal(link)})
    assert list(target.iterdir()) == []
