"""Fixtures shared by the tests of the core modules."""

import http.server
import importlib
import itertools
import os
import shutil
import ssl
import subprocess
import sys
import textwrap
import threading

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


# Preloaded into a child process, it replaces some C library calls:
# - fsync of a directory fails with the errno given in SHIM_DIRECTORY_FSYNC_ERRNO
#   (a file system that refuses to flush directories, or one that fails);
# - fsync of a regular file waits while the file SHIM_FSYNC_HOLD exists, after
#   making the file named by that name plus ".reached" (a flush that takes
#   until the test lets it end);
# - a directory listing opened on a descriptor that a new program would
#   inherit adds a line to the file named by SHIM_INHERITABLE_REPORT;
# - the first file opened by a name ending in SHIM_SWAP_ON_OPEN (the moment a
#   library opens its file by name) first has the entry SHIM_SWAP_ENTRY moved
#   aside (to its name plus ".aside") and a link to SHIM_SWAP_TARGET put in its
#   place, as a racing process could; the name opened goes to SHIM_SWAP_REPORT;
# - the first file opened by a whole path whose last component is
#   SHIM_WATCHED_NAME (a library opening its file; the system's own code
#   opens entries relative to a directory) can first meet another user (ids
#   SHIM_OTHER_UID and SHIM_OTHER_GID) doing what that user may at that
#   moment: move the file aside and put a link to SHIM_OTHER_FILE_LINK at its
#   name, move its directory aside and put a link to SHIM_OTHER_DIRECTORY_LINK
#   at the directory's name. SHIM_OTHER_REPORT gets "<path> <what succeeded>"
#   (bit 1 the file moved, 2 the file's link, 4 the directory's link). Then
#   that open fails with the errno SHIM_WATCHED_FAIL_ERRNO, if given;
# - with SHIM_NO_PROC set, every open, readlink and realpath under /proc fails
#   with ENOENT, as on a system without /proc;
# - fork handlers registered (pthread_atfork) by a shared library whose path
#   contains SHIM_ATFORK_FAIL_IN are refused with ENOMEM, all but the first
#   SHIM_ATFORK_FAIL_AFTER of them (default 0).
_PRELOAD_SHIM = r"""
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int fsync(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  const char* refused = getenv("SHIM_DIRECTORY_FSYNC_ERRNO");
  const char* hold = getenv("SHIM_FSYNC_HOLD");
  struct stat st;
  if (refused != NULL && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = atoi(refused);
    return -1;
  }
  if (hold != NULL && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && access(hold, F_OK) == 0) {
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
    FILE* out = fopen(report, "ae");
    if (out != NULL) {
      fprintf(out, "descriptor %d\n", fd);
      fclose(out);
    }
  }
  return real(fd);
}

static int swapped;

static void swap_on_open(const char* path) {
  const char* suffix = getenv("SHIM_SWAP_ON_OPEN");
  const char* entry = getenv("SHIM_SWAP_ENTRY");
  const char* target = getenv("SHIM_SWAP_TARGET");
  if (swapped || suffix == NULL || entry == NULL || target == NULL || path == NULL) return;
  size_t length = strlen(path), suffix_length = strlen(suffix);
  if (length < suffix_length || strcmp(path + length - suffix_length, suffix) != 0) return;
  swapped = 1;
  int saved = errno;
  char aside[4096];
  snprintf(aside, sizeof aside, "%s.aside", entry);
  rename(entry, aside);
  symlink(target, entry);
  const char* report = getenv("SHIM_SWAP_REPORT");
  FILE* out = report != NULL ? fopen(report, "ae") : NULL;
  if (out != NULL) {
    fprintf(out, "%s\n", path);
    fclose(out);
  }
  errno = saved;
}

static int is_under_proc(const char* path) {
  return getenv("SHIM_NO_PROC") != NULL && path != NULL && strncmp(path, "/proc", 5) == 0 &&
         (path[5] == '\0' || path[5] == '/');
}

static int watched_opened;

static void act_as_the_other_user(const char* path) {
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", path);
  char* cut = strrchr(dir, '/');
  while (cut > dir && cut[-1] == '/') --cut; /* a library may write "<directory>//<name>" */
  *cut = '\0';
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, NULL) != 0 || setgid(atoi(getenv("SHIM_OTHER_GID"))) != 0 ||
        setuid(atoi(getenv("SHIM_OTHER_UID"))) != 0) {
      _exit(64);
    }
    char aside[4200];
    int done = 0;
    snprintf(aside, sizeof aside, "%s.moved", path);
    if (rename(path, aside) == 0) done |= 1;
    if (symlink(getenv("SHIM_OTHER_FILE_LINK"), path) == 0) done |= 2;
    snprintf(aside, sizeof aside, "%s.moved", dir);
    if (rename(dir, aside) == 0 && symlink(getenv("SHIM_OTHER_DIRECTORY_LINK"), dir) == 0) done |= 4;
    _exit(done);
  }
  int status = 0;
  waitpid(child, &status, 0);
  FILE* report = fopen(getenv("SHIM_OTHER_REPORT"), "ae");
  if (report != NULL) {
    fprintf(report, "%s %d\n", path, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    fclose(report);
  }
}

/* What happens before a file is opened by name: 0 to go on with the open,
   -1 (errno set) to fail it. */
static int before_open(const char* path) {
  if (is_under_proc(path)) {
    errno = ENOENT;
    return -1;
  }
  swap_on_open(path);
  const char* watched = getenv("SHIM_WATCHED_NAME");
  if (watched_opened || watched == NULL || path == NULL || path[0] != '/' ||
      strcmp(strrchr(path, '/') + 1, watched) != 0) {
    return 0;
  }
  watched_opened = 1;
  int saved = errno;
  if (getenv("SHIM_OTHER_UID") != NULL) act_as_the_other_user(path);
  errno = saved;
  const char* failure = getenv("SHIM_WATCHED_FAIL_ERRNO");
  if (failure == NULL) return 0;
  errno = atoi(failure);
  return -1;
}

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
    return real(path, flags, mode);                                         \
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
    return real(dir, path, flags, mode);                                    \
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
