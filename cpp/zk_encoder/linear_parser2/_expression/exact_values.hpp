// numpy's exactness rules, as the rows and blocks of zk_encoder.linear_parser2._expression apply
// them to the numbers a program gives and to the arrays of values they hold (see
// exact_values.cpp for each rule).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "common/arrays.hpp"
#include "common/numbers.hpp"
#include "zk_encoder/linear_parser2/_expression/module_state.hpp"

namespace zk::lp2 {

using Int64s = arrays::Contiguous<int64_t>;
using Int32s = arrays::Contiguous<int32_t>;
using Reals = arrays::Contiguous<double>;

// Numbers a program gives, read as the host int or float they stand for.
nb::object number(const char *what, nb::handle obj);
nb::object operand_number(nb::handle obj);
void check_finite(const char *what, nb::handle host);
nb::object constant_op(exact::Op op, nb::handle a, nb::handle b);

// A constant or a number whose arithmetic the native roads do themselves (numbers::FloatType):
// its value and type; a host int of 64 bits counts as a host value.
struct NativeNumber {
    double value_ = 0.0;
    numbers::FloatType type_ = numbers::FloatType::kNone;
    bool int_ = false;
};
std::optional<NativeNumber> native_number(nb::handle obj);
// a op b as the host's or numpy's arithmetic gives it; std::nullopt where it is left to them (two
// ints, an int that float32 does not hold, a result that is not finite).
std::optional<NativeNumber> native_op(exact::Op op, const NativeNumber &a, const NativeNumber &b);

// dtypes.
char kind_of(nb::handle dtype);
char dtype_kind(nb::handle arr);
bool integer_kind(char kind);
bool is_dtype(nb::handle arr, const char *name);
nb::object natural_with_int(nb::handle arr);
nb::object natural_of(nb::handle a, nb::handle b);
bool fits_type(nb::handle bound, nb::handle natural);

// Arrays of values as other types.
nb::object int64_values(nb::handle arr);
nb::object int_result(std::vector<int64_t> &&values, const exact::Range &range, nb::handle natural);
nb::object narrowed(nb::handle values, nb::handle natural);
nb::object as_reals(nb::handle arr);
nb::object as_int64(nb::handle arr);

// Checks of real values and the magnitudes they reach.
int64_t first_not_finite(nb::handle arr, bool nan_only = false);
void check_finite_values(const char *what, nb::handle arr);
void check_finite_matrix(const char *what, nb::handle m);
void refuse_kind(const char *what, nb::handle arr, char kind);
double max_abs(nb::handle arr);
double magnitude_of(nb::handle number);
nb::object magnitude(nb::handle values);
bool within_int64(nb::handle bound);

// numpy warns when real values overflow: an operation whose results may leave the real range
// (`bound`, the largest magnitude they can reach, is past it) runs with its warnings off, and the
// checks after it refuse such values themselves, in the library's words.
template <typename Fn>
nb::object real_arithmetic(double bound, Fn fn) {
    using namespace nb::literals;
    if (bound <= std::numeric_limits<double>::max()) return fn();
    nb::object state = np_mod().attr("errstate")("all"_a = "ignore");
    state.attr("__enter__")();
    nb::object r;
    try {
        r = fn();
    } catch (...) {
        state.attr("__exit__")(nb::none(), nb::none(), nb::none());
        throw;
    }
    state.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return r;
}

// Arithmetic of arrays of values with numbers and with each other.
nb::object values_with_number(nb::handle values, nb::handle k, exact::Op op, bool swap,
                              const char *what, nb::handle given = nb::handle());
nb::object values_with_values(nb::handle a, nb::handle b, exact::Op op, const char *what);
nb::object weights_of(nb::handle w);
nb::object total(nb::handle c, nb::handle w);

}  // namespace zk::lp2
