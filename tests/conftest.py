"""Shared fixtures: every test runs with its own home directory, fresh
module singletons and captured logs, against the installed build."""

import logging

import pytest

import core.portal_catalog


def _modules():
    import sys
    return [sys.modules[n] for n in ("core.portal_catalog", "core.login_vault") if n in sys.modules]


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    """A private home directory, so no test reads or writes the real ~/.nolvexa."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.fixture(autouse=True)
def fresh_singletons():
    """Each test starts with no catalogue, no manager and no preset table."""
    def reset():
        for module in _modules():
            for slot in ("_registry", "_profile_manager", "_PRESET_PROFILES_CACHE"):
                if slot in vars(module):
                    setattr(module, slot, None)
    reset()
    yield
    reset()


class LogRecorder:
    """The messages logged by the system, as (logger name, level, message)."""

    def __init__(self, caplog):
        self._caplog = caplog

    @property
    def records(self):
        return [(r.name, r.levelname.lower(), r.getMessage())
                for r in self._caplog.records if r.name.startswith("nolvexa.")]

    def messages(self, level=None):
        return [m for _, lvl, m in self.records if level is None or lvl == level]

    def clear(self):
        self._caplog.clear()


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger="nolvexa")
    return LogRecorder(caplog)


class FakeCatalog:
    """Stands in for the site catalogue as the profile module reaches it:
    `get_portal_catalog().list_sites()`, counting the listings."""

    def __init__(self):
        self.sites = []
        self.listings = 0
        self.during_listing = None  # called inside list_sites, like its profile checks

    def list_sites(self):
        self.listings += 1
        if self.during_listing is not None:
            self.during_listing()
        return [dict(site) for site in self.sites]


@pytest.fixture
def fake_catalog(monkeypatch):
    """A small `core.portal_catalog` in sys.modules, with no sites until a test adds some."""
    import sys
    import types

    catalog = FakeCatalog()
    module = types.ModuleType("core.portal_catalog")
    module.get_portal_catalog = lambda: catalog
    monkeypatch.setitem(sys.modules, "core.portal_catalog", module)
    return catalog


@pytest.fixture
def no_catalog(monkeypatch):
    """The catalogue module cannot be imported."""
    import sys

    monkeypatch.setitem(sys.modules, "core.portal_catalog", None)
