"""Threads inside the system when the interpreter exits: daemon threads
saving results, the layout cache or build error reports, a save held in its
flush or in Python code it called, a telemetry tick, a child forked
meanwhile. The process ends with its own status, and every file is the old
one or the new one. Daemon threads run on while the exit hooks run, so a
host's hook can save beside them; a thread that finalization ends on 3.13
lets go of its file locks, one it parks for good keeps them, and its private
directory goes with the others. A host
that runs the exit hooks itself and carries on keeps a working system; and
no module loads in a sub-interpreter."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import klayout.db as kdb
import pytest

import children
from private_directories import private_directories

# The start of every child, before anything of the system is imported: an
# exit hook registered here runs after those registered later.
PRELUDE = """
import atexit, ctypes, itertools, os, sys, threading, time
from pathlib import Path

def wait_for(path):
    while not path.exists():
        time.sleep(0.001)
"""

# Each result's and each report's filler: a part of one is no whole one.
SIZE = 100_000

SYSTEM = f"\nSIZE = {SIZE}\n" + """
from vorlane import settings
settings.configure(sys.argv[1])
from vorlane.core import resultvault as rv
from vorlane.models import SimulationHyperparameters

def save(writer, round=0):
    rv.save_simulation_result(
        component_name=writer, factory_name="factory", component_settings={}, model_parameters={},
        hyperparameters=SimulationHyperparameters(), simulation_type="sax",
        result={"writer": writer, "round": round, "blob": writer * SIZE}, wavelengths=[1.55],
        execution_time_seconds=1.0,
    )

def save_forever(writer):
    for round in itertools.count():
        save(writer, round)
"""


def make_project(directory):
    """A project for a child to configure."""
    directory.mkdir()
    (directory / "pyproject.toml").write_text('[project]\nname = "proj"\n\n[tool.vorlane]\n')
    return directory


@pytest.fixture
def project(tmp_path):
    return make_project(tmp_path / "proj")


def start_child(project, first, body, *args, env=None):
    """Starts PRELUDE, `first`, SYSTEM and `body` in a fresh interpreter."""
    script = "\n".join([PRELUDE, textwrap.dedent(first), SYSTEM, textwrap.dedent(body)])
    return subprocess.Popen([sys.executable, "-c", script, str(project), *map(str, args)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env,
                            preexec_fn=children.sigint_default)  # fmt: skip


def finish(child):
    """The child's status and error output once it ended."""
    errors = children.finish(child)
    return child.returncode, errors


def run_child(project, first, body, *args, env=None):
    return finish(start_child(project, first, body, *args, env=env))


def assert_whole_results(project):
    """Every result file is a whole record of one save."""
    for path in (project / "build" / "simulations").rglob("*.json"):
        record = json.loads(path.read_bytes())
        assert record["result"]["blob"] == record["result"]["writer"] * SIZE, path


# ---------------------------------------------------------------------------
# Saves running when the script ends


RESULT_SAVES_RUNNING = """
for n in range(4):
    threading.Thread(target=save_forever, args=(f"w{n}",), daemon=True).start()
time.sleep(float(sys.argv[2]))
"""

CACHE = """
import quillet
from vorlane.core import celldb, database

database.configure(Path(sys.argv[1]).parent / "factories.sqlite")
quillet.Component("fresh")
celldb.save_celldb()  # a cache to check, however early the exit comes
"""

CACHE_SAVES_RUNNING = CACHE + """
def save_cache_forever():
    while True:
        celldb.save_celldb()

for n in range(3):
    threading.Thread(target=save_cache_forever, daemon=True).start()
time.sleep(float(sys.argv[2]))
"""

REPORT_WRITES_RUNNING = """
from vorlane.core import build, database

database.configure(Path(sys.argv[1]).parent / "factories.sqlite")
log_dir = Path(sys.argv[1]) / "build" / "log"
log_dir.mkdir(parents=True, exist_ok=True)

def report_forever(writer):
    try:
        raise ValueError(writer)
    except ValueError as error:
        failure = error
    while True:
        build._handle_build_error(writer, writer * SIZE, failure)

for n in range(3):
    threading.Thread(target=report_forever, args=(f"w{n}",), daemon=True).start()
time.sleep(float(sys.argv[2]))
"""


def assert_whole_cache(project):
    """The layout cache is a whole file that holds the cell saved."""
    cache = project / "build" / "celldb.oas"
    layout = kdb.Layout()
    layout.read(str(cache))
    assert [cell.name for cell in layout.each_cell()] == ["fresh"]


def assert_whole_reports(project):
    """Every build error report holds the whole message of one report."""
    for path in (project / "build" / "log").iterdir():
        assert f"Error Message: {path.stem * SIZE}\n" in path.read_text(), path


@pytest.mark.parametrize(
    ("body", "assert_whole"),
    [
        (RESULT_SAVES_RUNNING, assert_whole_results),
        (CACHE_SAVES_RUNNING, assert_whole_cache),
        (REPORT_WRITES_RUNNING, assert_whole_reports),
    ],
    ids=["results", "layout cache", "build error reports"],
)
def test_daemon_threads_saving_never_crash_the_exit(tmp_path, body, assert_whole):
    # Ten children side by side, each ending its script at another moment.
    projects = [make_project(tmp_path / f"proj{run}") for run in range(10)]
    children = [start_child(project, "", body, 0.05 + 0.05 * run) for run, project in enumerate(projects)]
    for child, project in zip(children, projects):
        status, errors = finish(child)
        assert status == 0, errors
        assert_whole(project)


# ---------------------------------------------------------------------------
# One thread held at a known point while the exit begins
#
# The preloaded shim holds a save's flush of its file while the file `hold`
# exists; each case lets it end at one moment of the exit.

IN_THE_FLUSH = """
hold = Path(os.environ["SHIM_FSYNC_HOLD"])
reached = Path(f"{hold}.reached")
reached.unlink(missing_ok=True)  # an earlier child's
hold.touch()
threading.Thread(target=save_forever, args=("w",), daemon=True).start()
wait_for(reached)
"""

# Exit hooks that call C directly, so that the exiting thread runs no Python
# code in between (where it would let another thread have the lock): one
# that ends the held flush, one that keeps the interpreter lock for a while,
# as C code that never lets go of it would. A thread whose wait ends
# meanwhile waits for the lock, and finalization begins with it waiting.
END_THE_FLUSH = 'atexit.register(os.unlink, os.environ["SHIM_FSYNC_HOLD"])\n'
KEEP_THE_LOCK = "atexit.register(ctypes.PyDLL(None).usleep, 600_000)\n"

# A thread in Python code that a save called (it waits without the lock, as
# I/O would) when the exit begins.
IN_PYTHON_CODE_OF_A_SAVE = """
reached = threading.Event()

def slow_pdk_name():
    reached.set()
    time.sleep(0.3)
    return "pdk"

rv.get_pdk_name = slow_pdk_name
threading.Thread(target=save, args=("w",), daemon=True).start()
reached.wait()
"""

# A telemetry tick sending its batch when the exit begins.
IN_A_TELEMETRY_TICK = """
import types
from vorlane.core import logship

reached = threading.Event()

class Client:
    def __init__(self, **options):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None

    def post(self, url, **options):
        reached.set()
        time.sleep(0.3)  # the intake answers while the interpreter exits

logship.httpx = types.SimpleNamespace(Client=Client)
logship.FLUSH_INTERVAL_S = 0.01
logship._enabled = True
logship._buffer.append({"message": "m"})
logship._start_periodic_flush()
reached.wait()
"""


# The flush ends once finalization has begun: a finalizer of the script's,
# run as the interpreter clears the main module, ends it and lets the thread
# ask for the lock (the finalizer waits without it).
END_THE_FLUSH_IN_FINALIZATION = """
class EndTheFlush:
    def __del__(self, unlink=os.unlink, sleep=time.sleep):
        unlink(os.environ["SHIM_FSYNC_HOLD"])
        sleep(0.3)

end_the_flush = EndTheFlush()
"""


# Hooks registered before the system is imported run last.
@pytest.mark.parametrize(
    ("first", "body"),
    [
        (KEEP_THE_LOCK + END_THE_FLUSH, IN_THE_FLUSH),
        ("", IN_THE_FLUSH + END_THE_FLUSH_IN_FINALIZATION),
        (KEEP_THE_LOCK, IN_PYTHON_CODE_OF_A_SAVE),
        (KEEP_THE_LOCK, IN_A_TELEMETRY_TICK),
    ],
    ids=["flush ends during the exit hooks", "flush ends during finalization", "python code of a save",
         "telemetry tick"],  # fmt: skip
)
def test_a_thread_losing_the_lock_to_the_exit_never_crashes_it(project, tmp_path, preload_shim, first, body):
    env = preload_shim(SHIM_FSYNC_HOLD=tmp_path / "hold")
    for _ in range(3):
        status, errors = run_child(project, first, body + "\nsys.exit(3)\n", env=env)
        assert status == 3, errors  # the script's own status
    assert_whole_results(project)


# A fork while the saving thread waits for the lock on its way back: the
# child, which has no such thread, exits with its own status. The last
# steps before the fork are C (called by the interpreter, no Python code in
# between): the flush ends, then the lock is kept until the fork.
FORK_WHILE_ON_THE_WAY = """
import functools, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # forking with a thread running is the point
os.register_at_fork(before=functools.partial(ctypes.PyDLL(None).usleep, 300_000))
os.register_at_fork(before=functools.partial(os.unlink, os.environ["SHIM_FSYNC_HOLD"]))
""" + IN_THE_FLUSH + """
child = os.fork()
if child == 0:
    sys.exit(4)
deadline = time.monotonic() + 20
while (ended := os.waitpid(child, os.WNOHANG))[0] == 0:
    if time.monotonic() > deadline:
        os.kill(child, 9)
        sys.exit("the child hung in its exit")
    time.sleep(0.01)
sys.exit(os.waitstatus_to_exitcode(ended[1]))
"""


def test_a_child_forked_while_a_thread_is_on_its_way_back_exits(project, tmp_path, preload_shim):
    status, errors = run_child(project, "", FORK_WHILE_ON_THE_WAY, env=preload_shim(SHIM_FSYNC_HOLD=tmp_path / "hold"))
    assert status == 4, errors  # the child's own


# ---------------------------------------------------------------------------
# Exit hooks that use the system, and the end of threads stopped in a save
#
# Daemon threads run on while the exit hooks run, as plain CPython has it: a
# host's hook registered before the system was imported (so run after every
# later one) saves the layout cache beside daemon threads saving it in a
# loop, under a lock of the host's around every save or without one.

HOOK_SAVES_THE_CACHE = """
import contextlib
host_lock = threading.Lock() if sys.argv[2] == "host lock" else contextlib.nullcontext()

def save_at_exit():
    with host_lock:
        celldb.save_celldb()
    Path(sys.argv[1], "saved at exit").touch()

atexit.register(save_at_exit)
"""

THREADS_SAVE_THE_CACHE = CACHE + """
def save_forever():
    while True:
        with host_lock:
            celldb.save_celldb()

for n in range(2):
    threading.Thread(target=save_forever, daemon=True).start()
time.sleep(float(sys.argv[3]))
sys.exit(3)
"""


@pytest.mark.parametrize("host_lock", ["host lock", "no host lock"])
def test_an_exit_hook_saves_the_cache_beside_daemon_threads_saving_it(tmp_path, host_lock):
    projects = [make_project(tmp_path / f"proj{run}") for run in range(10)]
    children = [start_child(project, HOOK_SAVES_THE_CACHE, THREADS_SAVE_THE_CACHE, host_lock, 0.05 + 0.05 * run)
                for run, project in enumerate(projects)]  # fmt: skip
    for child, project in zip(children, projects):
        status, errors = finish(child)
        assert status == 3, errors
        assert (project / "saved at exit").exists()
        assert_whole_cache(project)


# A cache save held in its flush, its private directory checked out and the
# cache's lock taken, while the script ends.
CACHE_SAVE_IN_THE_FLUSH = CACHE + """
hold = Path(os.environ["SHIM_FSYNC_HOLD"])
reached = Path(f"{hold}.reached")
reached.unlink(missing_ok=True)
hold.touch()
threading.Thread(target=celldb.save_celldb, daemon=True).start()
wait_for(reached)
"""

# Once finalization has begun, a finalizer ends the held flush and then waits
# for the cache's lock (an open file description lock, as the save's). The
# thread that held it is stopped when it asks for the interpreter lock.
WAIT_FOR_THE_LOCK_IN_FINALIZATION = """
import fcntl, struct

class TakeTheLock:
    def __del__(self, os=os, fcntl=fcntl, struct=struct, project=Path(sys.argv[1]), hold=str(hold)):
        lock_file = os.open(project / "build" / "celldb.lock", os.O_WRONLY)
        os.unlink(hold)
        fcntl.fcntl(lock_file, fcntl.F_OFD_SETLKW, struct.pack("hhqqixxxx", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
        (project / "locked in finalization").touch()

take_the_lock = TakeTheLock()
sys.exit(3)
"""


@pytest.mark.skipif(sys.version_info >= (3, 14), reason="3.14 hangs such a thread where it asks, holding what it held")
def test_a_thread_that_finalization_ends_lets_go_of_its_file_locks(project, tmp_path, preload_shim):
    env = preload_shim(SHIM_FSYNC_HOLD=tmp_path / "hold")
    status, errors = run_child(project, "", CACHE_SAVE_IN_THE_FLUSH + WAIT_FOR_THE_LOCK_IN_FINALIZATION, env=env)
    assert status == 3, errors
    assert (project / "locked in finalization").exists(), errors
    assert_whole_cache(project)


# A cache save whose thread finalization stops inside a release (the library
# write's answer, whose finaliser gives up the lock): the unwind cannot leave
# a release, so the thread is parked there for good, as 3.14 parks every such
# thread; it keeps the cache's lock until the process ends. A finaliser of
# the host's that waited for that lock would wait for ever (so no exit-time
# work may); this one only looks. The plain-Python twin: a thread holding a
# lock of its own, stopped in the same finaliser, keeps it the same way.
SAVE_PARKED_IN_A_RELEASE = CACHE + """
import fcntl, struct
releasing = Path(sys.argv[1], "releasing")
lock_path = Path(sys.argv[1], "build", "celldb.lock")

class SlowToRelease:
    def __del__(self):
        releasing.touch()
        time.sleep(0.5)

if sys.argv[2] == "plain":
    def save():
        lock_path.parent.mkdir(exist_ok=True)
        lock = os.open(lock_path, os.O_WRONLY | os.O_CREAT)
        fcntl.fcntl(lock, fcntl.F_OFD_SETLKW, struct.pack("hhqqixxxx", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
        SlowToRelease()
else:
    import quillet
    real_write = quillet.celldb.write
    def write(*args, **kwargs):
        real_write(*args, **kwargs)
        return SlowToRelease()
    quillet.celldb.write = write
    save = celldb.save_celldb

threading.Thread(target=save, daemon=True).start()
wait_for(releasing)

class LookAtTheLock:
    def __del__(self, os=os, fcntl=fcntl, struct=struct, lock_path=str(lock_path),
                seen_path=str(lock_path.with_name("lock at the end")), usleep=ctypes.PyDLL(None).usleep):
        usleep(800_000)  # keeps the interpreter lock while the thread wakes and is stopped
        lock = os.open(lock_path, os.O_WRONLY)
        try:
            fcntl.fcntl(lock, fcntl.F_OFD_SETLK, struct.pack("hhqqixxxx", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
            seen = b"free"
        except BlockingIOError:
            seen = b"held"
        seen_file = os.open(seen_path, os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(seen_file, seen)
        os.close(seen_file)

# Held by a module of its own: the stopped thread's frame keeps the main
# module's globals alive.
import types
holder = types.ModuleType("exit_time_holder")
holder.look = LookAtTheLock()
sys.modules[holder.__name__] = holder
del holder
sys.exit(3)
"""


@pytest.mark.parametrize("flavour", ["system", "plain"])
def test_a_thread_parked_for_good_keeps_its_file_locks(project, flavour):
    status, errors = run_child(project, "", SAVE_PARKED_IN_A_RELEASE, flavour)
    assert status == 3, errors
    assert (project / "build" / "lock at the end").read_text() == "held", errors


# A host that runs the exit hooks itself (a worker process of some hosts)
# and carries on: saves on another thread let go of the interpreter lock and
# take it back as before.
RUN_THE_EXIT_HOOKS_AND_CARRY_ON = CACHE + """
atexit._run_exitfuncs()
saving = threading.Thread(target=celldb.save_celldb)
saving.start()
saving.join()
Path(sys.argv[1], "saved after the hooks").touch()
sys.exit(3)
"""


def test_a_host_that_runs_the_exit_hooks_and_carries_on_keeps_a_working_system(project):
    status, errors = run_child(project, "", RUN_THE_EXIT_HOOKS_AND_CARRY_ON)
    assert status == 3, errors
    assert (project / "saved after the hooks").exists()
    assert_whole_cache(project)


# ---------------------------------------------------------------------------
# Private directories at exit
#
# Every exit the interpreter finishes removes the process's private
# directories, a Ctrl-C exit too (which ends by raising SIGINT again after
# finalizing), and the one a thread stopped in a cache save had checked out.
# The build directory holds them where it may, else TMPDIR does.


def wait_for_file(child, path):
    """Waits until `path` exists; false when the child ended first."""
    while not path.exists():
        if child.poll() is not None:
            return False
        time.sleep(0.01)
    return True


@pytest.mark.parametrize("ctrl_c", [False, True], ids=["normal exit", "ctrl-c"])
@pytest.mark.parametrize("build_mode", [0o755, 0o777], ids=["in the build directory", "in TMPDIR"])
def test_no_private_directory_outlives_an_exit_with_a_thread_in_a_cache_save(
    project, tmp_path, preload_shim, ctrl_c, build_mode
):
    build = project / "build"
    build.mkdir()
    build.chmod(build_mode)
    temporary = tmp_path / "tmp"
    temporary.mkdir(mode=0o700)
    place = build if build_mode == 0o755 else temporary
    env = preload_shim(SHIM_FSYNC_HOLD=tmp_path / "hold", TMPDIR=temporary)
    # Ctrl-C's own handler, even where this test was started with SIGINT ignored.
    first = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"
    script = CACHE_SAVE_IN_THE_FLUSH + 'wait_for(Path(sys.argv[1], "go"))\nsys.exit(3)\n'
    child = start_child(project, first, script, env=env)
    try:
        assert wait_for_file(child, tmp_path / "hold.reached"), child.communicate()[1]
        # The saving thread's private directory is checked out, the new cache in it.
        assert list(place.glob(".vorlane-*/*"))
    finally:
        if ctrl_c:
            child.send_signal(signal.SIGINT)
        else:
            (project / "go").touch()
    status, errors = finish(child)
    assert status == (-signal.SIGINT if ctrl_c else 3), errors
    assert private_directories(build) == [] and private_directories(temporary) == []


# ---------------------------------------------------------------------------
# A sub-interpreter
#
# No module of the system loads in one. A legacy sub-interpreter (one that
# shares the main interpreter's lock) is refused as an isolated one is,
# before anything is touched, so that the main interpreter imports the
# module afterwards as if the sub-interpreters had never tried.

IMPORTS_IN_SUB_INTERPRETERS = """
import importlib, importlib.machinery, json, pkgutil, sys
import _interpreters
import vorlane.core
from vorlane import settings

settings.configure(sys.argv[1])

def is_extension(name):
    return importlib.util.find_spec(name).origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))

def refusal(name, config):
    interpreter = _interpreters.create(_interpreters.new_config(config))
    try:
        failure = _interpreters.exec(interpreter, f"import {name}")
    finally:
        _interpreters.destroy(interpreter)
    return failure.formatted if failure else None

names = [f"vorlane.core.{found.name}" for found in pkgutil.iter_modules(vorlane.core.__path__)]
refusals = {}
for name in filter(is_extension, names):
    refusals[name] = {config: refusal(name, config) for config in ("legacy", "isolated")}
    importlib.import_module(name)
print(json.dumps(refusals))
"""


def test_no_module_loads_in_a_sub_interpreter_and_the_main_one_loads_it_after(project):
    interpreters = pytest.importorskip("_interpreters")
    if not all(hasattr(interpreters, name) for name in ("new_config", "exec")):
        pytest.skip("this interpreter makes no legacy sub-interpreters through _interpreters")
    done = subprocess.run([sys.executable, "-c", IMPORTS_IN_SUB_INTERPRETERS, str(project)],
                          capture_output=True, text=True, timeout=120)  # fmt: skip
    assert done.returncode == 0, done.stderr
    refusals = json.loads(done.stdout)
    assert "vorlane.core.lazy" in refusals and "vorlane.core.celldb" in refusals
    for name, refused in refusals.items():
        message = f"ImportError: module {name} does not support loading in subinterpreters"
        assert refused == {"legacy": message, "isolated": message}


# ---------------------------------------------------------------------------
# A failing build whose failure handling runs Python code when the exit begins
#
# The build reports a failing cell from Python code it calls (the log
# directory, the logger, the database); the log directory is asked for here
# while the main thread exits, and the thread is ended or parked on its way
# back from that code.

FAILING_BUILD_REPORTING = """
import signal, types
import quillet as ql
from vorlane.core import build, database

database.configure(Path(sys.argv[1]).parent / "factories.sqlite")
log_dir = Path(sys.argv[1]) / "build" / "log"
log_dir.mkdir(parents=True, exist_ok=True)

@ql.cell
def broken():
    raise ValueError("bad cell")

reached = threading.Event()

def slow_log_dir():
    reached.set()
    time.sleep(0.3)
    return log_dir

build.pdk = types.SimpleNamespace(get_pdk=lambda: ql.Pdk("test", cells={"broken": broken}))
build.get_log_dir = slow_log_dir
threading.Thread(target=build._build_by_name, args=("broken",), daemon=True).start()
reached.wait()
"""


@pytest.mark.parametrize(
    ("ending", "expected"),
    [
        ("", 0),
        ("sys.exit(3)", 3),
        ("os.kill(os.getpid(), signal.SIGINT)\ntime.sleep(10)", -signal.SIGINT),
    ],
    ids=["script ends", "sys.exit", "ctrl-c"],
)
def test_a_failing_build_reporting_when_the_exit_begins_never_crashes_it(tmp_path, ending, expected):
    projects = [make_project(tmp_path / f"proj{run}") for run in range(5)]
    children = [start_child(project, KEEP_THE_LOCK, FAILING_BUILD_REPORTING + ending) for project in projects]
    for child in children:
        status, errors = finish(child)
        assert status == expected, errors  # the program's own status, never an abort


# ---------------------------------------------------------------------------
# A thread the exit ends in Python code the system called
#
# 3.13 ends such a thread with an unwind through the system's frames. It is
# never swallowed, whatever the system knows of the exit (its own exit hook
# may never run: imported inside a host's exit hook, or cleared by the host),
# and where it cannot pass a frame (a release that runs a finaliser giving up
# the lock) the thread stops there: the process exits with the script's
# status every time. Each script runs with the system's function and with a
# plain-Python twin (argv[1] == "plain"), which shows the script's own
# status.

THE_FUNCTIONS = """
import atexit, ctypes, functools, os, sys, tempfile, threading, time

def plain_try_func(func=None, *, default=None):
    if func is None:
        return functools.partial(plain_try_func, default=default)
    @functools.wraps(func)
    def new_func(*args, **kwargs):
        try:
            return func(*args, **kwargs)
        except Exception:
            return default
    return new_func

def plain_strip_lines(lines):
    for line in lines:
        yield line.strip()

def system(name):
    if sys.argv[1] == "plain":
        return {"try_func": plain_try_func, "_strip_lines": plain_strip_lines}[name]
    from vorlane.core import netreader, shared
    return getattr(shared if name == "try_func" else netreader, name)

def run_for_good(step):
    def loop():
        while True:
            step()
    threading.Thread(target=loop, daemon=True).start()
"""

# A failing call's frame holds an object whose release gives up the lock.
FINALISER_IN_A_FAILING_FRAME = """
class Slow:
    def __del__(self):
        time.sleep(0.001)

@system("try_func")
def fails():
    held = Slow()
    raise ValueError("fails")

run_for_good(fails)
time.sleep(0.2)
sys.exit(3)
"""

# The same with a file written and left to be closed by its release. The
# file has no name in any directory (a memory file, opened again through
# /proc), so nothing of it outlives the process, however the exit ends the
# thread that writes it.
OPEN_FILE_IN_A_FAILING_FRAME = """
path = f"/proc/self/fd/{os.memfd_create('partial')}"

@system("try_func")
def fails():
    f = open(path, "w")
    f.write("partial")
    raise ValueError("fails")

run_for_good(fails)
time.sleep(0.2)
sys.exit(3)
"""

# A lazy stage lets go of its exhausted input, whose finaliser sleeps,
# while an exit hook keeps the interpreter.
FINALISER_OF_A_STAGE_INPUT = """
atexit.register(ctypes.PyDLL(None).usleep, 600_000)
strip_lines = system("_strip_lines")

class Empty:
    def __iter__(self):
        return self
    def __next__(self):
        raise StopIteration
    def __del__(self):
        time.sleep(0.3)

class Source:
    def __iter__(self):
        return Empty()

run_for_good(lambda: list(strip_lines(Source())))
time.sleep(0.2)
sys.exit(3)
"""

# The system first imported inside a host's exit hook: no exit hook of its
# own is ever called.
IMPORTED_IN_AN_EXIT_HOOK = """
def hook():
    thread = threading.Thread(target=system("try_func")(lambda: time.sleep(0.3), default=None), daemon=True)
    thread.start()
    thread.join(timeout=0.1)

atexit.register(hook)

# Cyclic garbage: its finaliser runs in finalization's last collection and
# keeps finalization going while the thread wakes.
class Late:
    def __del__(self, sleep=time.sleep):
        sleep(0.5)

import gc
gc.disable()
late = Late()
late.cycle = late
del late
sys.exit(3)
"""

# The host clears the exit hooks, the system's among them.
EXIT_HOOKS_CLEARED = """
wrapped = system("try_func")(lambda: time.sleep(0.3), default=None)
run_for_good(wrapped)
time.sleep(0.1)
atexit._clear()
atexit.register(ctypes.PyDLL(None).usleep, 600_000)
sys.exit(3)
"""


# The host ends threading's exit hooks before the system's runs (a hook of
# its own, run first as the newest, raises) and clears the atexit hooks:
# nothing of the system hears of the exit before the thread is ended, in
# the logger a failing call's wrapper called, holding what only it holds.
HOST_HOOKS_END_EARLY = """
class SlowLogger:
    def debug(self, message):
        time.sleep(0.3)

def fails():
    raise ValueError("fails")

if sys.argv[1] == "plain":
    def wrapped():
        try:
            fails()
        except Exception as e:
            SlowLogger().debug(f"Error executing {fails.__name__!r}: {e}")
else:
    from vorlane.core import shared
    shared.log = SlowLogger
    wrapped = shared.try_func(fails)

run_for_good(wrapped)
time.sleep(0.1)

def failing_hook():
    raise RuntimeError("the host's threading exit hook")

threading._register_atexit(failing_hook)
atexit._clear()
atexit.register(ctypes.PyDLL(None).usleep, 600_000)
sys.exit(3)
"""

def exit_statuses(script, flavour, runs):
    """The exit statuses of `runs` children running `script`, a few at a time."""
    statuses = []
    for start in range(0, runs, 5):
        batch = [
            subprocess.Popen([sys.executable, "-c", THE_FUNCTIONS + script, flavour],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)  # fmt: skip
            for _ in range(min(5, runs - start))
        ]
        statuses += [(child.returncode, errors) for child, errors in ((c, children.finish(c)) for c in batch)]
    return statuses


@pytest.mark.slow
@pytest.mark.skipif(sys.version_info >= (3, 14), reason="3.14 hangs such a thread where it asks for the lock")
@pytest.mark.parametrize(
    ("script", "runs"),
    [
        (FINALISER_IN_A_FAILING_FRAME, 10),
        (OPEN_FILE_IN_A_FAILING_FRAME, 20),
        (FINALISER_OF_A_STAGE_INPUT, 20),
        pytest.param(
            IMPORTED_IN_AN_EXIT_HOOK, 20,
            marks=pytest.mark.skipif(
                "san" in os.environ.get("LD_PRELOAD", ""),
                reason="the address sanitizer's own stack check meets the poison of the frames the unwind left",
            ),
        ),
        (EXIT_HOOKS_CLEARED, 10),
        (HOST_HOOKS_END_EARLY, 20),
    ],
    ids=["finaliser in a failing frame", "open file in a failing frame", "finaliser of a stage's input",
         "imported in an exit hook", "exit hooks cleared", "host's hooks end early"],  # fmt: skip
)
def test_a_thread_the_exit_ends_in_called_code_never_crashes_it(script, runs):
    [(status, errors)] = exit_statuses(script, "plain", 1)
    assert status == 3, errors  # the script itself
    for status, errors in exit_statuses(script, "system", runs):
        assert status == 3, errors
