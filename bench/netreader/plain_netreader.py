"""The SPICE reader in plain Python: the baseline of bench_netreader.py and the
reference that the tests hold `vorlane.core.netreader` to.

The same functions under the same names, each calling the others through the
module's globals as plain Python does, so that a helper, a record class or a
library binding replaced here (even in the middle of a parse) takes effect
exactly where it would in the module. The module's own rulings are here too:
continuations across blank and comment lines, the warning for an unclosed
subcircuit, the refusals of unsupported wiring, quoted numbers and the scale
suffixes f, k, meg, g and t.
"""

import ast
import re
import warnings
from dataclasses import dataclass
from functools import lru_cache
from itertools import islice
from pathlib import Path

import sax
from natsort import natsorted

# An object whose get_pdk() gives the active PDK (models and cells); set by
# the benchmark and the tests, as the module binds the PDK module.
vln_pdk = None


class ParseError(RuntimeError):
    """Error while parsing spice."""


class ParseWarning(Warning):
    """Warning while parsing spice."""


@dataclass
class Subckt:
    """Subcircuit."""

    id: int
    component: str
    ports: tuple[str, ...]
    settings: dict[str, float | str]
    parent_id: int
    children_ids: tuple[int, ...]


@dataclass
class Conn:
    """Connection."""

    id: int
    name: str
    component: str
    ports: tuple[str, ...]
    settings: dict[str, float | str]
    parent_id: int


# ---------------------------------------------------------------------------
# The module's argument checks and unpacking messages


def _type_name(cls):
    if cls.__flags__ & (1 << 9) or cls.__module__ == "builtins":  # a heap type, or a builtin
        return cls.__name__
    return f"{cls.__module__}.{cls.__qualname__}"


def _typed(name, value, expected, none_ok=False):
    if type(value) is expected or (none_ok and value is None):
        return
    error = TypeError(
        f"Argument '{name}' has incorrect type (expected {expected.__name__}, got {_type_name(type(value))})"
    )
    if isinstance(value, expected):
        error.add_note(f"Subclasses of built-in types are refused; pass an exact {expected.__name__}.")
    raise error


def _unpack(iterable, n):
    """The n items of `iterable`, as `a, b = iterable` takes them, with the module's messages."""
    items = iterable if type(iterable) in (list, tuple) else list(islice(iterable, n + 1))
    if len(items) > n:
        raise ValueError(f"too many values to unpack (expected {n})")
    if len(items) < n:
        raise ValueError(f"need more than {len(items)} value{'' if len(items) == 1 else 's'} to unpack")
    return items


# ---------------------------------------------------------------------------
# Entry


def parse_oc_spice(path_or_buf, settings_keymap=None, component_map=None, **kwargs):
    _typed("settings_keymap", settings_keymap, dict, none_ok=True)
    _typed("component_map", component_map, dict, none_ok=True)
    settings_keymap = settings_keymap or {}
    component_map = component_map or {}
    ir, comments = _unpack(_parse_oc_spice_into_ir(path_or_buf, component_map, **kwargs), 2)
    return _recursive_netlist_from_ir(ir, settings_keymap, comments)


def _parse_oc_spice_into_ir(path_or_buf, component_map, **kwargs):
    _typed("component_map", component_map, dict)
    if not isinstance(path_or_buf, (str, Path)):
        return _read_into_ir(path_or_buf, component_map, kwargs)
    f = open(path_or_buf)
    try:
        return _read_into_ir(f, component_map, kwargs)
    finally:
        f.close()


def _read_into_ir(buffer, component_map, kwargs):
    content = buffer.read()
    if "lines" in kwargs:
        raise TypeError("_parse_into_ir() got multiple values for keyword argument 'lines'")
    ir, comments = _unpack(_parse_into_ir(_iter_relevant_lines(content), component_map, **kwargs), 2)
    return ir, comments


# ---------------------------------------------------------------------------
# Line pipeline


def _chain(*funcs):
    def f(x):
        for func in funcs:
            x = func(x)
        return x

    return f


def _strip_lines(lines):
    for line in lines:
        yield line.strip()


def _is_interlude(line):
    """A blank or comment line: it ends a logical line without being one."""
    stripped = line.strip()
    return not stripped or stripped[0] in "*$"


def _join_continuations(lines):
    if not hasattr(type(lines), "__next__"):
        raise TypeError(f"{type(lines).__name__} object is not an iterator")
    current = None
    is_code = False
    held = []
    for line in lines:
        if current is None:
            current, is_code = line, not _is_interlude(line)
        elif line.startswith("+") and current.strip():
            current += " " + line[1:].strip()
        elif not line.strip() or (is_code and _is_interlude(line)):
            held.append(line)
        else:
            yield current
            yield from held
            held = []
            current, is_code = line, not _is_interlude(line)
    if current is not None:
        yield current
        yield from held


def _standardize_spaces(lines):
    for line in lines:
        yield re.sub(r"\s+", " ", line)


def _filter_empty(lines):
    for line in lines:
        if line:
            yield line


def _iter_relevant_lines(content):
    _typed("content", content, str)
    return _chain(_strip_lines, _join_continuations, _standardize_spaces, _strip_lines, _filter_empty)(
        content.splitlines()
    )


def _split_comments(line):
    _typed("line", line, str)
    if "$" in line:
        i = line.index("$")
    elif "*" in line:
        i = line.index("*")
    else:
        return line, ""
    return line[:i].strip(), line[i:].strip()


def _split_words(line):
    _typed("line", line, str)
    return _words(line)


def _words(line):
    word = ""
    state = "char"
    for c in line:
        if c == " " and state == "char":
            yield word
            word = ""
            continue
        if c == '"':
            state = {"char": "string", "string": "char"}.get(state, state)
        elif c == "'":
            state = {"char": "eval", "eval": "char"}.get(state, state)
        word += c
    yield word


# ---------------------------------------------------------------------------
# Intermediate records


def _parse_into_ir(lines, component_map, /, **kwargs):
    _typed("component_map", component_map, dict)
    ir, comments = {}, {}
    parents = []  # the open subcircuits, innermost last
    open_subckts = {}  # id() of each record pushed on `parents` -> (name as written, its child ids)
    for line_id, line in enumerate(lines, 1):
        code, comment = _unpack(_split_comments(line), 2)
        if comment:
            comments[line_id] = comment
        if not code:
            continue
        words = list(_chain(_split_words, _filter_empty)(code))
        if not words:
            continue
        first = words[0]
        if first.startswith("."):
            if first == ".subckt":
                name, rest = words[1], words[2:]
                subckt = Subckt(
                    id=line_id,
                    component=component_map.get(name, name),
                    ports=_get_ir_ports(rest),
                    settings=_get_ir_settings(rest, **kwargs),
                    parent_id=_get_parent_id(parents),
                    children_ids=(),
                )
                parents.append(subckt)
                open_subckts[id(subckt)] = (name, [])
            elif first == ".ends":
                if not parents:
                    raise ParseError(".ends before begin.")
                subckt = parents.pop()
                ir[subckt.id] = subckt
                subckt.children_ids = tuple(open_subckts.pop(id(subckt), ("", []))[1])
            elif first != ".global":
                raise ParseError(f"Unsupported command: {first}.")
            continue
        if not parents:
            continue
        parent = parents[-1]
        words = _handle_sources(words[1:])
        ports = list(_get_ir_ports(words))
        if first.startswith("R"):
            component = "resistor"
        elif first.startswith("C"):
            component = "capacitor"
        else:
            component = ports.pop()
        evaluation = dict(kwargs)
        evaluation.update(parent.settings)
        conn = Conn(
            id=line_id,
            name=first,
            component=component_map.get(component, component),
            ports=tuple(ports),
            settings=_get_ir_settings(words, **evaluation),
            parent_id=parent.id,
        )
        open_subckts.setdefault(id(parent), ("", []))[1].append(line_id)
        ir[line_id] = conn
    for subckt in parents:
        if id(subckt) in open_subckts:
            warnings.warn(
                f"Subcircuit '{open_subckts[id(subckt)][0]}' is not closed by '.ends'; it is left out of the netlists.",
                ParseWarning,
                stacklevel=2,
            )
    return ir, comments


def _get_parent_id(parents):
    _typed("parents", parents, list)
    return parents[-1].id if parents else 0


def _get_ir_ports(words):
    _typed("words", words, list)
    return tuple(word for word in list(words) if "=" not in word)


SOURCE_KEYWORDS = ("vcvs", "vccs", "ccvs", "cccs")


def _handle_sources(words):
    words = list(words)
    lowered = [word.strip().lower() for word in words]
    idx = None
    for keyword in SOURCE_KEYWORDS:
        idx = next((i for i, word in enumerate(lowered) if word == keyword), None)
        if idx is not None:
            break
    else:
        return words
    ports, controls = words[:idx], []
    bare = 0
    for word in words[idx + 1:]:
        if "=" in word:
            controls.append(word)
        elif isinstance(word, str) and word.isidentifier():
            controls.append(word + "=")
            ports.insert(0, word)
        else:
            controls.append(("gain=" if bare == 0 else f"unknown{bare}=") + str(word))
            bare += 1
    return ports + [words[idx]] + controls


# ---------------------------------------------------------------------------
# Values


SCALES = {"f": 1e-15, "p": 1e-12, "n": 1e-9, "u": 1e-6, "m": 1e-3, "k": 1e3, "g": 1e9, "t": 1e12}


def _to_float(text):
    try:
        return float(text)
    except ValueError:
        return None


def _number(text):
    """The number a value text stands for, scale suffix applied; None if it is none."""
    number = _to_float(text)
    if number is not None:
        return number * 1.0
    if len(text) > 3 and text[-3:].lower() == "meg":
        number = _to_float(text[:-3])
        if number is not None:
            return number * 1e6
    if text:
        number = _to_float(text[:-1])
        if number is not None:
            return number * SCALES.get(text[-1].lower(), 1.0)
    return None


def _get_ir_settings(words, /, **kwargs):
    _typed("words", words, list)
    settings = {}
    for word in list(words):
        if "=" in word:
            key, value = _unpack(word.split("="), 2)
            settings[key] = _parse_value(value, **kwargs)
    return settings


def _parse_value(value, /, **kwargs):
    if not value:
        return None
    if not isinstance(value, str):
        value.startswith("{")
        return value
    evaluate = False
    while value and value[0] == '"' and value[-1] == '"':
        value = value[1:-1]
    while value and value[0] == "'" and value[-1] == "'":
        value = value[1:-1]
        evaluate = True
    if len(value) >= 2 and value[0] == "{" and value[-1] == "}":
        value = "[" + value[1:-1] + "]"
    number = _number(value)
    if number is not None:
        return number
    if evaluate:
        return _eval(value, **kwargs)
    return value


def _eval(key_or_value, /, **kwargs):
    _typed("key_or_value", key_or_value, str)
    if key_or_value in kwargs:
        return kwargs[key_or_value]
    try:
        result = ast.literal_eval(key_or_value)
    except ValueError:
        warnings.warn(
            f"Could not parse '{key_or_value}'. Setting it to None (to be specified during the circuit call). You "
            f"can also set the value of '{key_or_value}' as a keyword argument of vln.parse_oc_spice",
            ParseWarning,
            stacklevel=2,
        )
        return None
    if isinstance(result, set):
        return list(result)
    return result


# ---------------------------------------------------------------------------
# Ports


@lru_cache
def _get_ports(component):
    _typed("component", component, str)
    if component in SOURCE_KEYWORDS:
        return ("minus", "plus", "out", "gnd_")
    if component in ("resistor", "capacitor"):
        return ("minus", "plus")
    ports = _get_ports_from_model(component)
    if ports:
        return ports
    return _get_ports_from_component(component)


def _lookup(mapping, component):
    found = mapping.get(component, None)
    if found is None and component.startswith("wg_"):
        found = mapping.get(component[3:], None)
    return found


def _get_ports_from_model(component):
    _typed("component", component, str)
    model = _lookup(vln_pdk.get_pdk().models, component)
    if model is None:
        return ()
    return _sort_ports(sax.get_ports(model()))


def _get_ports_from_component(component):
    _typed("component", component, str)
    cell = _lookup(vln_pdk.get_pdk().cells, component)
    if cell is None:
        return ()
    try:
        built = cell()
    except Exception:
        return ()
    return _sort_ports([port.name or "" for port in built.ports])


def _sort_ports(ports):
    o_ports = natsorted([p for p in ports if p.startswith("o") and not p.startswith("out")])
    e_ports = natsorted([p for p in ports if p.startswith("e")])
    oe_ports = o_ports + e_ports
    _ports = [p for p in ports if p not in oe_ports]
    input_ports = natsorted([p for p in _ports if p.startswith("in")])
    output_ports = natsorted([p for p in _ports if not p.startswith("in")])
    return tuple(input_ports + output_ports + o_ports + e_ports)


def _get_port(ports, i):
    _typed("ports", ports, tuple)
    if type(i) is not int:
        if isinstance(i, complex) or not hasattr(type(i), "__int__") and not hasattr(type(i), "__index__"):
            raise TypeError(f"Argument 'i' has incorrect type (expected int, got {_type_name(type(i))})")
        i = int(i)
    try:
        return ports[i]
    except IndexError:
        return f"o{i + 1}"


# ---------------------------------------------------------------------------
# Settings


def _patch_settings(settings, settings_keymap):
    _typed("settings", settings, dict)
    _typed("settings_keymap", settings_keymap, dict)
    return _convert_um(_map_settings_keys(settings, settings_keymap))


def _map_settings_keys(settings, settings_keymap):
    _typed("settings", settings, dict)
    _typed("settings_keymap", settings_keymap, dict)
    mapped = {}
    for key in sorted(settings):
        mapped[settings_keymap.get(key, key)] = settings[key]
    return mapped


def _convert_um(settings):
    _typed("settings", settings, dict)
    for key, value in settings.items():
        if isinstance(value, float) and _is_probably_um(value):
            settings[key] = value * 1e6
    return settings


def _is_probably_um(val, low=1e-10, high=1e-2):
    return float(low) < float(val) < float(high)


# ---------------------------------------------------------------------------
# Placements


def _parse_location_comment(comment):
    _typed("comment", comment, str)
    if "location=" not in comment:
        return {}
    _, rest = _unpack(comment.split("location="), 2)
    location = re.sub(r"\s*", "", rest.split(" ")[0])
    port = "()"
    if ")(" in location:
        port, location = _unpack(location.split(")("), 2)
    port = port.lstrip("(").rstrip(")")
    location = location.lstrip("(").rstrip(")")
    x, y, r = _unpack((_parse_value(piece) for piece in location.split(",")), 3)
    placement = {"x": x, "y": y, "rotation": r}
    if port:
        placement["port"] = port
    return placement


# ---------------------------------------------------------------------------
# Assembly


def _recursive_netlist_from_ir(ir, settings_keymap, comments):
    _typed("ir", ir, dict)
    _typed("settings_keymap", settings_keymap, dict)
    _typed("comments", comments, dict)
    nets = {}
    subckts = [record for record in ir.values() if isinstance(record, Subckt)]
    for subckt in subckts:
        if not subckt.children_ids:
            continue
        nets[subckt.component] = _netlist_from_subckt(ir, subckt, settings_keymap, comments)
    _nets = sax.netlist(nets)
    if not isinstance(_nets, dict):
        _nets = _nets.model_dump()
    _patch_ports(_nets)
    names = list(_nets)
    for name in names:
        _nets[name]["placements"] = nets[name]["placements"]
    return {name: _nets[name] for name in reversed(names)}


def _netlist_from_subckt(ir, subckt, settings_keymap, comments=None):
    _typed("ir", ir, dict)
    _typed("settings_keymap", settings_keymap, dict)
    _typed("comments", comments, dict, none_ok=True)
    if comments is None:
        comments = {}
    ports, _connections, instances, placements = {}, {}, {}, {}
    exposed = subckt.ports
    if type(exposed) is tuple and all(type(port) is str for port in exposed):
        exposed = set(exposed)  # the same answers for texts, one look-up each
    subckt_name = subckt.component
    for _id in subckt.children_ids:
        item = ir[_id]
        component = item.component
        item_ports = _get_ports(component)
        name = item.name
        if name in instances:
            raise ParseError(f"Instance '{name}' is defined more than once in subcircuit '{subckt_name}'.")
        instances[name] = {"component": component, "settings": _patch_settings(item.settings, settings_keymap)}
        if _id in comments:
            placement = _parse_location_comment(comments[_id])
            if placement:
                placements[name] = placement
        for i, port in enumerate(item.ports):
            instance_port = f"{name},{_get_port(item_ports, i)}"
            if port in exposed:
                if port in ports:
                    raise ParseError(
                        f"Exposed port '{port}' of subcircuit '{subckt_name}' is connected to more than one "
                        f"instance port: {[ports[port], instance_port]}. This is currently not supported."
                    )
                ports[port] = instance_port
            else:
                _connections.setdefault(port, []).append(instance_port)
    connections = {}
    for net, refs in _connections.items():
        if len(refs) == 1:
            ports[net] = refs[0]
        elif len(refs) == 2:
            connections[refs[0]] = refs[1]
        else:
            raise ParseError(f"Net '{net}' is connected to more than two ports: {refs}. This is currently not supported.")
    return {
        "instances": instances,
        "connections": connections,
        "ports": ports,
        "settings": _patch_settings(subckt.settings, settings_keymap),
        "placements": placements,
    }


def _patch_ports(netlist):
    _typed("netlist", netlist, dict)
    port_mapping = {}
    for name, net in netlist.items():
        port_mapping[name] = {f"o{k}": port for k, port in enumerate(net["ports"], 1)}

    def renamed(net, instance, port):
        component = net["instances"].get(instance, {}).get("component", "")
        return f"{instance},{port_mapping.get(component, {}).get(port, port)}"

    for net in netlist.values():
        connections = {}
        for entry in net["connections"].items():
            left, right = _unpack(entry, 2)
            left_instance, left_port = _unpack(left.split(","), 2)
            right_instance, right_port = _unpack(right.split(","), 2)
            left = renamed(net, left_instance, left_port)
            connections[left] = renamed(net, right_instance, right_port)
        ports = {}
        for entry in net["ports"].items():
            name, reference = _unpack(entry, 2)
            instance, port = _unpack(reference.split(","), 2)
            ports[name] = renamed(net, instance, port)
        net["connections"] = connections
        net["ports"] = ports
