"""Random programs of the second linear generation replayed on both roads: the same seed gives
the same operations, operands and reads at every run, once on the native roads and once with
them off (the sparse library's own operations), each run with a recording engine of its own and
its columns numbered from the same first column."""

import random

from zk_encoder.linear_parser2 import LinearModel
from zk_encoder.linear_parser2 import model as model_module
from zk_encoder.linear_parser2.variable import VariableArray
from support.arrays import same_recording
from support.fakes import RecordingLinsolver, comparable
from support.roads import ALL_OFF, switch_roads


def library_way(monkeypatch, build):
    """What `build()` gives with every native road off (switched on again after)."""
    switch_roads(monkeypatch, ALL_OFF)
    try:
        return build()
    finally:
        switch_roads(monkeypatch, None)


class ReplayedProgram:
    """A program replayed from its seed. A subclass's `steps(rng, model)` runs it on a new model
    and returns the record of what it read."""

    def __init__(self, seed, monkeypatch):
        self.seed = seed
        self.monkeypatch = monkeypatch
        # Columns are numbered across the process's models: each run numbers its own alike.
        self.first_column = VariableArray._total_created_variables

    def run(self, roads_off=None):
        """(the record, the engine's calls) of one run with the roads' switch at `roads_off`
        (None: every road on)."""
        switch_roads(self.monkeypatch, roads_off)
        engine = RecordingLinsolver(keep=comparable)
        self.monkeypatch.setattr(model_module, "linsolver", engine)
        self.monkeypatch.setattr(VariableArray, "_total_created_variables", self.first_column)
        return self.steps(random.Random(self.seed), LinearModel()), engine.calls

    def steps(self, rng, m):
        raise NotImplementedError

    @staticmethod
    def attempt(record, op):
        """What `op()` gives; None where it refused, the refusal recorded (every refusal must be
        the same on both roads)."""
        try:
            return op()
        except Exception as e:
            record.append(("refused", type(e).__name__, str(e)))
            return None

    def alike_on_both_roads(self, roads_off=ALL_OFF):
        """Runs the program with every road on, then with the roads' switch at `roads_off`, and
        asserts that the records (to the bit) and the engine's calls are alike; the calls, for the
        test to check what they hold."""
        native_record, native_calls = self.run()
        library_record, library_calls = self.run(roads_off)
        assert same_recording(library_record, native_record)
        assert library_calls == native_calls
        return native_calls
