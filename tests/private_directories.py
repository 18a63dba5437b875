"""The private directories the system keeps for the files that outside
libraries read and write by name: one per build directory and process,
locked (flock) for as long as the process lives, emptied after each
operation. One that no process holds was left by a process that died."""

import errno
import fcntl
import grp
import os
import pwd
import struct

import pytest

PREFIX = ".vorlane-"
# A mode under which a directory cannot hold private directories, whoever
# its group is: others may write it and it is not sticky.
SHARED_WITH_ALL = 0o777


def is_held(path):
    """Whether a living process holds the private directory at `path`."""
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(descriptor)
    return False


def share_with_group(directory, gid):
    """Gives the directory `directory` to the group `gid`, whose members may
    then write it (set-group-ID, 2775), as a team's shared directory."""
    os.chown(directory, -1, gid)
    directory.chmod(0o2775)


# An access ACL's entries, by tag, as the kernel keeps them in the extended
# attribute system.posix_acl_access: a version word (2), then per entry a
# tag, permissions (rwx as in a mode) and an id, little-endian.
ACL_USER_OBJ, ACL_USER, ACL_GROUP_OBJ, ACL_GROUP, ACL_MASK, ACL_OTHER = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
NO_ID = 0xFFFFFFFF


def acl_value(entries):
    """The extended attribute's value of the ACL `entries` ([(tag, id, permissions)])."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, permissions, id)
                                           for tag, id, permissions in sorted(entries))  # fmt: skip


def set_access_acl(directory, named, mask=0o7, kind="access"):
    """Gives `directory` the access ACL its mode makes, with the named users
    and groups `named` ([(ACL_USER or ACL_GROUP, id, permissions)]) and the
    mask `mask` added, as `setfacl -m` does (its mode's group bits show the
    mask then); with `kind` "default", the same as its default ACL (what a
    file made in it gets). Skips where the file system takes no ACLs."""
    mode = directory.stat().st_mode
    entries = [(ACL_USER_OBJ, NO_ID, mode >> 6 & 7), (ACL_GROUP_OBJ, NO_ID, mode >> 3 & 7),
               (ACL_MASK, NO_ID, mask), (ACL_OTHER, NO_ID, mode & 7), *named]  # fmt: skip
    try:
        os.setxattr(directory, f"system.posix_acl_{kind}", acl_value(entries))
    except OSError as error:
        if error.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            pytest.skip(f"the file system of {directory} takes no ACLs")
        raise


def access_acl(path):
    """The access ACL of `path` as [(tag, id, permissions)], or None where it has none."""
    try:
        value = os.getxattr(path, "system.posix_acl_access", follow_symlinks=False)
    except OSError as error:
        if error.errno == errno.ENODATA:
            return None
        raise
    return [(tag, id, permissions) for tag, permissions, id in struct.iter_unpack("<HHI", value[4:])]


def readers_that_cannot_write(path):
    """The entries of the access ACL of `path` that read but do not write within its mask."""
    entries = access_acl(path) or []
    mask = next((permissions for tag, _, permissions in entries if tag == ACL_MASK), 0o7)
    bound = (ACL_USER, ACL_GROUP, ACL_GROUP_OBJ)
    return [(tag, id) for tag, id, permissions in entries if tag != ACL_USER_OBJ
            and ((permissions & mask) if tag in bound else permissions) & 0o6 == 0o4]  # fmt: skip


def roots_group_is_its_alone():
    """Whether group 0 is root's private group (no other user's primary group or member)."""
    members = set(grp.getgrgid(0).gr_mem) | {user.pw_name for user in pwd.getpwall() if user.pw_gid == 0}
    return members <= {"root"}


def private_directories(directory):
    return sorted(path for path in directory.iterdir() if path.name.startswith(PREFIX))


def left_behind(directory, *expected):
    """The names in `directory` besides `expected` and the private
    directories that living processes hold (which must be empty between
    operations)."""
    names = []
    for path in sorted(directory.iterdir()):
        if path.name in expected:
            continue
        if path.name.startswith(PREFIX) and not path.is_symlink() and is_held(path):
            assert list(path.iterdir()) == [], f"{path} holds files between operations"
            continue
        names.append(path.name)
    return names
