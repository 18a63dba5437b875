"""Model registration of the host package (development stand-in).

``register_models`` records each call in ``calls`` and does nothing else:
nothing in the build reads an effect of it.
"""

from __future__ import annotations

from typing import Any

__all__ = ["calls", "register_models", "reset"]

calls: list[tuple[tuple[Any, ...], bool]] = []


def register_models(graph: Any, /, *, reload: bool = True) -> None:
    """Record ``(tuple(graph.nodes), reload)`` for the dependency graph of a registration."""
    if not hasattr(graph, "nodes"):
        raise TypeError(f"graph must have .nodes (a networkx graph), not {type(graph).__name__}")
    if type(reload) is not bool:
        raise TypeError(f"reload must be bool, not {type(reload).__name__}")
    calls.append((tuple(graph.nodes), reload))


def reset() -> None:
    """Forget the recorded calls."""
    calls.clear()
