// What a row, a block of rows or an objective must be before the first engine call, for both
// linear generations: a refused call changes nothing, and a model whose rows are all checked
// never has its engine refuse one half way through. Each check finds the fault; where the
// generations word or type it differently, the caller raises it in its own words.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "common/module_globals.hpp"
#include "common/own_blocks.hpp"

namespace zk::linear {

namespace nb = nanobind;

// A row's bound on one side as the engine receives it: None is `open`, the generation's value for
// no bound on that side; a number is the host int or float it stands for (bound_number: TypeError
// (logged) for a complex value or what is no number, ValueError (logged) for NaN); where
// `infinity` is given, an infinity becomes it, with the infinity's sign.
nb::object row_bound(const ModuleGlobals &g, const char *what, nb::handle bound, nb::handle open,
                     nb::handle infinity = nb::handle());

// What a check of a row's numbers does with a value that is no real number.
enum class NonReal {
    // Passes, as ints do: the engine's own conversion judges it (the first generation, whose
    // texts the host may evaluate to anything).
    kPass,
    // Refused: a complex value (TypeError, logged), and in an array of objects what is no number
    // (TypeError, logged); arrays of any other kind (ints, bools) pass.
    kRefuse,
};

// ValueError (logged, naming `what`, for example kCoefficient) for the first NaN or infinity among
// `values`: a numpy array (of any shape under kRefuse), any iterable of numbers, or under kRefuse
// one number.
void check_finite(const ModuleGlobals &g, const char *what, nb::handle values, NonReal non_real);

// The same for values already read, a row's stored float64 coefficients.
void check_finite(const ModuleGlobals &g, const char *what, const std::vector<double> &values);

// The first of a row's column indexes that is no column of a model of `columns` columns (below 0,
// or from `columns` on), as an int; an item that is no index within 64 bits is given as it is, and
// one that is no integer at all raises the host's TypeError. An invalid object when every index
// is a column. `indexes`: a 1-D numpy array of int64 or int32, or any iterable of integers.
nb::object column_outside(nb::handle indexes, int64_t columns);

// The same for indexes already read.
inline nb::object column_outside(const std::vector<int64_t> &indexes, int64_t columns) {
    for (int64_t c : indexes)
        if (c < 0 || c >= columns) return nb::int_(c);
    return nb::object();
}

// The matrices whose arrays check_compressed names.
inline constexpr char kCoefficientMatrix[] = "The coefficient matrix";
inline constexpr char kQuadraticMatrix[] = "The quadratic matrix";

// The arrays of a compressed sparse matrix (a 1-D or 2-D csr_array, a csc_array) as the sparse
// library's full format check asks for them, checked in one pass before anything reads them by
// their indices: a program may hold them and write anything into them at any time, and neither
// the native kernels nor the sparse library's own operations look before they index with them.
// `data`, `indices` and `indptr` 1-D numpy arrays, the index arrays of signed integers, `indptr`
// one entry longer than the matrix has rows (columns of a csc_array), starting with 0 and never
// decreasing, `data` and `indices` of one length that `indptr`'s last entry does not pass, and
// the indices it counts within the other extent. Unsorted and repeated indices pass, as the
// library's operations take them. ValueError (logged) naming `what` (kCoefficientMatrix, ...),
// the array and what is wrong with it, for the first fault. Anything but a compressed sparse
// array or matrix passes, for its reader's own errors.
void check_compressed(const ModuleGlobals &g, const char *what, nb::handle matrix);

// ---------------------------------------------------------------------------------------------
// A row, block or objective may hold only the blocks of the model it is given to, told by the one
// scheme of common/own_blocks.hpp: a row records each block it holds by the block's identity. A
// block of another model is refused whatever its name and its column numbers, and so is a block
// of no model.
using zk::BlockIdentity;
using zk::first_foreign_block;

}  // namespace zk::linear
