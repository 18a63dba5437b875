"""Threads inside the system when the interpreter exits: daemon threads
saving results, the layout cache or build error reports, a save held in its
flush or in Python code it called, a telemetry tick, a child forked
meanwhile. The process ends with its own status, and every file is the old
one or the new one."""

import json
import signal
import subprocess
import sys
import textwrap

import klayout.db as kdb
import pytest

import children

# The start of every child, before anything of the system is imported: an
# exit hook registered here runs after the system's own.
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
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)  # fmt: skip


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

CACHE_SAVES_RUNNING = """
import quillet
from vorlane.core import celldb, database

database.configure(Path(sys.argv[1]).parent / "factories.sqlite")
quillet.Component("fresh")

def save_cache_forever():
    while True:
        celldb.save_celldb()

celldb.save_celldb()  # a cache to check, however early the exit comes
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
# meanwhile waits for the lock, and the exit goes on with it waiting.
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


# Hooks registered before the system is imported run after the system's
# own, which marks the exit; those registered later run before it.
@pytest.mark.parametrize(
    ("first", "body"),
    [
        # The flush ends after the mark: the thread parks instead of taking the lock back.
        (KEEP_THE_LOCK + END_THE_FLUSH, IN_THE_FLUSH),
        # It ends before the mark, and the thread waits for the lock when the
        # system's hook runs: the hook lets it through before finalization.
        ("", KEEP_THE_LOCK + END_THE_FLUSH + IN_THE_FLUSH),
        (KEEP_THE_LOCK, IN_PYTHON_CODE_OF_A_SAVE),
        (KEEP_THE_LOCK, IN_A_TELEMETRY_TICK),
    ],
    ids=["flush ends after the exit mark", "flush ends before the exit mark", "python code of a save",
         "telemetry tick"],  # fmt: skip
)
def test_a_thread_losing_the_lock_to_the_exit_never_crashes_it(project, tmp_path, preload_shim, first, body):
    env = preload_shim(SHIM_FSYNC_HOLD=tmp_path / "hold")
    for _ in range(3):
        status, errors = run_child(project, first, body + "\nsys.exit(3)\n", env=env)
        assert status == 3, errors  # the script's own status
    assert_whole_results(project)


# A fork while the saving thread waits for the lock on its way back: the
# child, which has no such thread, exits without waiting for it. The last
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
