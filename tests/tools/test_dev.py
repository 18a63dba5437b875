"""What ./dev and the build configuration say about a setting or a word they
cannot use, and that the next right call works."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(sys.executable).parent


def configure(build_dir, modules):
    cmake, ninja = shutil.which("cmake", path=BIN), shutil.which("ninja", path=BIN)
    if not cmake or not ninja:
        pytest.skip("cmake and ninja come with the environment's pinned build tools")
    return subprocess.run(
        [cmake, "-S", ROOT, "-B", build_dir, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}",
         f"-DPython_EXECUTABLE={sys.executable}", f"-DVORLANE_ONLY_MODULES={modules}"],
        capture_output=True, text=True,
    )


@pytest.mark.parametrize(
    "modules, says",
    [
        ("celdb", "names no module 'celdb' (a list: separate the names with ';')"),
        # A comma is no list separator.
        ("celldb,build", "names no module 'celldb,build' (a list: separate the names with ';')"),
        ("celldb;nope;buld", "names no module 'nope', 'buld' (a list: separate the names with ';')"),
        ("lazy; cel db", "names no module 'cel db' (a list"),
        # A list of no name would build nothing, and test the installed build.
        (";", "is ';', which names no module: name at least one"),
        (" ; ;", "is ' ; ;', which names no module: name at least one"),
    ],
)
def test_a_module_list_naming_no_module_fails_at_configure_naming_the_modules(tmp_path, modules, says):
    done = configure(tmp_path, modules)
    assert done.returncode != 0
    message = " ".join(done.stderr.split())
    assert f"VORLANE_ONLY_MODULES (VORLANE_MODULES of ./dev quick) {says}" in message
    assert "The modules are: build celldb check circbridge" in message
    assert not (tmp_path / "build.ninja").exists()


def test_spaces_around_module_names_do_not_count(tmp_path):
    done = configure(tmp_path, " celldb ; build;")
    assert done.returncode == 0, done.stderr
    built = {line.split()[1].split(".")[0] for line in (tmp_path / "build.ninja").read_text().splitlines()
             if line.startswith("build ") and ".cpython-" in line.split(":")[0]}
    assert built == {"celldb", "build"}


# What a pyenv shim does when the version that holds the command is not the
# one selected.
PYENV_SHIM = """\
#!/bin/sh
echo "pyenv: python3.13: command not found" >&2
echo >&2
echo "The \\`python3.13' command exists in these Python versions:" >&2
echo "  3.13.0" >&2
exit 127
"""


def executable(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)
    return path


@pytest.mark.parametrize(
    "python, says",
    [
        ("no-such-python", ": no command or executable file of that name"),
        ("./missing/python3.13", ": no command or executable file of that name"),
        ("false", f": {shutil.which('false')} exited with status 1"),
        ("python3.13", ": {shims}/python3.13 exited with status 127, saying:\n"
                       "  pyenv: python3.13: command not found\n  \n"
                       "  The `python3.13' command exists in these Python versions:\n    3.13.0"),
        ("./python3.13", ": {caller}/./python3.13 exited with status 127, saying:\n"
                         "  pyenv: python3.13: command not found"),
    ],
)
def test_an_interpreter_chosen_that_cannot_serve_stops_the_set_up_saying_why(tmp_path, python, says):
    shims = executable(tmp_path / "shims" / "python3.13", PYENV_SHIM).parent
    executable(tmp_path / "python3.13", PYENV_SHIM)
    # `lock` is the command that needs an interpreter and nothing else first.
    done = subprocess.run([ROOT / "dev", "lock"], cwd=tmp_path, capture_output=True, text=True,
                          env={**os.environ, "VORLANE_PYTHON": python, "PATH": f"{shims}:{os.environ['PATH']}"})
    assert done.returncode != 0
    expected = f"VORLANE_PYTHON={python} is not a Python 3.13 or later that runs" + says.format(
        shims=shims, caller=tmp_path)
    assert done.stderr.strip().startswith(expected)


@pytest.mark.parametrize("cxx, compiler", [("no-such-c++", "no-such-c++"), ("/opt/none/g++ -fno-rtti", "/opt/none/g++")])
def test_a_compiler_named_in_cxx_that_is_not_found_stops_the_set_up_naming_cxx(tmp_path, cxx, compiler):
    # A checkout of its own without an environment, so that the set-up runs;
    # no package is installed, whatever the set-up would try.
    checkout = tmp_path / "checkout"
    checkout.mkdir()
    shutil.copy(ROOT / "dev", checkout)
    fakes = executable(tmp_path / "fakes" / "apt-get", f"#!/bin/sh\ntouch {tmp_path}/apt-get-ran\nexit 1\n").parent
    done = subprocess.run([checkout / "dev", "quick"], cwd=checkout, capture_output=True, text=True,
                          env={**os.environ, "CXX": cxx, "VORLANE_PYTHON": sys.executable,
                               "PATH": f"{fakes}:{os.environ['PATH']}"})
    assert done.returncode != 0
    assert done.stderr.strip() == (f"CXX={cxx} names a C++ compiler that is not found ({compiler}): name one that is "
                                   "installed, or unset CXX to have the set-up take c++, g++ or clang++")
    assert not (tmp_path / "apt-get-ran").exists()
    assert sorted(path.name for path in checkout.iterdir()) == ["dev"]


# The resolver's environment cannot be made (here: pip has no index to get it
# from): the command stops there, with pip's status and message.
@pytest.mark.slow
@pytest.mark.parametrize("command", ["lock", "wheels"])
def test_lock_and_wheels_stop_when_the_resolver_cannot_be_installed(tmp_path, command):
    checkout = tmp_path / "checkout"
    (checkout / "tools").mkdir(parents=True)
    shutil.copy(ROOT / "dev", checkout)
    (checkout / "tools" / "pins.py").write_text(f"open({str(tmp_path / 'pins-ran')!r}, 'w')\n")
    done = subprocess.run([checkout / "dev", command], cwd=checkout, capture_output=True, text=True,
                          env={**os.environ, "VORLANE_PYTHON": sys.executable, "PIP_NO_INDEX": "1"})
    assert done.returncode == 1, done.stderr
    assert "No matching distribution found for uv==" in done.stderr
    assert "No such file or directory" not in done.stderr
    assert not (tmp_path / "pins-ran").exists()


@pytest.mark.parametrize("directory, called", [(".", "./dev"), ("tests", "../dev")])
def test_an_unknown_command_is_named_and_the_usage_is_a_call_away(directory, called):
    done = subprocess.run([called, "tset"], cwd=ROOT / directory, capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == ("dev: unknown command 'tset'; the commands are demo test floors bench asan quick lock "
                           "wheels (./dev alone says what each does)\n")
    usage = subprocess.run([called], cwd=ROOT / directory, capture_output=True, text=True)
    assert usage.returncode == 2
    assert usage.stdout.startswith("One entry point for working on the project:\n")
    assert "  ./dev quick [ARGS]  rebuild into" in usage.stdout


# Run by the quick build's pytest in the caller's directory: the module listed
# comes from the build directory the caller named.
QUICK_BUILT = """\
import os, pathlib
import vorlane.core.lazy

def test_built_here():
    assert pathlib.Path(vorlane.core.lazy.__file__).is_relative_to(os.environ["VORLANE_BUILD_DIR"])
"""


@pytest.mark.slow
def test_quick_runs_from_outside_the_checkout_recover_from_a_module_list_that_failed(tmp_path):
    # A set-up would change the environment this suite runs in.
    if not all((ROOT / ".venv" / stamp).exists() for stamp in (".venv-stamp", ".core-stamp")):
        pytest.skip("./dev quick would set up .venv first")
    (tmp_path / "test_built_here.py").write_text(QUICK_BUILT)
    # What the run of this suite adds to the environment is not the quick build's.
    env = {name: value for name, value in os.environ.items()
           if name not in {"LD_PRELOAD", "PYTHONPATH", "VORLANE_MODULES", "VORLANE_BUILD_DIR"}}
    env["VORLANE_BUILD_DIR"] = "quick"
    runs = [
        ("lazy", None),
        ("laxy", "names no module 'laxy'"),
        # The same list as the run before the one that failed.
        ("lazy", None),
        (";", "is ';', which names no module"),
        (" lazy ;", None),
    ]
    for modules, says in runs:
        done = subprocess.run([ROOT / "dev", "quick", "test_built_here.py", "-q", "-p", "no:cacheprovider"],
                              cwd=tmp_path, capture_output=True, text=True, env={**env, "VORLANE_MODULES": modules})
        if says is None:
            assert done.returncode == 0, (modules, done.stdout, done.stderr)
            assert "1 passed" in done.stdout
        else:
            assert done.returncode != 0
            assert says in " ".join(done.stderr.split()), (modules, done.stderr)
    assert (tmp_path / "quick" / "build.ninja").exists()

