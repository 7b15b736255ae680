"""Arrays a program wrote out of shape into a matrix it holds (a row's coefficients, a block's, a
quadratic part): every operation that reads them checks them first, on both roads, so that neither
the native kernels nor the sparse library's own operations (which trust them) nor the engine ever
index with them. What the sparse library's full format check refuses is refused in a logged
ValueError naming the array and what is wrong with it; what it lets through (unsorted or repeated
indices within the matrix) gives the sparse library's own result."""

import operator

import numpy as np
import pytest
from scipy.sparse import csc_array, csr_array

from zk_encoder._exceptions import BuildError
from zk_encoder.linear_parser2 import LinearModel, VariableType, dot
from zk_encoder.linear_parser2._expression import LinearExpressionsArr
from support.arrays import same_sparse

STORED = "The coefficient matrix's arrays do not hold the number of entries it stores"
ROW_COLUMNS = "The constraint refers to columns that this model does not hold"
TARGET_COLUMNS = "The target refers to columns that this model does not hold"


@pytest.fixture
def model(engine, roads):
    m = LinearModel()
    x = m.get_variable("x", VariableType.REAL, 0, 1, k=6)
    engine.take()
    return m, x


# ------------------------------------------------------------------------------------------------
# Faults a program writes into a matrix's arrays. Each writes its fault into the matrix `m` and
# returns what the check says of it after "<matrix>'s ", and which of the model's earlier checks
# sees it first in a coefficient matrix (the columns a model holds, read as the host reads an
# index; the counts of the arrays the engine gets), or None where the format check is the first.

def past_extent(m):
    extent, name = (m.shape[0], "height") if m.format == "csc" else (m.shape[-1], "width")
    m.indices[0] = 10**6
    return f"indices must be below its {name} {extent}: 1000000 at position 0", "columns"


def negative_index(m):
    m.indices[0] = -1
    return "indices must not be negative: -1 at position 0", "columns"


def real_indices(m):
    m.indices = m.indices.astype(np.float64)
    return "indices must hold signed integers, not float64", "not-an-index"


def listed_indices(m):
    m.indices = m.indices.tolist()
    return "data, indices and indptr must be 1-D numpy arrays", None


def short_indptr(m):
    n = len(m.indptr)
    m.indptr = m.indptr[:-1].copy()
    return f"indptr must hold {n} entries, not {n - 1}", "stored"


def indptr_not_from_zero(m):
    m.indptr[0] = 1
    return "indptr must start with 0, not 1", None


def decreasing_indptr(m):
    """A start above the next one: in the middle where there is one (the count of entries stays),
    else at the end."""
    if len(m.indptr) > 2:
        after = int(m.indptr[2])
        m.indptr[1] = after + 1
        return f"indptr must not decrease: {after} follows {after + 1} at position 2", None
    before = int(m.indptr[0])
    m.indptr[1] = before - 1
    return f"indptr must not decrease: {before - 1} follows {before} at position 1", "stored"


def indptr_past_indices(m):
    n = len(m.indices)
    m.indptr[-1] = n + 1
    return f"indptr ends at {n + 1}, past the {n} entries of its indices", "stored"


def short_data(m):
    n = len(m.data)
    m.data = m.data[:-1].copy()
    return f"data and indices must be of one length, not {n - 1} and {n}", "stored"


FAULTS = [
    ("index-past-the-width", past_extent),
    ("negative-index", negative_index),
    ("real-indices", real_indices),
    ("listed-indices", listed_indices),
    ("indptr-too-short", short_indptr),
    ("indptr-not-from-0", indptr_not_from_zero),
    ("indptr-decreasing", decreasing_indptr),
    ("indptr-past-the-indices", indptr_past_indices),
    ("data-shorter-than-indices", short_data),
]
FAULT_IDS = [f[0] for f in FAULTS]
FAULT_FNS = [f[1] for f in FAULTS]


def broken_row(x, fault):
    """A row whose matrix a program read and wrote the fault into; the check's message."""
    r = x[0] * 2.0 + x[1] * 3.0 + x[2]
    said, first = fault(r.linear_coefficients)
    return r, "The coefficient matrix's " + said, first


def broken_block(x, fault):
    b = x[[0, 1, 2]] * 2.0
    said, first = fault(b.linear_coefficients)
    return b, "The coefficient matrix's " + said, first


def broken_quadratic(x, fault):
    q = (x[0] + x[1] * 2.0) * (x[2] - 1.0)
    said, _ = fault(q.quadratic_coefficients)
    return q, "The quadratic matrix's " + said, None


def running_total(x):
    """The issue's running total: a row kept as a sum of its steps."""
    e = x[3] * 1.0
    for i in (4, 5):
        e += x[i] * 1.0
    return e


ROW_OPERATIONS = [
    ("row+row", lambda r, x: r + x[4] * 1.0),
    ("row+row-reflected", lambda r, x: x[4] * 1.0 + r),
    ("running-total+row", lambda r, x: running_total(x) + r),
    ("row+=row", lambda r, x: operator.iadd(running_total(x), r)),
    ("sum", lambda r, x: sum([x[3], r, x[4]])),
    ("row-row", lambda r, x: r - x[4]),
    ("row-row-reflected", lambda r, x: x[4] - r),
    ("row*float", lambda r, x: r * 2.5),
    ("int*row", lambda r, x: 3 * r),
    ("row*np.float64", lambda r, x: r * np.float64(0.5)),
    ("number-row", lambda r, x: 1.0 - r),
    ("row*row", lambda r, x: r * (x[4] + 1.0)),
    ("row*row-reflected", lambda r, x: (x[4] + 1.0) * r),
]

QUADRATIC_OPERATIONS = [
    ("quadratic+quadratic", lambda q, x: q + x[4] * x[5]),
    ("quadratic-quadratic-reflected", lambda q, x: x[4] * x[5] - q),
    ("quadratic*float", lambda q, x: q * 2.5),
    ("int*quadratic", lambda q, x: -1 * q),
    ("number-quadratic", lambda q, x: 1.0 - q),
]

BLOCK_OPERATIONS = [
    ("block+block", lambda b, x: b + x[[3, 4, 5]]),
    ("block+block-reflected", lambda b, x: x[[3, 4, 5]] + b),
    ("block-block", lambda b, x: b - x[[3, 4, 5]]),
    ("block*float", lambda b, x: b * 2.5),
    ("block*weights", lambda b, x: b * np.array([1.0, 2.0, 3.0])),
    ("block*int-weights", lambda b, x: b * np.array([1, 2, 3])),
    ("number-block", lambda b, x: 1.0 - b),
    ("block.sum", lambda b, x: b.sum()),
    ("dot", lambda b, x: dot(b, np.array([1.0, -2.0, 0.5]))),
    ("dot-reflected", lambda b, x: dot(np.array([1.0, -2.0, 0.5]), b)),
]

OPERATIONS = ([(f"{n}-{f}", broken_row, op, fn) for n, op in ROW_OPERATIONS
               for f, fn in FAULTS] +
              [(f"{n}-{f}", broken_quadratic, op, fn) for n, op in QUADRATIC_OPERATIONS
               for f, fn in FAULTS] +
              [(f"{n}-{f}", broken_block, op, fn) for n, op in BLOCK_OPERATIONS
               for f, fn in FAULTS])


@pytest.mark.parametrize("make,operation,fault", [c[1:] for c in OPERATIONS],
                         ids=[c[0] for c in OPERATIONS])
def test_operators_refuse_arrays_written_out_of_shape(model, log_sink, make, operation, fault):
    _, x = model
    held, message, _ = make(x, fault)
    with pytest.raises(ValueError) as info:
        operation(held, x)
    assert str(info.value) == message
    assert log_sink.at("error")[-1:] == [message]


def the_model_error(message, first, target):
    """What a model call raises for a fault, and whether it is logged: the first of its checks
    that sees it."""
    if first == "columns":
        return BuildError, TARGET_COLUMNS if target else ROW_COLUMNS, True
    if first == "not-an-index":
        return TypeError, "'numpy.float64' object cannot be interpreted as an integer", False
    if first == "stored":
        return ValueError, STORED, True
    return ValueError, message, True


MODEL_CALLS = [
    # (name, make, call(m, held), a target's call)
    ("add_constraint", broken_row, lambda m, r: m.add_constraint(r <= 1), False),
    ("add_constraint-bound-given", broken_row, lambda m, r: m.add_constraint(r, lower_bound=0),
     False),
    ("add_constraints", broken_block, lambda m, b: m.add_constraints(b <= 1), False),
    ("add_constraints-equation", broken_block,
     lambda m, b: m.add_constraints(b, equation_bounds=np.zeros(3)), False),
    ("add_target", broken_row, lambda m, r: m.add_target(r, True), True),
    ("add_target-quadratic", broken_quadratic, lambda m, q: m.add_target(q, False), True),
]

CALLS = [(f"{n}-{f}", make, call, target, fn)
         for n, make, call, target in MODEL_CALLS for f, fn in FAULTS]


@pytest.mark.parametrize("make,call,target,fault", [c[1:] for c in CALLS],
                         ids=[c[0] for c in CALLS])
def test_model_calls_refuse_arrays_written_out_of_shape_before_the_engine(
        model, engine, log_sink, make, call, target, fault):
    m, x = model
    held, message, first = make(x, fault)
    error, want, logged = the_model_error(message, first, target)
    with pytest.raises(error) as info:
        call(m, held)
    assert str(info.value) == want
    assert log_sink.at("error")[-1:] == ([want] if logged else [])
    assert engine.take() == []


def test_the_issue_s_program_raises_instead_of_crashing(model, log_sink):
    _, x = model
    r = x[0] * 2.0 + x[1] * 3.0 + x[2]
    r.linear_coefficients.indices[:] = 10**6
    e = x[3] * 1.0
    for i in (4, 5):
        e += x[i] * 1.0
    want = ("The coefficient matrix's indices must be below its width "
            f"{r.linear_coefficients.shape[0]}: 1000000 at position 0")
    with pytest.raises(ValueError, match=f"^{want}$"):
        e + r
    # Each operation reads the arrays anew: once written back into shape, the row adds up.
    r.linear_coefficients.indices[:] = [0, 1, 2]
    assert (e + r).linear_coefficients.nnz == 6


def test_a_block_matrix_of_another_format_is_checked_before_it_is_converted(model, log_sink):
    # Without DEBUG a block takes any matrix; its csr form is the sparse library's conversion,
    # which indexes with the arrays.
    held = csc_array(np.eye(3))
    b = LinearExpressionsArr(held)
    held.indices[1] = 10**6
    want = "The coefficient matrix's indices must be below its height 3: 1000000 at position 1"
    with pytest.raises(ValueError, match=f"^{want}$"):
        b.linear_coefficients
    assert log_sink.at("error") == [want]
    held.indices[1] = 1
    assert same_sparse(b.linear_coefficients, csr_array(np.eye(3)))


def test_indices_of_the_other_byte_order_are_read_by_their_values(model):
    m, x = model
    r = x[0] * 2.0 + x[1] * 3.0 + x[2]
    want = (r + x[4]).linear_coefficients
    r.linear_coefficients.indices = r.linear_coefficients.indices.astype(">i8")
    got = (r + x[4]).linear_coefficients
    assert got.toarray().tolist() == want.toarray().tolist()
    m.add_constraint(r <= 3)


# ------------------------------------------------------------------------------------------------
# What the sparse library's format check lets through gives its own result.

def unsorted_repeated(m):
    """Indices within the matrix, out of order and repeated within a line, in an array of
    another width read through strides."""
    flipped = m.indices[::-1].copy()
    flipped[-1] = flipped[0]
    m.indices = np.repeat(flipped.astype(np.int16), 2)[::2]


PASSED = [
    # (name, make the held operand, operation, the sparse library's result from the matrices)
    ("row+row", lambda x: x[0] * 2.0 + x[1] * 3.0 + x[2], lambda a, x: a + (x[4] + x[0]),
     lambda A, x: A + (x[4] + x[0]).linear_coefficients),
    ("row+row-reflected", lambda x: x[0] * 2.0 + x[1] * 3.0 + x[2],
     lambda a, x: (x[4] + x[0]) + a, lambda A, x: (x[4] + x[0]).linear_coefficients + A),
    ("row-row", lambda x: x[0] * 2.0 + x[1] * 3.0 + x[2], lambda a, x: a - x[1],
     lambda A, x: A - x[1].linear_coefficients),
    ("row*float", lambda x: x[0] * 2.0 + x[1] * 3.0 + x[2], lambda a, x: a * 2.5,
     lambda A, x: 2.5 * A),
    ("number-row", lambda x: x[0] * 2.0 + x[1] * 3.0 + x[2], lambda a, x: 1.0 - a,
     lambda A, x: -A),
    ("block+block", lambda x: x[[0, 1, 2]] * 2.0 + x[[1, 2, 3]],
     lambda a, x: a + x[[3, 4, 5]], lambda A, x: A + x[[3, 4, 5]].linear_coefficients),
    ("block*float", lambda x: x[[0, 1, 2]] * 2.0 + x[[1, 2, 3]], lambda a, x: a * 2.5,
     lambda A, x: 2.5 * A),
]


@pytest.mark.parametrize("make,operation,library", [c[1:] for c in PASSED],
                         ids=[c[0] for c in PASSED])
def test_unsorted_and_repeated_indices_give_the_sparse_library_s_result(model, make, operation,
                                                                         library):
    _, x = model
    held = make(x)
    unsorted_repeated(held.linear_coefficients)
    got = operation(held, x).linear_coefficients
    assert same_sparse(got, library(held.linear_coefficients, x))


def with_data(m, data):
    return type(m)((data, m.indices, m.indptr), shape=m.shape)


def library_sum(a, other, wide):
    b = other.linear_coefficients
    return with_data(a, a.data.astype(wide)) + with_data(b, b.data.astype(wide))


def library_weighted(a, weights, wide):
    return (weights.astype(wide)[:, None] * with_data(a, a.data.astype(wide))).tocsr()


INTEGER_PASSED = [
    # (name, the factor of the integer blocks, the operation, the library's own operation on
    # operands in the type its result is taken in, that type)
    ("sum-past-int32", 2**30, lambda a, z: a + z[[3, 4, 5]] * 2**30,
     lambda A, z: library_sum(A, z[[3, 4, 5]] * 2**30, np.int64), np.int64),
    ("sum-past-int64", 2**62, lambda a, z: a + z[[3, 4, 5]] * 2**62,
     lambda A, z: library_sum(A, z[[3, 4, 5]] * 2**62, np.float64), np.float64),
    ("weights-past-int32", 2**20, lambda a, z: a * np.array([2**20, 3, 2**20], dtype=np.int32),
     lambda A, z: library_weighted(A, np.array([2**20, 3, 2**20]), np.int64), np.int64),
    ("weights-past-int64", 2**30, lambda a, z: a * np.array([2**40, 3, 2**40]),
     lambda A, z: library_weighted(A, np.array([2**40, 3, 2**40]), np.float64), np.float64),
]


@pytest.mark.parametrize("factor,operation,library,wide", [c[1:] for c in INTEGER_PASSED],
                         ids=[c[0] for c in INTEGER_PASSED])
def test_unsorted_integer_blocks_give_results_in_a_type_that_holds_them(model, factor, operation,
                                                                         library, wide):
    # The library's own operation in the operands' type would wrap; that on wider values does
    # not, and the result takes the narrowest type that holds its values.
    m, _ = model
    z = m.get_variable("z", VariableType.INTEGER, 0, 9, k=6)
    held = z[[0, 1, 2]] * factor + z[[1, 2, 3]] * factor
    unsorted_repeated(held.linear_coefficients)
    got = operation(held, z).linear_coefficients
    want = library(held.linear_coefficients, z)
    if wide is np.int64 and np.abs(want.data).max() < 2**31:
        want = with_data(want, want.data.astype(np.int32))
    assert want.data.dtype == wide or want.data.dtype == np.int32
    assert same_sparse(got, want)
