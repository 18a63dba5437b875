"""Fixtures shared by the stand-in tests."""

import pytest

import quillet as ql
from quillet import _pdk


@pytest.fixture
def clean_library(monkeypatch):
    """An empty cell library and no PDK activated, before and after the test."""
    ql.celldb.clear()
    monkeypatch.setattr(_pdk, "_active", None)
    yield
    ql.celldb.clear()
