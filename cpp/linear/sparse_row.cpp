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
#include <vector>

#include "linear/sum_rules.hpp"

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
    // Every column is on one side only: a's values are a ± 0, b's 0 ± b.
    auto append = [&](auto &av, const auto &bv, IntegerWidth *width) {
        using T = typename std::decay_t<decltype(av)>::value_type;
        T v{};
        // Checked before a changes.
        for (std::size_t j = 0; j < b.nnz(); ++j) {
            if (!add_step(T(0), bv[j], minus, v)) return false;
            if (width) width->result(v);
        }
        if (!a_zero_free) {
            std::size_t kept = 0;
            for (std::size_t i = 0; i < a.nnz(); ++i) {
                if (!stored_sum(av[i])) continue;
                a.cols_[kept] = a.cols_[i];
                av[kept++] = av[i];
            }
            a.cols_.resize(kept);
            av.resize(kept);
        }
        a.index_ = combined_index(a.index_, b.index_, a.nnz() + b.nnz());
        for (std::size_t j = 0; j < b.nnz(); ++j) {
            add_step(T(0), bv[j], minus, v);
            if (!stored_sum(v)) continue;
            a.cols_.push_back(b.cols_[j]);
            av.push_back(v);
        }
        return true;
    };
    if (a.real()) return append(a.reals_, b.reals_, nullptr);
    IntegerWidth width(a.width_);
    if (!append(a.ints_, b.ints_, &width)) return false;
    a.width_ = width.dtype();
    return true;
}

namespace {

// folded_rows over values of type T (double for float64 rows, exact int64 otherwise): the
// result's columns and values into `r`, the running sums seen by `width` (integers only).
template <typename T>
void fold_values(const SparseRow &base,
                 const std::vector<std::pair<const SparseRow *, bool>> &items, SparseRow &r,
                 IntegerWidth *width) {
    using Term = Placed<std::int32_t, T>;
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
                     [](const Term &x, const Term &y) { return x.key_ < y.key_; });
    const std::vector<T> &from = values(base);
    r.cols_.reserve(base.nnz() + terms.size());
    out.reserve(base.nnz() + terms.size());
    sums_by_place<std::int32_t, T>(
        base.nnz(), [&](std::size_t i) { return Term{base.cols_[i], from[i]}; }, terms.size(),
        [&](std::size_t k) { return terms[k]; }, width,
        [&](std::int32_t col, T sum) {
            r.cols_.push_back(col);
            out.push_back(sum);
        });
}

}  // namespace

SparseRow folded_rows(const SparseRow &base,
                      const std::vector<std::pair<const SparseRow *, bool>> &items) {
    SparseRow r;
    r.length_ = base.length_;
    r.index_ = base.index_;
    std::size_t most = base.nnz();
    IntegerWidth width(base.width_);
    for (const auto &[row, minus] : items) {
        most += row->nnz();
        r.index_ = combined_index(r.index_, row->index_, most);
        width.operand(row->width_);
    }
    if (base.real()) {
        r.width_ = Dtype::kFloat64;
        fold_values<double>(base, items, r, nullptr);
    } else {
        fold_values<std::int64_t>(base, items, r, &width);
        r.width_ = width.dtype();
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
            r.cols_, r.ints_);
        if (exact) {
            IntegerWidth width(promoted(a.width_, b.width_));
            for (std::int64_t v : r.ints_) width.result(v);
            r.width_ = width.dtype();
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
                       sum_step<double>(minus), r.cols_, r.reals_);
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
