// The values known beside the first generation's texts (cpp/lp1/native_term.hpp) against the
// evaluation of their texts, step by step from the left with the numeric expressions' own
// operators (cpp/lp1/polynomial.hpp): seeded random sums and differences written left to right
// of elements (bare, or times an int or a float, zero and -0.0 among them), products of two
// elements, numbers and polynomials; the
// operators' results; the scaled units a long sum reuses; the builtin sum of the summation class;
// and a chain of a million items freed without recursion. Every value is compared by bits, so a
// -0.0 constant and the int or float type of each entry count. Run as `test_native_term CASE
// SEED` or `test_native_term --list`.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "lp1/native_term.hpp"
#include "polynomial_checks.hpp"

using namespace zk::lp1;
using namespace zk::lp1::checks;

namespace {

constexpr int kRounds = 400;

std::int64_t pick(Rng &rng, std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}

// A factor a program writes: small ints, ints at the int64 edges, floats with zeros of both
// signs among them.
Number any_factor(Rng &rng) {
    switch (pick(rng, 0, 6)) {
        case 0:
            return Number::of_int(pick(rng, -3, 3));
        case 1:
            return Number::of_int(pick(rng, 0, 1) ? INT64_MAX - pick(rng, 0, 2)
                                                  : INT64_MIN + pick(rng, 0, 2));
        case 2:
            return Number::of_float(pick(rng, 0, 1) ? 0.0 : -0.0);
        case 3:
            return Number::of_float(static_cast<double>(pick(rng, -8, 8)) / 4);
        case 4:
            return Number::of_float(pick(rng, 0, 1) ? 1e308 : -1e308);
        default:
            return Number::of_int(pick(rng, -1000, 1000));
    }
}

NativeTerm any_element(Rng &rng) {
    NativeTerm t;
    t.column_ = static_cast<std::int32_t>(pick(rng, 0, 6));
    if (pick(rng, 0, 6) >= 2) t.set_factor(any_factor(rng));
    return t;
}

// A known term: an element (mostly), scaled or not, over a few columns so that columns repeat;
// sometimes the product of two elements, kept as that pair, or a held polynomial (a product of
// two elements among them).
NativeTerm any_term(Rng &rng) {
    const std::int64_t choice = pick(rng, 0, 11);
    if (choice < 7) return any_element(rng);
    if (choice >= 10) {
        const NativeTerm t = term_with_term(any_element(rng), any_element(rng), TermOp::kMul);
        CHECK(t.is_product());
        return t;
    }
    NativeTerm t;
    Polynomial p = unit_polynomial(pick(rng, 0, 6));
    std::optional<Polynomial> made;
    if (choice == 7)
        made = scale(p, any_factor(rng));
    else if (choice == 8)
        made = add(p, any_factor(rng), pick(rng, 0, 1) == 1);
    else
        made = multiply(p, unit_polynomial(pick(rng, 0, 6)));
    if (made) t.polynomial_ = std::make_shared<const Polynomial>(std::move(*made));
    return t;
}

// What the evaluation of a term's text gives: the unit of its column times its factor, or the
// product of two such, "(k * (x(1))) * (x(2))".
std::optional<Polynomial> evaluated(const NativeTerm &t) {
    if (!t.known()) return std::nullopt;
    if (t.polynomial_) return *t.polynomial_;
    Polynomial unit = unit_polynomial(t.column_);
    std::optional<Polynomial> left = unit;
    if (t.scaled_) left = scale(unit, t.factor());
    if (!t.is_product() || !left) return left;
    Polynomial other = unit_polynomial(t.other_column_);
    std::optional<Polynomial> right = other;
    if (t.other_scaled_) right = scale(other, t.other_factor());
    if (!right) return std::nullopt;
    return multiply(*left, *right);
}

// A sum written left to right: its items as the operators keep them, and the value its text
// evaluates to, each step e + f or e + k in turn (std::nullopt where a step is the host's).
struct Written {
    NativeTerm term_;
    std::optional<Polynomial> stepped_;
};

Written any_sum(Rng &rng, std::size_t items) {
    Written w;
    w.term_ = any_term(rng);
    w.stepped_ = evaluated(w.term_);
    for (std::size_t k = 1; k < items; ++k) {
        const bool subtract = pick(rng, 0, 2) == 0;
        const TermOp op = subtract ? TermOp::kSub : TermOp::kAdd;
        if (items > 3 && pick(rng, 0, 7) == 0) {
            // "e + a + b - (c)": another sum's items continue this one, each in turn.
            const Written f = any_sum(rng, 3);
            w.term_ = term_with_items(w.term_, *f.term_.chain_);
            std::vector<const SumChain *> steps;
            for (const SumChain *c = f.term_.chain_.get(); c; c = c->previous_.get())
                steps.insert(steps.begin(), c);
            for (const SumChain *c : steps) {
                if (!w.stepped_) break;
                if (c->is_number_) {
                    w.stepped_ = add(*w.stepped_, c->number_, c->subtract_);
                    continue;
                }
                std::optional<Polynomial> v = evaluated(c->term_);
                w.stepped_ = v ? add(*w.stepped_, *v, c->subtract_) : std::nullopt;
            }
            continue;
        }
        if (pick(rng, 0, 3) == 0) {
            const Number n = any_factor(rng);
            w.term_ = term_with_number(w.term_, n, op);
            if (w.stepped_) w.stepped_ = add(*w.stepped_, n, subtract);
        } else {
            const NativeTerm f = any_term(rng);
            w.term_ = term_with_term(w.term_, f, op);
            std::optional<Polynomial> v = evaluated(f);
            if (w.stepped_ && v)
                w.stepped_ = add(*w.stepped_, *v, subtract);
            else
                w.stepped_.reset();
        }
    }
    return w;
}

// Every sum written left to right is its steps' value, -0.0 constants and explicit zeros
// included, or is left to the host where a step is.
void sums_written_left_to_right(Rng &rng) {
    for (int r = 0; r < kRounds; ++r) {
        const Written w = any_sum(rng, static_cast<std::size_t>(pick(rng, 2, 12)));
        CHECK(w.term_.chain_ != nullptr);
        Polynomial scratch;
        const Polynomial *p = term_value(w.term_, scratch);
        if (!w.stepped_) {
            CHECK(p == nullptr);
            continue;
        }
        CHECK(p != nullptr);
        if (p) CHECK(same_polynomial(*p, *w.stepped_));
    }
}

// The constant of a sum as the host adds the numbers left to right: a first -0.0 stays (the
// builtin sum's start 0 would make it 0.0), -0.0 + -0.0 is -0.0, an int 0 added to -0.0 makes
// 0.0, and ints past int64 stay exact.
void constants_as_the_host_adds_them() {
    struct Case {
        const char *name_;
        std::vector<Number> factors_;  // of elements over distinct columns; their constants 0 * k
        std::vector<Number> numbers_;  // added after them
        Number constant_;
    };
    const Number neg = Number::of_float(-1.0), pos = Number::of_float(1.0);
    const Case cases[] = {
        {"negative zero first", {neg, neg}, {}, Number::of_float(-0.0)},
        {"positive zero after", {neg, pos}, {}, Number::of_float(0.0)},
        {"int element after", {neg, Number::of_int(2)}, {}, Number::of_float(0.0)},
        {"int zero added", {neg, neg}, {Number::of_int(0)}, Number::of_float(0.0)},
        {"negative zero added", {neg, neg}, {Number::of_float(-0.0)}, Number::of_float(-0.0)},
        {"ints only", {Number::of_int(-3), Number::of_int(4)}, {}, Number::of_int(0)},
        {"int first", {Number::of_int(2), neg}, {}, Number::of_float(0.0)},
        {"past int64",
         {Number::of_int(1), Number::of_int(1)},
         {Number::of_int(INT64_MAX), Number::of_int(INT64_MAX)},
         Number::of_exact(zk::linear::ExactInt(INT64_MAX) + zk::linear::ExactInt(INT64_MAX))},
    };
    for (const Case &c : cases) {
        NativeTerm t;
        for (std::size_t k = 0; k < c.factors_.size(); ++k) {
            NativeTerm e;
            e.column_ = static_cast<std::int32_t>(k);
            e.set_factor(c.factors_[k]);
            t = k == 0 ? e : term_with_term(t, e, TermOp::kAdd);
        }
        for (const Number &n : c.numbers_) t = term_with_number(t, n, TermOp::kAdd);
        Polynomial scratch;
        const Polynomial *p = term_value(t, scratch);
        CHECK_TEXT(p && same_number(p->constant_, c.constant_), c.name_);
        TermRow row;
        if (c.numbers_.empty())
            CHECK_TEXT(term_row(t, row) && same_number(row.constant_, c.constant_), c.name_);
    }
}

// The operators on known terms give what the numeric expressions give their values.
void operators(Rng &rng) {
    for (int r = 0; r < kRounds; ++r) {
        const Written a = any_sum(rng, static_cast<std::size_t>(pick(rng, 1, 3)));
        const NativeTerm b = any_term(rng);
        const Number k = any_factor(rng);
        Polynomial sa, sb;
        const Polynomial *pa = term_value(a.term_, sa);
        const Polynomial *pb = term_value(b, sb);
        if (!pa || !pb) continue;
        struct Step {
            NativeTerm got_;
            std::optional<Polynomial> expected_;
        };
        std::optional<Polynomial> product;
        if (!pa->quadratic_ && !pb->quadratic_) product = multiply(*pa, *pb);
        const Step steps[] = {
            {term_with_number(a.term_, k, TermOp::kSub), add(*pa, k, true)},
            {term_with_number(a.term_, k, TermOp::kMul), scale(*pa, k)},
            {term_with_term(a.term_, b, TermOp::kSub), add(*pa, *pb, true)},
            {term_with_term(a.term_, b, TermOp::kMul), product},
            {unary_term(a.term_, true), negative(*pa)},
            {unary_term(a.term_, false), positive(*pa)},
        };
        for (const Step &s : steps) {
            Polynomial scratch;
            const Polynomial *got = term_value(s.got_, scratch);
            CHECK(s.got_.known() == s.expected_.has_value());
            if (s.expected_) CHECK(got && same_polynomial(*got, *s.expected_));
        }
        // An element times a number stays that pair.
        NativeTerm e;
        e.column_ = static_cast<std::int32_t>(pick(rng, 0, 1000));
        const NativeTerm scaled = term_with_number(e, k, TermOp::kMul);
        CHECK(scaled.scaled_ && !scaled.polynomial_ && scaled.column_ == e.column_);
        CHECK(same_number(scaled.factor(), k));
    }
}

// Past the scaled units it keeps, TermValues rewrites the oldest: every value is still the
// element times its own factor.
void term_values_reuse_their_units(Rng &rng) {
    TermValues values;
    for (int r = 0; r < kRounds * 10; ++r) {
        NativeTerm t;
        t.column_ = static_cast<std::int32_t>(pick(rng, 0, 100000));
        if (pick(rng, 0, 5) > 0) {
            // Many distinct factors of both types, so that units are replaced across types.
            t.set_factor(pick(rng, 0, 1) ? Number::of_int(pick(rng, -100, 100))
                                         : Number::of_float(static_cast<double>(pick(rng, -100, 100)) / 8));
        }
        const Polynomial *got = values.value(t);
        std::optional<Polynomial> expected = evaluated(t);
        CHECK(got && expected && same_polynomial(*got, *expected));
    }
}

// The summation class's sum: the host's builtin sum, start 0, so a first -0.0 becomes 0.0.
void builtin_sums(Rng &rng) {
    for (int r = 0; r < kRounds; ++r) {
        TermSum sum;
        std::optional<Polynomial> stepped = constant_polynomial(Number::of_int(0));
        bool first = true;
        for (std::int64_t n = pick(rng, 1, 8); n > 0; --n) {
            // Items of every kind, sums written left to right among them (short ones, whose
            // values come from their forms, and long ones).
            Written w;
            if (pick(rng, 0, 2) == 0) {
                w = any_sum(rng, static_cast<std::size_t>(pick(rng, 2, 10)));
            } else {
                w.term_ = any_term(rng);
                w.stepped_ = evaluated(w.term_);
            }
            const NativeTerm &t = w.term_;
            sum.add(&t);
            std::optional<Polynomial> v = w.stepped_;
            if (!stepped || !v) {
                stepped.reset();
            } else if (first) {
                // 0 + e is e's reflected addition of 0.
                stepped = add(*v, Number::of_int(0), false);
            } else {
                stepped = add(*stepped, *v, false);
            }
            first = false;
        }
        const NativeTerm got = sum.finish();
        CHECK(got.known() == stepped.has_value());
        if (stepped) CHECK(got.polynomial_ && same_polynomial(*got.polynomial_, *stepped));
    }
    TermSum unknown;
    NativeTerm element;
    element.column_ = 0;
    unknown.add(&element);
    unknown.add(nullptr);
    unknown.add(&element);
    CHECK(!unknown.finish().known());
}

// A row read straight from a value is the value's constant and entries, bit for bit: for sums and
// differences of elements over distinct columns (read without a polynomial: zero factors dropped, floats once
// one factor is a float, the constant stepped from the first), lone elements (a zero factor kept)
// and held polynomials.
void rows_are_the_values_entries(Rng &rng) {
    int read = 0;
    for (int r = 0; r < kRounds * 5; ++r) {
        NativeTerm t;
        const std::int64_t items = pick(rng, 1, 8);
        bool distinct = true;
        std::vector<std::int32_t> columns;
        for (std::int64_t k = 0; k < items; ++k) {
            NativeTerm e = pick(rng, 0, 9) == 0 ? any_term(rng) : NativeTerm();
            if (!e.known()) {
                e.column_ = static_cast<std::int32_t>(pick(rng, 0, 40));
                if (pick(rng, 0, 3) > 0) e.set_factor(any_factor(rng));
            }
            distinct = distinct && e.is_element();
            for (std::int32_t c : columns) distinct = distinct && c != e.column_;
            columns.push_back(e.column_);
            const TermOp op = k > 0 && pick(rng, 0, 2) == 0 ? TermOp::kSub : TermOp::kAdd;
            // 0 - (-2**63) leaves int64: the polynomial's exact values say what it becomes.
            if (op == TermOp::kSub && e.scaled_ && !e.factor_is_float_ && e.factor_int_ == INT64_MIN)
                distinct = false;
            t = k == 0 ? e : term_with_term(t, e, op);
        }
        if (pick(rng, 0, 5) == 0) {
            t = term_with_number(t, any_factor(rng), TermOp::kAdd);
            distinct = false;
        }
        Polynomial scratch;
        const Polynomial *p = term_value(t, scratch);
        TermRow row;
        const bool got = term_row(t, row);
        // Every sum of elements over distinct columns is read straight.
        if (distinct && t.chain_) CHECK(got);
        if (!got) continue;
        ++read;
        CHECK(p != nullptr);
        if (!p) continue;
        CHECK(same_number(row.constant_, p->constant_));
        CHECK(row.columns_ == p->linear_.row_);
        CHECK(same_values(row.values_, p->linear_.values_));
    }
    CHECK(read > kRounds);
}

// A sum built by a loop a million items long is freed without a recursion per item.
void long_chains_are_freed() {
    NativeTerm t;
    t.column_ = 0;
    for (int k = 0; k < 1000000; ++k) t = term_with_number(t, Number::of_int(1), TermOp::kAdd);
    CHECK(t.chain_ != nullptr);
    t = NativeTerm();
    CHECK(!t.known());
}

const std::map<std::string, std::function<void(Rng &)>> kCases = {
    {"builtin_sums", builtin_sums},
    {"constants_as_the_host_adds_them", [](Rng &) { constants_as_the_host_adds_them(); }},
    {"long_chains_are_freed", [](Rng &) { long_chains_are_freed(); }},
    {"operators", operators},
    {"rows_are_the_values_entries", rows_are_the_values_entries},
    {"sums_written_left_to_right", sums_written_left_to_right},
    {"term_values_reuse_their_units", term_values_reuse_their_units},
};

}  // namespace

int main(int argc, char **argv) { return run_seeded_cases(argc, argv, kCases); }
