"""Running totals of the second generation (cpp/linear/row_total.hpp): `e += t` and `e -= t` in a
loop, where the program still names the left operand, make a new row that refers to it rather
than a copy of it, for the linear part as for the quadratic part; so do `e = t + e` (a temporary
on the left too), and a number added to the total or a bound attached to it share the total as it
is. The same seeded random program of such loops runs with every native road on, then with all
of them off and with one road alone off (support.roads): every row it reads (coefficients, their arrays written into in place, quadratic
part, constant, bounds, a pickled copy), every refusal and every engine call must be the same,
down to dtypes and bits. Operands a program keeps under another name (`f = e` before `e += t`)
must read afterwards what they read before."""

import ctypes
import gc
import os
import pickle
import random
import sys

import numpy as np
import pytest
from scipy.sparse import csc_array, csr_array

from zk_encoder.linear_parser2 import LinearModel, VariableType
from zk_encoder.linear_parser2._expression import LinearExpression
from zk_encoder.linear_parser2.variable import VariableArray
from support.arrays import same_recording
from support.replay import ReplayedProgram, library_way
from support.roads import off
from support.seeds import fresh_seed

# Factors of terms: ints and floats, zeros of both signs (explicit zeros), values whose sums
# round, large ones whose sums leave the float range (refused), ints past 64 bits, numpy scalars.
NUMBERS = [0, 1, -1, 2, -7, 3, 0.5, -2.5, 0.1, 7.0 / 3, 0.0, -0.0, 1e-300, 1e155, 1e300, 1e308,
           2**31, 2**62, 2**70, np.float64(1.5), np.int32(3), np.int64(-(2**40)), True]
# Integer factors of integer variables (integer rows, int32 until a sum leaves it).
INTEGERS = [0, 1, -1, 2, -7, 3, 2**31 - 1, -(2**31), 2**40, 2**62, 2**63 - 1, 2**70, np.int32(3),
            np.int64(-(2**40)), True]
# Values a program writes into arrays it read.
WRITTEN = [0.0, -0.0, 7.0, -3.5, 1e308]


def read(e):
    """What a program reads of a row (a total left at the host's 0 reads as itself)."""
    if not isinstance(e, LinearExpression):
        return ("number", e)
    return ("row", e.linear_coefficients, e.quadratic_coefficients, e.constant, e.lower_bound,
            e.upper_bound)


class Program(ReplayedProgram):
    """One random program of running totals, replayed from its seed: the same operations,
    operands and reads at every run."""

    def steps(self, rng, m):
        x = m.get_variable("x", VariableType.REAL, i=30)
        k = m.get_variable("k", VariableType.INTEGER, -9, 9, i=6)
        other = LinearModel().get_variable("z", VariableType.REAL, i=2)
        record = []
        # Rows the program names: the totals, and the aliases it kept of them (`f = e` before
        # `e += t`), some read at once. What they read at the end is compared with the library's
        # too, which never changes an operand. (A program may write into arrays a total shares
        # with an alias, so the alias's own reads are compared only in the tests below.)
        totals = [0, 0, 0]
        aliases = []

        def number():
            return rng.choice(NUMBERS)

        def element():
            if rng.random() < 0.8:
                return x[rng.randrange(30)]
            return k[rng.randrange(6)]

        def term(integers=False):
            kind = rng.randrange(10)
            if integers and kind < 6:
                # Integer rows, as integer variables times ints give them.
                a, b = k[rng.randrange(6)], k[rng.randrange(6)]
                return a * rng.choice(INTEGERS) if kind < 4 else a * 2 - b * rng.choice(INTEGERS)
            if kind < 3:
                return element() * number()
            if kind < 5:
                i = rng.randrange(29)
                return x[i] * x[i] + 0.5 * x[i] * x[i + 1] - x[i]
            if kind == 5:
                return element() * element() * number() + number()
            if kind == 6:
                return 2.0 * element() - element() * 3
            if kind == 7:
                # A row that is a total itself, or one the program kept.
                pool = [t for t in totals if isinstance(t, LinearExpression)]
                pool += aliases[-6:]
                return rng.choice(pool) if pool else element()
            if kind == 8 and rng.random() < 0.3:
                # Another model's columns (refused where a model meets them), a bounded row
                # (refused as an operand).
                return other[rng.randrange(2)] * 1.5 if rng.random() < 0.5 else element() <= 1
            return element() + number()

        def shifted(e):
            """The total plus or minus a number, or e where that is refused."""
            k = number()
            made = self.attempt(record, rng.choice([lambda: e + k, lambda: k + e, lambda: e - k]))
            return e if made is None else made

        def bounded(e):
            """A bound attached to the total, kept with the aliases; whether it reads e's own
            coefficients, recorded at times."""
            k = number()
            made = self.attempt(record, rng.choice(
                [lambda: e <= k, lambda: e >= k, lambda: e == k, lambda: k <= e]))
            if made is not None:
                aliases.append(made)
                if rng.random() < 0.2:
                    record.append(("shares", made.linear_coefficients is e.linear_coefficients))

        def loop(slot, count, minus):
            e = totals[slot]
            totals[slot] = None
            try:
                for _ in range(count):
                    if rng.random() < 0.15:
                        f = e
                        aliases.append(f)
                        if rng.random() < 0.3:
                            record.append(read(f))
                    shape = rng.randrange(10)
                    if shape == 8 and isinstance(e, LinearExpression):
                        e = shifted(e)
                    elif shape == 9 and isinstance(e, LinearExpression):
                        bounded(e)
                    elif shape >= 6:
                        # The term on the left, a temporary most of the time.
                        e = term(slot == 0) + e
                    # The first total adds mostly integer rows.
                    elif minus:
                        e -= term(slot == 0)
                    else:
                        e += term(slot == 0)
            finally:
                totals[slot] = e

        def write():
            e = rng.choice(totals)
            if not isinstance(e, LinearExpression):
                return
            a = e.linear_coefficients if rng.random() < 0.7 else e.quadratic_coefficients
            if a is not None and a.nnz:
                at = rng.randrange(a.nnz)
                if rng.random() < 0.5:
                    a.data[at] = rng.choice(WRITTEN)
                else:
                    # A column index written back unchanged: the arrays stay valid.
                    a.indices[at] = a.indices[at]

        def restart():
            slot = rng.randrange(3)
            totals[slot] = rng.choice([0, 0.0, term()])

        def host_sum():
            slot = rng.randrange(3)
            totals[slot] = sum([totals[slot]] + [term() for _ in range(rng.randrange(1, 5))])

        def in_slot():
            slot = rng.randrange(3)
            totals[slot] += term()

        def model_op():
            e = rng.choice(totals)
            if rng.random() < 0.5:
                m.add_target(e, minimization=rng.random() < 0.5)
            else:
                m.add_constraint(e <= number())

        ops = [lambda: loop(rng.randrange(3), rng.randrange(1, 60), rng.random() < 0.3)] * 6 + [
            lambda: record.append(read(rng.choice(totals))),
            lambda: record.append(read(pickle.loads(pickle.dumps(rng.choice(totals))))),
            write, restart, host_sum, in_slot, model_op,
        ]
        for _ in range(40):
            self.attempt(record, rng.choice(ops))
        # Read in reverse, so that a total is read before the operands it was made of.
        record.extend(read(e) for e in totals)
        record.extend(read(f) for f in reversed(aliases))
        return record


@pytest.mark.parametrize("round_", range(16))
def test_running_totals_and_the_sparse_library_give_the_same(round_, monkeypatch, log_sink):
    Program(fresh_seed() + round_, monkeypatch).alike_on_both_roads()


@pytest.mark.parametrize("road", ["totals", "quadratic", "rows"])
@pytest.mark.parametrize("round_", range(3))
def test_running_totals_alike_with_one_road_off(road, round_, monkeypatch, log_sink):
    Program(fresh_seed() + round_, monkeypatch).alike_on_both_roads(off(road))


def copied(reading):
    """A read row with copies of its arrays, unchanged by later writes."""
    return tuple(v.copy() if isinstance(v, (csr_array, csc_array)) else v for v in reading)


# How each step adds its term t to the total e: `e += t` (`e -= t` for quadratic terms), the
# term on the right; `e = t + e`, named ("right") or a temporary ("temporary"); and `e += t`
# followed by a number added to the total, or a bound attached to it and kept.
SIDES = ["left", "right", "temporary", "number", "bound"]


@pytest.mark.parametrize("side", SIDES)
@pytest.mark.parametrize("term", ["linear", "integer", "quadratic"])
def test_long_totals_with_aliases_equal_the_library_s(term, side, monkeypatch):
    # Long enough that the totals are computed along the way (a chain folds when an eighth of its
    # row waits): `e += t` (`e -= t`), or `e = t + e`, which goes on from the total's chain too.
    # Aliases kept along the way (`f = e` before the sum), some read at once (which hands their
    # arrays out while the total goes on from them): each still reads at the end what it read
    # then, and everything reads what the library gives.
    rng = random.Random(fresh_seed())
    count = 1200 if term == "quadratic" or side != "left" else 3000
    weights = [rng.choice([0.1, -0.1, 0.5, 3.0, -0.0, 1e-300, 7.0 / 3]) for _ in range(count)]
    # Integer sums that pass int32 and come back (int64 from then on, as the steps settle them).
    integers = [rng.choice([1, -1, 3, 0, 2**31 - 1, -(2**31 - 1), 2**40]) for _ in range(count)]
    first_column = VariableArray._total_created_variables

    def build():
        monkeypatch.setattr(VariableArray, "_total_created_variables", first_column)
        model = LinearModel()
        x = model.get_variable("x", VariableType.REAL, i=1001)
        k = model.get_variable("k", VariableType.INTEGER, -9, 9, i=1000)
        e, kept, then = 0, [], []

        def make_term(n, w, v):
            i = (n * 37) % 1000
            if term == "linear":
                return w * x[i]
            if term == "integer":
                return k[i] * v - k[(i * 7) % 1000]
            return x[i] * x[i] * w + 0.5 * x[i] * x[i + 1] - x[(i * 7) % 1000]

        for n, (w, v) in enumerate(zip(weights, integers)):
            if n % 97 == 5:
                f = e
                kept.append(f)
                if n % 3 == 0:
                    then.append((f, copied(read(f))))
            if side == "temporary":
                e = make_term(n, w, v) + e
                continue
            t = make_term(n, w, v)
            if side == "right":
                e = t + e
            elif term == "quadratic" and side == "left":
                e -= t
            else:
                e += t
            if side == "number":
                e = (e + w) if n % 2 else (v + e)
            elif side == "bound" and n % 5 == 1:
                kept.append(e <= w if n % 3 else e == v)
        for f, reading in then:
            assert same_recording(read(f), reading)
        return [read(e)] + [read(f) for f in reversed(kept)]

    assert same_recording(build(), library_way(monkeypatch, build))


def resident_bytes():
    """The process's resident memory now."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def released():
    """Frees what the collector can, and gives the allocator's free pages back to the system, so
    that what a test then makes shows in the resident memory (glibc keeps freed pages otherwise,
    and reuses them without a page more)."""
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)


# Loops that keep every row they make: a total goes on from the chain it shares with the rows kept
# (a temporary on the left too), and a number added or a bound attached shares the total as it is,
# so what they hold grows with the loop's length. A row made anew at each step (the total computed
# to be extended, or to be shared) would hold the square of it: a few hundred megabytes here.
def named_left(x, i, e):
    t = x[i] * 2.0
    return [t + e]


LOOPS = {
    "e += t": lambda x, i, e: [e + x[i] * 2.0],
    "e = t + e": named_left,
    "e = x[i] * 2.0 + e": lambda x, i, e: [x[i] * 2.0 + e],
    "e = x[i] + e": lambda x, i, e: [x[i] + e],
    "e = (x[i] - 0.5) + e": lambda x, i, e: [(x[i] - 0.5) + e],
    "e = e + 1.0": lambda x, i, e: [e + x[i] * 2.0 + 1.0],
    "e = 1.0 + e": lambda x, i, e: [1.0 + (e + x[i] * 2.0)],
    "c = e <= 5.0": lambda x, i, e: [e + x[i] * 2.0, e <= 5.0],
    "c = e == 5": lambda x, i, e: [e + x[i] * 2.0, e == 5],
}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm, glibc")
@pytest.mark.parametrize("loop", LOOPS.values(), ids=LOOPS.keys())
def test_a_loop_keeping_every_row_holds_what_its_length_holds(loop):
    n = 6000
    x = LinearModel().get_variable("x", VariableType.REAL, i=n)
    e = x[0] * 1.0
    kept = []
    released()
    before = resident_bytes()
    for i in range(1, n):
        made = loop(x, i, e)
        e = made[0]
        kept.append(made)
    grown = resident_bytes() - before
    assert grown < 48 * 2**20, f"{grown / 2**20:.0f} MiB held by {n} rows"
    assert e.linear_coefficients.nnz == n
