// The blocks of zk_encoder.linear_parser2._expression (LinearExpressionsArr): their checks,
// their arithmetic, comparisons, sums and products with weights, and the making of a block's
// matrix from the lazy block tree (linear/block_tree.hpp) when it is first read.
#include "zk_encoder/linear_parser2/_expression/blocks.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "linear/block_tree.hpp"
#include "roads/roads.hpp"
#include "zk_encoder/linear_parser2/_expression/exact_values.hpp"
#include "zk_encoder/linear_parser2/_expression/large_blocks.hpp"
#include "zk_encoder/linear_parser2/_expression/matrices.hpp"
#include "zk_encoder/linear_parser2/_expression/messages.hpp"
#include "zk_encoder/linear_parser2/_expression/origins.hpp"
#include "zk_encoder/linear_parser2/_expression/rows.hpp"

namespace zk::lp2 {

using namespace nb::literals;

namespace {

nb::object ndim_of(nb::handle obj) { return obj.attr("ndim"); }

}  // namespace

void check_block_parts(nb::handle linear, nb::handle constants) {
    if (!debug()) return;
    bool given = !constants.is_none();
    bool array = given && is_ndarray(constants);
    // The length test needs shapes on both sides; constants of another kind get the constants'
    // own message below instead of an attribute error here.
    if (array && truth(ndim_of(constants)) && has_attr(linear, "shape")) {
        nb::object rows = linear.attr("shape")[0];
        if (compare(constants.attr("shape")[0], rows, Py_NE))
            g_module.raise_logged("FormulaError", kConstantsLength);
    }
    if (!is_csr(linear) || compare(ndim_of(linear), nb::int_(2), Py_NE))
        g_module.raise_logged(nb::handle(PyExc_TypeError), kBlockNotCsr2d);
    if (given && (!array || compare(ndim_of(constants), nb::int_(1), Py_NE)))
        g_module.raise_logged(nb::handle(PyExc_TypeError), kConstantNotNumber);
}

// One zero per matrix row, typed like the stored values: every reader of the constants (the row
// count, the length test, the model) takes them as one per row.
nb::object default_constants(nb::handle linear) {
    nb::object np = g_module.get("np");
    return np.attr("zeros")(linear.attr("shape")[0],
                            nb::arg("dtype") = linear.attr("data").attr("dtype"));
}

namespace {

// The matrix as the sparse library holds it. Picked rows are handed over in compressed form, as
// indexing has always made them; a tree's arrays are those of the library's own sums.
nb::object make_matrix(const linear::BlockNode &c) {
    nb::object np = g_module.get("np");
    nb::object shape = nb::make_tuple(nb::int_(c.rows_), nb::int_(c.width_));
    nb::object csr_array = g_module.get("csr_array");
    if (c.kind_ == linear::BlockNode::Kind::kPicked) {
        nb::object dtype = np.attr(c.float_ ? "float64" : "int32");
        nb::object values = np.attr("ones")(nb::make_tuple(c.rows_), nb::arg("dtype") = dtype);
        std::vector<int32_t> cols = c.cols_;
        nb::object starts = np.attr("arange")(c.rows_ + 1, nb::arg("dtype") = np.attr("int32"));
        return csr_array(nb::make_tuple(values, numpy_of(std::move(cols)), starts),
                         nb::arg("shape") = shape);
    }
    exact::NativeCsr m = linear::tree_rows(c);
    nb::object values;
    if (m.width_ == exact::Dtype::kFloat64) {
        values = numpy_of(std::move(m.reals_));
    } else if (m.width_ == exact::Dtype::kInt64) {
        values = numpy_of(std::move(m.ints_));
    } else {
        std::vector<int32_t> narrow(m.ints_.begin(), m.ints_.end());
        values = numpy_of(std::move(narrow));
    }
    return csr_array(
        nb::make_tuple(values, numpy_of(std::move(m.cols_)), numpy_of(std::move(m.starts_))),
        nb::arg("shape") = shape);
}

}  // namespace

nb::object matrix_of(const nb::object &coefs) {
    BlockCoefs *c = instance_of<BlockCoefs>(coefs);
    if (!c) return nb::none();
    if (!c->matrix_.is_valid()) {
        nb::object m = make_matrix(c->node_);
        if (!c->matrix_.is_valid()) c->matrix_ = std::move(m);
    }
    return c->matrix_;
}

nb::object matrix_of(const LinearExpressionsArr &b) { return matrix_of(b.coefs_); }

namespace {

// A block's matrix as an operation reads it, its arrays checked (checked_matrix).
nb::object matrix_read(const LinearExpressionsArr &b) {
    return checked_matrix(matrix_of(b), linear::kCoefficientMatrix);
}

}  // namespace

nb::object block_coefficients(const LinearExpressionsArr &b) {
    nb::object m = matrix_of(b);
    if (!exact_type(m, g_module.get("csr_array"))) m = matrix_read(b);
    return m.attr("tocsr")();
}

namespace {

// a ± b kept as a node of the tree, when both are and the result's counts fit the 32-bit
// indices, and the native roads are on; else null.
nb::object lazy_sum(const nb::object &left, const nb::object &right, bool minus) {
    if (!roads::on(roads::Road::kBlocks)) return {};
    return BlockCoefs::sum(left, right, minus);
}

nb::object make_block(nb::object coefs, nb::object constants, nb::object lower, nb::object upper,
                      bool is_init, OriginPtr origin) {
    if (constants.is_none() || debug()) {
        nb::object linear = matrix_of(coefs);
        check_block_parts(linear, constants);
        if (constants.is_none()) constants = default_constants(linear);
    }
    return nb::cast(LinearExpressionsArr{std::move(constants), std::move(coefs), std::move(lower),
                                         std::move(upper), nb::bool_(is_init), std::move(origin)});
}

// A block of a matrix the library made.
nb::object make_matrix_block(nb::object linear, nb::object constants, nb::object lower,
                             nb::object upper, bool is_init, OriginPtr origin) {
    return make_block(BlockCoefs::matrix(std::move(linear)), std::move(constants), std::move(lower),
                      std::move(upper), is_init, std::move(origin));
}

LinearExpressionsArr block_of(nb::handle obj) { return nb::cast<LinearExpressionsArr &>(obj); }

bool is_block(nb::handle obj) { return nb::isinstance<LinearExpressionsArr>(obj); }

bool block_bounded(const LinearExpressionsArr &b) {
    return !b.lower_bounds_.is_none() || !b.upper_bounds_.is_none();
}

void block_guard(const LinearExpressionsArr &b) {
    if (block_bounded(b)) g_module.raise_logged("FormulaError", kHasBoundary);
}

nb::object block_add_sub(nb::handle self, nb::handle other, bool minus) {
    LinearExpressionsArr b = block_of(self);
    block_guard(b);
    if (is_block(other)) {
        LinearExpressionsArr o = block_of(other);
        // A bounded operand is a finished constraint, as for rows: its bounds would be lost.
        block_guard(o);
        if (compare(b.constants_.attr("shape"), o.constants_.attr("shape"), Py_NE))
            g_module.raise_logged("FormulaError", kElementCount);
        nb::object constants =
            values_with_values(b.constants_, o.constants_, sum_op(minus), kConstant);
        OriginPtr origin = join(b.origin_, o.origin_);
        if (nb::object lazy = lazy_sum(b.coefs_, o.coefs_, minus); lazy.is_valid())
            return make_block(std::move(lazy), std::move(constants), nb::none(), nb::none(), false,
                              std::move(origin));
        nb::object linear = matrix_sum(matrix_read(b), matrix_read(o), minus);
        return make_matrix_block(std::move(linear), std::move(constants), nb::none(), nb::none(),
                                 false, std::move(origin));
    }
    if (nb::object k = operand_number(other); k.is_valid()) {
        check_finite(kConstant, k);
        nb::object constants =
            values_with_number(b.constants_, k, sum_op(minus), false, kConstant, other);
        return make_block(b.coefs_, std::move(constants), nb::none(), nb::none(), true, b.origin_);
    }
    g_module.raise_logged(nb::handle(PyExc_TypeError), kBlockOperandType);
}

}  // namespace

nb::object block_add(nb::handle self, nb::handle other) {
    return block_add_sub(self, other, false);
}

nb::object block_sub(nb::handle self, nb::handle other) { return block_add_sub(self, other, true); }

nb::object block_mul(nb::handle self, nb::handle other) {
    LinearExpressionsArr b = block_of(self);
    block_guard(b);
    if (is_ndarray(other)) {
        if (debug() && (compare(ndim_of(other), nb::int_(1), Py_NE) ||
                        compare(other.attr("size"), b.constants_.attr("size"), Py_NE)))
            g_module.raise_logged("FormulaError", kElementCount);
        nb::object w = weights_of(other);
        // w[:, None] scales row i by w_i.
        nb::object matrix = matrix_read(b);
        nb::object linear = scaled_rows(matrix, w);
        if (!linear.is_valid()) {
            nb::object column =
                w[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::none())];
            double bound = has_attr(matrix, "data") ? max_abs(matrix.attr("data")) * max_abs(w)
                                                    : std::numeric_limits<double>::infinity();
            linear = real_arithmetic(bound, [&] { return mul(column, matrix).attr("tocsr")(); });
            check_finite_matrix(kCoefficient, linear);
        }
        nb::object constants = values_with_values(b.constants_, w, exact::Op::kMul, kConstant);
        return make_matrix_block(std::move(linear), std::move(constants), nb::none(), nb::none(),
                                 false, b.origin_);
    }
    nb::object k = operand_number(other);
    if (!k.is_valid()) g_module.raise_logged(nb::handle(PyExc_TypeError), kBlockFactorType);
    check_finite(kCoefficient, k);
    nb::object constants =
        values_with_number(b.constants_, k, exact::Op::kMul, false, kConstant, other);
    return make_matrix_block(scale_matrix(matrix_read(b), k), std::move(constants), nb::none(),
                             nb::none(), true, b.origin_);
}

// other - block, as block * -1 + other; for a number n, the constants n - c_i at once, which
// fit wherever n and c_i do (-c_i alone may not: -(-2**31) is no int32).
nb::object block_rsub(nb::handle self, nb::handle other) {
    if (!is_block(other)) {
        LinearExpressionsArr b = block_of(self);
        block_guard(b);
        if (nb::object k = operand_number(other); k.is_valid()) {
            check_finite(kConstant, k);
            nb::object constants =
                values_with_number(b.constants_, k, exact::Op::kSub, true, kConstant, other);
            return make_matrix_block(negate_matrix(matrix_read(b)), std::move(constants),
                                     nb::none(), nb::none(), true, b.origin_);
        }
    }
    nb::object negated = block_mul(self, nb::int_(-1));
    return block_add(negated, other);
}

namespace {

// A bound value: a number becomes one float64 entry per row, so that a fractional or infinite
// bound keeps its value on integer constants; an array is kept as it is, once its values are
// known to be real numbers and none is NaN.
nb::object border(const LinearExpressionsArr &b, const char *op, const char *what,
                  nb::handle value) {
    nb::object shape = b.constants_.attr("shape");
    nb::object np = g_module.get("np");
    if (value.is_none())
        g_module.raise_logged(nb::handle(PyExc_TypeError),
                              linear::none_comparison_message(op, kBlockClass));
    nb::object v;
    if (nb::object k = number(what, value); k.is_valid()) {
        if (PyFloat_Check(k.ptr()) && std::isnan(PyFloat_AS_DOUBLE(k.ptr())))
            numbers::refuse_nan(g_module, what);
        v = np.attr("full")(shape, k, nb::arg("dtype") = np.attr("float64"));
    } else {
        v = nb::borrow(value);
        if (is_ndarray(v)) {
            const char kind = dtype_kind(v);
            if (kind == 'O') {
                for (nb::handle item : np.attr("ravel")(v)) {
                    nb::object x = numbers::host_number(g_module, what, item);
                    if (PyFloat_Check(x.ptr()) && std::isnan(PyFloat_AS_DOUBLE(x.ptr())))
                        numbers::refuse_nan(g_module, what);
                }
            } else if (kind == 'f') {
                if (first_not_finite(v, true) >= 0) numbers::refuse_nan(g_module, what);
            } else if (!integer_kind(kind)) {
                refuse_kind(what, v, kind);
            }
        }
    }
    if (compare(v.attr("shape"), shape, Py_NE)) g_module.raise_logged("FormulaError", kBorderSize);
    return v;
}

}  // namespace

// As for rows, a comparison keeps the opposite bounds the block already carries.
nb::object block_eq(nb::handle self, nb::handle other) {
    LinearExpressionsArr b = block_of(self);
    block_guard(b);
    nb::object v = border(b, "==", kEquationBound, other);
    return make_block(b.coefs_, b.constants_, v, v, false, b.origin_);
}

nb::object block_ge(nb::handle self, nb::handle other) {
    LinearExpressionsArr b = block_of(self);
    if (!b.lower_bounds_.is_none()) g_module.raise_logged("FormulaError", kBlockHasLower);
    nb::object v = border(b, ">=", kLowerBound, other);
    return make_block(b.coefs_, b.constants_, std::move(v), b.upper_bounds_, false, b.origin_);
}

nb::object block_le(nb::handle self, nb::handle other) {
    LinearExpressionsArr b = block_of(self);
    if (!b.upper_bounds_.is_none()) g_module.raise_logged("FormulaError", kBlockHasUpper);
    nb::object v = border(b, "<=", kUpperBound, other);
    return make_block(b.coefs_, b.constants_, b.lower_bounds_, std::move(v), false, b.origin_);
}

nb::object block_sum(nb::handle self) {
    LinearExpressionsArr b = block_of(self);
    block_guard(b);
    nb::object constant = total(b.constants_, nb::none());
    const bool direct = truth(b.is_init_);
    if (direct)
        if (Coefs sums = picked_column_sums(b.coefs_); sums.native())
            return make_row(std::move(sums), std::move(constant), nb::none(), b.origin_);
    nb::object m = matrix_read(b);
    nb::object width = nb::make_tuple(m.attr("shape")[1]);
    nb::object csr_array = g_module.get("csr_array");
    nb::object linear;
    if (integer_sparse(m))
        linear =
            exact_column_sums(m, nb::none(), direct,
                              direct ? natural_with_int(m.attr("data")) : sum_type(m.attr("data")));
    if (linear.is_valid())
        return make_row(std::move(linear), std::move(constant), nb::none(), b.origin_);
    if (direct) {
        // The sparse constructor adds values of equal column in place, in the arrays it is given:
        // it gets copies, never the block's own arrays.
        nb::object data = m.attr("data").attr("copy")();
        nb::object columns = m.attr("indices").attr("copy")();
        linear = csr_array(nb::make_tuple(data, nb::make_tuple(columns)), nb::arg("shape") = width);
    } else {
        linear = csr_array(m.attr("sum")(nb::arg("axis") = 0));
    }
    check_finite_matrix(kCoefficient, linear);
    return make_row(std::move(linear), std::move(constant), nb::none(), b.origin_);
}

nb::object block_dot(nb::handle self, nb::handle other) {
    LinearExpressionsArr b = block_of(self);
    block_guard(b);
    if (debug() && !is_ndarray(other)) {
        nb::object msg = zk::check(PyUnicode_FromFormat(
            "%s%S", kUndefinedType, reinterpret_cast<PyObject *>(Py_TYPE(other.ptr()))));
        g_module.raise_logged(nb::handle(PyExc_TypeError), msg);
    }
    // A list (taken like an array without the checks) is read as numpy reads it.
    nb::object w = weights_of(is_ndarray(other) ? nb::borrow(other)
                                                : g_module.get("np").attr("asarray")(other));
    nb::object constant = total(b.constants_, w);
    if (Coefs sums = weighted_picked_sum(b.coefs_, w); sums.native())
        return make_row(std::move(sums), std::move(constant), nb::none(), b.origin_);
    nb::object matrix = matrix_read(b);
    nb::object linear = weighted_row_sum(matrix, w);
    if (!linear.is_valid()) {
        nb::object weights = g_module.get("csr_array")(w);
        linear = weights.attr("dot")(matrix).attr("tocsr")();
    }
    check_finite_matrix(kCoefficient, linear);
    return make_row(std::move(linear), std::move(constant), nb::none(), b.origin_);
}

bool block_bool(nb::handle self) {
    if (block_bounded(block_of(self)))
        g_module.raise_logged(nb::handle(PyExc_TypeError), kBoundedTruth);
    return true;
}

nb::object sumexp(nb::handle expr) { return expr.attr("sum")(); }

nb::object dot(nb::handle first_expr, nb::handle second_expr) {
    if (debug()) {
        bool fits = (is_block(first_expr) && is_ndarray(second_expr)) ||
                    (is_ndarray(first_expr) && is_block(second_expr));
        if (!fits) g_module.raise_logged("FormulaError", kDotArguments);
    }
    if (is_block(first_expr)) return first_expr.attr("dot")(second_expr);
    return second_expr.attr("dot")(first_expr);
}

}  // namespace zk::lp2
