"""Installing `viewpush` as the cell library's show function at start-up.

Which modules are loaded, and the queue of pending assignments, are
process-wide, so every case runs in a fresh interpreter.
"""

import json
import subprocess
import sys
import textwrap

import pytest


def run(script, cwd=None):
    """Runs `script` in a new interpreter and returns what it printed as JSON."""
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, cwd=cwd, timeout=60
    )
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_module_namespace():
    result = run(
        """
        import json, sys
        from vorlane.core import initialize, lazy, viewpush
        names = [n for n in vars(initialize) if not n.startswith("__") or n == "__all__"]
        print(json.dumps({
            "names": names,
            "all": initialize.__all__,
            "same": [initialize.lazy_setattr is lazy.lazy_setattr, initialize.viewpush is viewpush.viewpush],
            "doc": initialize.__doc__,
            "heavy": sorted({"tavrix", "klayout", "vorlane.settings", "vorlane.models"} & set(sys.modules)),
        }))
        """
    )
    assert result == {
        "names": ["lazy_setattr", "viewpush", "__all__"],
        "all": [],
        "same": [True, True],
        "doc": None,
        "heavy": [],
    }


def test_with_the_library_loaded_the_hook_is_set_at_once():
    result = run(
        """
        import json
        import tavrix
        before = tavrix.config.show_function
        import vorlane.core.initialize
        from vorlane.core import lazy, viewpush
        print(json.dumps([before is None, tavrix.config.show_function is viewpush.viewpush,
                          "tavrix" in lazy.SETATTR_CACHE]))
        """
    )
    assert result == [True, True, False]


def test_without_the_library_the_hook_waits_for_its_shared_placeholder():
    result = run(
        """
        import json, sys
        import vorlane.core.initialize
        from vorlane.core import lazy, viewpush
        steps = [dict(lazy.SETATTR_CACHE.get("tavrix", {})) == {("config", "show_function"): viewpush.viewpush}]
        # Loading the library through a function placeholder of a submodule applies nothing.
        lazy.lazy_import("tavrix.kcell", "reset")()
        import tavrix
        steps.append(tavrix.config.show_function is None)
        # The first read through the shared module placeholder does.
        lazy.lazy_import("tavrix").ProtoTKCell
        steps.append(tavrix.config.show_function is viewpush.viewpush)
        steps.append("tavrix" in lazy.SETATTR_CACHE)
        print(json.dumps(steps))
        """
    )
    assert result == [True, True, True, False]


def test_importing_twice_runs_the_body_once_and_reinitialisation_is_refused():
    result = run(
        """
        import importlib, json, sys
        from vorlane.core import lazy
        calls = []
        original = lazy.lazy_setattr
        lazy.lazy_setattr = lambda *args: calls.append(args[0])
        import vorlane.core.initialize
        import vorlane.core.initialize
        importlib.import_module("vorlane.core.initialize")
        del sys.modules["vorlane.core.initialize"]
        try:
            importlib.import_module("vorlane.core.initialize")
            error = None
        except RuntimeError as exc:
            error = str(exc)
        print(json.dumps([calls, error]))
        """
    )
    assert result == [
        ["tavrix.config.show_function"],
        "Module 'initialize' has already been imported. Re-initialisation is not supported.",
    ]


def test_the_installed_hook_shows_a_cell_in_the_ide_panel(tmp_path):
    (tmp_path / "pyproject.toml").write_text('[project]\nname = "proj"\n\n[tool.vorlane]\n')
    result = run(
        f"""
        import json
        import vorlane.core.initialize
        from vorlane import settings
        from vorlane.core import communication
        import tavrix
        from tavrix import kcell
        settings.configure({str(tmp_path)!r})
        cell = tavrix.DKCell(name="ring")
        # The hook is installed by the first read through the library's placeholder.
        from vorlane.core import viewpush
        viewpush.tvx.ProtoTKCell
        cell.show(technology="generic")
        [message] = communication.sent
        print(json.dumps([kcell.shown[0]["technology"], message.gds, message.lyrdb]))
        """
    )
    assert result == ["generic", str(tmp_path.resolve() / "build" / "gds" / "show" / "ring.gds"), ""]


def test_a_library_without_config_fails_the_import_when_loaded(tmp_path):
    (tmp_path / "tavrix.py").write_text("")
    out = subprocess.run(
        [sys.executable, "-c", "import tavrix, vorlane.core.initialize"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=60,
    )
    assert out.returncode != 0 and "AttributeError" in out.stderr and "config" in out.stderr


@pytest.mark.parametrize("first_use", ["lazy.lazy_import('tavrix').kcl", "lazy.lazy_import('tavrix').unlazy()"])
def test_a_missing_config_surfaces_at_the_first_placeholder_use(tmp_path, first_use):
    (tmp_path / "tavrix.py").write_text("kcl = 1\n")
    result = run(
        f"""
        import json
        import vorlane.core.initialize
        from vorlane.core import lazy
        try:
            {first_use}
            error = None
        except AttributeError as exc:
            error = str(exc)
        print(json.dumps(error))
        """,
        cwd=tmp_path,
    )
    assert result is not None and "config" in result
