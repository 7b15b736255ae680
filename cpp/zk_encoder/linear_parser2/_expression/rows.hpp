// The rows of zk_encoder.linear_parser2._expression (LinearExpression): the operators the module
// binds, and what blocks share of them (a row's coefficients and the making of a row).
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "zk_encoder/linear_parser2/_expression.hpp"
#include "zk_encoder/linear_parser2/_expression/quadratic.hpp"

namespace zk::lp2 {

// A row's coefficients: the csr_array, or the holder of the native row it is made from when read.
struct Coefs {
    nb::object matrix_;
    nb::object native_;

    static Coefs of(const LinearExpression &r) { return {r.linear_coefficients_, r.coefs_}; }
    static Coefs of(linear::SparseRow &&row) { return {nb::object(), new_coefs(std::move(row))}; }
    static Coefs of(nb::object matrix) { return {std::move(matrix), nb::object()}; }
    bool native() const { return native_.is_valid(); }
};

// The constructor's checks of a row's parts (with DEBUG on).
void check_row_parts(nb::handle linear, nb::handle constant, nb::handle quadratic);

// A row's coefficient matrix, made from its native row the first time it is asked for; from then
// on the matrix is what every operation reads.
nb::object linear_of(const LinearExpression &r);

// Every result goes through the constructor's checks and is an exact-class LinearExpression,
// whatever the operands' classes.
nb::object make_row(Coefs linear, nb::object constant, Quad quadratic, OriginPtr origin,
                    nb::object lower = nb::none(), nb::object upper = nb::none());
nb::object make_row(nb::object linear, nb::object constant, nb::object quadratic, OriginPtr origin);

// The operators of rows: self ± other, other - self, self · other, the comparisons (a copy with
// the new bound), and the truth value.
nb::object row_add(nb::handle self, nb::handle other);
nb::object row_sub(nb::handle self, nb::handle other);
nb::object row_rsub(nb::handle self, nb::handle other);
nb::object row_mul(nb::handle self, nb::handle other);
nb::object row_eq(nb::handle self, nb::handle other);
nb::object row_ge(nb::handle self, nb::handle other);
nb::object row_le(nb::handle self, nb::handle other);
bool row_bool(nb::handle self);

}  // namespace zk::lp2
