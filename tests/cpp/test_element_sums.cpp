// The values of small sums of elements and their products taken from their forms
// (cpp/lp1/element_sums.hpp) against the same sums computed step by step over their own columns:
// seeded random sums of scaled elements, products of two and numbers, added and subtracted, over
// columns near 0 and near the int32 extent, equal and distinct, with ints at the edges of int64,
// floats of every kind (-0.0, the smallest and largest, products that overflow) and ints past 64
// bits, which must give the same polynomial (constant, extents, index type, stored order, dtypes
// and the bits of every value) or be left to the host alike. Run as
// `test_element_sums CASE SEED` or `test_element_sums --list`.
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "lp1/element_sums.hpp"
#include "polynomial_checks.hpp"

using namespace zk::lp1;
using zk::lp1::checks::same_polynomial;

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

std::int64_t pick(Rng &rng, std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}

Number random_number(Rng &rng, bool wide) {
    static const std::int64_t ints[] = {0, 1, -1, 2, 3, -7, 1LL << 40, kI64Max, kI64Min, 1LL << 62};
    static const double floats[] = {0.5,     -0.0,   0.0,   1.5,    -2.5,  0.1,
                                    1e300,   -1e300, 5e-324, 1e-300, 3e200, 1.7976931348623157e308};
    switch (pick(rng, 0, wide ? 2 : 1)) {
        case 0:
            return Number::of_int(ints[pick(rng, 0, std::size(ints) - 1)]);
        case 1:
            return Number::of_float(floats[pick(rng, 0, std::size(floats) - 1)]);
        default:
            return Number::of_exact(ExactInt(kI64Max) * ExactInt(pick(rng, 2, 9)));
    }
}

ScaledElement random_element(Rng &rng, const std::vector<std::int32_t> &columns, bool wide) {
    ScaledElement e;
    e.column_ = columns[static_cast<std::size_t>(pick(rng, 0, columns.size() - 1))];
    e.scaled_ = pick(rng, 0, 2) != 0;
    if (e.scaled_) e.factor_ = random_number(rng, wide);
    return e;
}

// Columns for one sum: a few, some of them equal, near 0, anywhere, or near the int32 extent.
std::vector<std::int32_t> random_columns(Rng &rng) {
    constexpr std::int32_t kTop = std::numeric_limits<std::int32_t>::max() - 1;
    std::vector<std::int32_t> out;
    const int count = static_cast<int>(pick(rng, 1, 4));
    for (int k = 0; k < count; ++k) {
        switch (pick(rng, 0, 2)) {
            case 0:
                out.push_back(static_cast<std::int32_t>(pick(rng, 0, 5)));
                break;
            case 1:
                out.push_back(static_cast<std::int32_t>(pick(rng, 0, kTop)));
                break;
            default:
                out.push_back(static_cast<std::int32_t>(pick(rng, kTop - 5, kTop)));
        }
    }
    return out;
}

std::vector<ElementSumStep> random_sum(Rng &rng, bool wide) {
    const std::vector<std::int32_t> columns = random_columns(rng);
    std::vector<ElementSumStep> steps(static_cast<std::size_t>(pick(rng, 1, 5)));
    for (std::size_t k = 0; k < steps.size(); ++k) {
        ElementSumStep &s = steps[k];
        s.subtract_ = k > 0 && pick(rng, 0, 1) == 1;
        s.is_number_ = k > 0 && pick(rng, 0, 4) == 0;
        if (s.is_number_) {
            s.number_ = random_number(rng, wide);
            continue;
        }
        s.term_.left_ = random_element(rng, columns, wide);
        s.term_.product_ = pick(rng, 0, 1) == 1;
        if (s.term_.product_) s.term_.right_ = random_element(rng, columns, wide);
    }
    return steps;
}

// One ElementSums for every sum, so that later sums of a form take its value from earlier ones.
void check_random_sums(Rng &rng, bool wide, int rounds) {
    ElementSums sums;
    for (int round = 0; round < rounds; ++round) {
        const std::vector<ElementSumStep> steps = random_sum(rng, wide);
        const std::optional<Polynomial> expected = computed_value(steps.data(), steps.size());
        const Polynomial *got = sums.value(steps.data(), steps.size());
        CHECK(expected.has_value() == (got != nullptr));
        if (expected && got) CHECK(same_polynomial(*expected, *got));
        // The same sum again, now from its form.
        const Polynomial *again = sums.value(steps.data(), steps.size());
        CHECK(expected.has_value() == (again != nullptr));
        if (expected && again) CHECK(same_polynomial(*expected, *again));
    }
}

// A form moved to other columns of the same order: every column and extent follows.
void check_one_form_many_columns(Rng &rng) {
    ElementSums sums;
    for (int round = 0; round < 2000; ++round) {
        std::int32_t a = static_cast<std::int32_t>(pick(rng, 0, 1 << 30));
        std::int32_t b = a + static_cast<std::int32_t>(pick(rng, 1, 1 << 20));
        // x[a] * x[a] + 0.5 * x[a] * x[b] - x[a], in both orders of a and b.
        if (round % 2) std::swap(a, b);
        std::vector<ElementSumStep> steps(3);
        steps[0].term_ = {{a, false, {}}, {a, false, {}}, true};
        steps[1].term_ = {{a, true, Number::of_float(0.5)}, {b, false, {}}, true};
        steps[2].term_.left_ = {a, false, {}};
        steps[2].subtract_ = true;
        const std::optional<Polynomial> expected = computed_value(steps.data(), steps.size());
        const Polynomial *got = sums.value(steps.data(), steps.size());
        CHECK(expected && got && same_polynomial(*expected, *got));
    }
}

}  // namespace

const std::map<std::string, std::function<void(Rng &)>> kCases = {
    {"one_form_many_columns", check_one_form_many_columns},
    {"random_sums", [](Rng &rng) { check_random_sums(rng, false, 20000); }},
    {"random_sums_with_wide_ints", [](Rng &rng) { check_random_sums(rng, true, 5000); }},
};

int main(int argc, char **argv) { return run_seeded_cases(argc, argv, kCases); }
