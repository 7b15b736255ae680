// The rules of a sum (cpp/linear/sum_rules.hpp) against a brute force that takes the steps one by
// one, as the sparse library adds two arrays: seeded random chains base ± item ± item ..., of real
// values (both zeros, values whose sums round, cancelling ones) or integers (at the edges of
// int32, int64 beside them). A chain folded by sums_by_place (the items' terms sorted stably by
// place) and taken step by step by merge_line must both give the brute force's places and values,
// to the bit, and the dtype it settles on. Run as `test_sum_rules CASE SEED` or
// `test_sum_rules --list`.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "check.hpp"
#include "linear/sum_rules.hpp"

using namespace zk::linear;

namespace {

constexpr int kRounds = 2000;

std::int64_t pick(Rng &rng, std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}

// An operand: places ascending, each once, explicit zeros among the values; and its dtype.
template <typename T>
struct Operand {
    std::vector<std::int32_t> cols_;
    std::vector<T> values_;
    Dtype dtype_ = Dtype::kFloat64;
};

constexpr double kReals[] = {0.0, -0.0, 1.0, -1.0, 0.1, 0.2, 0.3, -0.3, 1e16, -1e16, 3.5, -2.25};
constexpr std::int64_t kSmall[] = {0, 1, -1, 5, -5, 2147483647, -2147483647 - 1};
constexpr std::int64_t kLarge[] = {2147483648LL, -2147483649LL, std::int64_t{1} << 40};

Operand<double> real_operand(Rng &rng, int width) {
    Operand<double> o;
    for (std::int32_t c = 0; c < width; ++c)
        if (rng() % 2) {
            o.cols_.push_back(c);
            o.values_.push_back(kReals[rng() % std::size(kReals)]);
        }
    return o;
}

Operand<std::int64_t> int_operand(Rng &rng, int width) {
    Operand<std::int64_t> o;
    const bool wide = rng() % 4 == 0;
    o.dtype_ = wide ? Dtype::kInt64 : Dtype::kInt32;
    for (std::int32_t c = 0; c < width; ++c)
        if (rng() % 2) {
            o.cols_.push_back(c);
            o.values_.push_back(wide && rng() % 2 ? kLarge[rng() % std::size(kLarge)]
                                                  : kSmall[rng() % std::size(kSmall)]);
        }
    return o;
}

// The brute force: one step, every place of either side, a missing value 0, a sum of 0 not kept;
// integers exact in 128 bits.
template <typename T, typename Exact>
std::map<std::int32_t, Exact> step(const std::map<std::int32_t, Exact> &r, const Operand<T> &b,
                                   bool minus) {
    std::map<std::int32_t, Exact> all = r, out;
    for (std::int32_t c : b.cols_) all.emplace(c, Exact(0));
    for (const auto &[c, x] : all) {
        Exact y = 0;
        const auto at = std::find(b.cols_.begin(), b.cols_.end(), c);
        if (at != b.cols_.end()) y = b.values_[static_cast<std::size_t>(at - b.cols_.begin())];
        const Exact v = minus ? x - y : x + y;
        if (v != 0) out[c] = v;
    }
    return out;
}

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }
bool same_bits(std::int64_t x, __int128 y) { return x == y; }

template <typename T, typename Exact>
void check_result(const std::vector<std::int32_t> &cols, const std::vector<T> &values,
                  const std::map<std::int32_t, Exact> &want) {
    CHECK(cols.size() == want.size() && values.size() == want.size());
    if (cols.size() != want.size() || values.size() != want.size()) return;
    std::size_t k = 0;
    for (const auto &[c, v] : want) {
        CHECK(cols[k] == c);
        CHECK(same_bits(values[k], v));
        ++k;
    }
}

// One random chain of `items` after `base`, folded and stepped, against the brute force.
template <typename T, typename Exact, typename Make>
void check_chain(Rng &rng, Make make) {
    const int places = static_cast<int>(pick(rng, 1, 6));
    const Operand<T> base = make(rng, places);
    std::vector<std::pair<Operand<T>, bool>> items;
    const int n = static_cast<int>(pick(rng, 1, 5));
    for (int i = 0; i < n; ++i) items.emplace_back(make(rng, places), rng() % 2 == 0);

    // The brute force, and the dtype the steps settle on: int32 while every operand is and
    // every step's result fits it.
    std::map<std::int32_t, Exact> want;
    for (std::size_t k = 0; k < base.cols_.size(); ++k) want[base.cols_[k]] = base.values_[k];
    bool fits = true, all32 = base.dtype_ == Dtype::kInt32;
    for (const auto &[item, minus] : items) {
        want = step(want, item, minus);
        all32 = all32 && item.dtype_ == Dtype::kInt32;
        for (const auto &[c, v] : want)
            fits = fits && v >= std::numeric_limits<std::int32_t>::min() &&
                   v <= std::numeric_limits<std::int32_t>::max();
    }
    const Dtype want_width = all32 && fits ? Dtype::kInt32 : Dtype::kInt64;

    // Folded: the items' terms sorted stably by place, the base merged with them.
    using Term = Placed<std::int32_t, T>;
    std::vector<Term> terms;
    IntegerWidth width(base.dtype_);
    for (const auto &[item, minus] : items) {
        width.operand(item.dtype_);
        for (std::size_t k = 0; k < item.cols_.size(); ++k)
            terms.push_back({item.cols_[k], minus ? -item.values_[k] : item.values_[k]});
    }
    std::stable_sort(terms.begin(), terms.end(),
                     [](const Term &x, const Term &y) { return x.key_ < y.key_; });
    std::vector<std::int32_t> cols;
    std::vector<T> values;
    sums_by_place<std::int32_t, T>(
        base.cols_.size(), [&](std::size_t i) { return Term{base.cols_[i], base.values_[i]}; },
        terms.size(), [&](std::size_t k) { return terms[k]; }, &width,
        [&](std::int32_t c, T v) {
            cols.push_back(c);
            values.push_back(v);
        });
    check_result(cols, values, want);
    if (!std::is_same_v<T, double>) CHECK(width.dtype() == want_width);

    // Stepped: one merge_line per item.
    std::vector<std::int32_t> rc = base.cols_;
    std::vector<T> rv = base.values_;
    IntegerWidth stepped(base.dtype_);
    for (const auto &[item, minus] : items) {
        std::vector<std::int32_t> nc;
        std::vector<T> nv;
        const bool ok = merge_line<T>(
            rc.data(), rc.size(), [&](std::size_t i) { return rv[i]; }, item.cols_.data(),
            item.cols_.size(), [&](std::size_t j) { return item.values_[j]; },
            sum_step<T>(minus), nc, nv);
        CHECK(ok);
        stepped.operand(item.dtype_);
        for (T v : nv) stepped.result(v);
        rc = std::move(nc);
        rv = std::move(nv);
    }
    check_result(rc, rv, want);
    if (!std::is_same_v<T, double>) CHECK(stepped.dtype() == want_width);
}

void real_chains(Rng &rng) {
    for (int round = 0; round < kRounds; ++round)
        check_chain<double, double>(rng, real_operand);
}

void integer_chains(Rng &rng) {
    for (int round = 0; round < kRounds; ++round)
        check_chain<std::int64_t, __int128>(rng, int_operand);
}

// The single rules at their edges.
void edges(Rng &) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t v = 0;
    CHECK(add_step<std::int64_t>(kMax - 1, 1, false, v) && v == kMax);
    CHECK(!add_step<std::int64_t>(kMax, 1, false, v));
    CHECK(!add_step<std::int64_t>(0, kMin, true, v));
    CHECK(add_step<std::int64_t>(-1, kMax, true, v) && v == kMin);
    double d = 1.0;
    CHECK(add_step(0.0, -0.0, true, d) && same_bits(d, 0.0));
    CHECK(add_step(-0.0, -0.0, false, d) && same_bits(d, -0.0));
    // Neither zero is stored; NaN is.
    CHECK(!stored_sum(0.0) && !stored_sum(-0.0) && stored_sum(std::nan("")));
    CHECK(!stored_sum(std::int64_t{0}) && stored_sum(std::int64_t{-1}));
    // int32 while every result fits it.
    IntegerWidth w;
    w.result(std::int64_t{2147483647});
    w.result(std::int64_t{-2147483647 - 1});
    CHECK(w.dtype() == Dtype::kInt32);
    w.result(std::int64_t{2147483648LL});
    CHECK(w.dtype() == Dtype::kInt64);
    IntegerWidth wide;
    wide.operand(Dtype::kInt64);
    CHECK(wide.dtype() == Dtype::kInt64);
    // A stepped line stops where a sum leaves 64 bits.
    const std::int32_t cols[] = {3};
    const std::int64_t big[] = {kMax};
    std::vector<std::int32_t> oc;
    std::vector<std::int64_t> ov;
    CHECK(!merge_line<std::int64_t>(
        cols, 1, [&](std::size_t i) { return big[i]; }, cols, 1,
        [&](std::size_t i) { return big[i]; }, sum_step<std::int64_t>(false), oc, ov));
}

}  // namespace

int main(int argc, char **argv) {
    return run_seeded_cases(argc, argv,
                            {{"real_chains", real_chains},
                             {"integer_chains", integer_chains},
                             {"edges", edges}});
}
