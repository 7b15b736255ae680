// The rows of zk_encoder.linear_parser2._expression (LinearExpression): their checks, their
// arithmetic and comparisons.
#include "zk_encoder/linear_parser2/_expression/rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "roads/roads.hpp"
#include "zk_encoder/linear_parser2/_expression/exact_values.hpp"
#include "zk_encoder/linear_parser2/_expression/matrices.hpp"
#include "zk_encoder/linear_parser2/_expression/messages.hpp"
#include "zk_encoder/linear_parser2/_expression/origins.hpp"
#include "zk_encoder/linear_parser2/_expression/quadratic.hpp"

namespace zk::lp2 {

using namespace nb::literals;

void check_row_parts(nb::handle linear, nb::handle constant, nb::handle quadratic) {
    if (!debug()) return;
    if (!is_csr(linear)) g_module.raise_logged(nb::handle(PyExc_TypeError), kRowNotCsr);
    if (!numbers::is_number(constant))
        g_module.raise_logged(nb::handle(PyExc_TypeError), kConstantNotNumber);
    if (!quadratic.is_none() && !is_csc(quadratic))
        g_module.raise_logged(nb::handle(PyExc_TypeError), kQuadraticNotCsc);
}

namespace {

// The csr_array of a row's values and column indices.
nb::object make_row_matrix(nb::handle values, nb::handle indices, int64_t length,
                           linear::IndexType index) {
    const Py_ssize_t n = PyObject_Length(values.ptr());
    if (n < 0) throw nb::python_error();
    std::vector<int32_t> starts{0, static_cast<int32_t>(n)};
    nb::object m =
        g_module.get("csr_array")(nb::make_tuple(values, indices, row_indices(starts, index)),
                                  "shape"_a = nb::make_tuple(length));
    // The constructor keeps views of the arrays: the matrix holds the arrays themselves.
    m.attr("data") = values;
    m.attr("indices") = indices;
    return m;
}

}  // namespace

nb::object linear_of(const LinearExpression &r) {
    if (RowCoefs *c = instance_of<RowCoefs>(r.coefs_)) return c->matrix(make_row_matrix);
    // A holder the collector cleared holds nothing.
    if (r.coefs_.is_valid()) return nb::none();
    return r.linear_coefficients_;
}

nb::object make_row(Coefs linear, nb::object constant, Quad quadratic, OriginPtr origin,
                    nb::object lower, nb::object upper) {
    // A native part is a csc_array by construction.
    if (!linear.native())
        check_row_parts(linear.matrix_, constant,
                        quadratic.native() ? nb::none() : nb::handle(quadratic.matrix_));
    return new_row(LinearExpression{std::move(constant), std::move(linear.matrix_),
                                    std::move(quadratic.matrix_), std::move(lower),
                                    std::move(upper), std::move(origin), std::move(linear.native_),
                                    std::move(quadratic.native_)});
}

nb::object make_row(nb::object linear, nb::object constant, nb::object quadratic,
                    OriginPtr origin) {
    return make_row(Coefs::of(std::move(linear)), std::move(constant),
                    Quad::of(std::move(quadratic)), std::move(origin));
}

namespace {

// A row's matrices as an operation reads them, their arrays checked (checked_matrix).
nb::object linear_read(const LinearExpression &r) {
    return checked_matrix(linear_of(r), linear::kCoefficientMatrix);
}
nb::object quadratic_read(const LinearExpression &r) {
    return checked_matrix(quadratic_of(r), linear::kQuadraticMatrix);
}

// A copy of the fields (references only): the arithmetic below runs the host's code, which could
// otherwise reach the operand's fields while they are in use.
LinearExpression row_of(nb::handle obj) { return nb::cast<LinearExpression &>(obj); }

bool is_row(nb::handle obj) { return nb::isinstance<LinearExpression>(obj); }

bool row_bounded(const LinearExpression &r) {
    return !r.lower_bound_.is_none() || !r.upper_bound_.is_none();
}

void row_guard(const LinearExpression &r) {
    if (row_bounded(r)) g_module.raise_logged("FormulaError", kRowOperandBounded);
}

// What a row's constant scales the other row's stored values by in a product: a number as numpy
// reads it into an array, any other object as it is, whose arithmetic is its own.
nb::object factor_of(const LinearExpression &r) {
    nb::object k = operand_number(r.constant_);
    return k.is_valid() ? k : r.constant_;
}

// The sum or difference of two rows' native coefficients; empty where either has none or the
// host computes it.
Coefs native_sum(const LinearExpression &a, const LinearExpression &b, bool minus) {
    if (!roads::on(roads::Road::kRows)) return {};
    const linear::SparseRow *pa = native_row(a), *pb = native_row(b);
    if (!pa || !pb) return {};
    std::optional<linear::SparseRow> r = linear::merged_rows(*pa, *pb, minus);
    if (!r) return {};
    return Coefs::of(std::move(*r));
}

// k · a for a row's native coefficients and a host number; std::nullopt where the host computes
// it.
// The switch of its road is the caller's to read.
std::optional<linear::SparseRow> scaled_native_row(const LinearExpression &a, nb::handle k) {
    const linear::SparseRow *pa = native_row(a);
    if (!pa) return std::nullopt;
    int64_t small = 0;
    if (PyFloat_Check(k.ptr())) return linear::scaled_row(*pa, PyFloat_AS_DOUBLE(k.ptr()));
    if (PyLong_Check(k.ptr()) && int64_of(k, small)) return linear::scaled_row(*pa, small);
    return std::nullopt;
}

Coefs native_scaled(const LinearExpression &a, nb::handle k) {
    if (!roads::on(roads::Road::kRows)) return {};
    std::optional<linear::SparseRow> r = scaled_native_row(a, k);
    if (!r) return {};
    return Coefs::of(std::move(*r));
}

Coefs scaled_coefs(const LinearExpression &a, nb::handle k) {
    Coefs c = native_scaled(a, k);
    if (c.native()) return c;
    return Coefs::of(scale_matrix(linear_read(a), k));
}

Coefs negated_coefs(const LinearExpression &a) {
    if (const linear::SparseRow *pa = roads::on(roads::Road::kRows) ? native_row(a) : nullptr)
        return Coefs::of(linear::negated_row(*pa));
    return Coefs::of(negate_matrix(linear_read(a)));
}

// a ± b for two rows free of bounds.
nb::object combine_rows(const LinearExpression &a, const LinearExpression &b, bool minus) {
    nb::object constant = constant_op(sum_op(minus), a.constant_, b.constant_);
    Coefs linear = native_sum(a, b, minus);
    if (!linear.native()) linear = Coefs::of(matrix_sum(linear_read(a), linear_read(b), minus));
    Quad quadratic = Quad::of(nb::none());
    bool qa = has_quadratic(a);
    bool qb = has_quadratic(b);
    if (qa && qb) {
        quadratic = quad_sum(a, b, minus);
        if (!quadratic.native())
            quadratic = Quad::of(matrix_sum(quadratic_read(a), quadratic_read(b), minus));
    } else if (qa) {
        quadratic = Quad::of(a);
    } else if (qb) {
        quadratic = minus ? negated_quad(b) : Quad::of(b);
        if (minus && !quadratic.native()) quadratic = Quad::of(negate_matrix(quadratic_read(b)));
    }
    return make_row(std::move(linear), std::move(constant), std::move(quadratic),
                    join(a.origin_, b.origin_));
}

// self ± other as a running total (linear/row_total.hpp), both with native coefficients and
// float constants, free of bounds: it costs what other holds, where the merge would copy self's
// row at every step (a sum of n rows one at a time, n²/2). Where self is a temporary that nothing
// else holds (the running total of the host's sum(), the left operand of `a + b + c`), its holder
// itself takes the sum (RowCoefs::extend): only a holder that self alone references, still the
// row's truth, is changed, so no program sees it; self goes with the call. Otherwise (`e += t`,
// e still held by its name, or by anything else) a new holder refers to self's native row, which
// stays as it was (RowCoefs::sum). The quadratic parts combine as combine_rows combines them,
// while they are native. An invalid object where the steps below take it.
nb::object extended_sum(nb::handle self, nb::handle other, bool minus) {
    static auto *const type = reinterpret_cast<PyTypeObject *>(nb::type<LinearExpression>().ptr());
    if (!PyObject_TypeCheck(self.ptr(), type) || !nb::inst_ready(self) ||
        !PyObject_TypeCheck(other.ptr(), type) || !nb::inst_ready(other) ||
        !roads::on(roads::Road::kTotals))
        return {};
    const LinearExpression &fa = *nb::inst_ptr<LinearExpression>(self);
    const LinearExpression &fb = *nb::inst_ptr<LinearExpression>(other);
    const bool alone = Py_REFCNT(self.ptr()) == 1 && Py_TYPE(self.ptr()) == type &&
                       self.ptr() != other.ptr() && fa.coefs_.is_valid() &&
                       Py_REFCNT(fa.coefs_.ptr()) == 1;
    const bool quad_alone = alone && fa.quad_.is_valid() && Py_REFCNT(fa.quad_.ptr()) == 1;
    // Copies of the fields (owned references): the allocations below can run program code (the
    // collector's finalizers), which could reach the operands' fields.
    const LinearExpression a = fa, b = fb;
    RowCoefs *holder = instance_of<RowCoefs>(a.coefs_);
    const linear::RowTotal *pb = native_total(b);
    if (!holder || !holder->native_is_truth() || !pb || row_bounded(a) || row_bounded(b) ||
        numbers::float_type(a.constant_) == numbers::FloatType::kNone ||
        numbers::float_type(b.constant_) == numbers::FloatType::kNone)
        return {};
    // Shares b's rows: b's holder may let its own go meanwhile.
    const linear::RowTotal tb = *pb;
    const std::optional<NativeNumber> constant =
        native_op(sum_op(minus), *native_number(a.constant_), *native_number(b.constant_));
    if (!constant) return {};
    // The quadratic part: one of the operands' own, or a new native part (made into its holder
    // after the coefficients, so that nothing runs program code before self's holder is changed).
    Quad quadratic = Quad::of(nb::none());
    std::optional<linear::QuadraticPart> made;
    const bool qa = has_quadratic(a), qb = has_quadratic(b);
    // Combining two parts is the quadratic parts' road.
    const bool quadratic_road = !roads::off(roads::Road::kQuadratic);
    if (qa && qb) {
        const linear::QuadraticPart *left = native_quadratic(a), *right = native_quadratic(b);
        if (!left || !right || !quadratic_road) return {};
        made = linear::QuadraticPart::sum(*left, *right, minus);
        if (!made) return {};
    } else if (qa) {
        quadratic = Quad::of(a);
    } else if (qb && minus) {
        const linear::QuadraticPart *right = native_quadratic(b);
        if (!right || !quadratic_road) return {};
        made = right->negated();
    } else if (qb) {
        quadratic = Quad::of(b);
    }
    if ((qa != qb) && !made && !quadratic.native()) return {};
    nb::object coefs;
    if (alone) {
        if (!holder->extend(tb, minus)) return {};
        coefs = a.coefs_;
        // The quadratic part's holder too, where self alone holds it.
        if (made && quad_alone) {
            instance_of<QuadCoefs>(a.quad_)->replace(std::move(*made));
            made.reset();
            quadratic = Quad::of(a);
        }
    } else {
        coefs = holder->sum(tb, minus);
        if (!coefs.is_valid()) return {};
    }
    if (made) quadratic = Quad::of(std::move(*made));
    return new_row(LinearExpression{numbers::float_object(constant->value_, constant->type_),
                                    nb::object(), std::move(quadratic.matrix_), nb::none(),
                                    nb::none(), join(a.origin_, b.origin_), std::move(coefs),
                                    std::move(quadratic.native_)});
}

nb::object row_add_sub(nb::handle self, nb::handle other, bool minus) {
    if (nb::object r = extended_sum(self, other, minus); r.is_valid()) return r;
    LinearExpression r = row_of(self);
    row_guard(r);
    if (is_row(other)) {
        LinearExpression o = row_of(other);
        row_guard(o);
        return combine_rows(r, o, minus);
    }
    if (nb::object k = operand_number(other); k.is_valid()) {
        check_finite(kConstant, k);
        // Only the constant moves: the result refers to the row's own arrays.
        return make_row(Coefs::of(r), constant_op(sum_op(minus), r.constant_, other), Quad::of(r),
                        r.origin_);
    }
    g_module.raise_logged(nb::handle(PyExc_TypeError), kRowOperandType);
}

}  // namespace

nb::object row_add(nb::handle self, nb::handle other) { return row_add_sub(self, other, false); }

nb::object row_sub(nb::handle self, nb::handle other) { return row_add_sub(self, other, true); }

// other - row.
nb::object row_rsub(nb::handle self, nb::handle other) {
    LinearExpression r = row_of(self);
    row_guard(r);
    if (is_row(other)) {
        LinearExpression o = row_of(other);
        row_guard(o);
        return combine_rows(o, r, true);
    }
    if (nb::object k = operand_number(other); k.is_valid()) {
        check_finite(kConstant, k);
        Quad quadratic = Quad::of(nb::none());
        if (has_quadratic(r)) {
            quadratic = negated_quad(r);
            if (!quadratic.native()) quadratic = Quad::of(negate_matrix(quadratic_read(r)));
        }
        return make_row(negated_coefs(r), constant_op(exact::Op::kSub, other, r.constant_),
                        std::move(quadratic), r.origin_);
    }
    g_module.raise_logged(nb::handle(PyExc_TypeError), kRowOperandType);
}

namespace {

// cb·a + ca·b of two native rows whose constants are float zeros (rows of elements are): every
// product is a zero of either sign and every sum of two is dropped, so the row holds nothing, of
// float64 values and the index dtype of the sum, as merged_rows gives it from the scaled rows
// (checked in the differential tests). std::nullopt otherwise.
std::optional<linear::SparseRow> unscaled_product_row(const LinearExpression &r,
                                                      const LinearExpression &o, nb::handle ca,
                                                      nb::handle cb) {
    const linear::SparseRow *pa = native_row(r), *pb = native_row(o);
    if (!pa || !pb || pa->length_ != pb->length_ || !PyFloat_CheckExact(ca.ptr()) ||
        !PyFloat_CheckExact(cb.ptr()) || PyFloat_AS_DOUBLE(ca.ptr()) != 0.0 ||
        PyFloat_AS_DOUBLE(cb.ptr()) != 0.0)
        return std::nullopt;
    auto finite = [](const linear::SparseRow &row) {
        return !row.real() || std::all_of(row.reals_.begin(), row.reals_.end(),
                                          [](double v) { return std::isfinite(v); });
    };
    if (!finite(*pa) || !finite(*pb)) return std::nullopt;
    linear::SparseRow out;
    out.length_ = pa->length_;
    out.index_ = linear::combined_index(pa->index_, pb->index_, pa->nnz() + pb->nnz());
    out.width_ = linear::Dtype::kFloat64;
    return out;
}

}  // namespace

nb::object row_mul(nb::handle self, nb::handle other) {
    LinearExpression r = row_of(self);
    row_guard(r);
    if (!is_row(other)) {
        nb::object k = operand_number(other);
        if (!k.is_valid()) g_module.raise_logged(nb::handle(PyExc_TypeError), kRowOperandType);
        check_finite(kCoefficient, k);
        Quad quadratic = Quad::of(nb::none());
        if (has_quadratic(r)) {
            quadratic = scaled_quad(r, k);
            if (!quadratic.native()) quadratic = Quad::of(scale_matrix(quadratic_read(r), k));
        }
        return make_row(scaled_coefs(r, k), constant_op(exact::Op::kMul, other, r.constant_),
                        std::move(quadratic), r.origin_);
    }
    LinearExpression o = row_of(other);
    row_guard(o);
    if (has_quadratic(r) || has_quadratic(o))
        g_module.raise_logged(nb::handle(PyExc_ValueError), kQuadraticProduct);

    // (a·x + ca)(b·x + cb) = ca·cb + (cb·a + ca·b)·x + x^T (a b^T) x; the outer product is stored
    // symmetrised, which keeps the value at every x. Its halves are real values whatever the
    // rows hold, so the products are taken as real values too: an integer product never wraps.
    nb::object constant = constant_op(exact::Op::kMul, r.constant_, o.constant_);
    nb::object ca = factor_of(r), cb = factor_of(o);
    Coefs linear;
    {
        const bool rows_road = roads::on(roads::Road::kRows);
        if (rows_road)
            if (std::optional<linear::SparseRow> none = unscaled_product_row(r, o, ca, cb))
                linear = Coefs::of(std::move(*none));
        std::optional<linear::SparseRow> sa, sb;
        if (rows_road && !linear.native())
            sa = scaled_native_row(r, cb), sb = scaled_native_row(o, ca);
        if (sa && sb)
            if (std::optional<linear::SparseRow> sum = linear::merged_rows(*sa, *sb, false))
                linear = Coefs::of(std::move(*sum));
    }
    // The product's part from the rows' native coefficients, read before the linear part's
    // matrices are made (which hands the rows' arrays out).
    Quad quadratic;
    if (const linear::SparseRow *pa = native_row(r), *pb = native_row(o);
        pa && pb && roads::on(roads::Road::kQuadratic))
        quadratic = product_quad(*pa, *pb);
    // The rows' matrices only where the sparse library's operations need them: made, they hand
    // the rows' arrays out and end their native road. Read again for the quadratic part: the
    // constants' own arithmetic (a program's number class) may have written into them meanwhile.
    if (!linear.native())
        linear = Coefs::of(
            matrix_sum(scale_matrix(linear_read(r), cb), scale_matrix(linear_read(o), ca), false));
    if (!quadratic.native()) {
        const nb::object a = linear_read(r);
        const nb::object b = linear_read(o);
        nb::object outer =
            matmul(real_matrix(a).attr("reshape")(-1, 1), real_matrix(b).attr("reshape")(1, -1));
        nb::object half = nb::float_(0.5);
        quadratic = Quad::of(mul(half, add(outer, outer.attr("T"))).attr("tocsc")());
        check_finite_matrix(kCoefficient, quadratic.matrix_);
    }
    return make_row(std::move(linear), std::move(constant), std::move(quadratic),
                    join(r.origin_, o.origin_));
}

namespace {

// A bound a comparison gives: the host number (an infinity is no bound on that side, NaN is
// refused); None and what is no number are refused with the host's words for the comparison,
// as the engine could hold no such bound.
nb::object bound_of(const char *op, const char *cls, const char *what, nb::handle other) {
    if (other.is_none())
        g_module.raise_logged(nb::handle(PyExc_TypeError),
                              linear::none_comparison_message(op, cls));
    nb::object v = number(what, other);
    if (!v.is_valid())
        g_module.raise_logged(nb::handle(PyExc_TypeError),
                              linear::comparison_message(op, cls, numbers::type_text(other)));
    if (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr())))
        numbers::refuse_nan(g_module, what);
    return v;
}

}  // namespace

// A comparison gives a copy with the new bound; the opposite bound that the row already carries
// stays, so `(e >= 1) <= 5` states both.
nb::object row_eq(nb::handle self, nb::handle other) {
    LinearExpression r = row_of(self);
    if (row_bounded(r)) g_module.raise_logged("FormulaError", kHasBoundary);
    nb::object v = bound_of("==", kRowClass, kEquationBound, other);
    return make_row(Coefs::of(r), r.constant_, Quad::of(r), r.origin_, v, v);
}

nb::object row_ge(nb::handle self, nb::handle other) {
    LinearExpression r = row_of(self);
    if (!r.lower_bound_.is_none()) g_module.raise_logged("FormulaError", kRowHasLower);
    nb::object v = bound_of(">=", kRowClass, kLowerBound, other);
    return make_row(Coefs::of(r), r.constant_, Quad::of(r), r.origin_, std::move(v),
                    r.upper_bound_);
}

nb::object row_le(nb::handle self, nb::handle other) {
    LinearExpression r = row_of(self);
    if (!r.upper_bound_.is_none()) g_module.raise_logged("FormulaError", kRowHasUpper);
    nb::object v = bound_of("<=", kRowClass, kUpperBound, other);
    return make_row(Coefs::of(r), r.constant_, Quad::of(r), r.origin_, r.lower_bound_,
                    std::move(v));
}

bool row_bool(nb::handle self) {
    if (row_bounded(row_of(self)))
        g_module.raise_logged(nb::handle(PyExc_TypeError), kBoundedTruth);
    return true;
}

}  // namespace zk::lp2
