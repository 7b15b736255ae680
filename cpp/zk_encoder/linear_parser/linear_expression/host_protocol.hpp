// How zk_encoder.linear_parser.linear_expression meets the host: its classes' own methods found
// without a look-up, operands read as the host's format() and str() write them, numbers as the
// host's int or float a text holds, and the bound check looked up as a method.
#pragma once

#include "common/module.hpp"
#include "zk_encoder/linear_parser/linear_expression/module_state.hpp"

namespace zk::lp1::expressions {

// The class's own methods as made at import, and their names: a lookup that finds exactly
// these (no instance attribute, no subclass override, no replacement on the class) may be
// skipped for a direct call. Texts are built millions of times per model.
struct OwnMethods {
    PyObject *mul_name_, *check_name_, *str_name_, *format_name_;
    PyObject *mul_, *check_, *str_, *object_format_;
    getattrofunc getattro_;
};
extern OwnMethods *g_own;

bool finds_own(nb::handle obj, PyObject *name, PyObject *original);
nb::object number_operand(nb::handle obj, const char *what);

// An operand as it enters a text: the piece written for it and, when that piece is the
// operand's own text (so that the text evaluates to what the operand's native term says), the
// operand's state.
struct Operand {
    TextPiece piece_;
    LinearExpression *own_ = nullptr;
};

LinearExpression *own_text(nb::handle obj);
TextPiece own_piece(LinearExpression &e);
TextPiece text_piece(nb::object text);
LinearExpression *own_formatted(nb::handle obj);
Operand formatted(nb::handle obj);
Operand plain(nb::handle obj);

nb::object own_check_borders(nb::handle self);
void check_borders(nb::handle obj);

}  // namespace zk::lp1::expressions
