"""The project's pin lists, read in one place, and the checks made on them.

`./dev` and `.ci/run` call it with any interpreter from 3.11 on (it needs the
standard library only), before an environment exists:

    pins.py lock                  every pin of requirements.txt and of
                                  bench/requirements.txt is requirements.lock's
    pins.py development           the pins of requirements.txt that
                                  pyproject.toml does not declare, one a line
    pins.py floors [--resolved]   requirements-floors.lock holds, on every
                                  supported interpreter, each floor of
                                  pyproject.toml that applies there, the
                                  development pins and the pins of
                                  requirements-floors.txt
    pins.py wheels UV LOCK...     every pin of each LOCK that applies to a
                                  supported interpreter has a wheel for it
                                  (an index dry run through the resolver UV)
    pins.py installed             run by an environment's interpreter: every
                                  distribution installed in it is pinned

A floor may differ between interpreters: pyproject.toml then declares it once
per interpreter range, each with a python_version marker. The locks are
universal (one file, markers on the pins that differ), so each check reads a
pin list as the interpreter it is about would install it. Every command
that reads a lock refuses one that pins a package twice for one interpreter:
pip would stop on it, naming neither the lock nor the pins.
"""

import argparse
import concurrent.futures
import dataclasses
import importlib.metadata
import pathlib
import re
import subprocess
import sys
import tempfile
import tomllib

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The interpreters the project supports: the set-up takes the newest of them
# that it finds. A floor must install from a wheel on each.
SUPPORTED = ("3.13", "3.14")
# The platform the wheel check asks the index about: Linux on x86-64 with a
# glibc of 2.28 or later (Debian 10 on), which the index's wheels name.
WHEEL_PLATFORM = "x86_64-manylinux_2_28"
# Installed in an environment without being pinned by it.
OWN = {"pip", "vorlane-core", "vorlane-standins"}

REQUIREMENT = re.compile(
    r"\s*(?P<name>[A-Za-z0-9][A-Za-z0-9._-]*)\s*(?:\[[^\]]*\])?\s*"
    r"(?P<operator>==|>=)\s*(?P<version>[^\s;#,]+)\s*(?:;(?P<marker>[^#]*))?(?:#.*)?$"
)


class PinError(Exception):
    """A pin list or a declaration this script cannot read."""


@dataclasses.dataclass(frozen=True)
class Pin:
    """One `NAME==VERSION` or `NAME>=VERSION` line, with its marker ("" when none)."""

    name: str
    version: str
    marker: str = ""
    # Where it was read, for messages; no part of what it pins.
    line: int = dataclasses.field(default=0, compare=False)

    def __str__(self):
        return f"{self.name}=={self.version}" + (f" ; {self.marker}" if self.marker else "")


def normalized(name):
    """A distribution's name as the index compares it."""
    return re.sub(r"[-_.]+", "-", name).lower()


def release(version):
    """A release's numbers without trailing zeros, so that 6.0 and 6.0.0 compare equal."""
    parts = version.split(".")
    while len(parts) > 1 and parts[-1] == "0":
        parts.pop()
    return ".".join(parts)


def parse_requirement(text, operator="=="):
    """The Pin of one requirement line, or None for a line that pins nothing
    (blank, a comment, an option, or a requirement with another operator)."""
    match = REQUIREMENT.match(text)
    if not match or match["operator"] != operator:
        return None
    marker = (match["marker"] or "").strip()
    if marker:
        evaluate(marker, "3.13")  # a marker this script cannot read fails here, not later
    return Pin(normalized(match["name"]), match["version"], marker)


def pins(path):
    """Every `NAME==VERSION` line of a requirements file or lock, in order."""
    found = []
    for number, line in enumerate(pathlib.Path(path).read_text(encoding="utf-8").splitlines(), 1):
        try:
            pin = parse_requirement(line)
        except PinError as error:
            raise PinError(f"{path}:{number}: {error}") from None
        if pin:
            found.append(dataclasses.replace(pin, line=number))
    return found


def doubled_pins(pin_list, pythons=SUPPORTED):
    """Each two pins of one package that apply to one interpreter (the first
    of its pins there and another), to the interpreters they both apply to."""
    doubled = {}
    for python in pythons:
        first = {}
        for pin in pin_list:
            if not evaluate(pin.marker, python):
                continue
            if pin.name in first:
                doubled.setdefault((first[pin.name], pin), []).append(python)
            else:
                first[pin.name] = pin
    return doubled


def lock_pins(name):
    """The pins of the lock `name` (a path from the repository's root),
    refused when it pins a package twice for one interpreter."""
    found = pins(ROOT / name)
    doubled = doubled_pins(found)
    if not doubled:
        return found
    listed = "".join(f"\n  {first.name} on CPython {' and '.join(pythons)}:"
                     f"\n    {name}:{first.line}: {first}\n    {name}:{second.line}: {second}"
                     for (first, second), pythons in doubled.items())
    raise PinError(f"{name} pins a package twice for one interpreter, which pip cannot install:{listed}"
                   "\nrun ./dev lock to resolve it again: a lock holds one pin of each package per interpreter")


def declared_floors(pyproject):
    """The runtime dependencies of pyproject.toml, each a plain floor
    `NAME>=VERSION`, optionally with a marker."""
    with open(pyproject, "rb") as file:
        requirements = tomllib.load(file)["project"]["dependencies"]
    floors = []
    for requirement in requirements:
        floor = parse_requirement(requirement, ">=")
        if not floor:
            raise PinError(f"{pyproject}: {requirement!r} declares no plain floor (NAME>=VERSION[; MARKER])")
        floors.append(floor)
    return floors


# Environment markers, for a CPython on Linux x86-64 of a given version:
# what the locks' and pyproject.toml's markers are written with.
MARKER_TOKEN = re.compile(r"\s*(?:(?P<string>'[^']*'|\"[^\"]*\")|(?P<op>===|==|!=|<=|>=|~=|<|>|not\s+in\b|in\b)"
                          r"|(?P<paren>[()])|(?P<word>and\b|or\b)|(?P<name>[a-z_]+))")
VERSION_VARIABLES = {"python_version", "python_full_version", "implementation_version"}


def marker_environment(python):
    return {
        "python_version": python,
        "python_full_version": f"{python}.0",
        "implementation_version": f"{python}.0",
        "implementation_name": "cpython",
        "platform_python_implementation": "CPython",
        "sys_platform": "linux",
        "platform_system": "Linux",
        "os_name": "posix",
        "platform_machine": "x86_64",
        "extra": "",
    }


def marker_tokens(marker):
    tokens, position = [], 0
    marker = marker.strip()
    while position < len(marker):
        match = MARKER_TOKEN.match(marker, position)
        if not match or match.end() == position:
            raise PinError(f"cannot read the marker {marker!r} at {marker[position:]!r}")
        kind = match.lastgroup
        tokens.append((kind, re.sub(r"\s+", " ", match[kind])))
        position = match.end()
    return tokens


def version_key(text):
    if not re.fullmatch(r"\d+(\.\d+)*", text):
        raise PinError(f"cannot compare the version {text!r}")
    numbers = [int(part) for part in text.split(".")]
    return numbers + [0] * (4 - len(numbers))


def compare(left, operator, right, versions):
    if operator in ("in", "not in"):
        return (left in right) == (operator == "in")
    if versions:
        left, right = version_key(left), version_key(right)
    elif operator not in ("==", "!=", "==="):
        raise PinError(f"cannot order {left!r} and {right!r}")
    if operator == "~=":
        raise PinError("the operator ~= is not used in the project's markers")
    return {"==": left == right, "===": left == right, "!=": left != right, "<": left < right,
            "<=": left <= right, ">": left > right, ">=": left >= right}[operator]


def evaluate(marker, python):
    """Whether a PEP 508 marker holds for CPython `python` ("3.14") on Linux x86-64."""
    if not marker.strip():
        return True
    environment = marker_environment(python)
    tokens = marker_tokens(marker)
    position = 0

    def take(kind=None, value=None):
        nonlocal position
        if position >= len(tokens) or (kind and tokens[position][0] != kind) or (value and tokens[position][1] != value):
            found = tokens[position][1] if position < len(tokens) else "the end"
            raise PinError(f"cannot read the marker {marker!r}: {found!r} where {value or kind} belongs")
        position += 1
        return tokens[position - 1]

    def operand():
        kind, text = take()
        if kind == "string":
            return text[1:-1], False
        if kind == "name" and text in environment:
            return environment[text], text in VERSION_VARIABLES
        raise PinError(f"cannot read the marker {marker!r}: unknown {text!r}")

    def comparison():
        if position < len(tokens) and tokens[position] == ("paren", "("):
            take()
            result = disjunction()
            take("paren", ")")
            return result
        left, left_version = operand()
        operator = take("op")[1]
        right, right_version = operand()
        return compare(left, operator, right, left_version or right_version)

    def joined(word, term, join):
        # Every term is read, whatever the ones before gave.
        result = term()
        while position < len(tokens) and tokens[position] == ("word", word):
            take()
            result = join(result, term())
        return result

    def conjunction():
        return joined("and", comparison, lambda left, right: left and right)

    def disjunction():
        return joined("or", conjunction, lambda left, right: left or right)

    result = disjunction()
    if position != len(tokens):
        raise PinError(f"cannot read the marker {marker!r}: {tokens[position][1]!r} after its end")
    return result


def versions_for(pin_list, python):
    """Name to the set of versions that apply to `python`."""
    found = {}
    for pin in pin_list:
        if evaluate(pin.marker, python):
            found.setdefault(pin.name, set()).add(pin.version)
    return found


def held(locked, name):
    return ", ".join(sorted(locked.get(name, ["absent"])))


def stale_pins(lock, requirements, pythons=SUPPORTED):
    """Each pin of `requirements` that the lock does not hold on every
    supported interpreter, as text."""
    stale = {}
    for python in pythons:
        locked = versions_for(lock, python)
        for pin in requirements:
            if pin.version not in locked.get(pin.name, ()):
                stale.setdefault(str(pin), f"{pin} (lock, CPython {python}: {held(locked, pin.name)})")
    return list(stale.values())


def development_pins(floors, requirements):
    """The pins of requirements.txt of packages pyproject.toml does not declare."""
    declared = {floor.name for floor in floors}
    return [pin for pin in requirements if pin.name not in declared]


def floor_problems(floors, requirements, lock, floors_pins=(), pythons=SUPPORTED):
    """What the floors lock does not hold as declared, per interpreter, as text.

    A floor must be in the lock exactly (a lock resolved at the lowest direct
    versions holds each floor that resolves), and every name declared must
    have a floor on every supported interpreter. The development pins and
    `floors_pins` (requirements-floors.txt) must be in it as pinned."""
    problems = []
    pinned = development_pins(floors, requirements) + list(floors_pins)
    for python in pythons:
        locked = versions_for(lock, python)
        applying, doubled = {}, set()
        for floor in floors:
            if evaluate(floor.marker, python):
                if floor.name in applying:
                    problems.append(f"CPython {python}: {floor.name} has two floors, "
                                    f"{applying[floor.name]} and {floor.version}")
                    doubled.add(floor.name)
                applying.setdefault(floor.name, floor.version)
        for name in dict.fromkeys(floor.name for floor in floors):
            if name in doubled:
                continue
            if name not in applying:
                problems.append(f"CPython {python}: {name} has no floor (no marker of it holds)")
            elif release(applying[name]) not in {release(v) for v in locked.get(name, ())}:
                problems.append(f"CPython {python}: {name}>={applying[name]} (lock: {held(locked, name)})")
        problems += [f"CPython {python}: {pin.name}=={pin.version} (lock: {held(locked, pin.name)})"
                     for pin in pinned
                     if evaluate(pin.marker, python) and pin.version not in locked.get(pin.name, ())]
    return problems


def unpinned_distributions(distributions, pinned):
    """Each installed (name, version) that `pinned` (name to the set of
    versions pinned for this interpreter) does not hold, as text."""
    problems = []
    for name, version in distributions:
        name = normalized(name)
        if name not in OWN and version not in pinned.get(name, ()):
            problems.append(f"{name}=={version} installed, pinned: {', '.join(sorted(pinned.get(name, ['no'])))}")
    return sorted(problems)


def resolve_wheels(uv, requirements, python):
    """The resolver's complaint ("" when none) about installing exactly
    `requirements` (texts) from wheels only on `python` and WHEEL_PLATFORM."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as listed:
        listed.write("".join(f"{requirement}\n" for requirement in requirements))
        listed.flush()
        done = subprocess.run(
            # The resolver runs on this interpreter whatever the version it
            # resolves for: without one of that version it would fetch one.
            [uv, "pip", "compile", "--quiet", "--no-deps", "--only-binary", ":all:", "--python", sys.executable,
             "--no-python-downloads", "--python-version", python, "--python-platform", WHEEL_PLATFORM,
             "--output-file", "/dev/null", listed.name],
            capture_output=True, text=True,
        )
    if done.returncode == 0:
        return ""
    return (done.stderr or done.stdout).strip() or f"the resolver exited with {done.returncode}"


def wheel_check(uv, lock, python):
    """The pins of `lock` (a pin list) that apply to `python`, and those of
    them that have no wheel for it (with the resolver's complaint about the
    first). One index dry run checks them all; only when it fails is each
    pin tried alone, so that every one without a wheel is named, not only
    the first."""
    applying = [f"{pin.name}=={pin.version}" for pin in lock if evaluate(pin.marker, python)]
    complaint = resolve_wheels(uv, applying, python)
    if not complaint:
        return applying, [], ""
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        alone = dict(zip(applying, pool.map(lambda pin: resolve_wheels(uv, [pin], python), applying)))
    missing = [pin for pin, failed in alone.items() if failed]
    return applying, missing, alone[missing[0]] if missing else complaint


def run_lock(_arguments):
    requirements = pins(ROOT / "requirements.txt") + pins(ROOT / "bench" / "requirements.txt")
    stale = stale_pins(lock_pins("requirements.lock"), requirements)
    if stale:
        return ("requirements.lock was not resolved from these pins: " + ", ".join(stale)
                + "\nrun ./dev lock to resolve it from them")
    return None


def run_development(_arguments):
    for pin in development_pins(declared_floors(ROOT / "pyproject.toml"), pins(ROOT / "requirements.txt")):
        print(pin)


def run_floors(arguments):
    problems = floor_problems(declared_floors(ROOT / "pyproject.toml"), pins(ROOT / "requirements.txt"),
                              lock_pins("requirements-floors.lock"), pins(ROOT / "requirements-floors.txt"))
    if not problems:
        return None
    listed = "".join(f"\n  {problem}" for problem in problems)
    if arguments.resolved:
        return ("requirements-floors.lock, just resolved, does not hold these as pyproject.toml, "
                "requirements.txt and requirements-floors.txt declare them:" + listed +
                "\nWhere the lock holds a later release, the declared floor does not resolve beside the others on"
                " that interpreter: raise it in pyproject.toml to the release the lock holds, with a"
                " python_version marker where it differs between interpreters"
                " (\"NAME>=VERSION; python_version >= '3.14'\"), and run ./dev lock again.")
    return ("requirements-floors.lock was not resolved from these floors of pyproject.toml or pins of"
            " requirements.txt or requirements-floors.txt:" + listed +
            "\nrun ./dev lock: it resolves the lock again and says which floor, if any, must be raised")


def run_wheels(arguments):
    failures = []
    for lock in arguments.locks:
        locked = lock_pins(lock)
        for python in SUPPORTED:
            applying, missing, complaint = wheel_check(arguments.uv, locked, python)
            heading = f"{lock}, CPython {python} ({WHEEL_PLATFORM}): {len(applying)} pins"
            if not complaint:
                print(f"{heading}, each with a wheel")
                continue
            print(f"{heading}, {len(missing) or 'not all'} without a wheel{': ' if missing else ''}{', '.join(missing)}")
            failures.append(f"{lock}, CPython {python}:\n" + "\n".join("  " + line for line in complaint.splitlines()))
    if failures:
        return ("\n".join(failures) + "\nA pin without a wheel would be built from source on that interpreter, which"
                " the set-up cannot do. For a floor of pyproject.toml, declare for that interpreter (with a"
                " python_version marker) the first release that has a wheel there, and run ./dev lock again.")
    return None


def run_installed(_arguments):
    python = f"{sys.version_info[0]}.{sys.version_info[1]}"
    pinned = versions_for(lock_pins("requirements.lock") + pins(ROOT / "requirements-nodeps.txt"), python)
    distributions = [(dist.metadata["Name"], dist.version) for dist in importlib.metadata.distributions()]
    problems = unpinned_distributions(distributions, pinned)
    if problems:
        return "installed but not pinned by requirements.lock or requirements-nodeps.txt:\n" + "\n".join(problems)
    print(f"environment: every one of {len(distributions)} installed distributions is locked")
    return None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("lock").set_defaults(run=run_lock)
    commands.add_parser("development").set_defaults(run=run_development)
    floors = commands.add_parser("floors")
    floors.add_argument("--resolved", action="store_true", help="the lock was just resolved from the floors")
    floors.set_defaults(run=run_floors)
    wheels = commands.add_parser("wheels")
    wheels.add_argument("uv")
    wheels.add_argument("locks", nargs="+")
    wheels.set_defaults(run=run_wheels)
    commands.add_parser("installed").set_defaults(run=run_installed)
    arguments = parser.parse_args(argv)
    try:
        return arguments.run(arguments)
    except PinError as error:
        return str(error)


if __name__ == "__main__":
    sys.exit(main())
