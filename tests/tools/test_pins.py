"""tools/pins.py: the pin lists as the set-up, the lock and CI read them."""

import os
import pathlib
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

import pins  # noqa: E402
from pins import Pin  # noqa: E402


@pytest.mark.parametrize(
    "line, pin",
    [
        ("klayout==0.30.12", Pin("klayout", "0.30.12")),
        ("PyYAML==6.0.4", Pin("pyyaml", "6.0.4")),
        ("Foo_Bar.baz == 1.0   # why it is pinned", Pin("foo-bar-baz", "1.0")),
        ("sax[extra]==0.18.2", Pin("sax", "0.18.2")),
        ("numpy==2.2.0 ; python_full_version < '3.14'", Pin("numpy", "2.2.0", "python_full_version < '3.14'")),
        ("cffi==2.1.1 ; platform_python_implementation != 'PyPy'  # note",
         Pin("cffi", "2.1.1", "platform_python_implementation != 'PyPy'")),
        ("    # via numpy", None),
        ("# klayout==0.30.12", None),
        ("", None),
        ("-r requirements.txt", None),
        ("pydot>=3.0.1", None),
        ("numpy==2.2.0,<3", None),
    ],
)
def test_requirement_lines(line, pin):
    assert pins.parse_requirement(line) == pin


@pytest.mark.parametrize(
    "marker, on_313, on_314",
    [
        ("", True, True),
        ("python_full_version < '3.14'", True, False),
        ("python_version >= \"3.14\"", False, True),
        ("python_version == '3.13'", True, False),
        ("'3.14' <= python_version", False, True),
        ("python_version > '3.9'", True, True),  # compared as versions, not as texts
        ("sys_platform == 'win32'", False, False),
        ("implementation_name != 'PyPy' and platform_python_implementation != 'PyPy'", True, True),
        ("(python_version < '3.14' or sys_platform == 'darwin') and os_name == 'posix'", True, False),
        ("sys_platform == 'win32' or python_version >= '3.14' and platform_machine == 'x86_64'", False, True),
        ("platform_machine in 'x86_64 aarch64'", True, True),
        ("platform_machine not in 'x86_64 aarch64'", False, False),
    ],
)
def test_markers_hold_as_on_cpython_linux_x86_64(marker, on_313, on_314):
    assert (pins.evaluate(marker, "3.13"), pins.evaluate(marker, "3.14")) == (on_313, on_314)


@pytest.mark.parametrize(
    "marker, complaint",
    [
        ("python_version < '3.14' xor os_name == 'posix'", "xor"),
        ("weird_variable == '1'", "unknown 'weird_variable'"),
        ("python_version < 'abc'", "cannot compare the version 'abc'"),
        ("sys_platform < 'linux'", "cannot order"),
        ("(python_version < '3.14'", "the end"),
        ("python_version < '3.14')", "after its end"),
        ("python_version ~= '3.13'", "~="),
    ],
)
def test_a_marker_it_cannot_read_is_an_error_not_a_guess(marker, complaint):
    with pytest.raises(pins.PinError, match=complaint.replace("(", r"\(")):
        pins.evaluate(marker, "3.13")


def write(tmp_path, name, text):
    path = tmp_path / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))
    return path


def test_a_lock_line_with_an_unreadable_marker_is_named_by_file_and_line(tmp_path):
    lock = write(tmp_path, "x.lock", "a==1\nb==2 ; python_version <> '3'\n")
    with pytest.raises(pins.PinError, match=r"x\.lock:2: cannot read the marker"):
        pins.pins(lock)


PYPROJECT = """\
    [project]
    dependencies = [{}]
"""


@pytest.mark.parametrize("requirement", ["numpy", "numpy==2.2.0", "numpy>=2,<3", "numpy<3", "numpy>=2.2; python_version <> '3'"])
def test_a_declaration_that_is_no_plain_floor_is_refused(tmp_path, requirement):
    pyproject = write(tmp_path, "pyproject.toml", PYPROJECT.format(repr(requirement)))
    with pytest.raises(pins.PinError):
        pins.declared_floors(pyproject)


def test_floors_with_markers_are_read(tmp_path):
    pyproject = write(tmp_path, "pyproject.toml", PYPROJECT.format(
        "\"klayout>=0.29.12; python_version < '3.14'\", \"klayout>=0.30.3; python_version >= '3.14'\", 'httpx>=0.24'"))
    assert pins.declared_floors(pyproject) == [
        Pin("klayout", "0.29.12", "python_version < '3.14'"),
        Pin("klayout", "0.30.3", "python_version >= '3.14'"),
        Pin("httpx", "0.24"),
    ]


KLAYOUT_BY_VERSION = [Pin("klayout", "0.29.12", "python_version < '3.14'"),
                      Pin("klayout", "0.30.3", "python_version >= '3.14'")]
LOCK = [Pin("klayout", "0.29.12", "python_full_version < '3.14'"),
        Pin("klayout", "0.30.3", "python_full_version >= '3.14'"),
        Pin("pyyaml", "6.0.0"), Pin("pytest", "9.2.0"), Pin("other", "1.0")]


@pytest.mark.parametrize(
    "floors, requirements, problems",
    [
        pytest.param(KLAYOUT_BY_VERSION + [Pin("pyyaml", "6.0")], [Pin("pytest", "9.2.0")], [], id="held"),
        pytest.param([Pin("klayout", "0.29.12"), Pin("pyyaml", "6.0")], [],
                     ["CPython 3.14: klayout>=0.29.12 (lock: 0.30.3)"], id="raised-on-one-interpreter"),
        pytest.param([Pin("klayout", "0.30.3")], [],
                     ["CPython 3.13: klayout>=0.30.3 (lock: 0.29.12)"], id="stale-lock"),
        pytest.param(KLAYOUT_BY_VERSION[:1], [],
                     ["CPython 3.14: klayout has no floor (no marker of it holds)"], id="floor-missing"),
        pytest.param(KLAYOUT_BY_VERSION + [Pin("klayout", "0.30.0", "python_version > '3.13'")], [],
                     ["CPython 3.14: klayout has two floors, 0.30.3 and 0.30.0"], id="two-floors"),
        pytest.param([Pin("absent", "1.0")], [],
                     ["CPython 3.13: absent>=1.0 (lock: absent)", "CPython 3.14: absent>=1.0 (lock: absent)"],
                     id="not-locked"),
        pytest.param(KLAYOUT_BY_VERSION, [Pin("pytest", "9.3.0"), Pin("klayout", "0.30.12")],
                     ["CPython 3.13: pytest==9.3.0 (lock: 9.2.0)", "CPython 3.14: pytest==9.3.0 (lock: 9.2.0)"],
                     id="development-pin-stale-declared-pin-ignored"),
    ],
)
def test_floors_are_held_per_interpreter(floors, requirements, problems):
    assert pins.floor_problems(floors, requirements, LOCK) == problems


@pytest.mark.parametrize(
    "floors_pins, problems",
    [
        ([Pin("other", "1.0"), Pin("pyyaml", "6.0.0")], []),
        ([Pin("other", "0.9")], ["CPython 3.13: other==0.9 (lock: 1.0)", "CPython 3.14: other==0.9 (lock: 1.0)"]),
        # A pin of requirements-floors.txt for one interpreter is held there only.
        ([Pin("klayout", "0.30.3", "python_version >= '3.14'")], []),
        ([Pin("klayout", "0.30.3")], ["CPython 3.13: klayout==0.30.3 (lock: 0.29.12)"]),
    ],
)
def test_the_floors_own_pins_are_held_per_interpreter(floors_pins, problems):
    assert pins.floor_problems(KLAYOUT_BY_VERSION, [], LOCK, floors_pins) == problems


@pytest.mark.parametrize(
    "requirements, stale",
    [
        ([Pin("pyyaml", "6.0.0"), Pin("other", "1.0")], []),
        ([Pin("other", "1.1")], ["other==1.1 (lock, CPython 3.13: 1.0)"]),
        ([Pin("missing", "1.0")], ["missing==1.0 (lock, CPython 3.13: absent)"]),
        # Pinned in the lock for one interpreter only.
        ([Pin("klayout", "0.29.12")], ["klayout==0.29.12 (lock, CPython 3.14: 0.30.3)"]),
    ],
)
def test_pins_the_lock_was_not_resolved_from(requirements, stale):
    assert pins.stale_pins(LOCK, requirements) == stale


def test_installed_distributions_must_be_pinned_for_this_interpreter():
    pinned = pins.versions_for(LOCK, "3.14")
    installed = [("KLayout", "0.30.3"), ("PyYAML", "6.0.0"), ("klayout", "0.29.12"), ("extra_thing", "2"),
                 ("pip", "25.0"), ("vorlane_core", "0.1")]
    assert pins.unpinned_distributions(installed, pinned) == [
        "extra-thing==2 installed, pinned: no",
        "klayout==0.29.12 installed, pinned: 0.30.3",
    ]


@pytest.fixture
def project(tmp_path, monkeypatch):
    """A repository of pin lists under tmp_path, as pins.py's commands read it."""
    write(tmp_path, "pyproject.toml", PYPROJECT.format(
        "\"klayout>=0.29.12; python_version < '3.14'\", \"klayout>=0.30.3; python_version >= '3.14'\""))
    write(tmp_path, "requirements.txt", "klayout==0.30.12\npytest==9.2.0\n")
    write(tmp_path, "bench/requirements.txt", "gdstk==1.0.2\n")
    write(tmp_path, "requirements.lock", "gdstk==1.0.2\nklayout==0.30.12\npytest==9.2.0\n")
    write(tmp_path, "requirements-floors.txt", "# why\npyparsing==3.2.5\n")
    write(tmp_path, "requirements-floors.lock", """\
        klayout==0.29.12 ; python_full_version < '3.14'
            # via vorlane-core (pyproject.toml)
        klayout==0.30.4 ; python_full_version >= '3.14'
        pyparsing==3.2.5
        pytest==9.2.0
    """)
    monkeypatch.setattr(pins, "ROOT", tmp_path)
    return tmp_path


@pytest.mark.parametrize(
    "arguments, says",
    [
        # At a set-up the lock may just be older than the floors.
        (["floors"], "was not resolved from these floors of pyproject.toml or pins of requirements.txt or "
                     "requirements-floors.txt:\n"
                     "  CPython 3.14: klayout>=0.30.3 (lock: 0.30.4)\nrun ./dev lock: it resolves the lock again "
                     "and says which floor, if any, must be raised"),
        # Right after a lock, the resolver had to take a later release.
        (["floors", "--resolved"], "just resolved, does not hold these as pyproject.toml, requirements.txt and "
                                   "requirements-floors.txt declare them:\n  CPython 3.14: klayout>=0.30.3 "
                                   "(lock: 0.30.4)\nWhere the lock holds a later release, the declared floor does "
                                   "not resolve beside the others"),
    ],
)
def test_a_floor_the_lock_does_not_hold_is_named_with_what_to_do(project, arguments, says):
    assert says in pins.main(arguments)


def test_commands_on_pin_lists_that_agree(project, capsys):
    write(project, "requirements-floors.lock", "klayout==0.29.12 ; python_version < '3.14'\n"
                                               "klayout==0.30.3 ; python_version >= '3.14'\npytest==9.2.0\n"
                                               "pyparsing==3.2.5\n")
    assert pins.main(["floors"]) is None
    assert pins.main(["lock"]) is None
    assert pins.main(["development"]) is None
    assert capsys.readouterr().out == "pytest==9.2.0\n"
    write(project, "bench/requirements.txt", "gdstk==1.0.3\n")
    assert pins.main(["lock"]) == ("requirements.lock was not resolved from these pins: gdstk==1.0.3 "
                                   "(lock, CPython 3.13: 1.0.2)\nrun ./dev lock to resolve it from them")


@pytest.mark.parametrize(
    "command, lock, text, doubled",
    [
        (["floors"], "requirements-floors.lock",
         "klayout==0.29.12 ; python_full_version < '3.14'\n    # via x\nklayout==0.30.3\npyparsing==3.2.5\n"
         "pytest==9.2.0\n",
         "klayout on CPython 3.13:\n    requirements-floors.lock:1: klayout==0.29.12 ; python_full_version < '3.14'\n"
         "    requirements-floors.lock:3: klayout==0.30.3"),
        (["lock"], "requirements.lock", "gdstk==1.0.2\nklayout==0.30.12\npytest==9.2.0\nKLayout==0.30.11\n",
         "klayout on CPython 3.13 and 3.14:\n    requirements.lock:2: klayout==0.30.12\n"
         "    requirements.lock:4: klayout==0.30.11"),
        (["wheels", "uv", "requirements.lock"], "requirements.lock",
         "gdstk==1.0.2\nklayout==0.30.12\npytest==9.2.0 ; python_version >= '3.14'\npytest==9.1.0 ; os_name == 'posix'\n",
         "pytest on CPython 3.14:\n    requirements.lock:3: pytest==9.2.0 ; python_version >= '3.14'\n"
         "    requirements.lock:4: pytest==9.1.0 ; os_name == 'posix'"),
    ],
)
def test_a_lock_pinning_a_package_twice_for_one_interpreter_is_refused_naming_both_lines(
        project, command, lock, text, doubled):
    write(project, lock, text)
    assert pins.main(command) == (f"{lock} pins a package twice for one interpreter, which pip cannot install:\n"
                                  f"  {doubled}\nrun ./dev lock to resolve it again: a lock holds one pin of "
                                  "each package per interpreter")


def test_pins_of_one_package_for_different_interpreters_are_one_pin_each():
    lock = [Pin("numpy", "2.2.0", "python_full_version < '3.14'"), Pin("numpy", "2.3.3", "python_full_version >= '3.14'"),
            Pin("klayout", "0.30.3", "sys_platform == 'win32'"), Pin("klayout", "0.30.4")]
    assert pins.doubled_pins(lock) == {}


FAKE_UV = """\
#!{python}
# A resolver that knows of no wheel for any requirement named in {no_wheel}.
import sys
listed = open(sys.argv[-1]).read().split()
target = sys.argv[sys.argv.index("--python-version") + 1]
bad = [pin for pin in listed if pin + "@" + target in {no_wheel}]
if bad:
    sys.exit("error: No solution found\\n  cause: " + bad[0] + " has no usable wheels")
"""


def test_wheel_check_names_every_pin_without_a_wheel_per_interpreter(project, capsys):
    uv = write(project, "uv", FAKE_UV.format(python=sys.executable,
                                             no_wheel=["klayout==0.29.12@3.14", "frozendict==2.0.2@3.14"]))
    uv.chmod(0o755)
    write(project, "floors.lock", "klayout==0.29.12\nfrozendict==2.0.2\nother==1 ; python_version >= '3.14'\n")
    complaint = pins.main(["wheels", str(uv), "requirements.lock", "floors.lock"])
    assert capsys.readouterr().out.splitlines() == [
        "requirements.lock, CPython 3.13 (x86_64-manylinux_2_28): 3 pins, each with a wheel",
        "requirements.lock, CPython 3.14 (x86_64-manylinux_2_28): 3 pins, each with a wheel",
        "floors.lock, CPython 3.13 (x86_64-manylinux_2_28): 2 pins, each with a wheel",
        "floors.lock, CPython 3.14 (x86_64-manylinux_2_28): 3 pins, 2 without a wheel: klayout==0.29.12, frozendict==2.0.2",
    ]
    assert complaint.startswith("floors.lock, CPython 3.14:\n  error: No solution found\n"
                                "    cause: klayout==0.29.12 has no usable wheels\n")
    assert "declare for that interpreter (with a python_version marker) the first release" in complaint


def test_a_resolver_that_fails_on_its_own_is_reported(project, capsys):
    uv = write(project, "uv", "#!/bin/sh\necho 'error: network unreachable' >&2\nexit 2\n")
    uv.chmod(0o755)
    complaint = pins.main(["wheels", str(uv), "requirements.lock"])
    assert "3 pins, 3 without a wheel" in capsys.readouterr().out
    assert "error: network unreachable" in complaint


def test_runs_on_the_bare_interpreter_from_any_directory(tmp_path):
    """The set-up runs it before any environment exists, with only the
    standard library, and from the repository root, whatever the caller's
    directory."""
    import subprocess

    done = subprocess.run([sys.executable, "-I", "-S", str(ROOT / "tools" / "pins.py"), "development"],
                          cwd=tmp_path, capture_output=True, text=True, env={"PATH": os.environ["PATH"]})
    assert done.returncode == 0, done.stderr
    assert "pytest==" in done.stdout
