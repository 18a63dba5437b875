"""Record and message types of the host package (development stand-in).

- ``FactoryRecord``: one row of the factory database.
- IDE messages: ``ReloadFactoriesMessage``, ``ReloadLayoutMessage``,
  ``ShowGdsMessage``, ``SolidviewMessage``; frozen and strict, each with a
  ``kind`` used when a message is serialised.
- Simulation records: ``SimulationHyperparameters``, ``SimulationStatus``,
  ``SimulationType``, ``SerializedSimulationResult``,
  ``StoredSimulationResult``.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Annotated, Any, ClassVar, Literal

from pydantic import BaseModel, ConfigDict, Field

__all__ = [
    "FactoryRecord",
    "ReloadFactoriesMessage",
    "ReloadLayoutMessage",
    "SerializedSimulationResult",
    "ShowGdsMessage",
    "SimulationHyperparameters",
    "SimulationStatus",
    "SimulationType",
    "SolidviewMessage",
    "StoredSimulationResult",
]

FactoryStatus = Literal["UNKNOWN", "BUSY", "SUCCESS", "ERROR"]
PdkType = Literal["pdk", "base_pdk"]


def _absolute(text: str) -> Path:
    """A source text made absolute (relative to the project directory) and resolved."""
    path = Path(text)
    if not path.is_absolute():
        from vorlane import settings

        path = settings.get_project_dir() / path
    return path.resolve()


class FactoryRecord(BaseModel):
    """The stored state of one cell factory.

    Construction validates; assigning a field does not.
    """

    model_config = ConfigDict(extra="forbid", strict=True)

    name: str
    source: str = ""
    status: FactoryStatus = "UNKNOWN"
    message: str = ""
    ignored_sources: str = "[]"
    pdk_type: PdkType = "pdk"

    @classmethod
    def from_reachmap(cls, graph: Any, node: str) -> FactoryRecord:
        """Build the record of ``node`` from its attributes in the dependency graph."""
        attrs = graph.nodes[node]
        return cls(
            name=node,
            source=str(attrs["source"]),
            status="UNKNOWN",
            message="",
            ignored_sources=json.dumps([str(s) for s in attrs["other_sources"]]),
            pdk_type=attrs["pdk_type"],
        )

    def absolute_source(self) -> Path | None:
        """The resolved absolute path of ``source``, or None when there is none."""
        if self.source == "":
            return None
        return _absolute(self.source)

    def ignored_sources_list(self) -> list[str]:
        """The path texts of ``ignored_sources``, as stored."""
        return list(json.loads(self.ignored_sources))

    def absolute_ignored_sources_list(self) -> list[Path]:
        """The entries of ``ignored_sources`` made absolute and resolved."""
        return [_absolute(text) for text in self.ignored_sources_list()]


# ---------------------------------------------------------------------------
# IDE messages


class _Message(BaseModel):
    model_config = ConfigDict(frozen=True, strict=True, extra="forbid")

    kind: ClassVar[str]


class ReloadFactoriesMessage(_Message):
    """Ask the IDE panel to reload the factory list."""

    kind: ClassVar[str] = "reloadFactories"


class ReloadLayoutMessage(_Message):
    """Ask the IDE panel to reload one cell's layout."""

    kind: ClassVar[str] = "reloadLayout"

    cell: str


class ShowGdsMessage(_Message):
    """Ask the IDE panel to show a GDS file with its report database ("" for none)."""

    kind: ClassVar[str] = "showGds"

    gds: str
    lyrdb: str


class SolidviewMessage(_Message):
    """Ask the IDE panel to show a 3D view (``content`` is JSON text)."""

    kind: ClassVar[str] = "solidview"

    content: str


# ---------------------------------------------------------------------------
# Simulation records

SimulationStatus = Literal["success", "error"]
SimulationType = Literal["sax", "femwell"]
SerializedSimulationResult = dict[str, Any]


class SimulationHyperparameters(BaseModel):
    """Free-form hyperparameters of a simulation: exactly the keywords given."""

    model_config = ConfigDict(extra="allow")


class StoredSimulationResult(BaseModel):
    """One stored simulation result; the field order is the key order of its file."""

    model_config = ConfigDict(extra="forbid")

    component_name: str
    factory_name: str
    component_settings: dict[str, Any]
    model_parameters: dict[str, Any]
    hyperparameters: SimulationHyperparameters
    simulation_type: SimulationType
    simulation_id: Annotated[str, Field(pattern=r"^[0-9a-f]{16}$")]
    pdk_name: str
    pdk_version: str
    simulation_date: str
    vorlane_version: str
    result: SerializedSimulationResult
    wavelengths: list[float]
    execution_time_seconds: float
    status: SimulationStatus
    error_message: str
