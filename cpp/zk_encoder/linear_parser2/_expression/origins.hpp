// The origins of results (the variable arrays whose columns they hold): those of their operands.
#pragma once

#include "zk_encoder/linear_parser2/_expression.hpp"

namespace zk::lp2 {

// The origin of a result of operands of origins a and b: one of them when it covers the other,
// else a new one holding the arrays of both.
OriginPtr join(const OriginPtr &a, const OriginPtr &b);

}  // namespace zk::lp2
