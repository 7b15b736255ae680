"""The second generation with its native roads switched off (support.roads): running totals, native
rows and quadratic parts, the lazy block tree, and the shortcuts for large blocks give way to
the sparse library's own operations, which must give the same results. The same seeded random
program of row and block operations runs with the switch on and off; every array it is handed
(coefficients, constants, bounds), every refusal and every engine call must be the same, down to
dtypes and bits."""

import numpy as np
import pytest

from zk_encoder.linear_parser2 import LinearModel, VariableType, dot
from zk_encoder.linear_parser2._expression import LinearExpression
from support.arrays import same_recording
from support.replay import ReplayedProgram
from support.roads import off, switch_roads, tried
from support.seeds import fresh_seed

NUMBERS = [0, 1, -1, 2, 3, -7, 2**31 - 1, 2**31, -(2**31), 2**40, 2**62, 2**63 - 1, 1.5, -0.0,
           0.25, -3.75, 1e300, np.int32(3), np.int64(-(2**40)), np.float64(-2.5), True]
WEIGHT_DTYPES = [np.float64, np.int32, np.int64]


def weights(rng, n):
    dtype = rng.choice(WEIGHT_DTYPES)
    if dtype is np.float64:
        return np.array([rng.choice([0.5, -2.0, 3.0, -0.0, 1e200, 7.25]) for _ in range(n)])
    info = np.iinfo(dtype)
    return np.array([rng.choice([1, -1, 3, 0, int(info.max), int(info.min)]) for _ in range(n)],
                    dtype=dtype)


def handed_out(e):
    """Everything a program reads of a row or block, as it reads it."""
    if isinstance(e, LinearExpression):
        return ("row", e.linear_coefficients, e.constant, e.quadratic_coefficients,
                e.lower_bound, e.upper_bound)
    return ("block", e.linear_coefficients, e.constants, e.lower_bounds, e.upper_bounds)


def bounded(e):
    if isinstance(e, LinearExpression):
        return e.lower_bound is not None or e.upper_bound is not None
    return e.lower_bounds is not None or e.upper_bounds is not None


class Program(ReplayedProgram):
    """One random program, replayed from its seed: the same operations, operands and reads at
    every run."""

    def steps(self, rng, m):
        x = m.get_variable("x", VariableType.REAL, i=5)
        k = m.get_variable("k", VariableType.INTEGER, -9, 9, i=5)
        y = m.get_variable("y", VariableType.REAL, i=3, j=4)
        rows, blocks, record = [], [], []

        def element():
            v = rng.choice([x, k, y])
            return v[rng.randrange(3), rng.randrange(4)] if v is y else v[rng.randrange(5)]

        def picked():
            v = rng.choice([x, k, y])
            if v is y:
                return y[rng.randrange(3), :] if rng.random() < 0.5 else y[:, rng.randrange(4)]
            a = rng.randrange(5)
            return v[a:rng.randrange(a + 1, 6)]

        def row():
            return rng.choice(rows[-12:]) if rows and rng.random() < 0.8 else element()

        def block():
            return rng.choice(blocks[-12:]) if blocks and rng.random() < 0.8 else picked()

        def n_of(b):
            return int(b.num_constraints)

        ops = [
            lambda: row() + row(), lambda: row() - row(), lambda: row() * row(),
            lambda: row() + rng.choice(NUMBERS), lambda: rng.choice(NUMBERS) + row(),
            lambda: row() - rng.choice(NUMBERS), lambda: rng.choice(NUMBERS) - row(),
            lambda: row() * rng.choice(NUMBERS), lambda: rng.choice(NUMBERS) * row(),
            lambda: sum([row() for _ in range(rng.randrange(1, 6))]),
            lambda: block() + block(), lambda: block() - block(),
            lambda: sum([picked() for _ in range(rng.randrange(1, 5))]),
            lambda: block() + rng.choice(NUMBERS), lambda: rng.choice(NUMBERS) - block(),
            lambda: block() * rng.choice(NUMBERS),
            lambda: (lambda b: b * weights(rng, n_of(b)))(block()),
            lambda: (lambda b: dot(b, weights(rng, n_of(b))))(block()),
            lambda: block().sum(),
            lambda: row() <= rng.choice(NUMBERS), lambda: row() >= rng.choice(NUMBERS),
            lambda: row() == rng.choice(NUMBERS),
            lambda: block() <= rng.choice(NUMBERS), lambda: block() >= rng.choice(NUMBERS),
            lambda: (lambda b: b == weights(rng, n_of(b)))(block()),
        ]
        model_ops = [
            lambda: m.add_constraint(row() <= rng.choice(NUMBERS)),
            lambda: m.add_constraint(row(), lower_bound=rng.choice(NUMBERS)),
            lambda: m.add_constraints(block() >= rng.choice(NUMBERS)),
            lambda: m.add_constraints(block(), upper_bounds=rng.choice(NUMBERS)),
            lambda: m.add_target(row(), minimization=rng.random() < 0.5),
        ]
        for _ in range(80):
            op = rng.choice(model_ops) if rng.random() < 0.2 else rng.choice(ops)
            out = self.attempt(record, op)
            if out is None:
                continue
            if bounded(out):  # a finished constraint, no operand
                record.append(handed_out(out))
                continue
            (rows if isinstance(out, LinearExpression) else blocks).append(out)
            # Some results are read at once: later operations then take the arrays as read.
            if rng.random() < 0.2:
                record.append(handed_out(out))
        # Read in reverse, so that a result is read before the operands it was made of.
        record.extend(handed_out(e) for e in reversed(rows + blocks))
        return record


@pytest.mark.parametrize("round_", range(12))
def test_native_roads_and_the_sparse_library_give_the_same(round_, monkeypatch, log_sink):
    native_calls = Program(fresh_seed() + round_, monkeypatch).alike_on_both_roads()
    assert any(op == "addRow" or op == "addRows" for op, _ in native_calls)


@pytest.mark.parametrize("road", ["totals", "rows", "quadratic", "blocks", "large_blocks"])
@pytest.mark.parametrize("round_", range(3))
def test_each_road_alone_off_gives_the_same(road, round_, monkeypatch, log_sink):
    Program(fresh_seed() + round_, monkeypatch).alike_on_both_roads(off(road))


@pytest.mark.parametrize("width, rows", [(50, 40), (5000, 12), (3, 2000)],
                         ids=["counted", "sorted", "few-columns"])
@pytest.mark.parametrize("real", [True, False], ids=["real", "integer"])
def test_sums_of_picked_rows_are_alike_however_their_columns_are_ordered(width, rows, real,
                                                                         monkeypatch):
    # The shortcuts order the picked rows by column by counting where the width allows and by a
    # sort otherwise; both must give the sparse library's arrays.
    seed = fresh_seed()
    rng = np.random.default_rng(seed)
    cols = rng.integers(0, width, rows)
    w = rng.choice([0.5, -2.0, 3.0, 1e-3, -7.25], rows)

    x = LinearModel().get_variable("x", VariableType.REAL if real else VariableType.INTEGER,
                                   i=width)

    def read():
        return [handed_out(x[cols].sum()), handed_out(dot(x[cols], w))]

    switch_roads(monkeypatch, None)
    before = tried()["large_blocks"]
    on = read()
    assert tried()["large_blocks"] > before
    switch_roads(monkeypatch, off("large_blocks"))
    assert same_recording(read(), on), seed
