"""Seeded SPICE-like netlists: valid texts of the reader's dialect, mutations of
them, and large regular netlists for measurements.

Everything here is a pure function of its seed: `random.Random` and nothing
that depends on the hash seed, so a case can be rebuilt anywhere from its
number. Changing what a seed produces invalidates recorded digests of outputs.
"""

import random

# Components the fake PDK of the differential tests knows, and others it does not.
KNOWN_COMPONENTS = ["wg", "mmi", "dc", "gc", "wg_strip", "strip"]
UNKNOWN_COMPONENTS = ["unknown", "ring", "Ω_phase", "wg_", "o", "sub"]
NAME_CHARS = "abcxyz019_"
ODD_NAME_CHARS = ["é", "µ", "Ω", "ß", "İ", "ǅ", "ﬁ", "中", "😀", "\u0301", "K", "ſ"]
SPACES = [" "] * 12 + ["  ", "\t", " \t ", "\u00a0", "\u2003", "\u3000", "\x1f"]
LINE_ENDS = ["\n", "\n", "\n", "\r\n", "\r", "\x0c", "\x1c", "\x85", "\u2028", "\n\n"]
SUFFIXES = ["", "", "p", "n", "u", "m", "M", "meg", "MEG", "k", "f", "g", "t", "T", "V", "um", "x", "é"]
SOURCE_WORDS = ["vcvs", "VCVS", "vccs", "Ccvs", "cccs", "vcvs1", "ＶＣＶＳ"]
ODD_INSERTS = [
    "+", "*", "$", "=", "'", '"', "{", "}", "(", ")", ",", ".", ".subckt", ".ends", ".global", ".SUBCKT",
    ".param", "location=", ")(", "vcvs", "CCCS", " ", "\t", "\n", "\r", "\x00", "\u2028", "\u00a0", "é",
    "\ud800", "😀", "İ", "1e", "nan", "inf", "1_0", "٣", "==", "'w'", "{1,2}", "+ ", "\n+", "\n\n+", "R",
    "C", "X",
]


def _name(rng, prefix="", odd=0.03):
    length = rng.randrange(1, 6)
    chars = [rng.choice(ODD_NAME_CHARS) if rng.random() < odd else rng.choice(NAME_CHARS) for _ in range(length)]
    return prefix + "".join(chars)


def _number(rng):
    form = rng.randrange(8)
    if form == 0:
        return str(rng.randrange(0, 1000))
    if form == 1:
        return f"{rng.uniform(-100, 100):.3f}"
    if form == 2:
        return f"{rng.uniform(0, 10):.2f}e{rng.randrange(-15, 4)}"
    if form == 3:
        return rng.choice(["0", "1", "-1", "2.5", ".5", "5.", "+3", "1e3", "1E-3"])
    if form == 4:
        return rng.choice(["nan", "inf", "-inf", "Infinity", "1_000", "١٢", " 7 ", "0x10"])
    return str(rng.randrange(1, 100))


def value_text(rng, references=()):
    """The text of one parameter value."""
    form = rng.randrange(16)
    if form < 6:
        return _number(rng) + rng.choice(SUFFIXES)
    if form == 6 and references:
        return "'" + rng.choice(references) + "'"
    if form == 7:
        return "'" + str(rng.randrange(1, 100)) + rng.choice(SUFFIXES[:8]) + "'"
    if form == 8:
        return rng.choice(["'(1, 2)'", "'{1,2}'", "{1,2}", "'[3, 4.5]'", "'True'", "'None'", "'{3}'", "'1+2j'"])
    if form == 9:
        return '"' + _name(rng) + '"'
    if form == 10:
        if rng.random() < 0.02:
            return rng.choice(["''", "'a b'", "'0x1g'"])
        return rng.choice(["'\"x\"'", "\"'y'\"", "'w*2'", "'a.b'", "'f(1)'", "'1meg'", '""'])
    if form == 11:
        return _name(rng)
    if form == 12:
        return ""
    if form == 13:
        return '"' + _name(rng) + " " + _name(rng) + '"'
    return _number(rng)


def _settings(rng, count, references=()):
    keys = ["w", "l", "length", "width", "c", "r", "gap", "W", "L", "n", "_x"]
    return [f"{rng.choice(keys)}={value_text(rng, references)}" for _ in range(count)]


def _comment(rng):
    marker = rng.choice(["$", "$", "*"])
    form = rng.randrange(8)
    if form == 0:
        return f"{marker} location=(o{rng.randrange(1, 4)})({rng.randrange(-50, 50)},{rng.randrange(-50, 50)},{rng.choice([0, 90, 180, 270])})"
    if form == 1:
        return f"{marker} location=({rng.randrange(100)},{rng.randrange(100)},{rng.choice([0, 90])})"
    if form == 2:
        return f"{marker} note location={rng.randrange(9)},{rng.randrange(9)},{rng.randrange(9)} more"
    if form == 3:
        return f"{marker} location=({rng.randrange(9)}u,{_number(rng)},90)"
    if form == 4:
        return f"{marker} placed here"
    return f"{marker} {_name(rng)} {_name(rng)}"


class _Subckt:
    def __init__(self, name, ports):
        self.name = name
        self.ports = ports


def _net(rng, nets):
    """A net of the subcircuit: mostly a new one, else one used once so far (and then taken out of
    the choice), so that few nets reach more than two ports."""
    if rng.random() < 0.7 or not nets:
        net = f"n{rng.randrange(10**6)}" + (rng.choice(ODD_NAME_CHARS) if rng.random() < 0.05 else "")
        nets.append(net)
        return net
    return nets.pop(rng.randrange(len(nets)))


def _instance(rng, index, nets, subckts, references):
    kind = rng.randrange(12)
    ports = [_net(rng, nets) for _ in range(rng.randrange(1, 4))]
    if kind == 0:
        return [f"R{index}"] + ports[:2] + [_number(rng) + rng.choice(SUFFIXES)]
    if kind == 1:
        return [f"C{index}"] + ports[:2] + _settings(rng, 1, references)
    if kind == 2:
        source = rng.choice(SOURCE_WORDS)
        controls = [rng.choice(["inp", "inn", "ctl", "0", "'k'", "g=3", _number(rng)]) for _ in range(rng.randrange(0, 4))]
        return [rng.choice(["E", "G", "H", "F"]) + str(index)] + ports[:2] + [source] + controls
    if kind == 3 and subckts:
        sub = rng.choice(subckts)
        count = max(1, len(sub.ports) + rng.randrange(-1, 2))
        return [f"X{index}"] + [_net(rng, nets) for _ in range(count)] + [sub.name]
    if kind == 4:
        component = rng.choice(UNKNOWN_COMPONENTS + ["broken"] * (rng.random() < 0.05))
    else:
        component = rng.choice(KNOWN_COMPONENTS)
    name = rng.choice(["X", "X", "X", "Y", "r", "c", "x", "M", "İ"]) + str(index)
    return [name] + ports + [component] + _settings(rng, rng.randrange(0, 4), references)


def _layout(rng, words):
    """Joins words with odd spacing and sometimes `+` continuation lines."""
    lines = [words[0]]
    for word in words[1:]:
        if rng.random() < 0.12:
            lines.append(rng.choice(["+", "+ ", " +", "\t+  "]) + rng.choice(["", " ", "\t"]) + word)
        else:
            lines[-1] += rng.choice(SPACES) + word
    return lines


def netlist_text(rng):
    """A netlist in the reader's dialect, with its oddities but mostly valid."""
    out = []
    if rng.random() < 0.5:
        out.append(f"* {_name(rng)} title")
    if rng.random() < 0.2:
        out.append(".global gnd 0" + (" $ g" if rng.random() < 0.5 else ""))
    subckts = []
    for s in range(rng.randrange(1, 4)):
        ports = list(dict.fromkeys(_name(rng, "p", odd=0.05) for _ in range(rng.randrange(0, 5))))
        name = rng.choice(["top", "sub", "inner", "mzi", f"s{s}", _name(rng, "c", odd=0.1)])
        params = _settings(rng, rng.randrange(0, 3))
        header = [".subckt", name] + ports + params
        out.extend(_layout(rng, header))
        nets = ports + [_name(rng, "n") for _ in range(rng.randrange(1, 5))]
        references = [p.split("=")[0] for p in params] + ["w", "g", "undefined"]
        for i in range(rng.randrange(0, 7)):
            words = _instance(rng, i + 1, nets, subckts, references)
            lines = _layout(rng, words)
            if rng.random() < 0.3:
                lines[-1] += " " + _comment(rng)
            if len(lines) > 1 and rng.random() < 0.2:
                lines.insert(rng.randrange(1, len(lines)), rng.choice(["", "* between", "$ between", "   "]))
            out.extend(lines)
            if rng.random() < 0.1:
                out.append(_comment(rng))
        if rng.random() < 0.1:
            out.append(".subckt nested q1 q2")
            out.append("Xn1 q1 q2 wg")
            out.append(".ends")
        if rng.random() < 0.95:
            out.append(rng.choice([".ends", ".ends", f".ends {name}", ".ends other"]))
        subckts.append(_Subckt(name, ports))
    if rng.random() < 0.1:
        out.append("X0 a b wg $ outside")
    text = ""
    for line in out:
        indent = rng.choice(["", "", "", " ", "\t", "\u00a0"])
        text += indent + line + rng.choice(["", "", " ", "\t"]) + rng.choice(LINE_ENDS)
    if rng.random() < 0.5:
        text = rng.choice(["", "\n", "\n\n  \n", "\r\n"]) + text
    return text


def mutate(rng, text):
    """The text with a few random edits: lines dropped, doubled or swapped, cuts, odd insertions."""
    lines = text.split("\n")
    for _ in range(rng.randrange(1, 4)):
        op = rng.randrange(7)
        i = rng.randrange(len(lines))
        if op == 0 and len(lines) > 1:
            del lines[i]
        elif op == 1:
            lines.insert(i, lines[i])
        elif op == 2:
            j = rng.randrange(len(lines))
            lines[i], lines[j] = lines[j], lines[i]
        elif op == 3:
            line = lines[i]
            cut = rng.randrange(len(line) + 1)
            lines[i] = line[:cut] if rng.random() < 0.5 else line[cut:]
        elif op == 4:
            line = lines[i]
            at = rng.randrange(len(line) + 1)
            lines[i] = line[:at] + rng.choice(ODD_INSERTS) + line[at:]
        elif op == 5:
            lines.insert(i, rng.choice(["+ x=1", "+", "", "* c", "$ d", ".ends", ".subckt t a b", "X9 a b wg"]))
        else:
            line = lines[i]
            if line:
                at = rng.randrange(len(line))
                lines[i] = line[:at] + line[at + 1:]
    return "\n".join(lines)


def options(rng):
    """Keyword values, component map and settings key map of one parse."""
    kwargs = {}
    if rng.random() < 0.5:
        kwargs["w"] = rng.choice([1.0, 2, "x", None, [1, 2]])
    if rng.random() < 0.3:
        kwargs["g"] = rng.choice([5, 0.25])
    component_map = rng.choice([None, {}, {"wg": "strip"}, {"resistor": "res", "top": "TOP"}, {"sub": "gc"}])
    settings_keymap = rng.choice([None, {}, {"w": "width"}, {"length": "len", "W": "w"}])
    return kwargs, component_map, settings_keymap


def case(seed):
    """(text, kwargs, component_map, settings_keymap) of one numbered case: valid or mutated."""
    rng = random.Random(seed)
    text = netlist_text(rng)
    if rng.random() < 0.6:
        text = mutate(rng, text)
    return (text, *options(rng))


def chain_netlist(elements, per_subckt=100, seed=0):
    """A valid netlist of `elements` instance lines: chains of waveguides, resistors, capacitors and
    controlled sources in subcircuits of `per_subckt` lines, with continuations, comments, suffixed
    and quoted values and placements."""
    rng = random.Random(seed)
    lines = ["* generated chain netlist", ""]
    made = 0
    s = 0
    while made < elements:
        count = min(per_subckt, elements - made)
        lines.append(f".subckt chain{s} a b w=0.5u")
        net = "a"
        for i in range(count):
            nxt = "b" if i == count - 1 else f"n{i}"
            kind = i % 10
            if kind == 3:
                lines.append(f"R{i} {net} {nxt} r={rng.randrange(1, 100)}k")
            elif kind == 6:
                lines.append(f"C{i} {net} {nxt} c={rng.randrange(1, 100)}f $ cap")
            elif kind == 8:
                lines.append(f"E{i} {nxt} {net} VCVS ctl{i} 2.5 1e-3")
                lines.append("+ g=3")
            else:
                lines.append(f"X{i} {net} {nxt} wg length={rng.randrange(1, 500)}u width='w'")
                if kind == 1:
                    lines.append(f"+ gap=0.2u $ location=(o1)({i},{s},90)")
                elif kind == 5:
                    lines[-1] += " * plain note"
            net = nxt
        lines.append(".ends")
        lines.append("")
        made += count
        s += 1
    return "\n".join(lines) + "\n"


def ports_netlist(ports, seed=0):
    """One subcircuit exposing `ports` ports, each reached by one two-port instance, followed by a
    top level that instantiates it (so that every generic port name is renamed)."""
    rng = random.Random(seed)
    names = [f"p{i}" for i in range(ports)]
    lines = [".subckt wide " + " ".join(names[:8])]
    for start in range(8, ports, 8):
        lines.append("+ " + " ".join(names[start:start + 8]))
    for i, name in enumerate(names):
        lines.append(f"X{i} {name} m{i} wg length={rng.randrange(1, 50)}u")
    lines.append(".ends")
    lines.append(".subckt top " + " ".join(f"t{i}" for i in range(4)))
    lines.append("Xw t0 t1 t2 t3 wide")
    lines.append(".ends")
    return "\n".join(lines) + "\n"
