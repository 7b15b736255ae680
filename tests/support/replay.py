"""Random programs of the second linear generation replayed on both routes: the same seed gives
the same operations, operands and reads at every run, once on the native routes and once with
them off (the sparse library's own operations), each run with a recording engine of its own and
its columns numbered from the same first column."""

import random

from zk_encoder.linear_parser2 import LinearModel
from zk_encoder.linear_parser2 import model as model_module
from zk_encoder.linear_parser2.variable import VariableArray
from support.arrays import same_recording
from support.fakes import RecordingLinsolver, plain
from support.routes import NATIVE_ROUTES, ROUTES_OFF


def library_way(monkeypatch, build):
    """What `build()` gives with the native routes off (switched on again after)."""
    monkeypatch.setenv(NATIVE_ROUTES, ROUTES_OFF)
    try:
        return build()
    finally:
        monkeypatch.delenv(NATIVE_ROUTES)


class ReplayedProgram:
    """A program replayed from its seed. A subclass's `steps(rng, model)` runs it on a new model
    and returns the record of what it read."""

    def __init__(self, seed, monkeypatch):
        self.seed = seed
        self.monkeypatch = monkeypatch
        # Columns are numbered across the process's models: each run numbers its own alike.
        self.first_column = VariableArray._total_created_variables

    def run(self, routes_off):
        """(the record, the engine's calls) of one run, on the route named."""
        if routes_off:
            self.monkeypatch.setenv(NATIVE_ROUTES, ROUTES_OFF)
        else:
            self.monkeypatch.delenv(NATIVE_ROUTES, raising=False)
        engine = RecordingLinsolver(keep=plain)
        self.monkeypatch.setattr(model_module, "linsolver", engine)
        self.monkeypatch.setattr(VariableArray, "_total_created_variables", self.first_column)
        return self.steps(random.Random(self.seed), LinearModel()), engine.calls

    def steps(self, rng, m):
        raise NotImplementedError

    @staticmethod
    def attempt(record, op):
        """What `op()` gives; None where it refused, the refusal recorded (every refusal must be
        the same on both routes)."""
        try:
            return op()
        except Exception as e:
            record.append(("refused", type(e).__name__, str(e)))
            return None

    def alike_on_both_routes(self):
        """Runs the program on both routes and asserts that the records (to the bit) and the
        engine's calls are alike; the calls, for the test to check what they hold."""
        native_record, native_calls = self.run(routes_off=False)
        library_record, library_calls = self.run(routes_off=True)
        assert same_recording(library_record, native_record)
        assert library_calls == native_calls
        return native_calls
