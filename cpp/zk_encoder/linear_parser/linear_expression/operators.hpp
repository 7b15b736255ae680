// The operators of zk_encoder.linear_parser.linear_expression's expressions: each joins its
// operands' texts by a fixed template, and knows the value where its operands' are known.
#pragma once

#include "common/module.hpp"

namespace zk::lp1::expressions {

nb::object op_pos(nb::handle self);
nb::object op_neg(nb::handle self);
nb::object op_add(nb::handle self, nb::handle other);
nb::object op_sub(nb::handle self, nb::handle other);
nb::object op_mul(nb::handle self, nb::handle other);
nb::object op_radd(nb::handle self, nb::handle other);
nb::object op_rmul(nb::handle self, nb::handle other);
nb::object op_rsub(nb::handle self, nb::handle other);
nb::object op_eq(nb::handle self, nb::handle other);
nb::object op_le(nb::handle self, nb::handle other);
nb::object op_ge(nb::handle self, nb::handle other);
bool op_bool(nb::handle self);

}  // namespace zk::lp1::expressions
