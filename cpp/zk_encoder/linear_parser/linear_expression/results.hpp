// What an operator of zk_encoder.linear_parser.linear_expression returns: a text in pieces, one
// written at once, or one written from its value when read.
#pragma once

#include "lp1/native_term.hpp"
#include "zk_encoder/linear_parser/linear_expression/host_protocol.hpp"
#include "zk_encoder/linear_parser/linear_expression/text_builder.hpp"

namespace zk::lp1::expressions {

nb::object make_expression(Text &text, BlockRefsPtr blocks, NativeTerm native = {},
                           bool chain = false);
nb::object product_text(nb::handle k, const Operand &operand);
nb::object pending_product(nb::handle self, nb::handle k);
nb::object pending_result(BlockRefsPtr blocks, NativeTerm native, TermOp op);
LinearExpression *pending_operand(nb::handle obj);
nb::object make_written(nb::object text, BlockRefsPtr blocks, NativeTerm native);

}  // namespace zk::lp1::expressions
