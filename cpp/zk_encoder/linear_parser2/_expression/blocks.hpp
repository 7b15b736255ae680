// The blocks of zk_encoder.linear_parser2._expression (LinearExpressionsArr): the operators and
// module functions the module binds, and a block's matrix.
#pragma once

#include <nanobind/nanobind.h>

#include "zk_encoder/linear_parser2/_expression.hpp"

namespace zk::lp2 {

// The constructor's checks of a block's parts (with DEBUG on), and the constants of a block
// made without them.
void check_block_parts(nb::handle linear, nb::handle constants);
nb::object default_constants(nb::handle linear);

// A block's matrix, made from its arrays the first time it is asked for; from then on it is what
// every operation reads.
nb::object matrix_of(const nb::object &coefs);
nb::object matrix_of(const LinearExpressionsArr &b);

// The block's `linear_coefficients`: its matrix as a csr_array. A csr_array is handed out as it
// is; the sparse library converts any other matrix, reading its arrays, which are checked first.
nb::object block_coefficients(const LinearExpressionsArr &b);

// The operators of blocks: self ± other, other - self, self · other, the comparisons (a copy with
// the new bounds), the sum of the rows, the product with one weight per row, the truth value.
nb::object block_add(nb::handle self, nb::handle other);
nb::object block_sub(nb::handle self, nb::handle other);
nb::object block_mul(nb::handle self, nb::handle other);
nb::object block_rsub(nb::handle self, nb::handle other);
nb::object block_eq(nb::handle self, nb::handle other);
nb::object block_ge(nb::handle self, nb::handle other);
nb::object block_le(nb::handle self, nb::handle other);
nb::object block_sum(nb::handle self);
nb::object block_dot(nb::handle self, nb::handle other);
bool block_bool(nb::handle self);

// The module's functions sumexp() and dot().
nb::object sumexp(nb::handle expr);
nb::object dot(nb::handle first_expr, nb::handle second_expr);

}  // namespace zk::lp2
