// The integer and real kernels of compressed arrays (cpp/linear/kernels.hpp) and the texts of
// exact integers (cpp/linear/exact_int.hpp): the checked operations at the edges of their types,
// the column sums on both of their ways (few columns, dense; many, sorted) against a plain sum
// over a dense copy, and the scan for NaN and infinities at every position. Run as
// `test_kernels CASE SEED` or `test_kernels --list`.
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "linear/exact_int.hpp"
#include "linear/kernels.hpp"

using namespace zk::linear;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

void operations(Rng &) {
    struct Case {
        Op op_;
        int64_t a_, b_;
        bool fits_;
        int64_t out_;
    };
    const Case cases[] = {
        {Op::kAdd, 2, 3, true, 5},
        {Op::kAdd, kMax, 1, false, 0},
        {Op::kAdd, kMin, -1, false, 0},
        {Op::kSub, 2, 3, true, -1},
        {Op::kSub, kMin, 1, false, 0},
        {Op::kSub, 0, kMin, false, 0},
        {Op::kMul, -4, 5, true, -20},
        {Op::kMul, kMin, -1, false, 0},
        {Op::kMul, int64_t{1} << 32, int64_t{1} << 31, false, 0},
    };
    for (const Case &c : cases) {
        int64_t out = 0;
        CHECK(apply(c.op_, c.a_, c.b_, out) == c.fits_);
        if (c.fits_) CHECK(out == c.out_);
        // In 128 bits every one of them fits.
        __int128 wide = 0;
        CHECK(apply(c.op_, static_cast<__int128>(c.a_), static_cast<__int128>(c.b_), wide));
    }
}

// The sums a dense copy gives, column by column in stored order: which columns stay, their exact
// sums (when no column's left 128 bits) and their real ones.
ColumnSums dense_sums(const std::vector<std::vector<std::pair<int32_t, int64_t>>> &rows,
                      const std::vector<int64_t> *weights, int64_t width, bool present) {
    ColumnSums want;
    std::vector<__int128> e(static_cast<size_t>(width), 0);
    std::vector<double> x(static_cast<size_t>(width), 0.0);
    std::vector<bool> seen(static_cast<size_t>(width), false);
    for (size_t r = 0; r < rows.size(); ++r)
        for (const auto &[c, v] : rows[r]) {
            const int64_t w = weights ? (*weights)[r] : 1;
            const auto k = static_cast<size_t>(c);
            if (__builtin_add_overflow(e[k], static_cast<__int128>(v) * w, &e[k]))
                want.exact_ok_ = false;
            x[k] += static_cast<double>(v) * static_cast<double>(w);
            seen[k] = true;
        }
    for (int32_t c = 0; c < width; ++c) {
        const auto k = static_cast<size_t>(c);
        if (!seen[k]) continue;
        if (!present && (want.exact_ok_ ? e[k] == 0 : x[k] == 0)) continue;
        want.cols_.push_back(c);
        want.exact_.push_back(e[k]);
        want.reals_.push_back(x[k]);
    }
    return want;
}

void column_sums_both_ways(Rng &rng) {
    // Values from small ones (sums of 0 among them) to ones whose products with the weights
    // leave 128 bits when a few add up.
    const int64_t magnitudes[] = {3, int64_t{1} << 40, kMax};
    for (int round = 0; round < 400; ++round) {
        const int64_t width = round % 2 ? 1 + static_cast<int64_t>(rng() % 12)  // dense
                                        : 200 + static_cast<int64_t>(rng() % 400);  // sorted
        const size_t nrows = rng() % 5;
        const int64_t m = magnitudes[rng() % 3];
        std::vector<std::vector<std::pair<int32_t, int64_t>>> rows(nrows);
        std::vector<int32_t> starts{0}, cols;
        std::vector<int64_t> values, weights;
        for (auto &row : rows) {
            const size_t n = rng() % 6;
            for (size_t i = 0; i < n; ++i) {
                // Few distinct columns, so that entries of one column meet (also within a row).
                const auto c = static_cast<int32_t>(rng() % std::min<int64_t>(width, 4));
                const int64_t v = static_cast<int64_t>(rng() % 7) - 3;
                row.emplace_back(c, v == 0 ? 0 : (v > 0 ? m : -m) / v);
                cols.push_back(c);
                values.push_back(row.back().second);
            }
            starts.push_back(static_cast<int32_t>(cols.size()));
            weights.push_back(rng() % 2 ? m : -1 - static_cast<int64_t>(rng() % 3));
        }
        for (bool weighted : {false, true})
            for (bool present : {false, true}) {
                const ColumnSums got = column_sums(starts.data(), nrows, cols.data(), values.data(),
                                                   weighted ? weights.data() : nullptr, width,
                                                   present);
                const ColumnSums want = dense_sums(rows, weighted ? &weights : nullptr, width,
                                                   present);
                CHECK(got.exact_ok_ == want.exact_ok_);
                CHECK(got.cols_ == want.cols_);
                CHECK(got.reals_.size() == want.reals_.size());
                for (size_t i = 0; i < got.reals_.size() && i < want.reals_.size(); ++i)
                    CHECK(std::memcmp(&got.reals_[i], &want.reals_[i], sizeof(double)) == 0);
                if (want.exact_ok_) CHECK(got.exact_ == want.exact_);
            }
    }
}

void column_sums_without_exact_ones(Rng &) {
    // Column 0 adds up to exactly 0, but its real sum rounds to -1; column 1 leaves 128 bits.
    // Without exact sums the real ones are the values, so column 0 stays, as column 1 does.
    const int32_t starts[] = {0, 3, 6};
    const int32_t cols[] = {0, 0, 0, 1, 1, 1};
    const int64_t two53 = int64_t{1} << 53;
    const int64_t values[] = {two53 + 1, -two53, -1, kMax, kMax, kMax};
    const int64_t weights[] = {1, 1};
    for (int64_t width : {2, 1000}) {
        // The second row's weight scales column 1 past 128 bits only with weights.
        const int64_t big_weights[] = {1, kMax};
        ColumnSums s = column_sums(starts, 2, cols, values, big_weights, width, false);
        CHECK(!s.exact_ok_);
        CHECK((s.cols_ == std::vector<int32_t>{0, 1}));
        CHECK(s.reals_[0] == -1.0);
        s = column_sums(starts, 2, cols, values, weights, width, false);
        CHECK(s.exact_ok_);
        CHECK((s.cols_ == std::vector<int32_t>{1}));
        CHECK(s.exact_[0] == static_cast<__int128>(kMax) * 3);
    }
}

void bad_reals(Rng &rng) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    for (size_t n : {size_t{1}, size_t{7}, size_t{64}}) {
        std::vector<double> v(n);
        for (double &x : v) x = static_cast<double>(rng() % 1000) - 500.0;
        CHECK(first_bad_real(v.data(), n, false) == -1);
        CHECK(first_bad_real(v.data(), n, true) == -1);
        for (size_t at = 0; at < n; ++at) {
            std::vector<double> w = v;
            w[at] = inf;
            CHECK(first_bad_real(w.data(), n, false) == static_cast<int64_t>(at));
            CHECK(first_bad_real(w.data(), n, true) == -1);
            w[n - 1] = nan;
            CHECK(first_bad_real(w.data(), n, false) == static_cast<int64_t>(at));
            CHECK(first_bad_real(w.data(), n, true) == static_cast<int64_t>(n - 1));
        }
    }
    CHECK(first_bad_real(nullptr, 0, false) == -1);
    // Rounding toward -inf makes x - x -0 for a finite x: still nothing is found.
    const int mode = std::fegetround();
    std::fesetround(FE_DOWNWARD);
    std::vector<double> finite(9);
    for (double &x : finite) x = static_cast<double>(rng() % 1000) - 500.5;
    const int64_t found = first_bad_real(finite.data(), finite.size(), false);
    std::fesetround(mode);
    CHECK(found == -1);
}

void hex_texts(Rng &rng) {
    // What hex() writes is read back, for values of one limb and of several.
    for (int round = 0; round < 200; ++round) {
        ExactInt v = static_cast<int64_t>(rng());
        for (int k = round % 4; k > 0; --k) v = v * static_cast<int64_t>(rng() | 1);
        const std::optional<ExactInt> back = ExactInt::from_hex(v.hex());
        CHECK_TEXT(back && *back == v, v.hex());
    }
    struct Case {
        const char *text_;
        std::optional<int64_t> value_;
    };
    const Case cases[] = {
        {"0x0", 0},
        {"-0x1f", -31},
        {"0XAbC", 0xabc},
        {"-0x7fffffffffffffff", -kMax},
        {"0x", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"12", std::nullopt},
        {"1x12", std::nullopt},
        {"0y12", std::nullopt},
        {"0x1g", std::nullopt},
        {"0x-1", std::nullopt},
        {"0x1 ", std::nullopt},
    };
    for (const Case &c : cases) {
        const std::optional<ExactInt> got = ExactInt::from_hex(c.text_);
        CHECK_TEXT(got.has_value() == c.value_.has_value(), c.text_);
        int64_t out = 0;
        if (got && c.value_) CHECK_TEXT(got->fits_int64(out) && out == *c.value_, c.text_);
    }
}

}  // namespace

int main(int argc, char **argv) {
    return run_seeded_cases(argc, argv,
                            {{"bad_reals", bad_reals},
                             {"column_sums_both_ways", column_sums_both_ways},
                             {"column_sums_without_exact_ones", column_sums_without_exact_ones},
                             {"hex_texts", hex_texts},
                             {"operations", operations}});
}
