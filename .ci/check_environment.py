"""Checks of the development environment that the test suite cannot make.

1. Every installed distribution is pinned, at its installed version, by
   requirements.lock or requirements-nodeps.txt (the installer and the
   project's own two distributions aside).
2. Importing each core module, and then each library its lazy placeholders
   name, raises no DeprecationWarning. Such warnings at import time are
   tomorrow's import errors (a newer interpreter turns them into TypeError),
   and pytest only shows them in a summary nobody fails on.

Run with the environment's interpreter after `./dev test` has set it up.
"""

import importlib
import importlib.metadata
import os
import pathlib
import re
import sys
import warnings

ROOT = pathlib.Path(__file__).resolve().parent.parent
OWN = {"pip", "vorlane-core", "vorlane-standins"}
# Reached through another library at call time, not through a placeholder:
# networkx imports pydot when the graph is laid out.
CALLED_LIBRARIES = ["pydot"]


def normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def pins(path):
    found = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        match = re.match(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*==\s*([^\s;#]+)", line)
        if match:
            found[normalized(match[1])] = match[2]
    return found


def unpinned_distributions():
    pinned = pins(ROOT / "requirements.lock") | pins(ROOT / "requirements-nodeps.txt")
    problems = []
    for dist in importlib.metadata.distributions():
        name = normalized(dist.metadata["Name"])
        if name not in OWN and pinned.get(name) != dist.version:
            problems.append(f"{name}=={dist.version} installed, pinned: {pinned.get(name, 'no')}")
    return sorted(problems)


def core_modules():
    files = importlib.metadata.files("vorlane-core") or []
    names = {
        path.name.split(".")[0]
        for path in files
        if path.parent.as_posix() == "vorlane/core" and path.name.endswith(".so")
    }
    # The surface probe is built for the tests only; its placeholders name
    # modules the tests write.
    names = {name for name in names if not name.startswith("_")}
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
    problems = unpinned_distributions()
    modules = core_modules()
    problems += import_warnings(modules)
    problems += import_warnings(lazy_targets(modules) + CALLED_LIBRARIES)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        sys.exit(1)
    print(f"environment: every distribution locked; {len(modules)} modules and their libraries import without DeprecationWarning")


if __name__ == "__main__":
    main()
