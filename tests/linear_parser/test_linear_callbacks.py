"""Program code wherever the first generation calls back into the host (a text's __format__, a
number's __index__ or __float__, an item's __eq__ or __del__, a collection): the rows the engine
receives are those the same program states without the callback's side effects, or the call
fails with the host's error; nothing crashes. Element references and their products written
when read must read, in every order of reads and writes, as the same objects made the ordinary
way."""

import gc
import math
import os
import random
import struct
import subprocess
import sys
import textwrap
from fractions import Fraction

import numpy as np
import pytest

import zk_encoder.linear_parser.linear_model as linear_model
from zk_encoder.linear_parser import Sum, SumIt
from zk_encoder.linear_parser.linear_expression import LinearExpression
from zk_encoder.linear_parser.linear_model import LinearModel, VariableType
from support.fakes import RecordingLinsolver, comparable
from support.roads import ALL_OFF, switch_roads


def rows_of(calls):
    """The rows among the calls, by either row call, as bounds, columns and float bits."""
    out = []
    for op, args in calls:
        if op in ("addRow", "addRowList"):
            lower, upper, _, indexes, values = args
            out.append((comparable(lower), comparable(upper), [int(c) for c in indexes],
                        [float(v).hex() for v in values]))
    return out


def comparable_rows(calls):
    """The columns and value bits of the rows among calls as calls_of gives them."""
    return [(row[3], row[4]) for row in calls if row[0] == "row"]


def calls_of(calls):
    """Every call, rows by either row call alike, each argument down to its bits."""
    return [("row",) + tuple(rows_of([(op, args)])[0]) if op in ("addRow", "addRowList")
            else (op, tuple(comparable(a) for a in args)) for op, args in calls]


@pytest.fixture
def engine(monkeypatch):
    """A recording engine whose solver class offers the faster row call (removable)."""
    recording = RecordingLinsolver()

    def addRowList(self, lower, upper, count, indexes, values):
        recording.calls.append(("addRowList", (lower, upper, count, indexes, values)))

    recording.LinearSolver.addRowList = addRowList
    monkeypatch.setattr(linear_model, "linsolver", recording.module)
    return recording


def model_with_x():
    m = LinearModel()
    x = m.get_variables("x", VariableType.REAL, lo=0, hi=1, n=4)
    return m, x


def on_both_roads(monkeypatch, engine, state):
    """`state(m, x)` on a new model with the native evaluation, then with the host's: what it
    returns (or the class of what it raises) and the calls the engine got, alike on both."""
    outcomes = []
    for host in (False, True):
        with monkeypatch.context() as mp:
            if host:
                switch_roads(mp, ALL_OFF)
            else:
                switch_roads(mp, None)
            m, x = model_with_x()
            engine.take()
            try:
                result = state(m, x)
            except Exception as exc:
                result = type(exc)
            outcomes.append((result, calls_of(engine.take())))
    assert outcomes[0] == outcomes[1]
    return outcomes[0]


# ---------------------------------------------------------------------------------------------
# The faster row call removed by the program's own code while a call runs


def remove_add_row_list(engine):
    def remove():
        if "addRowList" in vars(engine.LinearSolver):
            del engine.LinearSolver.addRowList
            gc.collect()
    return remove


def deleting_text(remove):
    class Sub(LinearExpression):
        def __format__(self, spec):
            remove()
            return super().__format__(spec)
    return Sub


def deleting_range(remove):
    class Values(list):
        def __format__(self, spec):
            remove()
            return "[0, 1, 2]"
    return Values([0, 1, 2])


def deleting_index(remove):
    class Index:
        def __init__(self, v):
            self.v = v

        def __index__(self):
            remove()
            return self.v
    return [Index(0), Index(1), Index(2)]


REMOVALS = {
    "text-format": lambda m, x, remove: m.add_constraint(deleting_text(remove)("x(i)"), hi=1,
                                                         i=range(3)),
    "forall-format": lambda m, x, remove: m.add_constraint(x[0] + x[1], hi=1,
                                                           i=deleting_range(remove)),
    "forall-index": lambda m, x, remove: m.add_constraint(LinearExpression("x(i)"), hi=1,
                                                          i=deleting_index(remove)),
}


@pytest.mark.parametrize("state", list(REMOVALS.values()), ids=list(REMOVALS))
def test_the_faster_call_removed_while_a_row_is_made(engine, state):
    m, x = model_with_x()
    engine.take()
    state(m, x, remove_add_row_list(engine))
    rows = rows_of(engine.take())
    assert len(rows) == 3
    assert all(r[1] == comparable(1) for r in rows)


def test_the_borrowed_method_reproducer_under_the_debug_allocator():
    """The reproducer in an interpreter of its own with the debug allocator, which overwrites
    freed memory at once."""
    program = textwrap.dedent("""
        import gc
        import zk_encoder.linear_parser.linear_model as lm
        from zk_encoder.linear_parser.linear_expression import LinearExpression
        from zk_encoder.linear_parser.linear_model import LinearModel, VariableType
        from support.fakes import RecordingLinsolver

        rec = RecordingLinsolver()
        def addRowList(self, *args):
            rec.calls.append(("addRowList", args))
        rec.LinearSolver.addRowList = addRowList
        lm.linsolver = rec.module
        del addRowList

        class Sub(LinearExpression):
            def __format__(self, spec):
                if "addRowList" in vars(rec.LinearSolver):
                    del rec.LinearSolver.addRowList
                gc.collect()
                return super().__format__(spec)

        m = LinearModel()
        m.get_variables("x", VariableType.REAL, lo=0, hi=1, n=3)
        m.add_constraint(Sub("x(i)"), hi=1, i=range(3))
        print(sorted({op for op, _ in rec.calls if op.startswith("addRow")}),
              sum(op.startswith("addRow") for op, _ in rec.calls))
    """)
    env = dict(os.environ, PYTHONMALLOC="debug")
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.dirname(__file__))] + sys.path)
    run = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split()[-1] == "3"


# ---------------------------------------------------------------------------------------------
# Callbacks in the middle of a SumIt's one pass and of an operator


class Key(str):
    """A dictionary key equal to a method's name, whose comparison runs the program's code."""

    def __new__(cls, text, action):
        k = super().__new__(cls, text)
        k.action = action
        return k

    def __hash__(self):
        return hash(str(self))

    def __eq__(self, other):
        self.action()
        return str(self) == other


@pytest.mark.parametrize("empties", [False, True], ids=["records", "empties-the-list"])
def test_an_item_attribute_compared_during_a_sum_it(engine, monkeypatch, empties):
    """An item with an attribute whose key's comparison runs code: the items are read as the
    host's own loop reads them (an emptied list has no items left), on both roads alike."""
    def state(m, x):
        items = [x[0], x[1] * 1, 2 * x[2], x[3]]
        odd = items[1]
        action = items.clear if empties else (lambda: None)
        vars(odd)[Key("_check_borders", action)] = odd._check_borders
        total = SumIt(items)
        try:
            m.add_constraint(total <= 5)
        except Exception as exc:
            return str(total), type(exc)
        return str(total)

    result, calls = on_both_roads(monkeypatch, engine, state)
    if empties:
        # What an empty SumIt gives, on both roads alike.
        assert result == "CompiledSum([])"
    else:
        assert result == "CompiledSum([x(0), 1 * (x(1)), 2 * (x(2)), x(3)])"
        assert comparable_rows(calls) == [([0, 1, 2, 3], [v.hex() for v in (1.0, 1.0, 2.0, 1.0)])]


def test_del_and_a_collection_during_a_sum_it_pass(engine):
    m, x = model_with_x()
    engine.take()
    freed = []

    class Noisy:
        def __del__(self):
            freed.append(1)
            gc.collect()

    items = [x[0] + 0, x[1], 2 * x[2], x[3] * 1.5]
    for e in items:
        e.keep = Noisy()  # dropped with the item, if the pass freed one
    total = SumIt(items)
    del items
    gc.collect()
    m.add_constraint(total <= 5)
    (row,) = rows_of(engine.take())
    assert row[2] == [0, 1, 2, 3]
    assert row[3] == [v.hex() for v in (1.0, 1.0, 2.0, 1.5)]


def test_a_number_whose_float_runs_code(engine):
    m, x = model_with_x()
    engine.take()

    class Half:
        def __float__(self):
            gc.collect()
            return 0.5
    from numbers import Real
    Real.register(Half)
    try:
        e = x[0] * Half() + x[1]
    finally:
        pass
    m.add_constraint(e <= 1)
    (row,) = rows_of(engine.take())
    assert row[2:] == ([0, 1], [0.5.hex(), 1.0.hex()])


def test_a_list_item_index_that_empties_the_list():
    holder = []

    class Shrinking:
        def __index__(self):
            holder.clear()
            return 1

    holder.extend([Shrinking(), 2, 3])
    # The values as they were given: the keyword's list is read once.
    assert str(Sum(LinearExpression("x(i)"), i=holder)) == \
        "CompiledSum([x(i) for i in [1, 2, 3]])"


def test_dimensions_of_size_zero(engine):
    m = LinearModel()
    m.get_variables("z", VariableType.REAL, lo=0, hi=1, k=0)
    y = m.get_variables("y", VariableType.REAL, lo=0, hi=1, a=2, b=0, c=3)
    x = m.get_variables("x", VariableType.REAL, lo=0, hi=1, n=2)
    engine.take()
    # A reference into an empty dimension is only a text (no element to write it from); its
    # evaluation refuses it, and no row is added.
    r = y[0, 0, 0]
    assert (repr(r), str(3 * r)) == ("y(0,0,0)", "3 * (y(0,0,0))")
    for host in (False, True):
        with pytest.MonkeyPatch.context() as mp:
            if host:
                switch_roads(mp, ALL_OFF)
            with pytest.raises(IndexError, match="outside dimension 'b' of size 0"):
                m.add_constraint(r + x[0] <= 1)
    assert rows_of(engine.take()) == []
    m.add_constraint(x[1] + 2 * x[0] <= 1)
    (row,) = rows_of(engine.take())
    assert row[2] == [0, 1] and row[3] == [2.0.hex(), 1.0.hex()]


# ---------------------------------------------------------------------------------------------
# One random program of reads, writes and operations, run three ways: references of host ints
# (written when read), the same references made the ordinary way (numpy index), and the former
# with every text evaluated by the host. Every read and every call the engine gets must agree,
# floats by their bits.

class Real(float):
    """A float of the program's own class."""


# Every kind of number a program multiplies an element by: ints, the host's floats (written with
# and without an exponent, the smallest and the largest), numpy's scalars of every float width
# (whose texts are those of their float values), other reals, and the values a coefficient may
# not take (refused alike on every road).
FACTORS = [3, -1, 0, 2, 1.5, -0.0, 0.0, -2.5, 0.1, 2**40, 1e16, 1e-05, 123456789.125, 1e300,
           -1e-300, 5e-324, 1.7976931348623157e308, 2**63, True, np.int64(-7), np.uint8(200),
           np.float64(0.1), np.float64(-0.0), np.float32(0.1), np.float32(-3.5e-20),
           np.float16(2.5), np.float16(-0.0), np.longdouble(1) / 3, Fraction(1, 3), Real(0.7),
           Real(-0.0), float("nan"), float("inf"), -np.float32("inf"), np.float64("nan")]
TEXTS = ["y(0)", "x(0,1)", "y(1) + 2", "-(x(1,0))", "0.5 * (y(0))"]


def reads(obj):
    out = [type(obj).__name__, str(obj), format(obj, ""), obj._expression, comparable(obj.lo),
           comparable(obj.hi)]
    if hasattr(type(obj), "_name"):
        out += [obj._name, repr(obj)]
    return out


def random_program(seed, numpy_index, host, monkeypatch):
    rng = random.Random(seed)
    if host:
        switch_roads(monkeypatch, ALL_OFF)
    else:
        switch_roads(monkeypatch, None)
    recording = RecordingLinsolver()

    def addRowList(self, *args):
        recording.calls.append(("addRowList", args))
    recording.LinearSolver.addRowList = addRowList
    monkeypatch.setattr(linear_model, "linsolver", recording.module)
    m = LinearModel()
    x = m.get_variables("x", VariableType.REAL, lo=-3, hi=7, a=2, b=3)
    m.get_variables("y", VariableType.REAL, lo=-3, hi=7, n=2)
    recording.take()
    trace = []

    def ref(i, j):
        return x[np.int64(i), j] if numpy_index else x[i, j]

    pool = [ref(rng.randrange(2), rng.randrange(3)) for _ in range(3)]
    for _ in range(40):
        step = rng.randrange(12)
        obj = rng.choice(pool)
        try:
            if step == 0:
                pool.append(ref(rng.randrange(2), rng.randrange(3)))
            elif step == 1:
                pool.append(rng.choice(FACTORS) * ref(rng.randrange(2), rng.randrange(3)))
            elif step == 2:
                trace.append(reads(obj))
            elif step == 3:
                obj._expression = rng.choice(TEXTS)
            elif step == 4 and hasattr(type(obj), "_name"):
                obj._name = rng.choice(TEXTS)
            elif step == 5:
                k = rng.choice(FACTORS)
                pool.append(obj * k if rng.random() < 0.5 else k * obj)
            elif step == 6:
                other = rng.choice(pool)
                pool.append(obj + other if rng.random() < 0.5 else obj - other + 1)
            elif step == 7:
                pool.append(SumIt(rng.sample(pool, min(3, len(pool)))))
            elif step == 8:
                m.add_constraint(obj, lo=rng.choice([-1, -0.0, None]), hi=2.5)
            elif step == 9:
                m.add_target(obj, rng.random() < 0.5)
            elif step == 10:
                pool.append(obj * rng.choice(pool))
            else:
                pool.append(obj - rng.choice(pool))
        except Exception as exc:  # the same refusal on every road
            trace.append(("error", type(exc).__name__, str(exc)))
        trace.append(calls_of(recording.take()))
    trace.append([reads(o) for o in pool])
    switch_roads(monkeypatch, None)
    return trace


def test_random_programs_read_alike_on_every_road(monkeypatch, rng):
    for _ in range(30):
        seed = rng.randrange(2**32)
        pending = random_program(seed, False, False, monkeypatch)
        assert pending == random_program(seed, True, False, monkeypatch), seed
        assert pending == random_program(seed, False, True, monkeypatch), seed


def random_float(rng):
    """A finite float of any bits: any exponent, any digits, subnormals and -0.0 among them."""
    while True:
        v = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(v):
            return v


def random_factor(rng):
    v = random_float(rng)
    kinds = [lambda: v, lambda: np.float64(v), lambda: np.float32(v), lambda: np.float16(v),
             lambda: Real(v), lambda: np.longdouble(v) * 3, lambda: rng.randrange(-2**63, 2**63),
             lambda: 10.0 ** rng.randrange(-320, 309), lambda: np.float32(v) * np.float32(1e-30)]
    with np.errstate(all="ignore"):
        k = rng.choice(kinds)()
    # Refusals of infinite coefficients are the random programs' to check; here every product
    # is made (a longdouble's float may be infinite where it is not).
    if isinstance(k, (float, np.floating)) and not math.isfinite(float(k)):
        return rng.randrange(100)
    return k


def test_a_sum_of_many_products_reads_as_the_ordinary_one(monkeypatch, engine, rng):
    """A SumIt of a list of products of every kind of factor and an element (kept to be written
    when read) against the same products made the ordinary way: the same text, whenever it is
    read, and the same engine calls (float bits) for its target and its row."""
    outcomes = []
    texts = []
    factors = [random_factor(rng) for _ in range(600)]
    cells = [(rng.randrange(2), rng.randrange(3)) for _ in factors]
    read_first = rng.random() < 0.5
    for numpy_index in (False, True):
        m = LinearModel()
        x = m.get_variables("x", VariableType.REAL, lo=-3, hi=7, a=2, b=3)
        engine.take()
        ref = (lambda a, b: x[np.int64(a), b]) if numpy_index else (lambda a, b: x[a, b])
        products = [k * ref(a, b) if i % 2 else ref(a, b) * k
                    for i, (k, (a, b)) in enumerate(zip(factors, cells))]
        texts.append([str(p) for p in products[:50]])
        total = SumIt(products)
        if read_first:
            texts.append(str(total))
        for state in (lambda: m.add_target(total, True),
                      lambda: m.add_constraint(SumIt(products[:7]) + 1, lo=0)):
            try:
                state()
            except ValueError as exc:  # prices whose sum overflows, refused on both roads
                texts.append(str(exc))
        texts.append(str(total))
        outcomes.append(calls_of(engine.take()))
    assert outcomes[0] == outcomes[1]
    assert texts[:len(texts) // 2] == texts[len(texts) // 2:]
    for k, product in zip(factors, texts[0]):
        assert product.split(" * ")[0] == (repr(float(k)) if isinstance(k, (float, np.floating))
                                           else str(int(k)))


def random_quadratic_item(rng, ref):
    """x * y, k * x * y, x * (k * y), and sums and differences of those, elements and numbers,
    written left to right, as a quadratic target's terms are."""
    def element():
        e = ref(rng.randrange(2), rng.randrange(3))
        return random_factor(rng) * e if rng.random() < 0.4 else e

    def term():
        if rng.random() < 0.3:
            return element()
        return element() * element()

    item = term()
    for _ in range(rng.randrange(5)):
        step = rng.randrange(6)
        if step == 0:
            item = item + term()
        elif step == 1:
            item = item - term()
        elif step == 4:
            item = item + (term() - term() + 1.5)
        else:
            k = rng.choice([1, -0.0, 2.5, 2**62, random_float(rng)])
            item = item + k if step in (2, 5) else item - k
    return item


def test_quadratic_targets_read_as_the_ordinary_ones(monkeypatch, engine, rng):
    """A quadratic target of products and sums written left to right (their texts written from
    their values when read) against the same target made the ordinary way and with the host's
    evaluation: the same texts, read before or after, and the same engine calls, the Hessian's
    arrays by their bits."""
    for _ in range(20):
        quadratic_target_on_every_road(monkeypatch, engine, rng.randrange(2**32))


def quadratic_target_on_every_road(monkeypatch, engine, seed):
    outcomes = []
    for numpy_index, host in ((False, False), (True, False), (False, True)):
        local = random.Random(seed)
        with monkeypatch.context() as mp:
            if host:
                switch_roads(mp, ALL_OFF)
            else:
                switch_roads(mp, None)
            m = LinearModel()
            x = m.get_variables("x", VariableType.REAL, lo=-3, hi=7, a=2, b=3)
            engine.take()
            ref = (lambda a, b: x[np.int64(a), b]) if numpy_index else (lambda a, b: x[a, b])
            items = [random_quadratic_item(local, ref) for _ in range(local.randrange(1, 60))]
            texts = [str(i) for i in items if local.random() < 0.3]
            try:
                target = SumIt(items) if local.random() < 0.7 else items[0]
                if local.random() < 0.5:
                    texts.append(str(target))
                m.add_target(target, True)
                m.add_constraint(items[-1], lo=-1)
                texts.append(str(target))
            except Exception as exc:
                texts.append((type(exc).__name__, str(exc)))
            outcomes.append((texts, calls_of(engine.take())))
    assert outcomes[0] == outcomes[1], seed
    assert outcomes[0] == outcomes[2], seed


def test_texts_naming_blocks_of_two_models_are_written_at_once():
    """Blocks of two models may share columns: a text naming both cannot be told apart by its
    columns, so it is written as the ordinary operators write it."""
    m1, m2 = LinearModel(), LinearModel()
    x = m1.get_variables("x", VariableType.REAL, lo=0, hi=1, n=3)
    y = m2.get_variables("y", VariableType.REAL, lo=0, hi=1, n=3)
    made = [x[1] * y[1], y[2] * (2.5 * x[0]), x[0] + y[0] - x[1], 3 * y[1] - x[1] + 1.5,
            SumIt([x[1] * y[1], x[2] - y[2]])]
    assert [str(e) for e in made] == [
        "(x(1)) * (y(1))", "(y(2)) * (2.5 * (x(0)))", "x(0) + y(0) - (x(1))",
        "3 * (y(1)) - (x(1)) + 1.5", "CompiledSum([(x(1)) * (y(1)), x(2) - (y(2))])"]


READ_WRITES = {
    "str-then-text": lambda r: (str(r), setattr(r, "_expression", "y(0)")),
    "format-then-text": lambda r: (format(r, ""), setattr(r, "_expression", "y(0)")),
    "product-then-text": lambda r: (r * 1.5, setattr(r, "_expression", "y(0)")),
    "int-product-then-text": lambda r: (r * 3, setattr(r, "_expression", "y(0)")),
    "sum-it-then-text": lambda r: (SumIt([r, r]), setattr(r, "_expression", "y(0)")),
    "text-then-name": lambda r: (setattr(r, "_expression", "y(0)"), r._name),
    "name-then-text": lambda r: (setattr(r, "_name", "q"), setattr(r, "_expression", "y(0)")),
}


@pytest.mark.parametrize("steps", list(READ_WRITES.values()), ids=list(READ_WRITES))
def test_a_reference_keeps_its_name_as_the_ordinary_one_does(steps):
    m = LinearModel()
    x = m.get_variables("x", VariableType.REAL, lo=0, hi=1, a=2, b=3)
    m.get_variables("y", VariableType.REAL, lo=0, hi=1, n=1)
    pending, ordinary = x[1, 2], x[np.int64(1), 2]
    steps(pending)
    steps(ordinary)
    assert reads(pending) == reads(ordinary)
    assert (3 * pending)._expression == (3 * ordinary)._expression


# ---------------------------------------------------------------------------------------------
# Subclasses that replace a hook the native roads skip when it is the class's own


def hooked(name, body):
    return type("Hooked", (LinearExpression,), {name: body})


HOOKS = {
    "str": ("__str__", lambda self: "x(3)"),
    "format": ("__format__", lambda self, spec: "(x(2) + 1)"),
    "mul": ("__mul__", lambda self, k: LinearExpression.__mul__(self, k) + 1),
    "rmul": ("__rmul__", lambda self, k: LinearExpression.__rmul__(self, k) - 1),
    "add": ("__add__", lambda self, o: LinearExpression.__add__(self, o) * 2),
    "check-borders": ("_check_borders", lambda self: gc.collect() >= 0),
}


@pytest.mark.parametrize("hook", list(HOOKS.values()), ids=list(HOOKS))
def test_subclass_hooks_read_alike_on_both_roads(engine, monkeypatch, hook):
    def state(m, x):
        e = hooked(*hook)("x(0)")
        made = [e, 3 * e, e * 2.5, e + x[1], SumIt([x[1], e, 2 * x[2]]), Sum(e, i=range(2))]
        for item in made:
            m.add_constraint(item, lo=-0.0, hi=4)
        m.add_target(SumIt(made[:5]), True)
        return [str(o) for o in made]

    texts, calls = on_both_roads(monkeypatch, engine, state)
    assert len(comparable_rows(calls)) == len(texts)
