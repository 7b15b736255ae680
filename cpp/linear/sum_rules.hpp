// The rules of a sum of sparse values, written once for every sum the linear part computes: of
// rows (merged_rows, appended_rows, folded_rows), of coordinate arrays, of the blocks of the block
// tree, of quadratic parts and of a part and its transpose. They are the sparse library's sum of
// two arrays in canonical form, one step at a time:
// - At each place the values are added left to right, a place one side lacks taken as 0
//   (0 - b is -b): as real values once either side is real (an integer as the real value it
//   converts to), exactly otherwise.
// - A sum that is 0 is not stored, 0.0 and -0.0 alike (NaN is no 0). A -0.0 therefore reaches a
//   result only as an operand's own stored value or its negation, never as a sum. And a sum of
//   many items added left to right at each place, its zeros dropped, is what the steps give one
//   by one: a dropped 0 taken as 0 again gives the same float as the zero itself (0 + v and
//   -0.0 + v are v, 0 - v is -v), so a chain of sums can be folded in one pass.
// - An integer result is int32 while every operand is int32 and every result fits it (each
//   running sum of a fold is some step's result), int64 next; past int64 the caller goes on as
//   real values.
// Python-free; tested directly against step-by-step sums in tests/cpp/test_sum_rules.*.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "linear/values.hpp"

namespace zk::linear {

// x ± y into v: as real values (double), or exactly (an integer type: false when the result
// leaves it, and v is then unspecified).
template <typename T>
bool add_step(T x, T y, bool minus, T &v) {
    if constexpr (std::is_integral_v<T> || std::is_same_v<T, __int128>) {
        return !(minus ? __builtin_sub_overflow(x, y, &v) : __builtin_add_overflow(x, y, &v));
    } else {
        v = minus ? x - y : x + y;
        return true;
    }
}

// Whether a sum is stored: any value but 0 (either zero), NaN among them.
template <typename T>
bool stored_sum(const T &v) {
    return v != T(0);
}

// x ± y as merge_line combines them, by add_step.
template <typename T>
auto sum_step(bool minus) {
    return [minus](T x, T y, T &v) { return add_step(x, y, minus, v); };
}

// One step of a sum: one line (a row, or a column of a compressed-column array) of a ± b, both
// canonical (places ascending, none repeated), appended to `cols` and `values`: merged by place,
// a place on one side only combined with 0 (a - 0, 0 - b), and only sums that are stored kept.
// `av(i)` and `bv(j)` read the operands' values as T; `combine(x, y, v)` sets v to x ± y
// (sum_step, or the exact arithmetic of another value type), or returns false when the result
// leaves T (the merge then stops and returns false).
template <typename T, typename Col, typename A, typename B, typename Combine>
bool merge_line(const Col *ac, std::size_t an, A av, const Col *bc, std::size_t bn, B bv,
                Combine combine, std::vector<Col> &cols, std::vector<T> &values) {
    auto keep = [&](Col col, const T &x, const T &y) {
        T v;
        if (!combine(x, y, v)) return false;
        if (stored_sum(v)) {
            cols.push_back(col);
            values.push_back(std::move(v));
        }
        return true;
    };
    std::size_t i = 0, j = 0;
    bool ok = true;
    while (ok && i < an && j < bn) {
        if (ac[i] == bc[j]) {
            ok = keep(ac[i], av(i), bv(j));
            ++i;
            ++j;
        } else if (ac[i] < bc[j]) {
            ok = keep(ac[i], av(i), T(0));
            ++i;
        } else {
            ok = keep(bc[j], T(0), bv(j));
            ++j;
        }
    }
    for (; ok && i < an; ++i) ok = keep(ac[i], av(i), T(0));
    for (; ok && j < bn; ++j) ok = keep(bc[j], T(0), bv(j));
    return ok;
}

// The dtype of an integer sum's result, from its operands' dtypes and every result seen.
class IntegerWidth {
  public:
    explicit IntegerWidth(Dtype least = Dtype::kInt32) : least_(least) {}

    void operand(Dtype d) { least_ = promoted(least_, d); }
    template <typename T>
    void result(T v) {
        fits_ = fits_ && v >= T(std::numeric_limits<std::int32_t>::min()) &&
                v <= T(std::numeric_limits<std::int32_t>::max());
    }
    Dtype dtype() const { return integer_dtype(least_, fits_); }

  private:
    Dtype least_;
    bool fits_ = true;
};

// A value at its place (a column, or the key of a column and a row).
template <typename Key, typename T>
struct Placed {
    Key key_;
    T value_;
};

// The sums by place of `base` (`nb` values, `base(i)` the i-th: places ascending, each once) and
// `terms` (`nt` values, `term(k)` the k-th: places ascending, in the order they are added at each
// place), the base's value first: `emit(place, sum)` for each sum that is stored, places
// ascending. `width`, when given, sees every running sum. The caller makes sure no running sum
// leaves T (an integer type, or the float range).
template <typename Key, typename T, typename Base, typename Term, typename Emit>
void sums_by_place(std::size_t nb, Base base, std::size_t nt, Term term, IntegerWidth *width,
                   Emit emit) {
    std::size_t i = 0, k = 0;
    while (i < nb || k < nt) {
        Placed<Key, T> first;
        if (i < nb && (k == nt || !(term(k).key_ < base(i).key_)))
            first = base(i++);
        else
            first = term(k++);
        T acc = first.value_;
        if (width) width->result(acc);
        for (; k < nt; ++k) {
            const Placed<Key, T> next = term(k);
            if (next.key_ != first.key_) break;
            acc += next.value_;
            if (width) width->result(acc);
        }
        if (stored_sum(acc)) emit(first.key_, acc);
    }
}

}  // namespace zk::linear
