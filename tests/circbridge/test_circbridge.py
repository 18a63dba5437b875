"""The circuit-schema types and netlister, taken from one place."""

import os
import subprocess
import sys

import pytest

import vlsir.circuit_pb2
import vlsir.utils_pb2
import vlsirtools

from vorlane.core import circbridge

SOURCES = {
    "Connection": vlsir.circuit_pb2,
    "ConnectionTarget": vlsir.circuit_pb2,
    "Instance": vlsir.circuit_pb2,
    "Module": vlsir.circuit_pb2,
    "Package": vlsir.circuit_pb2,
    "Port": vlsir.circuit_pb2,
    "Signal": vlsir.circuit_pb2,
    "Param": vlsir.utils_pb2,
    "Reference": vlsir.utils_pb2,
    "netlist": vlsirtools,
}


@pytest.mark.parametrize("name", sorted(SOURCES))
def test_names_are_the_very_objects(name):
    assert getattr(circbridge, name) is getattr(SOURCES[name], name)


def test_namespace_holds_only_the_reexports():
    own = {name for name in vars(circbridge) if not name.startswith("__")}
    assert own == set(SOURCES)
    assert circbridge.__all__ == []
    assert circbridge.__doc__ == "The imports from vlsirtools."


def test_star_import_binds_nothing():
    namespace = {}
    exec("from vorlane.core.circbridge import *", namespace)
    assert set(namespace) == {"__builtins__"}


def test_the_types_build_a_netlistable_package():
    module = circbridge.Module(name="inv", signals=[circbridge.Signal(name="a", width=1)])
    package = circbridge.Package(domain="test", modules=[module])
    assert package.modules[0].name == "inv"
    assert callable(circbridge.netlist)


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ)


def test_loading_imports_the_packages_directly():
    out = run("import sys; import vorlane.core.circbridge; print('vlsirtools' in sys.modules, 'vlsir.utils_pb2' in sys.modules)")
    assert out.returncode == 0 and out.stdout.strip() == "True True"


def test_missing_package_fails_the_import():
    out = run("import sys; sys.modules['vlsirtools'] = None; import vorlane.core.circbridge")
    assert out.returncode != 0 and "ModuleNotFoundError" in out.stderr and "vlsirtools" in out.stderr


@pytest.mark.parametrize(
    "source, name",
    [("vlsir.circuit_pb2", "Signal"), ("vlsir.circuit_pb2", "Connection"), ("vlsir.utils_pb2", "Reference")],
)
def test_missing_name_fails_the_import_with_import_error(source, name):
    out = run(
        f"import {source} as source; del source.{name}\n"
        "try:\n"
        "    import vorlane.core.circbridge\n"
        "except Exception as error:\n"
        "    print(type(error).__name__, error.name, error, sep='|')\n"
    )
    assert out.returncode == 0, out.stderr
    kind, module_name, message = out.stdout.strip().split("|")
    assert (kind, module_name) == ("ImportError", source)
    assert message.startswith(f"cannot import name '{name}' from '{source}' (")
