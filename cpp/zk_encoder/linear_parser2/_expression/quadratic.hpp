// The quadratic parts of zk_encoder.linear_parser2._expression's rows: the matrix a row holds or
// the native part made into it when read (QuadCoefs), and the arithmetic of native parts, which
// gives what the sparse library's operations on the matrices give (linear/quadratic.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "zk_encoder/linear_parser2/_expression.hpp"

namespace zk::lp2 {

// A row's quadratic part: None or the csc_array, or the holder of the native part it is made from
// when read.
struct Quad {
    nb::object matrix_;
    nb::object native_;

    Quad() = default;
    // None or a matrix, as the rows a block gives (none) and the sparse library's results.
    Quad(nb::object matrix) : matrix_(std::move(matrix)) {}  // NOLINT(google-explicit-constructor)
    Quad(nb::object matrix, nb::object native)
        : matrix_(std::move(matrix)), native_(std::move(native)) {}

    static Quad of(const LinearExpression &r) { return {r.quadratic_coefficients_, r.quad_}; }
    static Quad of(linear::QuadraticPart &&part) {
        return {nb::object(), new_quad(std::move(part))};
    }
    static Quad of(nb::object matrix) { return Quad(std::move(matrix)); }
    bool native() const { return native_.is_valid(); }
};

// A row's quadratic part as its matrix (None without one), made from the native part the first
// time it is asked for; from then on the matrix is what every operation reads.
nb::object quadratic_of(const LinearExpression &r);
// Whether a row has a quadratic part, without making its matrix.
bool has_quadratic(const LinearExpression &r);

// The product's part of two native rows; k · q, -q and a ± b of native parts. Empty where the
// sparse library's operations take it: an operand without a native part, what this form does not
// hold, a result the library refuses, and everything while their road is off (`quadratic`, read by
// the caller of product_quad, by the others themselves).
Quad product_quad(const linear::SparseRow &a, const linear::SparseRow &b);
Quad scaled_quad(const LinearExpression &r, nb::handle k);
Quad negated_quad(const LinearExpression &r);
Quad quad_sum(const LinearExpression &a, const LinearExpression &b, bool minus);

}  // namespace zk::lp2
