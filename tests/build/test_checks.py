"""Pre-build checks: component defaults and self-referencing schematics."""

import pathlib
import subprocess
import sys

import pytest

from vorlane.core import build

import build_cells


MADE_AT_RUN_TIME = "def made_at_run_time(wg=straight()):\n    return wg\n"


def runtime_function():
    namespace = {"straight": build_cells.straight}
    exec(MADE_AT_RUN_TIME, namespace)
    return namespace["made_at_run_time"]


@pytest.mark.parametrize(
    "cell_func",
    [lambda: None, lambda a, b: None, build_cells.plain_defaults, build_cells.straight, print],
    ids=["no-params", "no-defaults", "plain-defaults", "cell", "no-signature"],
)
def test_functions_that_pass(project, cell_func):
    assert build._check_component_default_args("c", cell_func) is None


def test_component_defaults_are_named_with_their_location():
    message = build._check_component_default_args("mzi", build_cells.made_with_defaults())
    assert message == (
        "Cell 'mzi' has Component instance(s) as default argument(s): 'wg', 'bend'. This causes caching issues. "
        "Consider passing the cell name as string and calling ql.get_component(name) inside the function instead."
        f" (build_cells.py:{build_cells.line_of('DEFAULTS_LINE')})"
    )


def test_a_function_without_source_has_no_location():
    assert build._check_component_default_args("x", runtime_function()).endswith("inside the function instead.")


# A host started with `python -c`, whose text 3.13 keeps in linecache as
# "<string>", the file name of every function made by exec.
CHECK_IN_A_HOST_STARTED_WITH_C = f"""
import sys
sys.path.insert(0, sys.argv[1])
import build_cells
from vorlane.core import build
namespace = {{"straight": build_cells.straight}}
exec({MADE_AT_RUN_TIME!r}, namespace)
print(build._check_component_default_args("x", namespace["made_at_run_time"]))
"""


def test_a_function_made_by_exec_in_a_host_started_with_python_c_has_no_location():
    done = subprocess.run([sys.executable, "-c", CHECK_IN_A_HOST_STARTED_WITH_C, pathlib.Path(__file__).parent],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("inside the function instead.\n"), done.stdout


def test_the_name_must_be_text():
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got NoneType\)"):
        build._check_component_default_args(None, print)


@pytest.mark.parametrize(
    ("instances", "expected"),
    [
        ({"r1": {"component": "ring"}}, "r1"),
        ({"a": "straight", "me": "ring", "again": "ring"}, "me"),
        ({"r1": {"component": "Ring"}}, None),
        ({"r1": {"settings": {}}}, None),
        # Instances that are neither a name nor a mapping name no component.
        ({"odd": ["ring"], "num": 3, "none": None}, None),
        (["ring"], None),
    ],
)
def test_self_reference(project, instances, expected):
    import yaml

    project.ring_yaml.write_text(yaml.safe_dump({"instances": instances}, sort_keys=False))
    message = build._check_self_referencing_schematic("ring")
    if expected is None:
        assert message is None
    else:
        assert message == (
            f"Schematic 'ring' references itself as instance '{expected}'. This would cause infinite recursion. "
            "Remove the self-referencing instance from ring.pic.yml."
        )


@pytest.mark.parametrize(
    "change",
    ["missing-file", "list", "empty", "bad-yaml", "no-record", "unsafe-tag"],
)
def test_schematics_that_cannot_be_read_pass(project, change):
    if change == "missing-file":
        project.ring_yaml.unlink()
    elif change == "no-record":
        from vorlane.core import database

        database.update_factories(add=[], remove=["ring"])
    else:
        text = {"list": "- ring\n", "empty": "", "bad-yaml": "instances: [", "unsafe-tag": "!!python/object:os.system {}"}
        project.ring_yaml.write_text(text[change])
    assert build._get_schematic_netlist("ring") is None
    assert build._check_self_referencing_schematic("ring") is None


def test_a_readable_schematic(project):
    netlist, path = build._get_schematic_netlist("ring")
    assert path == project.ring_yaml and netlist["instances"]["r2"] == "straight"


def test_a_code_cell_never_reaches_the_database(project, monkeypatch):
    class NoDatabase:
        def __getattr__(self, name):
            raise AssertionError(f"database used: {name}")

    monkeypatch.setattr(build, "db", NoDatabase())
    assert build._get_schematic_netlist("straight") is None
    assert build._get_schematic_netlist("unknown") is None
    # A function made where no module name was set carries None as its module: not a schematic.
    nameless = runtime_function()
    assert nameless.__module__ is None
    project.pdk.cells["nameless"] = nameless
    assert build._get_schematic_netlist("nameless") is None
    assert build._check_self_referencing_schematic("nameless") is None
