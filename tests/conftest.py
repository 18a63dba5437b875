"""Fixtures shared by the tests of the core modules."""

import grp
import http.server
import importlib
import itertools
import os
import pwd
import shutil
import ssl
import subprocess
import sys
import textwrap
import threading
from types import SimpleNamespace

import pytest

_counter = itertools.count()


@pytest.fixture
def scratch_modules(tmp_path, monkeypatch):
    """Writes throw-away modules under unique names and importable from tmp_path.

    Returns a function `write(source, name=None) -> module name`. Every module
    it wrote is removed from sys.modules afterwards, so process-wide state
    keyed by module name never leaks between tests.
    """
    monkeypatch.syspath_prepend(str(tmp_path))
    written = []

    def write(source="", name=None, package=False):
        name = name or f"scratch_{next(_counter)}"
        if package:
            (tmp_path / name).mkdir()
            path = tmp_path / name / "__init__.py"
        else:
            path = tmp_path.joinpath(*name.split(".")).with_suffix(".py")
        path.write_text(textwrap.dedent(source))
        written.append(name)
        importlib.invalidate_caches()
        return name

    yield write
    for name in written:
        for loaded in [m for m in sys.modules if m == name or m.startswith(name + ".")]:
            sys.modules.pop(loaded, None)


def is_lazy_binding(value, module_name, function_name=None):
    """Whether a module-level name is the lazy binding of its target.

    A binding is a placeholder until its target is loaded through a
    placeholder of that name; a module executed after that gets the loaded
    object itself from the memo, so both forms are right.
    """
    from vorlane.core import lazy

    if function_name is None:
        if isinstance(value, lazy.LazyModule):
            return value.module_name == module_name
        return value is sys.modules.get(module_name)
    if isinstance(value, lazy.LazyCallable):
        return (value.module_name, value.function_name) == (module_name, function_name)
    module = sys.modules.get(module_name)
    return module is not None and value is getattr(module, function_name, None)


@pytest.fixture
def lazy_binding():
    """The check `is_lazy_binding(value, module_name, function_name=None)`."""
    return is_lazy_binding


@pytest.fixture(scope="session")
def self_signed_certificate(tmp_path_factory):
    """(certificate, key) files of a self-signed certificate for 127.0.0.1, trusted by nobody."""
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command is needed to make a certificate")
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, capture_output=True,
    )  # fmt: skip
    return cert, key


@pytest.fixture
def untrusted_https(self_signed_certificate):
    """An HTTPS server on 127.0.0.1 with a self-signed certificate. It answers every GET and POST
    with 200; `requests` counts those that got through the handshake."""
    cert, key = self_signed_certificate
    received = []

    class Handler(http.server.BaseHTTPRequestHandler):
        timeout = 5

        def _answer(self):
            received.append(self.path)
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        do_GET = do_POST = _answer

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)  # failed handshakes are dropped
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    server.url = f"https://127.0.0.1:{server.server_address[1]}"
    server.certificate = cert
    server.requests = received
    yield server
    server.shutdown()
    server.server_close()
    thread.join(5)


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



# Preloaded into a child process, it replaces some C library calls:
# - fsync of a directory fails with the errno given in SHIM_DIRECTORY_FSYNC_ERRNO
#   (a file system that refuses to flush directories, or one that fails);
# - fsync of a regular file waits while the file SHIM_FSYNC_HOLD exists, after
#   making the file named by that name plus ".reached" (a flush that takes
#   until the test lets it end); fsync of a directory does the same with
#   SHIM_DIRECTORY_FSYNC_HOLD;
# - a directory listing opened on a descriptor that a new program would
#   inherit adds a line to the file named by SHIM_INHERITABLE_REPORT;
# - answers of file systems and set-ups that a test cannot make:
#     SHIM_WRITE_NAME      a file whose name (the last component of its
#                          descriptor's path) matches this pattern (fnmatch)
#                          takes at most SHIM_WRITE_LIMIT bytes (default 0):
#                          a write past that writes what fits, a write at it
#                          fails with the errno SHIM_WRITE_ERRNO (default
#                          ENOSPC), as on a full file system or over a quota;
#     SHIM_NO_BLOCKS       statvfs and statfs report no blocks at all (as
#                          ramfs and some FUSE file systems do);
#     SHIM_FCHOWN_ERRNO    fchown fails with this errno;
#     SHIM_EXCHANGE_ERRNO  renameat2 with RENAME_EXCHANGE fails with this
#                          errno (a file system that cannot exchange);
# - a race at a library's open: the first file opened by a whole path whose
#   last component matches the pattern SHIM_WATCHED_NAME (fnmatch; a library
#   opens its file by path, the system's own code opens entries relative to a
#   directory) first meets a racing process. For each of these given, in this
#   order, the racer moves an entry aside (to its name plus ".moved") and puts
#   a link to the given target at its name:
#     SHIM_RACE_FILE_LINK       the file being opened;
#     SHIM_RACE_DIRECTORY_LINK  its directory;
#     SHIM_RACE_PARENT_LINK     the directory above that, whose target the
#                               racer first makes a copy of the path below:
#                               a directory named like the file's directory
#                               holding, at the file's name, a link to
#                               SHIM_RACE_FILE_LINK;
#     SHIM_RACE_ENTRY           the entry at that path, linked to SHIM_RACE_ENTRY_LINK.
#   The racer is a child process, which acts as another user when
#   SHIM_RACE_UID and SHIM_RACE_GID are given (doing what that user may at that
#   moment). SHIM_RACE_REPORT gets "<path opened> <links planted>", bits 1, 2,
#   4 and 8 in the order above. Then that open fails with the errno
#   SHIM_WATCHED_FAIL_ERRNO, if given. With SHIM_WATCHED_SKIP given, that
#   many such opens go by first (a file made by name, then opened by name
#   again);
# - pause points, for a forced order of steps between processes, each taken
#   at most once per process: a step on an entry whose name (the last
#   component) matches the pattern given (fnmatch) appends
#   "<point> <directory>/<name>" to SHIM_PAUSE_DIR/events, then waits until
#   the file SHIM_PAUSE_DIR/go-<point> exists, for at most SHIM_PAUSE_TIMEOUT
#   seconds (default 20, so that a pause a test never releases holds nothing
#   up for good). The points:
#     SHIM_PAUSE_CREATED  ("created") right after an open that created the
#                         entry (O_CREAT|O_EXCL), before anything else is done with it;
#     SHIM_PAUSE_UNLINK   ("unlink") right before an unlinkat of the entry;
#     SHIM_PAUSE_RENAME   ("rename") right before a renameat or renameat2
#                         from or to the entry;
#     SHIM_PAUSE_MADE     ("made") right after a mkdirat that made the entry;
# - with SHIM_NO_PROC set, every open, readlink, realpath and getxattr under
#   /proc fails with ENOENT, as on a system without /proc;
# - with SHIM_DIRECTORY_ACL given (hexadecimal bytes), every directory's
#   access ACL reads as that value (getxattr and fgetxattr of
#   system.posix_acl_access): a value of a form no file system stores;
# - fork handlers registered (pthread_atfork) by a shared library whose path
#   contains SHIM_ATFORK_FAIL_IN are refused with ENOMEM, all but the first
#   SHIM_ATFORK_FAIL_AFTER of them (default 0).
_PRELOAD_SHIM = r"""
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Appends `text` to `file` in one write, through a descriptor above the
   standard streams: a child that closed those and writes to them anyway
   never writes into the shim's own files, and a reader that waits for the
   line meets it whole. */
static void append_text(const char* file, const char* text) {
  int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  ssize_t (*real_write)(int, const void*, size_t) = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  int fd = file != NULL ? real_open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666) : -1;
  if (fd >= 0 && fd <= STDERR_FILENO) {
    int above = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    fd = above;
  }
  if (fd < 0) return;
  real_write(fd, text, strlen(text));
  close(fd);
}

int fsync(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  const char* refused = getenv("SHIM_DIRECTORY_FSYNC_ERRNO");
  struct stat st;
  if (fstat(fd, &st) != 0) return real(fd);
  if (refused != NULL && S_ISDIR(st.st_mode)) {
    errno = atoi(refused);
    return -1;
  }
  const char* hold = getenv(S_ISDIR(st.st_mode) ? "SHIM_DIRECTORY_FSYNC_HOLD" : "SHIM_FSYNC_HOLD");
  if (hold != NULL && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && access(hold, F_OK) == 0) {
    char reached[4096];
    snprintf(reached, sizeof reached, "%s.reached", hold);
    close(open(reached, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    while (access(hold, F_OK) == 0) usleep(1000);
  }
  return real(fd);
}

DIR* fdopendir(int fd) {
  DIR* (*real)(int) = (DIR* (*)(int))dlsym(RTLD_NEXT, "fdopendir");
  const char* report = getenv("SHIM_INHERITABLE_REPORT");
  int flags = fcntl(fd, F_GETFD);
  if (report != NULL && flags >= 0 && !(flags & FD_CLOEXEC)) {
    char line[64];
    snprintf(line, sizeof line, "descriptor %d\n", fd);
    append_text(report, line);
  }
  return real(fd);
}

static const char* last_component(const char* path);

/* Whether the file open as `fd` has a path whose last component matches `pattern`. */
static int descriptor_matches(int fd, const char* pattern) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t size = readlink(link, path, sizeof path - 1);
  if (size <= 0) return 0;
  path[size] = '\0';
  return fnmatch(pattern, last_component(path), 0) == 0;
}

ssize_t write(int fd, const void* buffer, size_t size) {
  ssize_t (*real)(int, const void*, size_t) = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  const char* pattern = getenv("SHIM_WRITE_NAME");
  if (pattern == NULL || !descriptor_matches(fd, pattern)) return real(fd, buffer, size);
  const char* limit_text = getenv("SHIM_WRITE_LIMIT");
  const char* failure = getenv("SHIM_WRITE_ERRNO");
  const off_t limit = limit_text != NULL ? atoll(limit_text) : 0;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at >= limit) {
    errno = failure != NULL ? atoi(failure) : ENOSPC;
    return -1;
  }
  if (at >= 0 && (off_t)size > limit - at) size = (size_t)(limit - at);
  return real(fd, buffer, size);
}

#define NO_BLOCKS(name, type, argument_type)                                  \
  int name(argument_type where, struct type* st) {                            \
    int (*real)(argument_type, struct type*) = dlsym(RTLD_NEXT, #name);       \
    int result = real(where, st);                                             \
    if (result == 0 && getenv("SHIM_NO_BLOCKS") != NULL) {                    \
      st->f_blocks = st->f_bfree = st->f_bavail = 0;                          \
    }                                                                         \
    return result;                                                            \
  }
NO_BLOCKS(statvfs, statvfs, const char*)
NO_BLOCKS(fstatvfs, statvfs, int)
NO_BLOCKS(statfs, statfs, const char*)
NO_BLOCKS(fstatfs, statfs, int)
NO_BLOCKS(statvfs64, statvfs64, const char*)
NO_BLOCKS(fstatvfs64, statvfs64, int)
NO_BLOCKS(statfs64, statfs64, const char*)
NO_BLOCKS(fstatfs64, statfs64, int)

int fchown(int fd, uid_t owner, gid_t group) {
  int (*real)(int, uid_t, gid_t) = dlsym(RTLD_NEXT, "fchown");
  const char* failure = getenv("SHIM_FCHOWN_ERRNO");
  if (failure != NULL) {
    errno = atoi(failure);
    return -1;
  }
  return real(fd, owner, group);
}

static void append_line(const char* file, const char* format, const char* text, int number) {
  char line[8400];
  snprintf(line, sizeof line, format, text, number);
  append_text(file, line);
}

static int is_under_proc(const char* path) {
  return getenv("SHIM_NO_PROC") != NULL && path != NULL && strncmp(path, "/proc", 5) == 0 &&
         (path[5] == '\0' || path[5] == '/');
}

static const char* last_component(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

/* Cuts `path` (a buffer) back to its directory: the last component and the
   slashes before it go ("<directory>//<name>", as a library may write it). */
static void cut_to_directory(char* path) {
  char* cut = strrchr(path, '/');
  if (cut == NULL) return;
  while (cut > path && cut[-1] == '/') --cut;
  *cut = '\0';
}

/* Moves `entry` aside and puts a link to `target` in its place; 1 when the link is there. */
static int plant_link(const char* entry, const char* target) {
  char aside[4200];
  snprintf(aside, sizeof aside, "%s.moved", entry);
  rename(entry, aside);
  return symlink(target, entry) == 0;
}

/* The racer's moves, in a child process (as another user when one is given). */
static int race(const char* path) {
  char dir[4096], parent[4096], copy[4200];
  snprintf(dir, sizeof dir, "%s", path);
  cut_to_directory(dir);
  snprintf(parent, sizeof parent, "%s", dir);
  cut_to_directory(parent);
  const char* uid = getenv("SHIM_RACE_UID");
  const char* gid = getenv("SHIM_RACE_GID");
  if (uid != NULL && gid != NULL && (setgroups(0, NULL) != 0 || setgid(atoi(gid)) != 0 || setuid(atoi(uid)) != 0)) {
    return 64;
  }
  const char* file_link = getenv("SHIM_RACE_FILE_LINK");
  const char* directory_link = getenv("SHIM_RACE_DIRECTORY_LINK");
  const char* parent_link = getenv("SHIM_RACE_PARENT_LINK");
  const char* entry = getenv("SHIM_RACE_ENTRY");
  const char* entry_link = getenv("SHIM_RACE_ENTRY_LINK");
  int done = 0;
  if (file_link != NULL && plant_link(path, file_link)) done |= 1;
  if (directory_link != NULL && plant_link(dir, directory_link)) done |= 2;
  if (parent_link != NULL) {
    mkdir(parent_link, 0755);
    snprintf(copy, sizeof copy, "%s/%s", parent_link, last_component(dir));
    mkdir(copy, 0755);
    snprintf(copy, sizeof copy, "%s/%s/%s", parent_link, last_component(dir), last_component(path));
    if (file_link != NULL) symlink(file_link, copy);
    if (plant_link(parent, parent_link)) done |= 4;
  }
  if (entry != NULL && entry_link != NULL && plant_link(entry, entry_link)) done |= 8;
  return done;
}

static int watched_opened, watched_skipped;

static void race_at_open(const char* path) {
  pid_t child = fork();
  if (child == 0) _exit(race(path));
  int status = 0;
  waitpid(child, &status, 0);
  append_line(getenv("SHIM_RACE_REPORT"), "%s %d\n", path, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

/* What happens before a file is opened by name: 0 to go on with the open,
   -1 (errno set) to fail it. */
static int before_open(const char* path) {
  if (is_under_proc(path)) {
    errno = ENOENT;
    return -1;
  }
  const char* watched = getenv("SHIM_WATCHED_NAME");
  if (watched_opened || watched == NULL || path == NULL || path[0] != '/' ||
      fnmatch(watched, last_component(path), 0) != 0) {
    return 0;
  }
  const char* skip = getenv("SHIM_WATCHED_SKIP");
  if (skip != NULL && watched_skipped < atoi(skip)) {
    ++watched_skipped;
    return 0;
  }
  watched_opened = 1;
  int saved = errno;
  race_at_open(path);
  errno = saved;
  const char* failure = getenv("SHIM_WATCHED_FAIL_ERRNO");
  if (failure == NULL) return 0;
  errno = atoi(failure);
  return -1;
}

/* The pause points; `taken` keeps each to once per process. */
enum { PAUSE_CREATED = 1, PAUSE_UNLINK = 2, PAUSE_RENAME = 4, PAUSE_MADE = 8 };
static int taken;

static void pause_at(int point, const char* point_name, const char* variable, int dir, const char* name) {
  const char* pattern = getenv(variable);
  const char* pauses = getenv("SHIM_PAUSE_DIR");
  if ((taken & point) || pattern == NULL || pauses == NULL || name == NULL ||
      fnmatch(pattern, last_component(name), 0) != 0) {
    return;
  }
  taken |= point;
  int saved = errno;
  char where[4096] = "", link[64], file[4200], line[8400];
  if (name[0] != '/') {
    ssize_t size = -1;
    if (dir == AT_FDCWD) {
      size = getcwd(where, sizeof where) != NULL ? (ssize_t)strlen(where) : -1;
    } else {
      snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
      size = readlink(link, where, sizeof where - 1);
    }
    where[size > 0 ? size : 0] = '\0';
  }
  snprintf(line, sizeof line, "%s %s%s%s\n", point_name, where, name[0] != '/' ? "/" : "", name);
  snprintf(file, sizeof file, "%s/events", pauses);
  append_text(file, line);
  snprintf(file, sizeof file, "%s/go-%s", pauses, point_name);
  const char* limit = getenv("SHIM_PAUSE_TIMEOUT");
  const long rounds = (limit != NULL ? atol(limit) : 20) * 100;
  const struct timespec tick = {0, 10 * 1000 * 1000};
  for (long round = 0; round < rounds && access(file, F_OK) != 0; ++round) nanosleep(&tick, NULL);
  errno = saved;
}

static int created(int flags) { return (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL); }

static mode_t mode_of(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(arguments, int) : 0;
}

#define OPEN_BY_NAME(name)                                                  \
  int name(const char* path, int flags, ...) {                              \
    int (*real)(const char*, int, ...) = dlsym(RTLD_NEXT, #name);           \
    va_list arguments;                                                      \
    va_start(arguments, flags);                                             \
    mode_t mode = mode_of(flags, arguments);                                \
    va_end(arguments);                                                      \
    if (before_open(path) < 0) return -1;                                   \
    int fd = real(path, flags, mode);                                       \
    if (fd >= 0 && created(flags)) pause_at(PAUSE_CREATED, "created", "SHIM_PAUSE_CREATED", AT_FDCWD, path); \
    return fd;                                                              \
  }
OPEN_BY_NAME(open)
OPEN_BY_NAME(open64)

#define OPEN_AT_BY_NAME(name)                                               \
  int name(int dir, const char* path, int flags, ...) {                     \
    int (*real)(int, const char*, int, ...) = dlsym(RTLD_NEXT, #name);      \
    va_list arguments;                                                      \
    va_start(arguments, flags);                                             \
    mode_t mode = mode_of(flags, arguments);                                \
    va_end(arguments);                                                      \
    if (before_open(path) < 0) return -1;                                   \
    int fd = real(dir, path, flags, mode);                                  \
    if (fd >= 0 && created(flags)) pause_at(PAUSE_CREATED, "created", "SHIM_PAUSE_CREATED", dir, path); \
    return fd;                                                              \
  }
OPEN_AT_BY_NAME(openat)
OPEN_AT_BY_NAME(openat64)

#define FOPEN_BY_NAME(name)                                                 \
  FILE* name(const char* path, const char* mode) {                          \
    FILE* (*real)(const char*, const char*) = dlsym(RTLD_NEXT, #name);      \
    if (before_open(path) < 0) return NULL;                                 \
    return real(path, mode);                                                \
  }
FOPEN_BY_NAME(fopen)
FOPEN_BY_NAME(fopen64)

int unlinkat(int dir, const char* name, int flags) {
  int (*real)(int, const char*, int) = dlsym(RTLD_NEXT, "unlinkat");
  pause_at(PAUSE_UNLINK, "unlink", "SHIM_PAUSE_UNLINK", dir, name);
  return real(dir, name, flags);
}

static void pause_at_rename(int from_dir, const char* from, int to_dir, const char* to) {
  const char* pattern = getenv("SHIM_PAUSE_RENAME");
  int from_matches = pattern != NULL && from != NULL && fnmatch(pattern, last_component(from), 0) == 0;
  if (from_matches) {
    pause_at(PAUSE_RENAME, "rename", "SHIM_PAUSE_RENAME", from_dir, from);
  } else {
    pause_at(PAUSE_RENAME, "rename", "SHIM_PAUSE_RENAME", to_dir, to);
  }
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  int (*real)(int, const char*, int, const char*) = dlsym(RTLD_NEXT, "renameat");
  pause_at_rename(from_dir, from, to_dir, to);
  return real(from_dir, from, to_dir, to);
}

int mkdirat(int dir, const char* name, mode_t mode) {
  int (*real)(int, const char*, mode_t) = dlsym(RTLD_NEXT, "mkdirat");
  int made = real(dir, name, mode);
  if (made == 0) pause_at(PAUSE_MADE, "made", "SHIM_PAUSE_MADE", dir, name);
  return made;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  int (*real)(int, const char*, int, const char*, unsigned int) = dlsym(RTLD_NEXT, "renameat2");
  const char* refused = getenv("SHIM_EXCHANGE_ERRNO");
  if (refused != NULL && (flags & RENAME_EXCHANGE)) {
    errno = atoi(refused);
    return -1;
  }
  pause_at_rename(from_dir, from, to_dir, to);
  return real(from_dir, from, to_dir, to, flags);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
  ssize_t (*real)(const char*, char*, size_t) = dlsym(RTLD_NEXT, "readlink");
  if (is_under_proc(path)) {
    errno = ENOENT;
    return -1;
  }
  return real(path, buffer, size);
}

/* pthread_atfork is linked into each library from the C library's static part
   and passes the library's handle on to this call. */
int __register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void), void* dso) {
  int (*real)(void (*)(void), void (*)(void), void (*)(void), void*) = dlsym(RTLD_NEXT, "__register_atfork");
  static int granted;
  const char* refused_in = getenv("SHIM_ATFORK_FAIL_IN");
  const char* after = getenv("SHIM_ATFORK_FAIL_AFTER");
  Dl_info info;
  if (refused_in != NULL && dladdr(dso, &info) != 0 && info.dli_fname != NULL &&
      strstr(info.dli_fname, refused_in) != NULL && granted++ >= (after != NULL ? atoi(after) : 0)) {
    return ENOMEM;
  }
  return real(prepare, parent, child, dso);
}

/* The access ACL SHIM_DIRECTORY_ACL gives every directory, decoded into
   `value` (of `size` bytes; 0 asks for the size): its size, or -1 with
   errno set, or -2 where the shim leaves the answer to the C library. */
static ssize_t faked_directory_acl(int is_directory, const char* name, void* value, size_t size) {
  const char* hex = getenv("SHIM_DIRECTORY_ACL");
  if (hex == NULL || !is_directory || strcmp(name, "system.posix_acl_access") != 0) return -2;
  const size_t length = strlen(hex) / 2;
  if (size == 0) return (ssize_t)length;
  if (size < length) {
    errno = ERANGE;
    return -1;
  }
  for (size_t i = 0; i < length; ++i) {
    unsigned int byte = 0;
    sscanf(hex + 2 * i, "%2x", &byte);
    ((unsigned char*)value)[i] = (unsigned char)byte;
  }
  return (ssize_t)length;
}

ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  ssize_t (*real)(const char*, const char*, void*, size_t) = dlsym(RTLD_NEXT, "getxattr");
  if (is_under_proc(path)) {
    errno = ENOENT;
    return -1;
  }
  struct stat st;
  ssize_t faked = faked_directory_acl(stat(path, &st) == 0 && S_ISDIR(st.st_mode), name, value, size);
  return faked != -2 ? faked : real(path, name, value, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  ssize_t (*real)(int, const char*, void*, size_t) = dlsym(RTLD_NEXT, "fgetxattr");
  struct stat st;
  ssize_t faked = faked_directory_acl(fstat(fd, &st) == 0 && S_ISDIR(st.st_mode), name, value, size);
  return faked != -2 ? faked : real(fd, name, value, size);
}

/* The C library's own realpath reads links without passing through readlink above. */
char* realpath(const char* path, char* resolved) {
  char* (*real)(const char*, char*) = dlsym(RTLD_NEXT, "realpath");
  if (is_under_proc(path)) {
    errno = ENOENT;
    return NULL;
  }
  return real(path, resolved);
}
"""


# The start of a child script (inside `if True:`, so the script goes on
# indented by four spaces) that forks while another thread is held at a known
# point, so that a child stuck on what that thread held fails the test rather
# than hanging it.
_FORK_PRELUDE = """if True:
    import os, signal, sys, threading, time, traceback, warnings
    # Forking while other threads run is what these scripts are about.
    warnings.filterwarnings("ignore", ".*fork", DeprecationWarning)

    class Hold:  # a point where the first thread to arrive waits until it is released
        def __init__(self):
            self.reached, self.released = threading.Event(), threading.Event()

        def __call__(self, *args, **kwargs):
            if not self.reached.is_set():
                self.reached.set()
                self.released.wait()

    # Runs body() in a forked child: "done", "failed" (it raised) or "hung" (killed after `timeout` s).
    def in_forked_child(body, timeout=10):
        pid = os.fork()
        if pid == 0:
            try:
                body()
            except BaseException:
                traceback.print_exc()
                sys.stderr.flush()
                os._exit(1)
            os._exit(0)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return "done" if os.waitstatus_to_exitcode(status) == 0 else "failed"
            time.sleep(0.01)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "hung"

    # Starts target() on a thread, forks once that thread waits at `hold`, runs body() in the
    # child, then lets the thread go on: the child's outcome.
    def forked_while_held(hold, target, body):
        thread = threading.Thread(target=target)
        thread.start()
        hold.reached.wait()
        try:
            return in_forked_child(body)
        finally:
            hold.released.set()
            thread.join()
"""


@pytest.fixture(scope="session")
def fork_prelude():
    """The start of a child script that forks while a thread is held (see _FORK_PRELUDE)."""
    return _FORK_PRELUDE


@pytest.fixture(scope="session")
def preload_shim(tmp_path_factory):
    """Returns `environment(**variables)`: this process's environment with the
    shim above preloaded (after any library already preloaded) and the given
    variables set, for a child process."""
    directory = tmp_path_factory.mktemp("preload")
    source = directory / "shim.c"
    source.write_text(_PRELOAD_SHIM)
    library = directory / "shim.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(library), str(source), "-ldl"], check=True)

    def environment(**variables):
        env = dict(os.environ)
        env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(library)]))
        env.update({name: str(value) for name, value in variables.items()})
        return env

    return environment
