"""Where a benchmark puts the files it times: on a disk, and in memory.

The system's temporary directory is no disk everywhere: Debian 13 mounts
/tmp as tmpfs, so a run "on the disk" there would be a second run in
memory. Each place is named with the file system it really is on, read
from the kernel's mount table, and by a path that says nothing of the
machine: relative to the checkout, or under "<tmp>", the system's
temporary directory.
"""

import os
import tempfile
from pathlib import Path

# File systems that keep their files in memory only.
MEMORY = {"tmpfs", "ramfs"}
CHECKOUT = Path(__file__).resolve().parents[1]
# A directory of the repository's build tree: the disk when the temporary
# directory is in memory.
BUILD = CHECKOUT / "build" / "bench"
MOUNTS = Path("/proc/self/mounts")
# The system's temporary directory as the script found it, before a
# benchmark points TMPDIR at a directory of its own under it.
TEMPORARY = Path(os.path.realpath(tempfile.gettempdir()))


def shown(path):
    """`path` as a benchmark prints it: relative to the checkout when it lies
    in it, as "<tmp>/..." when it lies in the system's temporary directory,
    else as it is."""
    real = Path(os.path.realpath(path))
    for base, name in ((CHECKOUT, None), (TEMPORARY, "<tmp>")):
        if real.is_relative_to(base):
            inside = real.relative_to(base)
            if name is None:
                return str(inside)
            return name if inside == Path() else f"{name}/{inside}"
    return str(path)


def file_system(path):
    """The type of the file system holding `path` (the mount point that is
    its longest prefix), or "unknown" where the mount table cannot be read."""
    path = os.path.realpath(path)
    best, kind = "", "unknown"
    try:
        lines = MOUNTS.read_text().splitlines()
    except OSError:
        return kind
    for line in lines:
        fields = line.split()
        if len(fields) < 3:
            continue
        # Spaces and the like in a mount point are written as octal escapes.
        point = fields[1].encode().decode("unicode_escape")
        inside = path == point or path.startswith(point.rstrip("/") + "/")
        if inside and len(point) >= len(best):
            best, kind = point, fields[2]
    return kind


def described(path):
    kind = file_system(path)
    return f"{shown(path)}, {kind}{' (memory)' if kind in MEMORY else ''}"


def places():
    """[(where, directory)]: a directory on a disk and one in memory, each
    where the machine has one, `where` naming the file system."""
    found = []
    temporary = Path(tempfile.gettempdir())
    disk = temporary if file_system(temporary) not in MEMORY else BUILD
    if disk == BUILD:
        BUILD.mkdir(parents=True, exist_ok=True)
    if file_system(disk) not in MEMORY:
        found.append((f"on the disk ({described(disk)})", disk))
    memory = next((path for path in (Path("/dev/shm"), temporary)
                   if path.is_dir() and file_system(path) in MEMORY), None)
    if memory:
        found.append((f"in memory ({described(memory)})", memory))
    return found
