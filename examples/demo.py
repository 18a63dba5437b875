"""The main job: run the example project through the vorlane core.

Run it with `./dev demo` from the repository root. Each step prints what the
system did, so a person can follow it.
"""

import os
import sys
from pathlib import Path

PROJECT = Path(__file__).resolve().parent / "photonics_demo"


def step(title):
    print(f"\n== {title}")


def show_settings():
    from vorlane import settings

    step("Project settings (found by walking up from the current directory)")
    print(f"project:   {settings.get_project_name()} in {settings.get_project_dir()}")
    print(f"PDK:       {settings.get_pdk_name()} (project is a PDK: {settings.is_a_pdk()})")
    print(f"cells:     {settings.get_pics_dir()}")
    print(f"build dir: {settings.get_build_dir()}")


def show_lazy_loading():
    from vorlane.core import lazy

    step("Lazy loading")
    layout_library = lazy.lazy_import("quillet")
    print(f"bound the layout library lazily: {layout_library}")
    print(f"  loaded yet? {'quillet' in sys.modules}")
    pdk = layout_library.get_active_pdk()
    print(f"  first use loads it: {'quillet' in sys.modules}; active PDK {pdk.name!r}")
    print(f"  the memo now hands out the module itself: {lazy.lazy_import('quillet') is sys.modules['quillet']}")
    log = lazy.lazy_import("vorlane.logger", "get_logger")
    print(f"a lazy function: {type(log).__name__}, called -> {type(log()).__name__}")


def main():
    os.chdir(PROJECT)
    show_settings()
    show_lazy_loading()


if __name__ == "__main__":
    main()
