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

// Whether looking `name` up on `obj` finds `original`, the class's own method, so that it may
// be called directly.
bool finds_own(nb::handle obj, PyObject *name, PyObject *original);

// A number operand as the host int or float written into the text (numpy scalars, booleans and
// fractions by their value, so that the text means what the program's number means); an invalid
// object for what is no number, complex values included. NaN and infinities are refused: the
// text would not evaluate, or would give the solver a coefficient it cannot take.
// An expression is no number: the abstract number classes' tests, which cost more than the
// whole operation, are skipped for it.
nb::object number_operand(nb::handle obj, const char *what);

// An operand as it enters a text: the piece written for it and, when that piece is the
// operand's own text (so that the text evaluates to what the operand's native term says), the
// operand's state.
struct Operand {
    TextPiece piece_;
    LinearExpression *own_ = nullptr;
};

// One of this module's expressions whose str() is its own: its stored text, written or not.
LinearExpression *own_text(nb::handle obj);

// The expression's own text as a piece; a text written from the element is written now.
TextPiece own_piece(LinearExpression &e);

// A text the host made, as an exact str: a subclass's instance could refer back.
TextPiece text_piece(nb::object text);

// One of this module's expressions whose format(obj, '') is its own text (object's own
// formatting, which is str()).
LinearExpression *own_formatted(nb::handle obj);

// format(obj, ''): how numbers, operands and keyword values are written into texts. For the
// host's float and an expression whose formatting is object's own, that is str(obj); a float
// and an int within 64 bits are written only when the text is (str() of either cannot fail).
Operand formatted(nb::handle obj);

// str(obj), as SumIt writes its items.
Operand str_operand(nb::handle obj);

// The class's own _check_borders: a bounded expression's formula is final.
nb::object own_check_borders(nb::handle self);

// The bound check as a program sees it: looked up on the object, like the method it is.
void check_borders(nb::handle obj);

}  // namespace zk::lp1::expressions
