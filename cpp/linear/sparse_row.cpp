// The arithmetic of single sparse rows (see sparse_row.hpp). Sums follow the sparse library's
// merge of two canonical compressed arrays; products with a number and negation follow numpy's
// `data * k` and `-data`, the structure staying as it is.
#include "linear/sparse_row.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace zk::linear {

namespace {

bool all_finite(const std::vector<double> &v) {
    return first_bad_real(v.data(), v.size(), false) < 0;
}

SparseRow same_structure(const SparseRow &a) {
    SparseRow r;
    r.length_ = a.length_;
    r.index_ = a.index_;
    r.cols_ = a.cols_;
    return r;
}

// Exact integer values as the narrowest of `natural` and int64 that holds them.
void settle_ints(SparseRow &r, Dtype natural) {
    Range range;
    range.add(r.ints_);
    r.width_ = integer_dtype_for(natural, range);
}

// The values of `a` as float64 times `k`: the result numpy gives an integer array past 64 bits
// (through float64) and every real one.
std::optional<SparseRow> real_product(const SparseRow &a, double k) {
    SparseRow r = same_structure(a);
    r.width_ = Dtype::kFloat64;
    r.reals_.resize(a.nnz());
    if (!real_products(a.real() ? nullptr : a.ints_.data(), a.real() ? a.reals_.data() : nullptr,
                       a.nnz(), k, r.reals_.data()))
        return std::nullopt;
    return r;
}

}  // namespace

bool appended_rows(SparseRow &a, const SparseRow &b, bool minus, bool a_zero_free) {
    if (a.length_ != b.length_ || a.width_ != b.width_) return false;
    if (a.nnz() && b.nnz() && b.cols_.front() <= a.cols_.back()) return false;
    Dtype width = a.width_;
    if (!a.real()) {
        Range range;
        for (std::int64_t v : b.ints_) {
            if (minus && v == std::numeric_limits<std::int64_t>::min()) return false;
            range.add(minus ? -v : v);
        }
        width = integer_dtype_for(a.width_, range);
    }
    if (!a_zero_free) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < a.nnz(); ++i) {
            const bool zero = a.real() ? a.reals_[i] == 0.0 : a.ints_[i] == 0;
            if (zero) continue;
            a.cols_[kept] = a.cols_[i];
            if (a.real())
                a.reals_[kept] = a.reals_[i];
            else
                a.ints_[kept] = a.ints_[i];
            ++kept;
        }
        a.cols_.resize(kept);
        (a.real() ? a.reals_.resize(kept) : a.ints_.resize(kept));
    }
    a.index_ = combined_index(a.index_, b.index_, a.nnz() + b.nnz());
    a.width_ = width;
    // 0 ± v, stored where it is not 0.
    for (std::size_t j = 0; j < b.nnz(); ++j) {
        if (a.real()) {
            const double v = b.reals_[j];
            if (v == 0.0) continue;
            a.reals_.push_back(minus ? -v : v);
        } else {
            const std::int64_t v = b.ints_[j];
            if (v == 0) continue;
            a.ints_.push_back(minus ? -v : v);
        }
        a.cols_.push_back(b.cols_[j]);
    }
    return true;
}

namespace {

// folded_rows over values of type T (double for float64 rows, exact int64 otherwise): the
// result's columns and values into `r`; false where a running sum at some column leaves int32.
template <typename T>
bool fold_values(const SparseRow &base,
                 const std::vector<std::pair<const SparseRow *, bool>> &items, SparseRow &r) {
    struct Term {
        std::int32_t col_;
        T value_;
    };
    auto values = [](auto &x) -> auto & {
        if constexpr (std::is_same_v<T, double>)
            return x.reals_;
        else
            return x.ints_;
    };
    std::vector<T> &out = values(r);
    // The items' terms in their order, which the sort keeps at each column; the base, in order
    // already (often the largest), is merged with them rather than sorted.
    std::vector<Term> terms;
    for (const auto &[row, minus] : items)
        for (std::size_t k = 0; k < row->nnz(); ++k) {
            // An integer row's values as real ones, as the merge takes them beside real ones.
            const T v =
                row->real() ? static_cast<T>(row->reals_[k]) : static_cast<T>(row->ints_[k]);
            terms.push_back({row->cols_[k], minus ? -v : v});
        }
    std::stable_sort(terms.begin(), terms.end(),
                     [](const Term &x, const Term &y) { return x.col_ < y.col_; });
    const std::vector<T> &from = values(base);
    r.cols_.reserve(base.nnz() + terms.size());
    out.reserve(base.nnz() + terms.size());
    auto in32 = [](T v) {
        return v >= std::numeric_limits<std::int32_t>::min() &&
               v <= std::numeric_limits<std::int32_t>::max();
    };
    bool fits32 = true;
    std::size_t i = 0, k = 0;
    while (i < base.nnz() || k < terms.size()) {
        const bool from_base =
            i < base.nnz() && (k == terms.size() || base.cols_[i] <= terms[k].col_);
        const std::int32_t col = from_base ? base.cols_[i] : terms[k].col_;
        T acc = from_base ? from[i++] : terms[k++].value_;
        // Every running sum is a value of some step's result.
        fits32 = fits32 && in32(acc);
        for (; k < terms.size() && terms[k].col_ == col; ++k) {
            acc += terms[k].value_;
            fits32 = fits32 && in32(acc);
        }
        if (acc != 0) {
            r.cols_.push_back(col);
            out.push_back(acc);
        }
    }
    return fits32;
}

}  // namespace

SparseRow folded_rows(const SparseRow &base,
                      const std::vector<std::pair<const SparseRow *, bool>> &items) {
    SparseRow r;
    r.length_ = base.length_;
    r.index_ = base.index_;
    std::size_t most = base.nnz();
    // The steps' dtypes: int32 while every operand is int32 and every result fits it.
    Dtype width = base.width_;
    for (const auto &[row, minus] : items) {
        most += row->nnz();
        r.index_ = combined_index(r.index_, row->index_, most);
        width = promoted(width, row->width_);
    }
    if (base.real()) {
        r.width_ = Dtype::kFloat64;
        fold_values<double>(base, items, r);
    } else {
        r.width_ = integer_dtype(width, fold_values<std::int64_t>(base, items, r));
    }
    return r;
}

std::optional<SparseRow> merged_rows(const SparseRow &a, const SparseRow &b, bool minus) {
    if (a.length_ != b.length_) return std::nullopt;
    SparseRow r;
    r.length_ = a.length_;
    r.index_ = combined_index(a.index_, b.index_, a.nnz() + b.nnz());
    const std::size_t most = a.nnz() + b.nnz();
    r.cols_.reserve(most);
    if (!a.real() && !b.real()) {
        r.ints_.reserve(most);
        const bool exact = merge_line<std::int64_t>(
            a.cols_.data(), a.nnz(), [&a](std::size_t i) { return a.ints_[i]; }, b.cols_.data(),
            b.nnz(), [&b](std::size_t j) { return b.ints_[j]; }, sum_step<std::int64_t>(minus),
            is_zero_value<std::int64_t>, r.cols_, r.ints_);
        if (exact) {
            settle_ints(r, promoted(a.width_, b.width_));
            return r;
        }
        r.cols_.clear();
        r.ints_.clear();
    }
    auto value = [](const SparseRow &x) {
        return [&x](std::size_t i) {
            return x.real() ? x.reals_[i] : static_cast<double>(x.ints_[i]);
        };
    };
    r.width_ = Dtype::kFloat64;
    r.reals_.reserve(most);
    merge_line<double>(a.cols_.data(), a.nnz(), value(a), b.cols_.data(), b.nnz(), value(b),
                       sum_step<double>(minus), is_zero_value<double>, r.cols_, r.reals_);
    if (!all_finite(r.reals_)) return std::nullopt;
    return r;
}

std::optional<SparseRow> scaled_row(const SparseRow &a, std::int64_t k) {
    if (a.real()) return real_product(a, static_cast<double>(k));
    SparseRow r = same_structure(a);
    r.ints_.resize(a.nnz());
    Range range;
    if (with_scalar(a.ints_.data(), a.nnz(), k, Op::kMul, false, r.ints_.data(), range)) {
        r.width_ = integer_dtype_for(a.width_, range);
        return r;
    }
    return real_product(a, static_cast<double>(k));
}

std::optional<SparseRow> scaled_row(const SparseRow &a, double k) { return real_product(a, k); }

SparseRow negated_row(const SparseRow &a) {
    if (a.real()) {
        SparseRow r = same_structure(a);
        r.width_ = Dtype::kFloat64;
        r.reals_.resize(a.nnz());
        negate_reals(a.reals_.data(), a.nnz(), r.reals_.data());
        return r;
    }
    // -(-2**63) is past int64: numpy's way through float64 then, which always stays finite.
    std::optional<SparseRow> r = scaled_row(a, std::int64_t{-1});
    return std::move(*r);
}

}  // namespace zk::linear
