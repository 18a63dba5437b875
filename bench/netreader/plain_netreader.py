"""The SPICE reader in plain Python: the baseline of bench_netreader.py.

The same behaviour as `vorlane.core.netreader` (line pipeline, intermediate
records, controlled sources, values, settings, ports, placements, assembly and
port renaming), written the way one would write it in Python, with the same
refusals of unsupported wiring. The benchmark checks that both give equal
results before it times them.
"""

import ast
import re
import warnings
from dataclasses import dataclass
from functools import lru_cache
from pathlib import Path

import natsort
import sax


class ParseError(RuntimeError):
    """Error while parsing spice."""


class ParseWarning(Warning):
    """Warning while parsing spice."""


@dataclass
class Subckt:
    id: int
    component: str
    ports: tuple
    settings: dict
    parent_id: int
    children_ids: tuple


@dataclass
class Conn:
    id: int
    name: str
    component: str
    ports: tuple
    settings: dict
    parent_id: int


# The PDK whose models and cells give port names; set by the benchmark.
PDK = None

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
    stripped = line.strip()
    return not stripped or stripped[0] in "*$"


def _join_continuations(lines):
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
    return (line for line in lines if line)


def _iter_relevant_lines(content):
    return _chain(_strip_lines, _join_continuations, _standardize_spaces, _strip_lines, _filter_empty)(
        content.splitlines()
    )


def _split_comments(line):
    if "$" in line:
        i = line.index("$")
    elif "*" in line:
        i = line.index("*")
    else:
        return line, ""
    return line[:i].strip(), line[i:].strip()


def _split_words(line):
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
# Values


SCALES = {"f": 1e-15, "p": 1e-12, "n": 1e-9, "u": 1e-6, "m": 1e-3, "k": 1e3, "meg": 1e6, "g": 1e9, "t": 1e12}


def _to_float(text):
    try:
        return float(text)
    except ValueError:
        return None


def _parse_value(value, evaluation):
    if not value:
        return None
    evaluate = False
    while value and value[0] == '"' and value[-1] == '"':
        value = value[1:-1]
    while value and value[0] == "'" and value[-1] == "'":
        value = value[1:-1]
        evaluate = True
    if len(value) >= 2 and value[0] == "{" and value[-1] == "}":
        value = "[" + value[1:-1] + "]"
    unit = ""
    number = _to_float(value)
    if number is None and len(value) > 3 and value[-3:].lower() == "meg":
        number = _to_float(value[:-3])
        if number is not None:
            unit = "meg"
    if number is None and value:
        number = _to_float(value[:-1])
        if number is not None:
            unit = value[-1].lower()
    if number is not None:
        return number * SCALES.get(unit, 1.0)
    if evaluate:
        return _eval(value, evaluation)
    return value


def _eval(text, evaluation):
    if text in evaluation:
        return evaluation[text]
    try:
        result = ast.literal_eval(text)
    except ValueError:
        warnings.warn(
            f"Could not parse '{text}'. Setting it to None (to be specified during the circuit call). You can also "
            f"set the value of '{text}' as a keyword argument of vln.parse_oc_spice",
            ParseWarning,
            stacklevel=2,
        )
        return None
    return list(result) if isinstance(result, set) else result


def _get_ir_settings(words, evaluation):
    settings = {}
    for word in words:
        if "=" in word:
            key, value = word.split("=")
            settings[key] = _parse_value(value, evaluation)
    return settings


# ---------------------------------------------------------------------------
# Intermediate records


SOURCE_KEYWORDS = ("vcvs", "vccs", "ccvs", "cccs")


def _handle_sources(words):
    lowered = [w.strip().lower() for w in words]
    for keyword in SOURCE_KEYWORDS:
        if keyword in lowered:
            idx = lowered.index(keyword)
            break
    else:
        return list(words)
    ports, component, controls = list(words[:idx]), words[idx], []
    bare = 0
    for word in words[idx + 1:]:
        if "=" in word:
            controls.append(word)
        elif word.isidentifier():
            controls.append(word + "=")
            ports.insert(0, word)
        else:
            controls.append(("gain=" if bare == 0 else f"unknown{bare}=") + word)
            bare += 1
    return ports + [component] + controls


def _get_ir_ports(words):
    return tuple(w for w in words if "=" not in w)


def _parse_into_ir(lines, component_map, **kwargs):
    ir, comments = {}, {}
    parents, children, names = [], [], []
    for line_id, line in enumerate(lines, 1):
        code, comment = _split_comments(line)
        if comment:
            comments[line_id] = comment
        if not code:
            continue
        words = [w for w in _split_words(code) if w]
        if not words:
            continue
        first = words[0]
        if first.startswith("."):
            if first == ".subckt":
                name, rest = words[1], words[2:]
                record = Subckt(
                    id=line_id,
                    component=component_map.get(name, name),
                    ports=_get_ir_ports(rest),
                    settings=_get_ir_settings(rest, kwargs),
                    parent_id=parents[-1].id if parents else 0,
                    children_ids=(),
                )
                parents.append(record)
                children.append([])
                names.append(name)
            elif first == ".ends":
                if not parents:
                    raise ParseError(".ends before begin.")
                record = parents.pop()
                names.pop()
                ir[record.id] = record
                record.children_ids = tuple(children.pop())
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
        evaluation = {**kwargs, **parent.settings}
        ir[line_id] = Conn(
            id=line_id,
            name=first,
            component=component_map.get(component, component),
            ports=tuple(ports),
            settings=_get_ir_settings(words, evaluation),
            parent_id=parent.id,
        )
        children[-1].append(line_id)
    for name in names:
        warnings.warn(
            f"Subcircuit '{name}' is not closed by '.ends'; it is left out of the netlists.",
            ParseWarning,
            stacklevel=2,
        )
    return ir, comments


def parse_into_ir(path_or_buf, component_map, **kwargs):
    if isinstance(path_or_buf, (str, Path)):
        with open(path_or_buf) as f:
            return _parse_into_ir(_iter_relevant_lines(f.read()), component_map, **kwargs)
    return _parse_into_ir(_iter_relevant_lines(path_or_buf.read()), component_map, **kwargs)


# ---------------------------------------------------------------------------
# Ports, settings, placements


@lru_cache
def _get_ports(component):
    if component in SOURCE_KEYWORDS:
        return ("minus", "plus", "out", "gnd_")
    if component in ("resistor", "capacitor"):
        return ("minus", "plus")
    return _get_ports_from_model(component) or _get_ports_from_component(component)


def _lookup(mapping, component):
    found = mapping.get(component, None)
    if found is None and component.startswith("wg_"):
        found = mapping.get(component[3:], None)
    return found


def _get_ports_from_model(component):
    model = _lookup(PDK.models, component)
    if model is None:
        return ()
    return _sort_ports(sax.get_ports(model()))


def _get_ports_from_component(component):
    cell = _lookup(PDK.cells, component)
    if cell is None:
        return ()
    try:
        built = cell()
    except Exception:
        return ()
    return _sort_ports([p.name or "" for p in built.ports])


def _sort_ports(ports):
    o_ports = natsort.natsorted([p for p in ports if p.startswith("o") and not p.startswith("out")])
    e_ports = natsort.natsorted([p for p in ports if p.startswith("e")])
    oe_ports = o_ports + e_ports
    rest = [p for p in ports if p not in oe_ports]
    input_ports = natsort.natsorted([p for p in rest if p.startswith("in")])
    output_ports = natsort.natsorted([p for p in rest if not p.startswith("in")])
    return tuple(input_ports + output_ports + o_ports + e_ports)


def _get_port(ports, i):
    try:
        return ports[i]
    except IndexError:
        return f"o{i + 1}"


def _patch_settings(settings, settings_keymap):
    mapped = {settings_keymap.get(k, k): settings[k] for k in sorted(settings)}
    for key, value in mapped.items():
        if isinstance(value, float) and 1e-10 < value < 1e-2:
            mapped[key] = value * 1e6
    return mapped


def _parse_location_comment(comment):
    if "location=" not in comment:
        return {}
    _, rest = comment.split("location=")
    location = re.sub(r"\s*", "", rest.split(" ")[0])
    port = "()"
    if ")(" in location:
        port, location = location.split(")(")
    port = port.lstrip("(").rstrip(")")
    location = location.lstrip("(").rstrip(")")
    x, y, r = (_parse_value(v, {}) for v in location.split(","))
    placement = {"x": x, "y": y, "rotation": r}
    if port:
        placement["port"] = port
    return placement


# ---------------------------------------------------------------------------
# Assembly


def _netlist_from_subckt(ir, subckt, settings_keymap, comments):
    ports, connections_of, instances, placements = {}, {}, {}, {}
    exposed = set(subckt.ports)
    for _id in subckt.children_ids:
        item = ir[_id]
        item_ports = _get_ports(item.component)
        if item.name in instances:
            raise ParseError(f"Instance '{item.name}' is defined more than once in subcircuit '{subckt.component}'.")
        instances[item.name] = {"component": item.component, "settings": _patch_settings(item.settings, settings_keymap)}
        if _id in comments:
            placement = _parse_location_comment(comments[_id])
            if placement:
                placements[item.name] = placement
        for i, port in enumerate(item.ports):
            instance_port = f"{item.name},{_get_port(item_ports, i)}"
            if port in exposed:
                if port in ports:
                    raise ParseError(
                        f"Exposed port '{port}' of subcircuit '{subckt.component}' is connected to more than one "
                        f"instance port: {[ports[port], instance_port]}. This is currently not supported."
                    )
                ports[port] = instance_port
            else:
                connections_of.setdefault(port, []).append(instance_port)
    connections = {}
    for net, refs in connections_of.items():
        if len(refs) == 1:
            ports[net] = refs[0]
        elif len(refs) == 2:
            connections[refs[0]] = refs[1]
        else:
            raise ParseError(
                f"Net '{net}' is connected to more than two ports: {refs}. This is currently not supported."
            )
    return {
        "instances": instances,
        "connections": connections,
        "ports": ports,
        "settings": _patch_settings(subckt.settings, settings_keymap),
        "placements": placements,
    }


def _patch_ports(netlist):
    port_mapping = {name: {f"o{k}": p for k, p in enumerate(net["ports"], 1)} for name, net in netlist.items()}
    for net in netlist.values():
        instances = net["instances"]

        def rename(reference):
            instance, port = reference.split(",")
            component = instances.get(instance, {}).get("component", "")
            return f"{instance},{port_mapping.get(component, {}).get(port, port)}"

        net["connections"] = {rename(a): rename(b) for a, b in net["connections"].items()}
        net["ports"] = {name: rename(ref) for name, ref in net["ports"].items()}


def parse_oc_spice(path_or_buf, settings_keymap=None, component_map=None, **kwargs):
    ir, comments = parse_into_ir(path_or_buf, component_map or {}, **kwargs)
    settings_keymap = settings_keymap or {}
    nets = {}
    for record in ir.values():
        if isinstance(record, Subckt) and record.children_ids:
            nets[record.component] = _netlist_from_subckt(ir, record, settings_keymap, comments)
    normalised = sax.netlist(nets)
    if not isinstance(normalised, dict):
        normalised = normalised.model_dump()
    _patch_ports(normalised)
    for name in normalised:
        normalised[name]["placements"] = nets[name]["placements"]
    return {name: normalised[name] for name in reversed(list(normalised))}
