"""Fixtures of the tests of the one writer and the private directories: a
project whose every output can be made (project_outputs.py), and child
processes held at the shim's pause points."""

import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import project_outputs as po


@pytest.fixture
def project(tmp_path, monkeypatch):
    """The project at tmp_path/proj, configured in this process; its build
    directory does not exist yet, and the process's cell library is empty
    (tests of other modules in this process may have left cells there)."""
    po.ql.celldb.clear()
    root = tmp_path / "proj"
    po.make_project(root)
    po.configure(root, tmp_path / "factories.sqlite", patch=monkeypatch.setattr)
    yield root
    po.reset()


@pytest.fixture
def open_directory():
    """A directory of its own (mode 0755) under the system's temporary
    directory, which other users can reach (tmp_path lies in one of root's alone)."""
    directory = Path(tempfile.mkdtemp())
    directory.chmod(0o755)
    yield directory
    shutil.rmtree(directory)


@pytest.fixture
def open_project(open_directory, monkeypatch):
    """A project as `project` in `open_directory`, so that other users can reach its files."""
    po.ql.celldb.clear()
    root = open_directory / "proj"
    po.make_project(root)
    po.configure(root, open_directory / "factories.sqlite", patch=monkeypatch.setattr)
    yield root
    po.reset()


class Paused:
    """A child process (project_outputs.python_in) whose steps stop at the
    shim's pause points until a test releases them."""

    def __init__(self, root, directory, work, args, env, umask):
        self.directory = directory
        self.process = po.python_in(root, work, *args, umask=umask, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def events(self):
        """{point: path} of the pause points reached so far."""
        try:
            text = (self.directory / "events").read_text()
        except FileNotFoundError:
            return {}
        # A line still being written has no end yet.
        return dict(line.split(" ", 1) for line in text.split("\n")[:-1])

    def wait_for(self, *points, timeout=20):
        """(point, path) of the first of `points` reached, or None when the
        process ended without reaching any."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ended = self.process.poll() is not None
            events = self.events()
            for point in points:
                if point in events:
                    return point, events[point]
            if ended:
                return None
            time.sleep(0.005)
        raise AssertionError(f"no pause at {points} in {timeout} s; reached {self.events()}")

    def go(self, point):
        (self.directory / f"go-{point}").touch()

    def finish(self):
        """(exit status, error output), every point released."""
        for point in ("created", "unlink", "rename", "made"):
            self.go(point)
        _, errors = self.process.communicate(timeout=60)
        return self.process.returncode, errors

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()


@pytest.fixture
def paused(tmp_path, preload_shim):
    """Starts a Paused child: `paused(root, name, work, *args, umask="022",
    env=None, **points)`; every child still running at the end is killed."""
    children = []

    def start(root, name, work, *args, umask="022", env=None, **points):
        directory = tmp_path / f"pauses-{name}"
        directory.mkdir()
        shimmed = preload_shim(SHIM_PAUSE_DIR=directory, **points)
        shimmed.update(env or {})
        child = Paused(root, directory, work, args, shimmed, umask)
        children.append(child)
        return child

    yield start
    for child in children:
        child.kill()
