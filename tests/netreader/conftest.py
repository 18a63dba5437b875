"""Fixtures of the SPICE reader tests: a fake active PDK and a text parser."""

import io
import os
import sys
import types

import pytest

if os.environ.get("NETREADER_TAKE_WATCHER_SLOTS"):
    # Every watcher slot is taken before the reader loads, so that it can
    # keep nothing it has read: tests then run on reads made afresh.
    import _testcapi

    assert "vorlane.core.netreader" not in sys.modules
    for add_watcher in (_testcapi.add_dict_watcher, _testcapi.add_type_watcher):
        while True:
            try:
                add_watcher(0)
            except RuntimeError:
                break

from netreader_fakes import two_port_model  # noqa: E402
from vorlane.core import netreader  # noqa: E402


@pytest.fixture
def fake_pdk(monkeypatch):
    """Replaces the PDK module binding by one whose PDK has the returned models and cells.

    The port memo is cleared before and after, so nothing leaks between tests.
    `calls` counts the get_pdk() calls.
    """
    pdk = types.SimpleNamespace(models={}, cells={}, calls=0)

    def get_pdk():
        pdk.calls += 1
        return pdk

    monkeypatch.setattr(netreader, "vln_pdk", types.SimpleNamespace(get_pdk=get_pdk))
    netreader._get_ports.cache_clear()
    yield pdk
    netreader._get_ports.cache_clear()


@pytest.fixture
def parse(fake_pdk):
    """parse(text, **options): the netlists of a SPICE text, over the fake PDK (model `wg` with o1, o2)."""
    fake_pdk.models["wg"] = two_port_model

    def run(text, **options):
        return netreader.parse_oc_spice(io.StringIO(text), **options)

    return run
