"""Fixtures of the layout-cache tests: a scratch project, its own factory
database and an empty process-wide cell library."""

import contextlib
import grp
import os
import pwd
import shutil
import tempfile
from pathlib import Path
from types import SimpleNamespace

import pytest

import quillet
from vorlane import settings
from vorlane.core import database
from vorlane.models import FactoryRecord


@contextlib.contextmanager
def configured(root, database_file):
    """The project `root` (made here) configured, with an empty library."""
    root.mkdir()
    (root / "pyproject.toml").write_text('[tool.vorlane]\nname = "proj"\n')
    settings.configure(root)
    database.configure(database_file)
    layers = snapshot_layers()
    quillet.celldb.clear()
    try:
        yield root
    finally:
        restore_layers(layers)
        database.reset()
        settings.reset()


@pytest.fixture
def project(tmp_path):
    """A project in tmp_path whose build directory does not exist yet."""
    with configured(tmp_path / "proj", tmp_path / "factories.sqlite") as root:
        yield root


@pytest.fixture
def open_project(tmp_path):
    """A project as above that other users can reach (tmp_path lies in a
    directory of root's alone): in a directory of its own, mode 0755, under
    the system's temporary directory."""
    parent = Path(tempfile.mkdtemp())
    parent.chmod(0o755)
    try:
        with configured(parent / "proj", tmp_path / "factories.sqlite") as root:
            root.chmod(0o755)
            yield root
    finally:
        shutil.rmtree(parent)


def unused_ids(count, taken):
    ids = []
    candidate = 42430
    while len(ids) < count:
        try:
            taken(candidate)
        except KeyError:
            ids.append(candidate)
        candidate += 1
    return ids


@pytest.fixture
def other_users():
    """A group and two users of it that this machine does not know (the
    processes that act as them set their ids themselves). Needs root."""
    if os.geteuid() != 0:
        pytest.skip("acting as other users needs root")
    (gid,) = unused_ids(1, grp.getgrgid)
    return SimpleNamespace(gid=gid, uids=unused_ids(2, pwd.getpwuid))


def snapshot_layers():
    layout = quillet.celldb.layout
    return [(index, layout.get_info(index)) for index in layout.layer_indexes()]


def restore_layers(layers):
    """An empty library with the layer table it had: a cache load drops the
    layers, and the PDKs' layer enumerations hold the old indices."""
    quillet.celldb.clear(keep_layers=False)
    layout = quillet.celldb.layout
    for index, info in layers:
        layout.insert_layer_at(index, info)


class Library:
    """Builds cells in the process-wide library, with factories and records."""

    def cell(self, name, factory=None, *, uses=()):
        component = quillet.Component(name)
        if factory is not None:
            component.base.factory_name = factory
            if not database.get_factories_by_name(factory):
                database.add_factories(FactoryRecord(name=factory, status="SUCCESS"))
        for child in uses:
            component.add_ref(child)
        return component

    @staticmethod
    def statuses():
        return {name: record.status for name, record in database.get_all_factories().items()}

    @staticmethod
    def registered():
        return {index: tkcell.name for index, tkcell in quillet.celldb.tkcells.items()}


@pytest.fixture
def library(project):
    return Library()


class RecordingDatabase:
    """Stands in front of the factory database and records the pruning calls."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        real = getattr(database, name)

        def record(*args, **kwargs):
            self.calls.append((name, args))
            return real(*args, **kwargs)

        return record


@pytest.fixture
def recording_db(monkeypatch, project):
    from vorlane.core import celldb

    recorder = RecordingDatabase()
    monkeypatch.setattr(celldb, "db", recorder)
    return recorder


# Preloaded into a child process, it stands where the layout library opens
# its files (by path, whole paths only: the module itself opens entries
# relative to a directory). At the first open of a path whose last component
# is SHIM_NAME it can:
# - act first as another user (SHIM_UID, SHIM_GID) with what that user may
#   do at that moment: move the file aside and put a link to SHIM_FILE_TARGET
#   at its name, move its directory aside and put a link to SHIM_DIR_TARGET
#   at the directory's name. SHIM_REPORT gets "<path> <what succeeded>"
#   (bit 1 the file moved, 2 the file's link, 4 the directory's link);
# - fail that open with the errno SHIM_FAIL_ERRNO.
# With SHIM_NO_PROC set, every open, readlink and realpath under /proc fails
# with ENOENT, as on a system without /proc.
_LIBRARY_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static int fired = 0;

static int is_under_proc(const char* path) {
  return getenv("SHIM_NO_PROC") != NULL && path != NULL && strncmp(path, "/proc", 5) == 0 &&
         (path[5] == '\0' || path[5] == '/');
}

static int is_watched(const char* path) {
  const char* name = getenv("SHIM_NAME");
  if (name == NULL || path == NULL || path[0] != '/' || fired) return 0;
  return strcmp(strrchr(path, '/') + 1, name) == 0;
}

static void act_as_the_other_user(const char* path) {
  const char* uid = getenv("SHIM_UID");
  if (uid == NULL) return;
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", path);
  char* cut = strrchr(dir, '/');
  while (cut > dir && cut[-1] == '/') --cut;  /* the library writes "<directory>//<name>" */
  *cut = '\0';
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, NULL) != 0 || setgid(atoi(getenv("SHIM_GID"))) != 0 || setuid(atoi(uid)) != 0) _exit(64);
    char aside[4200];
    int done = 0;
    snprintf(aside, sizeof aside, "%s.moved", path);
    if (rename(path, aside) == 0) done |= 1;
    if (symlink(getenv("SHIM_FILE_TARGET"), path) == 0) done |= 2;
    snprintf(aside, sizeof aside, "%s.moved", dir);
    if (rename(dir, aside) == 0 && symlink(getenv("SHIM_DIR_TARGET"), dir) == 0) done |= 4;
    _exit(done);
  }
  int status = 0;
  waitpid(child, &status, 0);
  FILE* report = fopen(getenv("SHIM_REPORT"), "ae");
  if (report != NULL) {
    fprintf(report, "%s %d\n", path, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    fclose(report);
  }
}

/* 0 to go on with the real call, -1 (errno set) to fail it. */
static int before_open(const char* path) {
  if (is_under_proc(path)) {
    errno = ENOENT;
    return -1;
  }
  if (!is_watched(path)) return 0;
  fired = 1;
  act_as_the_other_user(path);
  const char* failure = getenv("SHIM_FAIL_ERRNO");
  if (failure != NULL) {
    errno = atoi(failure);
    return -1;
  }
  return 0;
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

/* open(2) and its kin: the mode argument is there only with O_CREAT or O_TMPFILE. */
#define WRAP_OPEN(name, type, declared, passed)                                 \
  int name declared {                                                           \
    va_list args;                                                               \
    va_start(args, flags);                                                      \
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0; \
    va_end(args);                                                               \
    if (before_open(path) < 0) return -1;                                       \
    return REAL(#name, type) passed;                                            \
  }

WRAP_OPEN(open, int (*)(const char*, int, ...), (const char* path, int flags, ...), (path, flags, mode))
WRAP_OPEN(open64, int (*)(const char*, int, ...), (const char* path, int flags, ...), (path, flags, mode))
WRAP_OPEN(openat, int (*)(int, const char*, int, ...), (int dir, const char* path, int flags, ...),
          (dir, path, flags, mode))
WRAP_OPEN(openat64, int (*)(int, const char*, int, ...), (int dir, const char* path, int flags, ...),
          (dir, path, flags, mode))

FILE* fopen(const char* path, const char* how) {
  if (before_open(path) < 0) return NULL;
  return REAL("fopen", FILE* (*)(const char*, const char*))(path, how);
}

FILE* fopen64(const char* path, const char* how) {
  if (before_open(path) < 0) return NULL;
  return REAL("fopen64", FILE* (*)(const char*, const char*))(path, how);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
  if (is_under_proc(path)) {
    errno = ENOENT;
    return -1;
  }
  return REAL("readlink", ssize_t (*)(const char*, char*, size_t))(path, buffer, size);
}

/* The C library's own realpath reads links without passing through readlink above. */
char* realpath(const char* path, char* resolved) {
  if (is_under_proc(path)) {
    errno = ENOENT;
    return NULL;
  }
  return REAL("realpath", char* (*)(const char*, char*))(path, resolved);
}
"""


@pytest.fixture(scope="session")
def library_shim(preloaded):
    """`environment(**variables)` with the shim above preloaded."""
    return preloaded(_LIBRARY_SHIM)
