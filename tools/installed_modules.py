"""The compiled core modules that an environment's installed vorlane-core
holds, read from its installed files (not by importing them, which would
load whatever the path puts first). Imported by CI's checks, run with the
environment's interpreter.
"""

import importlib.metadata
import pathlib


def installed_core_modules():
    """Module name to file, for every compiled module the installed vorlane-core holds."""
    return {
        path.name.split(".")[0]: pathlib.Path(path.locate()).resolve()
        for path in importlib.metadata.files("vorlane-core") or []
        if path.parent.as_posix() == "vorlane/core" and path.name.endswith(".so")
    }
