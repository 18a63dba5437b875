"""The circuit-schema types against the protobuf runtime installed beside them.

vlsir is installed without its dependencies, so its generated code meets a
protobuf release newer than the one its metadata names: loading and using the
types must work with it, and loading must not warn about what the next
interpreter refuses.
"""

import io
import subprocess
import sys

import vlsir.utils_pb2

from vorlane.core import circbridge


def test_loading_raises_no_deprecation_warning():
    run = subprocess.run(
        [sys.executable, "-W", "error::DeprecationWarning", "-c", "import vorlane.core.circbridge"],
        capture_output=True,
        text=True,
    )
    assert run.returncode == 0, run.stderr


def two_terminal_package():
    signals = [circbridge.Signal(name=name, width=1) for name in ("a", "b")]
    ports = [circbridge.Port(signal=name, direction=circbridge.Port.Direction.INOUT) for name in ("a", "b")]
    resistor = circbridge.Module(name="res", ports=ports, signals=signals)
    instance = circbridge.Instance(
        name="r1",
        module=circbridge.Reference(local="res"),
        connections=[
            circbridge.Connection(portname=name, target=circbridge.ConnectionTarget(sig=name)) for name in ("a", "b")
        ],
        parameters=[circbridge.Param(name="w", value=vlsir.utils_pb2.ParamValue(double_value=0.5))],
    )
    top = circbridge.Module(name="top", ports=ports, signals=signals, instances=[instance])
    return circbridge.Package(domain="demo", modules=[resistor, top])


def test_a_package_survives_the_wire_form_and_netlists():
    package = two_terminal_package()
    assert circbridge.Package.FromString(package.SerializeToString()) == package

    out = io.StringIO()
    circbridge.netlist(package, dest=out, fmt="spice")
    lines = [line.strip() for line in out.getvalue().splitlines()]
    assert ".SUBCKT top" in lines and "xr1" in lines and "+ w='0.5'" in lines
