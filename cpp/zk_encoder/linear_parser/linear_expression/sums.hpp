// The constructors Sum and SumIt of zk_encoder.linear_parser.linear_expression.
#pragma once

#include "common/module.hpp"
#include "zk_encoder/linear_parser/linear_expression.hpp"

namespace zk::lp1::expressions {

void init_sum(Sum *self, nb::args args, nb::kwargs indexes);
void init_sum_it(SumIt *self, nb::handle expressions);

}  // namespace zk::lp1::expressions
