"""Fixtures shared by the second generation's tests."""

import pytest

from zk_encoder.linear_parser2 import model as model_module
from support.fakes import RecordingLinsolver


@pytest.fixture
def engine(monkeypatch):
    """A recording engine in place of the model module's linsolver (answering as it answers)."""
    rec = RecordingLinsolver()
    monkeypatch.setattr(model_module, "linsolver", rec)
    return rec
