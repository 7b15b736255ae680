// Shortcuts for large blocks: products with one weight per row and sums by column, made without
// the sparse library's fixed costs where they give its arrays exactly (see large_blocks.cpp).
#pragma once

#include <nanobind/nanobind.h>

#include "zk_encoder/linear_parser2/_expression/rows.hpp"

namespace zk::lp2 {

// (w[:, None] * m).tocsr(); invalid when the shortcut does not apply.
nb::object scaled_rows(nb::handle m, nb::handle w);
// csr_array(w).dot(m).tocsr(); invalid when the shortcut does not apply.
nb::object weighted_row_sum(nb::handle m, nb::handle w);
// The same for picked rows kept as arrays and float64 weights, as a native row; empty otherwise.
Coefs weighted_picked_sum(const nb::object &coefs, nb::handle w);
// The column sums of picked rows kept as arrays, as a native row; empty otherwise.
Coefs picked_column_sums(const nb::object &coefs);

}  // namespace zk::lp2
