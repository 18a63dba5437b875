"""What the test suite cannot see in the development environment: importing
each core module, and then each library its lazy placeholders name, raises
no DeprecationWarning. Such warnings at import time are tomorrow's import
errors (a newer interpreter turns them into TypeError), and pytest only shows
them in a summary nobody fails on.

Run with an environment's interpreter once `./dev test` or `./dev floors`
has set it up; CI runs it in both, since a library at its floor may call what
a later release of its own dependency deprecates. (`tools/pins.py installed`
checks, beside it, that every distribution installed in `.venv` is locked.)
"""

import importlib
import os
import pathlib
import sys
import warnings

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

from installed_modules import installed_core_modules  # noqa: E402

# Reached through another library at call time, not through a placeholder:
# networkx imports pydot when the graph is laid out.
CALLED_LIBRARIES = ["pydot"]


def core_modules():
    # The surface probe is built for the tests only; its placeholders name
    # modules the tests write.
    names = {name for name in installed_core_modules() if not name.startswith("_")}
    if not names:
        sys.exit("no compiled module found in the installed vorlane-core")
    return sorted(f"vorlane.core.{name}" for name in names)


def lazy_targets(modules):
    from vorlane.core.lazy import LazyCallable, LazyModule

    targets = set()
    for module in modules:
        for value in vars(sys.modules[module]).values():
            if isinstance(value, (LazyModule, LazyCallable)):
                # Read from the instance dict: the placeholder's own attribute
                # lookup could load its target.
                targets.add(vars(value)["module_name"])
    return sorted(targets)


def import_warnings(names):
    found = []
    for name in names:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", DeprecationWarning)
            importlib.import_module(name)
        found += [
            f"importing {name}: {w.filename}:{w.lineno}: {w.category.__name__}: {w.message}"
            for w in caught
            if issubclass(w.category, DeprecationWarning)
        ]
    return found


def main():
    # Some modules read the project's settings when they load.
    os.chdir(ROOT / "examples" / "photonics_demo")
    modules = core_modules()
    problems = import_warnings(modules)
    problems += import_warnings(lazy_targets(modules) + CALLED_LIBRARIES)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        sys.exit(1)
    print(f"environment: {len(modules)} modules and their libraries import without DeprecationWarning")


if __name__ == "__main__":
    main()
