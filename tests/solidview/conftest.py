"""Fixtures of the 3D export tests."""

import pytest

from vorlane.core import solidview as sv

from sv_layouts import SLAB, WG, hierarchy


@pytest.fixture
def table():
    """A PDK layer table with two layers; (3, 0) and (5, 0) stay outside it."""
    return {
        WG: sv.PdkLayer(name="WG", thickness=0.22, zmin=0.0, color="#ff0000"),
        SLAB: sv.PdkLayer(name="SLAB", thickness=0.1, zmin=-0.1, color="#00ff00"),
    }


@pytest.fixture
def layout():
    return hierarchy()


