"""Threads inside the system when the interpreter exits: daemon threads in a
result or cache save, in Python code a save called, in a telemetry tick. The
process ends with its own status, and every file is the old one or the new
one."""

import json
import subprocess
import sys
import textwrap

import pytest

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


@pytest.fixture
def project(tmp_path):
    """A project for the children to configure."""
    directory = tmp_path / "proj"
    directory.mkdir()
    (directory / "pyproject.toml").write_text('[project]\nname = "proj"\n\n[tool.vorlane]\n')
    return directory


def run_child(project, first, body, *args, env=None):
    """Runs PRELUDE, `first`, SYSTEM and `body` in a fresh interpreter: (status, error output)."""
    script = "\n".join([PRELUDE, textwrap.dedent(first), SYSTEM, textwrap.dedent(body)])
    child = subprocess.run([sys.executable, "-c", script, str(project), *map(str, args)],
                           capture_output=True, text=True, env=env, timeout=60)  # fmt: skip
    return child.returncode, child.stderr


def assert_whole_results(project):
    """Every result file is a whole record of one save."""
    for path in (project / "build" / "simulations").rglob("*.json"):
        record = json.loads(path.read_bytes())
        assert record["result"]["blob"] == record["result"]["writer"] * SIZE, path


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

# Hooks registered before the system is imported run after the system's
# own, which marks the exit; those registered later run before it.
@pytest.mark.parametrize(
    ("first", "body"),
    [
        # The flush ends after the mark: the thread parks instead of taking the lock back.
        (KEEP_THE_LOCK + END_THE_FLUSH, IN_THE_FLUSH),
    ],
    ids=["flush ends after the exit mark"],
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
