"""The private directories the system keeps for the files that outside
libraries read and write by name: one per build directory and process,
locked (flock) for as long as the process lives, emptied after each
operation. One that no process holds was left by a process that died."""

import fcntl
import os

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
