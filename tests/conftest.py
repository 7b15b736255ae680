"""Fixtures shared by the library's tests (the engine's log sink is the repository's conftest.py;
helper functions are in tests/support/)."""

import pytest

from support.fakes import RecordingLinsolver
from support.roads import ALL_OFF, read_roads, switch_roads
from support.seeds import Seeded, fresh_seed


@pytest.fixture(autouse=True)
def roads_as_the_environment_says():
    """The library reads the roads' switch again after each test, once the test's monkeypatch
    has put the environment back (it is set up first, so it is torn down last)."""
    yield
    read_roads()


@pytest.fixture
def recorder():
    """The recording linsolver class: recorder() records, recorder(forward=True) also solves."""
    return RecordingLinsolver


@pytest.fixture
def rng():
    """A random source with a fresh seed, printed (pytest shows it with a failure)."""
    seed = fresh_seed()
    return Seeded(seed)


@pytest.fixture(params=["native", "sparse"])
def roads(request, monkeypatch):
    """Both roads of a test: the native ones, and the host's evaluation and the sparse library's
    operations alone (every native road off)."""
    switch_roads(monkeypatch, ALL_OFF if request.param == "sparse" else None)
    return request.param
