"""Analyser data for the dependency-graph tests."""


def function(*decorators, calls=(), gets=(), defaults=None, resolved=None, partial=False, tags=(), written=()):
    """One function entry of the analyser's data."""
    return {
        "decorators": list(written),
        "resolved_decorators": list(decorators),
        "resolved_calls": list(calls),
        "resolved_component_gets": list(gets),
        "parameter_defaults": dict(defaults or {}),
        "resolved_parameter_defaults": dict(resolved or {}),
        "is_partial": partial,
        "tags": list(tags),
    }


CELL = "quillet.cell"


def source_of(tmp_path, module):
    return str(tmp_path / "src" / (module.replace(".", "/") + ".py"))
