"""The private directories the system keeps for the files that outside
libraries read and write by name: one per build directory and process,
locked (flock) for as long as the process lives, emptied after each
operation. One that no process holds was left by a process that died."""

import fcntl
import os

PREFIX = ".vorlane-"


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
