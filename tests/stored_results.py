"""A simulation result saved with fields that no test looks at: only the
component, the simulation type and the result itself are its own."""

from vorlane.core import resultvault
from vorlane.models import SimulationHyperparameters


def save_result(component_name="mzi", simulation_type="sax", **result):
    """The record of the saved result `result` ({"done": True} when none is given)."""
    return resultvault.save_simulation_result(
        component_name=component_name,
        factory_name="factory",
        component_settings={"length": 10.0},
        model_parameters={},
        hyperparameters=SimulationHyperparameters(),
        simulation_type=simulation_type,
        result=result or {"done": True},
        wavelengths=[1.55],
        execution_time_seconds=1.0,
    )
