"""numpy scalars as constants: a row's new constant is the host's arithmetic on its constant and
the number as the program gave them (`c + k`, `c - k`, `k - c`, `k * c`, `c1 * c2`), so numpy's
scalar types and roundings are kept (`LinearExpression(a, np.float32(0.1)) + 0.2` has the
constant np.float32(0.3)); a block's constants are numpy's arithmetic on the array and the number.
Compared by type and bits with the host's arithmetic on the same objects, on both roads. Where
that arithmetic leaves the meaning of a constant, the library keeps it: a NaN or infinite result
is refused, and a numpy integer that wrapped becomes the exact value (int64 while it fits,
float64 past it), as arrays of constants do."""

import warnings

import numpy as np
import pytest
from scipy.sparse import coo_array

from zk_encoder.linear_parser.compiled_linear_expressions import CompiledLinearExpression
from zk_encoder.linear_parser2._expression import LinearExpression, LinearExpressionsArr
from zk_encoder.linear_parser2.variable import VariableArray
from support.arrays import same_bits, same_number
from support.seeds import fresh_seed


@pytest.fixture
def x():
    n = VariableArray._total_created_variables
    v = VariableArray("x", (3,), 0.0, 1.0, np.float64, n)
    VariableArray._total_created_variables += 3
    return v


@pytest.fixture(autouse=True)
def no_warnings():
    """numpy's overflow warnings are the library's to turn into its own refusals."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


NUMBERS = [
    ("np.float32", np.float32(0.1)), ("np.float64", np.float64(0.1)),
    ("np.float16", np.float16(0.1)), ("np.int64", np.int64(3)), ("np.int32", np.int32(-4)),
    ("np.int8", np.int8(5)), ("np.uint8", np.uint8(7)), ("np.bool_", np.bool_(True)),
    ("float", 0.2), ("int", 3),
]

CONSTANTS = [
    # (name, the row's constant: what indexing gives, a host float, numpy scalars)
    ("indexed", None), ("float", 0.25), ("np.float32", np.float32(0.1)),
    ("np.float16", np.float16(1.5)), ("np.int32", np.int32(7)), ("np.float64", np.float64(-0.5)),
]

ROW_OPS = [
    # (name, the operation on a row r and a number k, its constant from r's constant c and k)
    ("row+k", lambda r, k: r + k, lambda c, k: c + k),
    ("k+row", lambda r, k: k + r, lambda c, k: c + k),
    ("row-k", lambda r, k: r - k, lambda c, k: c - k),
    ("k-row", lambda r, k: k - r, lambda c, k: k - c),
    ("row*k", lambda r, k: r * k, lambda c, k: k * c),
    ("k*row", lambda r, k: k * r, lambda c, k: k * c),
    ("row+row(k)", lambda r, k: r + row_with(r, k), lambda c, k: c + k),
    ("row-row(k)", lambda r, k: r - row_with(r, k), lambda c, k: c - k),
    ("row*row(k)", lambda r, k: r * row_with(r, k), lambda c, k: c * k),
    ("row<=k", lambda r, k: r <= k, lambda c, k: c),
    ("row==k", lambda r, k: r == k, lambda c, k: c),
]


def row_with(r, constant):
    """A row of other columns than r's with the given constant."""
    return LinearExpression(r.linear_coefficients * 0.0, constant)


def row_of(x, constant):
    r = x[0] * 2.0 + x[1]
    return r if constant is None else LinearExpression(r.linear_coefficients, constant)


@pytest.mark.parametrize("op", [c[1:] for c in ROW_OPS], ids=[c[0] for c in ROW_OPS])
@pytest.mark.parametrize("k", [c[1] for c in NUMBERS], ids=[c[0] for c in NUMBERS])
@pytest.mark.parametrize("constant", [c[1] for c in CONSTANTS], ids=[c[0] for c in CONSTANTS])
def test_row_constants_are_the_host_s_arithmetic(roads, x, constant, k, op):
    road, host = op
    r = row_of(x, constant)
    want = host(r.constant, k)
    got = road(r, k)
    same_number(got.constant, want)


def test_a_float32_constant_keeps_its_type_and_rounding(roads, x):
    r = LinearExpression(x[0].linear_coefficients, np.float32(0.1)) + 0.2
    same_number(r.constant, np.float32(0.3))  # not the float 0.30000000149011613


CONSTANT_RULES = [
    # (name, the row's constant, the operation, what the constant becomes or the refusal)
    ("float32-overflow", np.float32(3e38), lambda r: r * np.float32(10.0),
     (ValueError, "Constant must be a finite number, not inf")),
    ("float16-overflow", np.float16(60000), lambda r: r + np.float16(60000),
     (ValueError, "Constant must be a finite number, not inf")),
    ("int32-wraps", np.int32(2**31 - 1), lambda r: r + np.int32(1), np.int64(2**31)),
    ("int32-wraps-down", np.int32(-2**31), lambda r: np.int32(1) - r - np.int32(2),
     np.int64(2**31 - 1)),
    ("int8-product", np.int8(100), lambda r: r * np.int8(3), np.int64(300)),
    ("int64-wraps", np.int64(2**63 - 1), lambda r: r + np.int64(1), np.float64(2.0**63)),
    ("bool-sum", np.bool_(True), lambda r: r + np.bool_(True), np.int64(2)),
    ("bool-product", np.bool_(True), lambda r: r * np.bool_(True), np.bool_(True)),
    ("int32-and-host-int", np.int32(5), lambda r: r + 2, np.int32(7)),
    ("int32-fits", np.int32(5), lambda r: r * np.int32(-3), np.int32(-15)),
]


@pytest.mark.parametrize("constant,op,want", [c[1:] for c in CONSTANT_RULES],
                         ids=[c[0] for c in CONSTANT_RULES])
def test_constants_keep_their_meaning(roads, x, constant, op, want):
    r = LinearExpression(x[0].linear_coefficients, constant)
    if isinstance(want, tuple):
        with pytest.raises(want[0], match=want[1]):
            op(r)
        assert type(r.constant) is type(constant) and r.constant == constant
    else:
        same_number(op(r).constant, want)


BLOCK_CONSTANTS = [np.float64, np.float32, np.int32, np.int64, np.int8]

BLOCK_OPS = [
    ("block+k", lambda b, k: b + k, lambda c, k: c + k),
    ("block-k", lambda b, k: b - k, lambda c, k: c - k),
    ("k-block", lambda b, k: k - b, lambda c, k: k - c),
    ("block*k", lambda b, k: b * k, lambda c, k: k * c),
    ("k*block", lambda b, k: k * b, lambda c, k: k * c),
]


@pytest.mark.parametrize("op", [c[1:] for c in BLOCK_OPS], ids=[c[0] for c in BLOCK_OPS])
@pytest.mark.parametrize("k", [c[1] for c in NUMBERS], ids=[c[0] for c in NUMBERS])
@pytest.mark.parametrize("dtype", BLOCK_CONSTANTS, ids=[d.__name__ for d in BLOCK_CONSTANTS])
def test_block_constants_are_numpy_s_arithmetic(roads, x, dtype, k, op):
    road, host = op
    constants = np.array([1, -2], dtype=dtype)
    b = LinearExpressionsArr(x[[0, 1]].linear_coefficients, constants.copy())
    same_bits(road(b, k).constants, host(constants, k))


FIRST_GENERATION_OPS = [
    ("e+k", lambda e, k: e + k, lambda c, k: c + k),
    ("k+e", lambda e, k: k + e, lambda c, k: k + c),
    ("e-k", lambda e, k: e - k, lambda c, k: c - k),
    ("e*k", lambda e, k: e * k, lambda c, k: c * k),
    ("k*e", lambda e, k: k * e, lambda c, k: k * c),
    ("-e", lambda e, k: -e, lambda c, k: -c),
]


@pytest.mark.parametrize("op", [c[1:] for c in FIRST_GENERATION_OPS],
                         ids=[c[0] for c in FIRST_GENERATION_OPS])
@pytest.mark.parametrize("k", [c[1] for c in NUMBERS], ids=[c[0] for c in NUMBERS])
def test_first_generation_constants_are_the_host_s_arithmetic(roads, op, k):
    road, host = op
    e = CompiledLinearExpression(coo_array(([1], ([0], [0])), shape=(1, 1)), np.float32(0.1))
    same_number(road(e, k).constant, host(np.float32(0.1), k))


RANDOM_NUMBERS = [
    lambda rng: float(rng.normal() * 10.0 ** rng.integers(-3, 4)),
    lambda rng: np.float64(rng.normal()), lambda rng: np.float32(rng.normal() * 100.0),
    lambda rng: int(rng.integers(-(2**30), 2**30)), lambda rng: int(rng.integers(-50, 50)),
]

RANDOM_STEPS = [
    # (the step on a row r, a number k and a row s of other columns, its constant)
    (lambda r, k, s: r + k, lambda c, k, d: c + k), (lambda r, k, s: k + r, lambda c, k, d: c + k),
    (lambda r, k, s: r - k, lambda c, k, d: c - k), (lambda r, k, s: k - r, lambda c, k, d: k - c),
    (lambda r, k, s: r * k, lambda c, k, d: k * c), (lambda r, k, s: k * r, lambda c, k, d: k * c),
    (lambda r, k, s: r + s, lambda c, k, d: c + d), (lambda r, k, s: r - s, lambda c, k, d: c - d),
]


def test_random_chains_of_float_constants_are_the_host_s_arithmetic(roads, x):
    """Host floats and ints, numpy's float64 and float32 in random steps of rows stated one term
    at a time and of running totals (the native roads compute these constants themselves)."""
    rng = np.random.default_rng(fresh_seed())
    for _ in range(300):
        r = x[int(rng.integers(0, 3))] * 1.0
        want = r.constant
        for _ in range(int(rng.integers(1, 8))):
            step = int(rng.integers(len(RANDOM_STEPS)))
            k = RANDOM_NUMBERS[int(rng.integers(len(RANDOM_NUMBERS)))](rng)
            s = x[int(rng.integers(0, 3))] * 2.0 + RANDOM_NUMBERS[int(rng.integers(0, 3))](rng)
            road, host = RANDOM_STEPS[step]
            want = host(want, k, s.constant)
            r = road(r, k, s)
            same_number(r.constant, want)
        total = x[0] * np.float32(0.5)
        want = total.constant
        for _ in range(int(rng.integers(1, 20))):
            t = x[int(rng.integers(0, 3))] * RANDOM_NUMBERS[int(rng.integers(5))](rng)
            want = want + t.constant
            total += t
        same_number(total.constant, want)
