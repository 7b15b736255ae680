"""The second generation's quadratic parts kept as native entries (cpp/linear/quadratic.hpp): a
product of rows, and the sums, differences, negations and multiples of rows that have one, give
the csc_array the sparse library's own operations give, made only when a program reads it (or
pickles the row); add_target hands the engine the Hessian made from the native entries. The same
seeded random program runs with every native road on, then with all of them off and with one
road alone off (support.roads); every matrix it reads, every refusal and every engine call must be the same, down to dtypes and bits, also when
the program writes into a matrix it read before further operations use it."""

import pickle
import random

import numpy as np
import pytest

from zk_encoder.linear_parser2 import LinearModel, VariableType
from zk_encoder.linear_parser2 import model as model_module
from zk_encoder.linear_parser2.variable import VariableArray
from support.arrays import same_recording, same_sparse
from support.fakes import RecordingLinsolver, comparable
from support.replay import ReplayedProgram, library_way
from support.roads import off
from support.seeds import fresh_seed

# Factors of rows and of quadratic parts: zeros of both signs (explicit zeros), a subnormal
# (halves that underflow), magnitudes whose products leave the float range, numpy scalars and ints
# past 64 bits (which take the sparse library's arithmetic).
NUMBERS = [0, 1, -1, 2, 3, -7, 0.5, -2.5, 0.0, -0.0, 1e-310, 1e155, 1e300, 2**40, 2**70,
           np.float64(1.5), np.int32(3), np.int64(-4), True]
# Values a program writes into a matrix it read.
WRITTEN = [0.0, -0.0, 7.0, -3.5, 1e308]


def read(e):
    return ("row", e.quadratic_coefficients, e.linear_coefficients, e.constant)


class Program(ReplayedProgram):
    """One random program of rows with quadratic parts, replayed from its seed."""

    def steps(self, rng, m):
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
            out = self.attempt(record, op)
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
        return record


@pytest.mark.parametrize("round_", range(16))
def test_native_parts_and_the_sparse_library_give_the_same(round_, monkeypatch, log_sink):
    native_calls = Program(fresh_seed() + round_, monkeypatch).alike_on_both_roads()
    assert any(op == "passHessian" for op, _ in native_calls)


@pytest.mark.parametrize("road", ["quadratic", "totals", "rows"])
@pytest.mark.parametrize("round_", range(3))
def test_native_parts_alike_with_one_road_off(road, round_, monkeypatch, log_sink):
    Program(fresh_seed() + round_, monkeypatch).alike_on_both_roads(off(road))


# ------------------------------------------------------------------------------------------------
# The native part is a derived copy: shared where the library shares the matrix, made once, and
# once read, the matrix is what every later operation reads.

@pytest.fixture
def x():
    return LinearModel().get_variable("x", VariableType.REAL, i=4)


SHARING = [
    ("plus-number", lambda r: r + 1), ("number-plus", lambda r: 2.5 + r),
    ("minus-number", lambda r: r - 3), ("plus-linear-row", lambda r: r + r.__class__(
        r.linear_coefficients)), ("upper-bound", lambda r: r <= 2),
    ("lower-bound", lambda r: r >= 2), ("equal", lambda r: r == 1),
]


@pytest.mark.parametrize("derive", [d for _, d in SHARING], ids=[i for i, _ in SHARING])
def test_results_that_share_the_part_read_the_same_matrix(x, derive):
    r = x[0] * x[1] + x[2] * x[2]
    derived = derive(r)
    q = derived.quadratic_coefficients
    assert q is r.quadratic_coefficients is derived.quadratic_coefficients


def test_a_matrix_written_after_reading_is_what_later_operations_read(x, monkeypatch):
    def build(write):
        r = x[0] * x[1] + 0.5 * x[2] * x[3]
        before = r + r  # made before the write: keeps the values it had
        if write:
            q = r.quadratic_coefficients
            q.data[:] = [7.0, -0.0, 7.0, 1.5]
        return [e.quadratic_coefficients for e in
                (before, r * 2, 3 - r, r - r, r + x[0] * x[0], sum([r, r, r]))]

    native = build(True)
    library = library_way(monkeypatch, lambda: build(True))
    for got, want in zip(native, library):
        assert same_sparse(got, want)
    assert same_sparse(native[0], library_way(monkeypatch, lambda: build(False))[0])
    assert native[1].data.tolist() == [14.0, -0.0, 14.0, 3.0]


def test_pickles_hold_the_library_s_matrix(x, monkeypatch):
    r = sum([x[0] * x[i] * 0.25 for i in range(4)]) - x[3] * x[1]
    back = pickle.loads(pickle.dumps(r))
    want = library_way(monkeypatch, lambda: sum([x[0] * x[i] * 0.25 for i in range(4)])
                       - x[3] * x[1]).quadratic_coefficients
    assert same_sparse(back.quadratic_coefficients, want)
    assert same_sparse(r.quadratic_coefficients, want)


def test_a_running_total_is_extended_only_where_nothing_else_holds_it(x):
    # Operands a program holds (a list's items, a named partial sum, a row sharing its
    # coefficients with another) keep their values whatever sums are made of them. Nothing is
    # read before the sums: reading hands the arrays out, and the sums would copy them anyway.
    items = [x[i] * 1.5 + x[i] * x[i] for i in range(4)]
    partial = items[0] + items[1]
    shared = items[0] + 1.0
    total = sum(items)
    later = partial + items[2]
    also = (items[1] + 1.0) + items[3] - items[2]
    again = (shared + items[3]) + items[2]
    mixed = (items[0] + x[1]) + items[2]  # its own coefficients, items[0]'s quadratic part
    for i, e in enumerate(items):
        assert e.linear_coefficients.indices.tolist() == [i]
        assert e.linear_coefficients.data.tolist() == [1.5]
        assert e.quadratic_coefficients.data.tolist() == [1.0]
    assert partial.linear_coefficients.data.tolist() == [1.5, 1.5]
    assert shared.linear_coefficients.data.tolist() == [1.5]
    assert total.linear_coefficients.data.tolist() == [1.5] * 4
    assert later.linear_coefficients.data.tolist() == [1.5] * 3
    assert also.linear_coefficients.data.tolist() == [1.5, -1.5, 1.5]
    assert again.linear_coefficients.data.tolist() == [1.5, 1.5, 1.5]
    assert total.quadratic_coefficients.data.tolist() == [1.0] * 4
    assert also.quadratic_coefficients.data.tolist() == [1.0, -1.0, 1.0]
    assert again.quadratic_coefficients.data.tolist() == [1.0, 1.0, 1.0]
    assert shared.quadratic_coefficients is items[0].quadratic_coefficients
    assert mixed.quadratic_coefficients.data.tolist() == [1.0, 1.0]


def nested_sum(terms, nesting):
    if nesting == "left":
        return sum(terms)
    if nesting == "right":
        out = terms[-1]
        for t in reversed(terms[:-1]):
            out = t + out
        return out
    while len(terms) > 1:
        terms = [terms[i] + terms[i + 1] if i + 1 < len(terms) else terms[i]
                 for i in range(0, len(terms), 2)]
    return terms[0]


NESTINGS = ["left", "right", "halves"]


@pytest.mark.parametrize("nesting", NESTINGS)
def test_sums_of_products_equal_the_library_s(nesting, monkeypatch):
    # Terms that cancel leave places whose sum is 0; scaled ones round.
    x = LinearModel().get_variable("x", VariableType.REAL, i=9)

    def build():
        return nested_sum([x[i % 9] * x[(4 * i) % 9] * (0.1 * (i % 5) - 0.2)
                           for i in range(400)], nesting)

    got = build().quadratic_coefficients
    assert same_sparse(got, library_way(monkeypatch, build).quadratic_coefficients)


@pytest.mark.parametrize("nesting", NESTINGS)
def test_very_long_sums_of_products(nesting):
    # Deep enough to overflow a recursive walk of the sums (in their making, computing and
    # freeing). Every value is a multiple of 0.5 far from rounding, so the sum is exact in any
    # order and the dense sum of the products tells it.
    n, count = 60, 100_000
    x = LinearModel().get_variable("x", VariableType.REAL, i=n)
    want = np.zeros((n, n))
    terms = []
    for i in range(count):
        a, b, sign = i % n, (7 * i + i // n) % n, 1.0 if i % 3 else -1.0
        terms.append(x[a] * x[b] * sign)
        want[a, b] += 0.5 * sign
        want[b, a] += 0.5 * sign
    got = nested_sum(terms, nesting).quadratic_coefficients
    del terms
    assert got.has_canonical_format
    assert got.nnz == np.count_nonzero(want)
    assert np.array_equal(got[:, :n].toarray()[:n], want)


def test_add_target_hands_the_library_s_hessian(monkeypatch):
    # The model's columns past the rows' width, and rows wider than the model (another model's
    # columns made after): the Hessian over the model's own columns either way.
    first_column = VariableArray._total_created_variables

    def run():
        monkeypatch.setattr(VariableArray, "_total_created_variables", first_column)
        engine = RecordingLinsolver(keep=comparable)
        monkeypatch.setattr(model_module, "linsolver", engine)
        m = LinearModel()
        x = m.get_variable("x", VariableType.REAL, i=3)
        narrow = x[0] * x[2] - 0.0 * x[1] * x[1]
        m.get_variable("y", VariableType.REAL, i=2)
        LinearModel().get_variable("z", VariableType.REAL, i=4)
        wide = x[1] * x[2] + narrow.linear_coefficients.shape[0] * x[0] * x[0]
        m.add_target(narrow, True)
        m.add_target(wide, False)
        return engine.calls

    native = run()
    assert native == library_way(monkeypatch, run)
    hessians = [args for op, args in native if op == "passHessian" and args[1] != ("int", 0)]
    assert len(hessians) == 2 and hessians[0][0] == hessians[1][0] == ("int", 5)


def test_quadratic_targets_solve_as_highs_given_the_same_matrices(monkeypatch):
    import highspy

    def build():
        m = LinearModel()
        x = m.get_variable("x", VariableType.REAL, -4, 4, i=6)
        target = sum((x[i] - (i - 2.5)) * (x[i] - (i - 2.5)) + 0.25 * x[i] * x[(i + 1) % 6]
                     for i in range(6))
        m.add_constraint(x[0] + x[1] + x[2] >= 1)
        m.add_target(target, minimization=True)
        return m, target

    m, target = build()
    from zk_encoder.linear_parser2 import SolutionStatus
    assert m.solve() is SolutionStatus.OPTIMAL
    off, _ = library_way(monkeypatch, build)
    assert off.solve() is SolutionStatus.OPTIMAL
    assert off.objective_value == pytest.approx(m.objective_value, abs=1e-7)

    q = target.quadratic_coefficients
    h_matrix = (q + q.T).tocsc()
    costs = target.linear_coefficients.toarray()
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    for j in range(6):
        h.addVar(-4, 4)
        h.changeColCost(j, float(costs[j]))
    h.addRow(1, highspy.kHighsInf, 3, np.array([0, 1, 2], dtype=np.int32), np.ones(3))
    h.passHessian(6, h_matrix.nnz, highspy.HessianFormat.kSquare,
                  h_matrix.indptr.astype(np.int32), h_matrix.indices.astype(np.int32),
                  h_matrix.data)
    h.run()
    assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    assert h.getInfo().objective_function_value == pytest.approx(m.objective_value, abs=1e-7)
    assert np.allclose(m.get_result("x"), h.getSolution().col_value, atol=1e-5)


@pytest.mark.parametrize("order", ["increasing", "decreasing", "shuffled"])
def test_running_totals_in_any_column_order_equal_the_library_s(order, monkeypatch):
    # A total that nothing else holds keeps the rows added out of column order waiting, and adds
    # them when read: what the library's sums give step by step, cancellations and roundings
    # included, also for totals used further before they are read.
    rng = random.Random(fresh_seed())
    cols = list(range(40))
    if order == "decreasing":
        cols.reverse()
    elif order == "shuffled":
        rng.shuffle(cols)
    weights = [rng.choice([0.1, -0.1, 0.5, 3.0, -0.0, 1e-300, 7.0 / 3]) for _ in cols]
    first_column = VariableArray._total_created_variables

    def build():
        monkeypatch.setattr(VariableArray, "_total_created_variables", first_column)
        x = LinearModel().get_variable("x", VariableType.REAL, i=41)
        quadratic = sum(x[i] * x[i] + 0.5 * x[i] * x[i + 1] - x[i] * w
                        for i, w in zip(cols, weights))
        linear = sum(x[i] * w + x[(i * 7) % 41] * -w for i, w in zip(cols, weights))
        further = sum([x[i] * w for i, w in zip(cols, weights)]) - x[3] + linear
        return [read(e) for e in (quadratic, linear, further, quadratic + linear)]

    assert same_recording(build(), library_way(monkeypatch, build))
