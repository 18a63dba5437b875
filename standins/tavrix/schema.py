"""Schematic model (`DSchema`): the validated form of a `.pic.yml` netlist mapping.

Top-level keys: `name`, `instances`, `placements`, `connections`, `nets`,
`ports`, `routes` and `settings`; any other key is refused. Every port
reference (`"instance,port"`) must name a declared instance. Nets,
connections and route links are logical: `netlist()` joins them into nets
without looking at any geometry.
"""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict, Field, field_validator, model_validator

from tavrix.netlist import NetlistInstance, NetPort, Netlist, PortRef, merge_nets, parse_port_ref

__all__ = ["DSchema", "SchemaInstance", "SchemaNet", "SchemaPlacement", "SchemaRoute"]


class _Strict(BaseModel):
    model_config = ConfigDict(extra="forbid")


def _none_as_empty_mapping(value: Any) -> Any:
    # An empty YAML section (`placements:` with nothing under it) parses as None.
    return {} if value is None else value


class SchemaInstance(_Strict):
    """One instance: the component it places and that component's settings."""

    component: str
    settings: dict[str, Any] = Field(default_factory=dict)

    @model_validator(mode="before")
    @classmethod
    def _bare_component(cls, value: Any) -> Any:
        if isinstance(value, str):
            return {"component": value}
        return value

    @field_validator("settings", mode="before")
    @classmethod
    def _empty_settings(cls, value: Any) -> Any:
        return _none_as_empty_mapping(value)


class SchemaPlacement(_Strict):
    """Where an instance sits; with `port`, that port of the instance lands on (x, y)."""

    x: float = 0.0
    y: float = 0.0
    rotation: float = 0.0
    mirror: bool = False
    port: str | None = None


class SchemaNet(_Strict):
    """A logical connection between two instance ports."""

    p1: str
    p2: str


class SchemaRoute(_Strict):
    """A named bundle of logical links between instance ports."""

    links: dict[str, str] = Field(default_factory=dict)
    settings: dict[str, Any] = Field(default_factory=dict)

    @field_validator("links", "settings", mode="before")
    @classmethod
    def _empty_sections(cls, value: Any) -> Any:
        return _none_as_empty_mapping(value)


class DSchema(_Strict):
    """A schematic: instances, their placements and the logical nets between their ports."""

    name: str | None = None
    instances: dict[str, SchemaInstance] = Field(default_factory=dict)
    placements: dict[str, SchemaPlacement] = Field(default_factory=dict)
    connections: dict[str, str] = Field(default_factory=dict)
    nets: list[SchemaNet] = Field(default_factory=list)
    ports: dict[str, str] = Field(default_factory=dict)
    routes: dict[str, SchemaRoute] = Field(default_factory=dict)
    settings: dict[str, Any] = Field(default_factory=dict)

    @field_validator("instances", "placements", "connections", "ports", "routes", "settings", mode="before")
    @classmethod
    def _empty_sections(cls, value: Any) -> Any:
        return _none_as_empty_mapping(value)

    @field_validator("nets", mode="before")
    @classmethod
    def _empty_nets(cls, value: Any) -> Any:
        # A frozen netlist writes a missing "nets" section as an empty mapping.
        if value is None or (isinstance(value, dict) and not value):
            return []
        return value

    @model_validator(mode="after")
    def _references_name_instances(self) -> DSchema:
        for where, text in self._references():
            ref = parse_port_ref(text)
            if ref.instance not in self.instances:
                raise ValueError(f"{where} refers to unknown instance {ref.instance!r} in {text!r}")
        for name in self.placements:
            if name not in self.instances:
                raise ValueError(f"placements refer to unknown instance {name!r}")
        return self

    def _references(self) -> list[tuple[str, str]]:
        refs: list[tuple[str, str]] = []
        for net in self.nets:
            refs += [("nets", net.p1), ("nets", net.p2)]
        for p1, p2 in self.connections.items():
            refs += [("connections", p1), ("connections", p2)]
        for port, text in self.ports.items():
            refs.append((f"port {port!r}", text))
        for route_name, route in self.routes.items():
            for p1, p2 in route.links.items():
                refs += [(f"route {route_name!r}", p1), (f"route {route_name!r}", p2)]
        return refs

    def create_connection(self, p1: PortRef, p2: PortRef) -> None:
        """Add a logical connection; a connection already held, in either order, is kept once."""
        for ref in (p1, p2):
            if not isinstance(ref, PortRef):
                raise TypeError(f"a connection joins PortRef values, not {type(ref).__name__}")
            if ref.instance not in self.instances:
                raise ValueError(f"cannot connect {str(ref)!r}: unknown instance {ref.instance!r}")
        pair = {str(p1), str(p2)}
        if any({net.p1, net.p2} == pair for net in self.nets):
            return
        self.nets.append(SchemaNet(p1=str(p1), p2=str(p2)))

    def netlist(self) -> Netlist:
        """The schematic's netlist: one net per group of joined ports, top ports added to their net."""
        instances = {
            name: NetlistInstance(name=name, component=inst.component, settings=dict(inst.settings))
            for name, inst in self.instances.items()
        }
        groups: list[list[Any]] = []
        for net in self.nets:
            groups.append([parse_port_ref(net.p1), parse_port_ref(net.p2)])
        for p1, p2 in self.connections.items():
            groups.append([parse_port_ref(p1), parse_port_ref(p2)])
        for route in self.routes.values():
            for p1, p2 in route.links.items():
                groups.append([parse_port_ref(p1), parse_port_ref(p2)])
        for port, text in self.ports.items():
            groups.append([NetPort(port), parse_port_ref(text)])
        return Netlist(instances, merge_nets(groups))
