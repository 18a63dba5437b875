"""What ./dev and the build configuration say about a setting they cannot use."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(sys.executable).parent


@pytest.mark.parametrize(
    "modules, unknown",
    [
        ("celdb", "'celdb'"),
        ("celldb,build", "'celldb,build'"),  # a comma is no list separator
        ("celldb;nope;buld", "'nope', 'buld'"),
    ],
)
def test_a_module_list_naming_no_module_fails_at_configure_naming_the_modules(tmp_path, modules, unknown):
    cmake, ninja = shutil.which("cmake", path=BIN), shutil.which("ninja", path=BIN)
    if not cmake or not ninja:
        pytest.skip("cmake and ninja come with the environment's pinned build tools")
    done = subprocess.run(
        [cmake, "-S", ROOT, "-B", tmp_path, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}",
         f"-DPython_EXECUTABLE={sys.executable}", f"-DVORLANE_ONLY_MODULES={modules}"],
        capture_output=True, text=True,
    )
    assert done.returncode != 0
    message = " ".join(done.stderr.split())
    assert f"names no module {unknown} (a list: separate the names with ';')" in message
    assert "The modules are: build celldb check circbridge" in message
    assert not (tmp_path / "build.ninja").exists()


@pytest.mark.parametrize(
    "python, says",
    [
        ("no-such-python", "VORLANE_PYTHON=no-such-python is not a Python 3.13 or later that runs"),
        ("./missing/python3.13", "VORLANE_PYTHON=./missing/python3.13 is not a Python 3.13 or later that runs"),
        ("false", "VORLANE_PYTHON=false is not a Python 3.13 or later that runs"),
    ],
)
def test_an_interpreter_chosen_that_cannot_serve_stops_the_set_up(tmp_path, python, says):
    # `lock` is the command that needs an interpreter and nothing else first.
    done = subprocess.run([ROOT / "dev", "lock"], cwd=tmp_path, capture_output=True, text=True,
                          env={**os.environ, "VORLANE_PYTHON": python})
    assert done.returncode != 0
    assert done.stderr.strip() == says

