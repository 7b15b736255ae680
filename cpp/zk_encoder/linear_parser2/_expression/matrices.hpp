// The sparse library's operations on the matrices of zk_encoder.linear_parser2._expression, with
// integer values computed exactly where the library's own arithmetic would wrap around (see
// matrices.cpp for each).
#pragma once

#include <nanobind/nanobind.h>

#include "linear/py/row_checks.hpp"
#include "zk_encoder/linear_parser2/_expression/exact_values.hpp"
#include "zk_encoder/linear_parser2/_expression/messages.hpp"

namespace zk::lp2 {

// A matrix a row or block holds (its coefficients, its quadratic part) as an operation reads it:
// its arrays checked first (linear::check_compressed, naming `what`) at every operation that
// reads it, since a program may hold them and write into them between any two operations.
nb::object checked_matrix(nb::object m, const char *what);

// A compressed array of the library's own types whose stored values are integers.
bool integer_sparse(nb::handle m);
// The longest row (of a csr_array; column of a csc_array) as the host's int.
nb::object longest_line(nb::handle m);

// The same structure with other stored values; the values as real ones, or as int64.
nb::object with_values(nb::handle m, nb::handle values);
nb::object real_matrix(nb::handle m);
nb::object int64_matrix(nb::handle m);

// k · m for a host number k; -m; a ± b.
nb::object scale_matrix(nb::handle m, nb::handle k);
nb::object negate_matrix(nb::handle m);
nb::object matrix_sum(nb::handle a, nb::handle b, bool minus);

// The type numpy's sum gives values of `arr`'s type (int64 for int32).
nb::object sum_type(nb::handle arr);
// The column sums of a 2-D csr_array of integer values as a 1-D csr_array; invalid where the
// shortcut does not apply.
nb::object exact_column_sums(nb::handle m, nb::handle weights, bool present, nb::handle natural);

// The library's own way `fn` on integer operands, taken in int64 where `bound` (the magnitude
// no value along the way can pass) shows that it cannot wrap there, and the result given the
// type `natural` when its values fit it; as real values otherwise. For the forms the kernels
// here do not take (matrices not in canonical form), whose results keep the library's layout.
template <typename Fn>
nb::object library_way(nb::handle bound, nb::handle natural, Fn fn) {
    if (!within_int64(bound)) {
        nb::object r = fn(true);
        check_finite_matrix(kCoefficient, r);
        return r;
    }
    nb::object r = fn(false);
    return with_values(r, narrowed(r.attr("data"), natural));
}

}  // namespace zk::lp2
