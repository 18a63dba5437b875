"""A set-up of ./dev stopped by Ctrl-C at the start of any step, and the next
command, which takes it up again.

The set-ups run in a checkout of their own: the real dev script with small
stand-ins for what it installs and builds (pytest, the build tools and two
one-file packages, installed from local wheels), so that a whole set-up takes
seconds and needs no network once the wheels are there."""

import fcntl
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import children

ROOT = pathlib.Path(__file__).resolve().parents[2]

# What the stand-in set-up installs: the test runner (with the plugin that
# spreads the suite over the cores), setuptools for the two packages, and the
# tools of the quick build; at the versions of the project's lock.
WHEELS = ["pytest", "iniconfig", "packaging", "pluggy", "pygments", "pytest-xdist", "execnet", "setuptools",
          "cmake", "ninja"]


def locked_pins(names):
    pins = dict(re.findall(r"^([A-Za-z0-9_.-]+)==([^\s;]+)", (ROOT / "requirements.lock").read_text(), re.M))
    return [f"{name}=={pins[name]}" for name in names]


@pytest.fixture(scope="session")
def wheels(tmp_path_factory):
    """A directory with a wheel of each of WHEELS, downloaded once for every worker of the run."""
    # The workers of a parallel run have their temporary directories in the run's.
    shared = tmp_path_factory.getbasetemp()
    if "PYTEST_XDIST_WORKER" in os.environ:
        shared = shared.parent
    directory = shared / "dev-setup-wheels"
    with open(shared / "dev-setup-wheels.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (directory / "complete").exists():
            shutil.rmtree(directory, ignore_errors=True)
            done = subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--only-binary=:all:", "--no-deps",
                                   "-d", directory, *locked_pins(WHEELS)], capture_output=True, text=True)
            if done.returncode != 0:
                why = f"the wheels of the stand-in set-up could not be downloaded:\n{done.stderr}"
                # Offline, a developer's run goes on without these tests; a CI
                # run must not pass without the only check of a stopped set-up.
                if os.environ.get("CI"):
                    pytest.fail(f"{why}\nCI is set: the set-up tests must run there", pytrace=False)
                pytest.skip(why)
            (directory / "complete").touch()
    return directory


def package(directory, module, source):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "pyproject.toml").write_text(textwrap.dedent(f"""\
        [build-system]
        requires = ["setuptools"]
        build-backend = "setuptools.build_meta"

        [project]
        name = "{module.replace("_", "-")}"
        version = "1.0"

        # Under src/: importable only where it was installed.
        [tool.setuptools]
        package-dir = {{"" = "src"}}
        py-modules = ["{module}"]
        """))
    (directory / "src").mkdir()
    (directory / "src" / f"{module}.py").write_text(source)


@pytest.fixture
def checkout(tmp_path, wheels):
    """A checkout of the dev script whose set-up installs and builds stand-ins."""
    checkout = tmp_path / "checkout"
    (checkout / "tools").mkdir(parents=True)
    shutil.copy(ROOT / "dev", checkout)
    # The lock's own checks are the real checkout's business.
    (checkout / "tools" / "pins.py").write_text("")
    offline = f"--no-index\n--find-links {wheels}\n"
    pins = "\n".join(locked_pins(WHEELS)) + "\n"
    (checkout / "requirements.txt").write_text(offline + pins)
    (checkout / "requirements.lock").write_text(pins)
    (checkout / "requirements-nodeps.txt").write_text(offline + locked_pins(["iniconfig"])[0] + "\n")
    package(checkout / "standins", "standin", "")
    # The core: one module, and a CMake project that builds nothing, for the
    # quick build.
    package(checkout, "core_module", "")
    (checkout / "CMakeLists.txt").write_text("cmake_minimum_required(VERSION 3.26)\nproject(core NONE)\n")
    (checkout / "test_set_up.py").write_text("import core_module, standin\n\n\ndef test_set_up():\n    pass\n")
    return checkout


def dev_env():
    # What the run of this suite adds to the environment is not the set-up's.
    env = {name: value for name, value in os.environ.items()
           if name not in {"LD_PRELOAD", "PYTHONPATH", "VORLANE_MODULES", "VORLANE_BUILD_DIR"}}
    return {**env, "VORLANE_PYTHON": sys.executable}


MAKING = f"dev: making .venv with {sys.executable} (Python {sys.version_info[0]}.{sys.version_info[1]})"
INSTALLING = "dev: installing the locked dependencies into .venv (requirements.lock)"
BUILDING = "dev: building the core (0 modules) in build/release and installing it into .venv"

# Each step of a set-up: the line it prints as it starts, what shows that its
# work began (the venv module makes the interpreter first, then installs pip),
# and the steps that the next command then does again (pip stopped in the
# middle may leave a package half unpacked, which it would take for
# installed: the environment is made anew).
STEPS = {
    "venv": (MAKING, ".venv/bin/python", [MAKING, INSTALLING, BUILDING]),
    "install": (INSTALLING, None, [MAKING, INSTALLING, BUILDING]),
    "build": (BUILDING, None, [BUILDING]),
}


def interrupted_set_up(checkout, step):
    """Runs `./dev test` in `checkout` and presses Ctrl-C once `step` has started; its error output."""
    says, begun, _ = STEPS[step]
    # Ctrl-C reaches the terminal's whole foreground process group.
    process = subprocess.Popen([checkout / "dev", "test", "-q"], cwd=checkout, env=dev_env(), text=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, process_group=0,
                               preexec_fn=children.sigint_default)
    lines = []
    try:
        for line in process.stderr:
            lines.append(line)
            if line.rstrip("\n") == says:
                break
        else:
            pytest.fail(f"./dev test never said {says!r}:\n{''.join(lines)}")
        while begun is not None and not (checkout / begun).exists():
            assert process.poll() is None, "".join(lines)
            time.sleep(0.01)
        os.killpg(process.pid, signal.SIGINT)
        # A hang guard only: a loaded machine (a CI run's floors suite) once
        # took over a minute to end a build stopped by Ctrl-C.
        lines.append(children.finish(process, timeout=300))
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    errors = "".join(lines)
    assert process.returncode != 0, errors
    return errors


@pytest.mark.slow
@pytest.mark.parametrize("next_command", ["test", "quick"])
@pytest.mark.parametrize("step", list(STEPS))
def test_a_set_up_stopped_at_the_start_of_a_step_is_taken_up_by_the_next_command(checkout, step, next_command):
    interrupted_set_up(checkout, step)
    done = subprocess.run([checkout / "dev", next_command, "-q", "-p", "no:cacheprovider"], cwd=checkout,
                          env=dev_env(), capture_output=True, text=True)
    assert done.returncode == 0, (done.stdout, done.stderr)
    assert "1 passed" in done.stdout
    said = done.stderr.splitlines()
    assert BUILDING in said, done.stderr
    assert [line for line in said[:said.index(BUILDING) + 1] if line.startswith("dev: ")] == STEPS[step][2]


# The check of the lock and the test of the stand-in set-up, as a test
# steers them: the check refuses while the file "stale" lies in the
# checkout; each waits while "hold-<step>" does (after making
# "held-<step>"), the check as step "set-up", the test as "tests".
HOLD = """
import sys, time

def hold(step):
    if (checkout / f"hold-{step}").exists():
        (checkout / f"held-{step}").touch()
        while (checkout / f"hold-{step}").exists():
            time.sleep(0.01)
"""
STEERED_CHECK = "import pathlib\ncheckout = pathlib.Path(__file__).resolve().parents[1]\n" + HOLD + """
if (checkout / "stale").exists():
    sys.exit("the lock was not resolved from the current pins")
hold("set-up")
"""
STEERED_TEST = "import pathlib\ncheckout = pathlib.Path(__file__).resolve().parent\n" + HOLD + """
import core_module, standin


def test_set_up():
    hold("tests")
"""

WAITING_FOR_SET_UP = "dev: waiting for another ./dev in this checkout to finish setting up .venv"
WAITING_FOR_USERS = "dev: waiting for the other ./dev runs in this checkout to finish with .venv"


def steered(checkout):
    (checkout / "tools" / "pins.py").write_text(STEERED_CHECK)
    (checkout / "test_set_up.py").write_text(STEERED_TEST)
    return checkout


def dev_lines(errors):
    return [line for line in errors.splitlines() if line.startswith("dev: ")]


def start(checkout):
    return subprocess.Popen([checkout / "dev", "test", "-q", "-p", "no:cacheprovider"], cwd=checkout, env=dev_env(),
                            text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, process_group=0)


def run(checkout):
    return subprocess.run([checkout / "dev", "test", "-q", "-p", "no:cacheprovider"], cwd=checkout, env=dev_env(),
                          capture_output=True, text=True)


def next_dev_line(process):
    """The next line of `process`'s error output that ./dev said (it waits after each such line here)."""
    return next((line.rstrip("\n") for line in iter(process.stderr.readline, "") if line.startswith("dev: ")), None)


# Two runs in one checkout: the second waits while the first makes the
# environment, then finds it made (it would otherwise take the missing
# stamps for a stopped set-up and remove the environment under the first),
# and waits again to install the core until the first's tests have ended.
@pytest.mark.slow
def test_a_second_run_in_the_checkout_waits_for_the_set_up_and_the_tests_of_the_first(checkout):
    steered(checkout)
    for step in ("set-up", "tests"):
        (checkout / f"hold-{step}").touch()
    runs = [start(checkout)]

    def held(step):
        while not (checkout / f"held-{step}").exists():
            assert runs[0].poll() is None, runs[0].communicate()
            time.sleep(0.01)

    try:
        held("set-up")
        runs.append(start(checkout))
        assert next_dev_line(runs[1]) == WAITING_FOR_SET_UP
        (checkout / "hold-set-up").unlink()
        held("tests")
        assert next_dev_line(runs[1]) == WAITING_FOR_USERS
        (checkout / "hold-tests").unlink()
        for process in runs:
            process.wait(timeout=300)
    finally:
        for step in ("set-up", "tests"):
            (checkout / f"hold-{step}").unlink(missing_ok=True)
        for process in runs:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
    ended = [(process.returncode, process.stdout.read(), process.stderr.read()) for process in runs]
    for status, output, errors in ended:
        assert (status, "1 passed" in output) == (0, True), (output, errors)
    assert dev_lines(ended[0][2]) == [MAKING, INSTALLING, BUILDING]
    assert dev_lines(ended[1][2]) == [BUILDING]


@pytest.mark.slow
def test_a_refused_lock_leaves_the_environment_as_it_was(checkout):
    steered(checkout)
    assert run(checkout).returncode == 0
    requirements = checkout / "requirements.txt"
    pins = requirements.read_text()
    requirements.write_text(pins + "# a pin changed\n")
    (checkout / "stale").touch()
    refused = run(checkout)
    assert refused.returncode != 0
    assert dev_lines(refused.stderr) == [] and "the lock was not resolved from the current pins" in refused.stderr
    # Put back, nothing is to be done again but the core's build.
    requirements.write_text(pins)
    (checkout / "stale").unlink()
    done = run(checkout)
    assert done.returncode == 0, done.stderr
    assert dev_lines(done.stderr) == [BUILDING]


# Without the network (here: without an index) a developer's run skips the
# set-up tests, saying why; a CI run fails on them.
@pytest.mark.parametrize(("ci", "status", "outcome"), [("1", 1, "6 errors"), ("", 0, "6 skipped")],
                         ids=["CI", "elsewhere"])
def test_the_set_up_tests_fail_in_ci_when_their_wheels_cannot_be_fetched(tmp_path, ci, status, outcome):
    env = {name: value for name, value in dev_env().items() if not name.startswith(("PYTEST_", "CI"))}
    env.update(CI=ci, PIP_NO_INDEX="1")
    stopped_set_ups = f"{__file__}::test_a_set_up_stopped_at_the_start_of_a_step_is_taken_up_by_the_next_command"
    done = subprocess.run([sys.executable, "-m", "pytest", stopped_set_ups, "-q", "-p", "no:cacheprovider",
                           "--basetemp", tmp_path / "base"], cwd=ROOT, env=env, capture_output=True, text=True)
    assert (done.returncode, done.stdout.splitlines()[-1].split(" in ")[0]) == (status, outcome), done.stdout
    assert "the wheels of the stand-in set-up could not be downloaded" in done.stdout
    assert ("CI is set: the set-up tests must run there" in done.stdout) == bool(ci)
