"""Where a `./dev quick` run limited to some modules loads each module from.

Run by CI through `VORLANE_MODULES=... ./dev quick .ci/check_quick_build.py`,
once per module list, into one build directory: the modules listed come from
the quick build, every other one from the installed build, also a module that
an earlier quick run built into the same directory (which, run against its
stale copy, would test code that is neither the sources nor the installed
build).
"""

import importlib.util
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))

from installed_modules import installed_core_modules  # noqa: E402


def test_listed_modules_come_from_the_quick_build_and_the_others_from_the_installed_one():
    # The build configuration drops spaces around a name.
    listed = {name.strip() for name in os.environ["VORLANE_MODULES"].split(";") if name.strip()}
    # ./dev quick hands the build directory on as an absolute path.
    stage = pathlib.Path(os.environ["VORLANE_BUILD_DIR"]).resolve() / "stage"
    installed = installed_core_modules()
    assert listed and listed <= installed.keys()
    origins = {name: pathlib.Path(importlib.util.find_spec(f"vorlane.core.{name}").origin).resolve()
               for name in installed}
    # The surface probe is built into every quick build for the tests of the
    # shared layer.
    assert origins.pop("_surface_probe").is_relative_to(stage)
    wrong = {name: str(origin) for name, origin in origins.items()
             if origin.is_relative_to(stage) != (name in listed)
             or (name not in listed and origin != installed[name])}
    assert not wrong
