"""The tests that press Ctrl-C in a child process pass wherever the suite was
started, also with SIGINT ignored (nohup, a CI runner, a script's background
job), an ignore that every child inherits unless it is given the default."""

import pathlib
import signal
import subprocess
import sys

import pytest

TESTS = pathlib.Path(__file__).resolve().parent

# The files of the tests that press Ctrl-C, which have "ctrl" in their names.
PRESSING_CTRL_C = ["celldb/test_cache_integrity.py", "common/test_interpreter_exit.py"]


@pytest.mark.slow
def test_the_tests_that_press_ctrl_c_pass_where_the_suite_ignores_sigint():
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-v", "-p", "no:cacheprovider", "-n", "0", "-k", "ctrl", *PRESSING_CTRL_C],
        cwd=TESTS, capture_output=True, text=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN),
    )
    assert done.returncode == 0, done.stdout + done.stderr
    passed = {line.split("::")[0] for line in done.stdout.splitlines() if " PASSED" in line}
    assert passed == set(PRESSING_CTRL_C), done.stdout
