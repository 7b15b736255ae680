// The fields of rows and blocks (`_constant`, `_linear_coefficients`, ...) and their pickle
// state.
#pragma once

#include <nanobind/nanobind.h>

#include "zk_encoder/linear_parser2/_expression.hpp"

namespace zk::lp2 {

// Binds the fields of the class as read-write properties.
void bind_fields(nb::class_<LinearExpression> &cls);
void bind_fields(nb::class_<LinearExpressionsArr> &cls);

// __getstate__: one dictionary of the fields and of every other attribute.
nb::dict row_state(nb::handle self);
nb::dict block_state(nb::handle self);

// __setstate__.
void set_row_state(LinearExpression &r, nb::handle state);
void set_block_state(LinearExpressionsArr &b, nb::handle state);

}  // namespace zk::lp2
