"""Netlist model of the cell library: port references, nets and netlists.

A net is a set of entries. An entry is an instance port (`PortRef`), a port
of one element of an instance array (`PortArrayRef`) or a top-level port of
the cell (`NetPort`). Nets compare as sets, so two netlists built from the
same connections in a different order are equal net by net; `Net.root`
keeps a canonical order so that report texts are stable.
"""

from __future__ import annotations

import copy
import re
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass, field
from typing import Any

from networkx.utils import UnionFind

__all__ = [
    "Net",
    "NetPort",
    "Netlist",
    "NetlistInstance",
    "PortArrayRef",
    "PortRef",
    "parse_port_ref",
]

_ARRAY_INSTANCE = re.compile(r"^(?P<instance>.+)<(?P<ia>\d+)\.(?P<ib>\d+)>$")


@dataclass(frozen=True, kw_only=True)
class PortRef:
    """A port of a named instance: `"instance,port"`."""

    instance: str
    port: str

    def __str__(self) -> str:
        return f"{self.instance},{self.port}"

    def with_port(self, port: str) -> PortRef:
        """The same reference on another port of the instance."""
        return PortRef(instance=self.instance, port=port)


@dataclass(frozen=True, kw_only=True)
class PortArrayRef(PortRef):
    """A port of element (`ia`, `ib`) of an instance array: `"instance<ia.ib>,port"`."""

    ia: int
    ib: int

    def __str__(self) -> str:
        return f"{self.instance}<{self.ia}.{self.ib}>,{self.port}"

    def with_port(self, port: str) -> PortArrayRef:
        return PortArrayRef(instance=self.instance, port=port, ia=self.ia, ib=self.ib)


@dataclass(frozen=True)
class NetPort:
    """A top-level port of the cell whose netlist holds the net."""

    name: str

    def __str__(self) -> str:
        return self.name


def parse_port_ref(text: str) -> PortRef:
    """Read an `"instance,port"` text; `"instance<ia.ib>,port"` names an array element.

    Raises ValueError unless the text has exactly one comma with a name on each side.
    """
    if not isinstance(text, str):
        raise TypeError(f"a port reference must be a text, not {type(text).__name__}")
    parts = text.split(",")
    if len(parts) != 2 or not parts[0] or not parts[1]:
        raise ValueError(f"port reference {text!r} is not of the form 'instance,port'")
    instance, port = parts
    array = _ARRAY_INSTANCE.match(instance)
    if array is None:
        return PortRef(instance=instance, port=port)
    return PortArrayRef(
        instance=array["instance"], port=port, ia=int(array["ia"]), ib=int(array["ib"])
    )


def _entry_key(entry: Any) -> tuple:
    """Canonical order: top-level ports first, then instance ports by name and element."""
    if isinstance(entry, PortRef):
        ia = getattr(entry, "ia", -1)
        ib = getattr(entry, "ib", -1)
        return (1, entry.instance, entry.port, ia, ib)
    return (0, str(entry.name), "", -1, -1)


class Net:
    """One electrical or optical net: a set of entries kept in canonical order."""

    __slots__ = ("root",)

    def __init__(self, root: Iterable[Any]) -> None:
        self.root: list[Any] = sorted(set(root), key=_entry_key)

    def __iter__(self) -> Iterator[Any]:
        return iter(self.root)

    def __len__(self) -> int:
        return len(self.root)

    def __contains__(self, entry: object) -> bool:
        return entry in self.root

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Net):
            return NotImplemented
        return frozenset(self.root) == frozenset(other.root)

    def __hash__(self) -> int:
        return hash(frozenset(self.root))

    def __repr__(self) -> str:
        return f"Net([{', '.join(str(entry) for entry in self.root)}])"


@dataclass
class NetlistInstance:
    """One instance of a netlist: its name, the component it places and that component's settings."""

    name: str
    component: str
    settings: dict[str, Any] = field(default_factory=dict)


def merge_nets(groups: Iterable[Iterable[Any]]) -> list[Net]:
    """Join every group that shares an entry with another into one net.

    Empty groups are dropped: a net always has at least one entry.
    """
    union = UnionFind()
    for group in groups:
        members = list(group)
        if not members:
            continue
        union.union(*members)
    nets = [Net(members) for members in union.to_sets()]
    return sorted(nets, key=lambda net: [_entry_key(entry) for entry in net.root])


def _port_groups(groups: Any) -> dict[str, str]:
    """Map every port name of an equivalence group to the group's first name."""
    renames: dict[str, str] = {}
    for group in groups or ():
        names = list(group)
        if not names:
            continue
        for name in names:
            renames[name] = names[0]
    return renames


class Netlist:
    """Instances by name and the nets between their ports."""

    def __init__(self, instances: Mapping[str, NetlistInstance] | None = None, nets: Iterable[Net] = ()) -> None:
        self.instances: dict[str, NetlistInstance] = dict(instances or {})
        self.nets: list[Net] = list(nets)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Netlist):
            return NotImplemented
        return self.instances == other.instances and set(self.nets) == set(other.nets)

    __hash__ = None  # type: ignore[assignment]  # mutable

    def __repr__(self) -> str:
        return f"Netlist(instances={list(self.instances)}, nets={self.nets})"

    def lvs_equivalent(
        self,
        cell_name: str,
        /,
        *,
        equivalent_ports: Mapping[str, list[list[str]]] | None = None,
    ) -> Netlist:
        """A copy in which ports declared interchangeable count as one port.

        For an instance whose component has groups in `equivalent_ports`, every
        port of a group is renamed to the group's first name; the top-level
        ports follow the groups of `cell_name`. Nets that then share an entry
        are merged. The receiver is left unchanged.
        """
        if equivalent_ports is not None and not isinstance(equivalent_ports, Mapping):
            raise TypeError(
                f"equivalent_ports must be a mapping or None, not {type(equivalent_ports).__name__}"
            )
        instances = copy.deepcopy(self.instances)
        if not equivalent_ports:
            return Netlist(instances, [Net(net.root) for net in self.nets])

        instance_renames = {
            inst.name: _port_groups(equivalent_ports.get(inst.component))
            for inst in self.instances.values()
        }
        top_renames = _port_groups(equivalent_ports.get(cell_name))

        def rename(entry: Any) -> Any:
            if isinstance(entry, PortRef):
                renames = instance_renames.get(entry.instance) or {}
                return entry.with_port(renames.get(entry.port, entry.port))
            new_name = top_renames.get(entry.name)
            if new_name is None or new_name == entry.name:
                return entry
            return NetPort(new_name)

        renamed = [[rename(entry) for entry in net.root] for net in self.nets]
        return Netlist(instances, merge_nets(renamed))
