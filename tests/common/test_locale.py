"""Loading the modules and reading numbers do not depend on the user's locale.

Under a locale whose decimal separator is a comma, the C library's number
conversions read "0.01" as 0 followed by junk; nothing here may go through them.
"""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

CORE = Path(__file__).resolve().parents[2] / "core"
MODULES = sorted(entry.name for entry in CORE.iterdir() if entry.is_dir() and entry.name != "common")
LOCALE_SOURCES = Path("/usr/share/i18n/locales")

NETLIST = """\
* numbers in every place the reader meets them
.subckt top a b
X1 a mid wg length=2.5u width=0.45 loss=1e-3 $ location=(o1)(1.5,-2.25,90.0)
X2 mid b wg length=.75 gain=3meg
.ends
"""

# Runs in a fresh interpreter: the locale must be in force before any module loads.
SCRIPT = f"""
import importlib, io, json, locale, sys, types

locale.setlocale(locale.LC_ALL, "")
failures = {{}}
for name in sys.argv[1:]:
    try:
        importlib.import_module("vorlane.core." + name)
    except Exception as error:
        failures[name] = f"{{type(error).__name__}}: {{error}}"
netlists = None
if "netreader" not in failures:
    netreader = sys.modules["vorlane.core.netreader"]
    no_models = types.SimpleNamespace(models={{}}, cells={{}})
    netreader.vln_pdk = types.SimpleNamespace(get_pdk=lambda: no_models)
    # The outside normaliser reads no text and takes a second to load.
    netreader.sax = types.SimpleNamespace(netlist=lambda nets: nets)
    netlists = repr(netreader.parse_oc_spice(io.StringIO({NETLIST!r})))
print(json.dumps({{"decimal_point": locale.localeconv()["decimal_point"], "failures": failures, "netlists": netlists}}))
"""


@pytest.fixture(scope="module")
def decimal_comma(tmp_path_factory):
    """The environment of a German numeric locale, generated for this run."""
    if shutil.which("localedef") is None:
        pytest.skip("localedef is not installed, so no locale can be generated")
    if not (LOCALE_SOURCES / "de_DE").is_file():
        pytest.skip(f"the de_DE locale source is not installed under {LOCALE_SOURCES}")
    directory = tmp_path_factory.mktemp("locales")
    made = subprocess.run(
        ["localedef", "-i", "de_DE", "-f", "UTF-8", str(directory / "de_DE.UTF-8")], capture_output=True, text=True
    )
    # localedef may warn (exit status 1) and still write a usable locale.
    if not (directory / "de_DE.UTF-8" / "LC_NUMERIC").is_file():
        pytest.skip(f"localedef could not generate de_DE.UTF-8: {made.stderr.strip()}")
    return {"LOCPATH": str(directory), "LC_NUMERIC": "de_DE.UTF-8"}


def load_every_module(project, *locale_envs):
    """For each locale environment, what a fresh interpreter reports (run side by side)."""
    runs = []
    for locale_env in locale_envs:
        env = {key: value for key, value in os.environ.items() if not key.startswith("LC_") and key not in ("LANG", "LOCPATH")}
        env.update(locale_env)
        runs.append(
            subprocess.Popen(
                [sys.executable, "-c", SCRIPT, *MODULES], env=env, cwd=project, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
            )
        )
    reports = []
    for run in runs:
        out, err = run.communicate()
        assert run.returncode == 0, err
        reports.append(json.loads(out.splitlines()[-1]))
    return reports


def test_modules_load_and_read_numbers_alike_under_a_decimal_comma(tmp_path, decimal_comma):
    # Some modules read the project's settings when they load.
    (tmp_path / "pyproject.toml").write_text('[project]\nname = "p"\n\n[tool.vorlane]\n')
    plain, comma = load_every_module(tmp_path, {"LC_ALL": "C"}, decimal_comma)
    assert (plain["decimal_point"], comma["decimal_point"]) == (".", ",")
    assert plain["failures"] == {} and comma["failures"] == {}
    assert plain["netlists"] is not None and comma["netlists"] == plain["netlists"]
