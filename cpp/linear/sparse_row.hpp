// One sparse row of coefficients over the solver's columns, in C++ alone, with the arithmetic of
// single rows: what a 1-D compressed sparse row array holds (columns, values with their dtype,
// the index dtype, the row's length) and its sums, differences, products with a number and
// negation, entry for entry as the sparse library and numpy give them for rows in canonical form
// (columns ascending, none repeated): the stored order, the dtypes numpy promotes to, explicit
// zeros kept by products and dropped by sums. Integer values never wrap: they are computed
// exactly, and take the narrowest of the operands' dtype, int64 and float64 that holds them, as
// the library's exact arithmetic defines. Where the library would refuse or warn (a real result
// that is no longer finite) or where the operands lie outside this form, the result is
// std::nullopt and the caller computes through the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "linear/kernels.hpp"
#include "linear/values.hpp"

namespace zk::linear {

struct SparseRow {
    std::int64_t length_ = 0;              // the row's shape: (length_,)
    IndexType index_ = IndexType::kInt64;  // the dtype of the index and pointer arrays
    Dtype width_ = Dtype::kInt32;          // the dtype of the stored values
    std::vector<std::int32_t> cols_;       // ascending, none repeated
    std::vector<std::int64_t> ints_;       // the values of an integer width
    std::vector<double> reals_;            // the values of kFloat64

    std::size_t nnz() const { return cols_.size(); }
    bool real() const { return width_ == Dtype::kFloat64; }
};

// The row of one column: the value 1 (float64 or int32) at `col` of a row of `length`, with the
// index dtype the sparse library gives such a row.
inline SparseRow unit_row(std::int32_t col, std::int64_t length, bool real, IndexType index) {
    SparseRow r;
    r.length_ = length;
    r.index_ = index;
    r.cols_.push_back(col);
    if (real) {
        r.width_ = Dtype::kFloat64;
        r.reals_.push_back(1.0);
    } else {
        r.width_ = Dtype::kInt32;
        r.ints_.push_back(1);
    }
    return r;
}

// a + b or a - b; std::nullopt for rows of different lengths or a real result past the float
// range.
std::optional<SparseRow> merged_rows(const SparseRow &a, const SparseRow &b, bool minus);

// a ± b into `a` itself, where every column of b lies past a's last and both hold values of one
// dtype: what merged_rows gives, without copying a (a sum of n rows one at a time would otherwise
// cost n²/2). `a_zero_free`: a stores no zero (a sum's result); otherwise its zeros are dropped
// first, as the merge drops them. False, and `a` as it was, where this does not apply.
bool appended_rows(SparseRow &a, const SparseRow &b, bool minus, bool a_zero_free);

// base ± each of `items` in order (true: minus), for rows of one length, a float64 base with rows
// of any dtype (their integers taken as real values, as the merge takes them beside real ones) or
// integer rows all through: what merged_rows gives step by step, in one pass (at each column the
// values added left to right and a sum of 0 dropped, as every step drops one; a dropped 0 taken
// as 0 again gives the same float; integers as int32 while every operand is int32 and every
// step's result fits it, as each step settles them). The caller makes sure no step leaves the
// float range, or int64.
SparseRow folded_rows(const SparseRow &base,
                      const std::vector<std::pair<const SparseRow *, bool>> &items);

// k · a for a host integer within 64 bits or a float (finite); std::nullopt for a real result
// past the float range.
std::optional<SparseRow> scaled_row(const SparseRow &a, std::int64_t k);
std::optional<SparseRow> scaled_row(const SparseRow &a, double k);

// -a.
SparseRow negated_row(const SparseRow &a);

}  // namespace zk::linear
