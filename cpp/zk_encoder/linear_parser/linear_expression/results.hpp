// What an operator of zk_encoder.linear_parser.linear_expression returns: a text in pieces, one
// written at once, or one written from its value when read.
#pragma once

#include "lp1/native_term.hpp"
#include "zk_encoder/linear_parser/linear_expression/host_protocol.hpp"
#include "zk_encoder/linear_parser/linear_expression/text_builder.hpp"

namespace zk::lp1::expressions {

// Every operator result is an exact-class LinearExpression, whatever the operands' classes; it
// names the blocks its operands name.
nb::object make_expression(Text &text, BlockRefsPtr blocks, NativeTerm native = {},
                           bool chain = false);

// "k * (e)" written at once for a host int and an operand whose text is written (an element
// reference, most often): a program may hold a million such products, and the text costs less
// than the pieces it is made of. (A float's digits cost more to write than its pieces to keep.)
// Invalid where the pieces are anything else.
nb::object product_text(nb::handle k, const Operand &operand);

// k * e for a host int k within 64 bits or a host float (every number operand is one of the
// host's own by now, numpy's scalars and the host's subclasses included) and an element
// reference whose text is not written yet (formatted as its own text): the product's text too
// is written from k and the element when read, k as str() writes it. Invalid for any other
// operands.
nb::object pending_product(nb::handle self, nb::handle k);

// The result of an operator on operands whose texts are written from their values when read
// (an element, a scaled element, a product of two, or a sum written left to right of such terms
// and numbers), its text written so too: made where the value says the whole text (the item it
// adds to a sum one of those terms or a number of 64 bits, the items before it being the
// operand's; blocks whose columns tell them apart). Invalid otherwise.
nb::object pending_result(BlockRefsPtr blocks, NativeTerm native, TermOp op);

// An expression whose text is written from its value when read, as an operand of another.
LinearExpression *pending_operand(nb::handle obj);

// A result whose text is written already, with its value where known.
nb::object make_written(nb::object text, BlockRefsPtr blocks, NativeTerm native);

}  // namespace zk::lp1::expressions
