"""The plain POSIX part of the common layer (files.hpp and the files that
implement it) compiles without the interpreter's headers: nothing in it can
touch the interpreter, so it may run without the interpreter lock and in
destructors on a thread the exiting interpreter is ending."""

import os
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

COMMON = Path(__file__).resolve().parents[2] / "core" / "common"
# files.hpp's first rule holds for these and for every header they include.
PLAIN_POSIX = ["files.cpp", "writer.cpp", "library_files.cpp", "directory_trust.cpp", "access_acl.cpp"]


def test_the_plain_posix_files_compile_without_the_interpreters_headers():
    command = shlex.split(os.environ.get("CXX") or "c++")
    if not command or shutil.which(command[0]) is None:
        pytest.skip("no C++ compiler")
    # Only the sources' own directory is searched: nothing from the environment adds the interpreter's.
    env = {name: value for name, value in os.environ.items()
           if name not in ("CPATH", "CPLUS_INCLUDE_PATH", "C_INCLUDE_PATH")}
    sources = [str(COMMON / name) for name in PLAIN_POSIX]
    compiled = subprocess.run([*command, "-std=c++20", "-fsyntax-only", "-I", str(COMMON.parent), *sources],
                              env=env, capture_output=True, text=True)
    assert compiled.returncode == 0, compiled.stderr
