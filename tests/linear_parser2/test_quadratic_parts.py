"""The second generation's quadratic parts kept as plain entries (cpp/linear/quadratic.hpp): a
product of rows, and the sums, differences, negations and multiples of rows that have one, give
the csc_array the sparse library's own operations give, made only when a program reads it (or
pickles the row); add_target hands the engine the Hessian made from the plain entries. The same
seeded random program runs with the native routes on and off (support.routes); every matrix it
reads, every refusal and every engine call must be the same, down to dtypes and bits, also when
the program writes into a matrix it read before further operations use it."""

import pickle
import random

import numpy as np
import pytest
from scipy.sparse import csc_array, csr_array

from zk_encoder.linear_parser2 import LinearModel, VariableType
from zk_encoder.linear_parser2 import model as model_module
from zk_encoder.linear_parser2._expression import LinearExpression
from zk_encoder.linear_parser2.variable import VariableArray
from support.arrays import same_bits, same_number, same_sparse
from support.fakes import RecordingLinsolver, plain
from support.routes import NATIVE_ROUTES, ROUTES_OFF
from support.seeds import fresh_seed

# Factors of rows and of quadratic parts: zeros of both signs (explicit zeros), a subnormal
# (halves that underflow), magnitudes whose products leave the float range, numpy scalars and ints
# past 64 bits (which take the sparse library's arithmetic).
NUMBERS = [0, 1, -1, 2, 3, -7, 0.5, -2.5, 0.0, -0.0, 1e-310, 1e155, 1e300, 2**40, 2**70,
           np.float64(1.5), np.int32(3), np.int64(-4), True]
# Values a program writes into a matrix it read.
WRITTEN = [0.0, -0.0, 7.0, -3.5, 1e308]


def assert_same(got, want):
    """Two recordings alike to the bit: sparse arrays by same_sparse, arrays by same_bits,
    numbers by same_number, everything else by equality."""
    if isinstance(want, (tuple, list)):
        assert type(got) is type(want) and len(got) == len(want), (got, want)
        for g, w in zip(got, want):
            assert_same(g, w)
    elif isinstance(want, (csr_array, csc_array)):
        assert same_sparse(got, want)
    elif isinstance(want, np.ndarray):
        assert same_bits(got, want)
    elif isinstance(want, (int, float, np.generic)) and not isinstance(want, bool):
        assert same_number(got, want)
    else:
        assert type(got) is type(want) and got == want, (got, want)


def read(e):
    return ("row", e.quadratic_coefficients, e.linear_coefficients, e.constant)


class Program:
    """One random program of rows with quadratic parts, replayed from its seed."""

    def __init__(self, seed, monkeypatch):
        self.seed = seed
        self.monkeypatch = monkeypatch
        self.first_column = VariableArray._total_created_variables

    def run(self, routes_off):
        if routes_off:
            self.monkeypatch.setenv(NATIVE_ROUTES, ROUTES_OFF)
        else:
            self.monkeypatch.delenv(NATIVE_ROUTES, raising=False)
        rng = random.Random(self.seed)
        engine = RecordingLinsolver(keep=plain)
        self.monkeypatch.setattr(model_module, "linsolver", engine)
        self.monkeypatch.setattr(VariableArray, "_total_created_variables", self.first_column)
        m = LinearModel()
        arrays = [(m.get_variable("x", VariableType.REAL, i=6), 6),
                  (m.get_variable("k", VariableType.INTEGER, -9, 9, i=4), 4)]
        linear, quadratic, record = [], [], []

        def element():
            v, n = rng.choice(arrays)
            return v[rng.randrange(n)]

        def row():
            if linear and rng.random() < 0.6:
                return rng.choice(linear[-10:])
            e = element()
            for _ in range(rng.randrange(3)):
                e = e + element() * rng.choice(NUMBERS)
            e = e + rng.choice(NUMBERS) if rng.random() < 0.3 else e
            linear.append(e)
            return e

        def quad():
            if quadratic and rng.random() < 0.7:
                return rng.choice(quadratic[-10:])
            return row() * row()

        def number():
            return rng.choice(NUMBERS)

        others = []

        def more_columns():
            # Rows indexed afterwards are wider: products and sums across the two refuse. One
            # array of another model at most, so that a refusal names that one.
            model = m if others or rng.random() < 0.5 else LinearModel()
            if model is not m:
                others.append(model)
            arrays.append((model.get_variable(f"z{len(arrays)}", VariableType.REAL, i=2), 2))

        def write():
            q = quad().quadratic_coefficients
            if q.nnz:
                q.data[rng.randrange(q.nnz)] = rng.choice(WRITTEN)
            return None

        ops = [
            lambda: row() * row(), lambda: row() * row(), lambda: quad() * row(),
            lambda: quad() + quad(), lambda: quad() - quad(), lambda: quad() + row(),
            lambda: row() - quad(), lambda: quad() - row(), lambda: row() + quad(),
            lambda: quad() * number(), lambda: number() * quad(), lambda: number() - quad(),
            lambda: quad() + number(), lambda: quad() - number(),
            lambda: sum([quad() for _ in range(rng.randrange(1, 8))]),
            lambda: sum([quad() if rng.random() < 0.6 else row() for _ in range(6)]),
            lambda: quad() <= number(), lambda: quad() == number(),
            lambda: quad() + (quad() + quad()), lambda: quad() - (quad() - quad()),
            write, more_columns,
        ]
        model_ops = [
            lambda: m.add_target(quad(), minimization=rng.random() < 0.5),
            lambda: m.add_target(quad() + row(), minimization=True),
        ]
        for _ in range(60):
            op = rng.choice(model_ops) if rng.random() < 0.15 else rng.choice(ops)
            try:
                out = op()
            except Exception as e:  # every refusal must be the same on both routes
                record.append(("refused", type(e).__name__, str(e)))
                continue
            if out is None:
                continue
            if out.lower_bound is not None or out.upper_bound is not None:
                record.append(read(out))
                continue
            quadratic.append(out)
            # Some results are read at once: later operations then take the matrix as read (and
            # as the program may write it).
            if rng.random() < 0.2:
                record.append(read(out))
        x = arrays[0][0]
        m.add_target(x[0] * x[1] - x[2] * 0.5 * x[2], minimization=True)
        # Read in reverse, so that a result is read before the operands it was made of.
        record.extend(read(e) for e in reversed(linear + quadratic))
        return record, engine.calls


@pytest.mark.parametrize("round_", range(16))
def test_plain_parts_and_the_sparse_library_give_the_same(round_, monkeypatch, log_sink):
    program = Program(fresh_seed() + round_, monkeypatch)
    native_record, native_calls = program.run(routes_off=False)
    library_record, library_calls = program.run(routes_off=True)
    assert_same(library_record, native_record)
    assert library_calls == native_calls
    assert any(op == "passHessian" for op, _ in native_calls)
