// The values known beside the first generation's texts (see native_term.hpp).
#include "lp1/native_term.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "roads/roads.hpp"

namespace zk::lp1 {

SumChain::~SumChain() {
    std::shared_ptr<const SumChain> p = std::move(previous_);
    while (p && p.use_count() == 1) {
        std::shared_ptr<const SumChain> next = std::move(const_cast<SumChain &>(*p).previous_);
        p = std::move(next);
    }
}

namespace {

bool same(const Number &a, const Number &b) {
    return a.type_ == b.type_ && a.i_ == b.i_ && std::memcmp(&a.f_, &b.f_, sizeof(double)) == 0;
}

NativeTerm held(std::optional<Polynomial> &&p) {
    NativeTerm t;
    if (p) t.polynomial_ = std::make_shared<const Polynomial>(std::move(*p));
    return t;
}

// The sum e + item, kept as the items of a sum written left to right.
NativeTerm chained(const NativeTerm &e, std::shared_ptr<SumChain> item) {
    if (e.chain_) {
        item->previous_ = e.chain_;
    } else {
        auto first = std::make_shared<SumChain>();
        first->term_ = e;
        item->previous_ = std::move(first);
    }
    NativeTerm t;
    t.chain_ = std::move(item);
    return t;
}

// An element of a term as the small sums of element_sums.hpp take it.
ScaledElement element_of(std::int32_t column, bool scaled, const Number &factor) {
    ScaledElement e;
    e.column_ = column;
    e.scaled_ = scaled;
    if (scaled) e.factor_ = factor;
    return e;
}

ElementTerm element_term(const NativeTerm &t) {
    ElementTerm e;
    e.left_ = element_of(t.column_, t.scaled_, t.factor());
    if (t.is_product()) {
        e.right_ = element_of(t.other_column_, t.other_scaled_, t.other_factor());
        e.product_ = true;
    }
    return e;
}

// The sums whose values are taken from their forms: a few steps (a longer sum is better added
// in one pass than step by step, and its form seldom comes again).
constexpr std::size_t kFormSteps = 8;

// The steps of a product, or of a short sum written left to right whose every item is an
// element, a product of two or a number; false for any other term.
bool element_steps(const NativeTerm &t, std::vector<ElementSumStep> &steps) {
    steps.clear();
    if (!t.chain_) {
        if (!t.is_product() && !t.is_element()) return false;
        steps.emplace_back().term_ = element_term(t);
        return true;
    }
    for (const SumChain *c = t.chain_.get(); c; c = c->previous_.get()) {
        if (steps.size() == kFormSteps) return false;
        ElementSumStep &s = steps.emplace_back();
        s.subtract_ = c->subtract_;
        if (c->is_number_) {
            if (c->number_.type_ == Dtype::kObject) return false;
            s.is_number_ = true;
            s.number_ = c->number_;
        } else {
            if (!c->term_.is_element() && !c->term_.is_product()) return false;
            s.term_ = element_term(c->term_);
        }
    }
    std::reverse(steps.begin(), steps.end());
    return true;
}

}  // namespace

// Products and sums written left to right: short sums of elements and products from their forms.
const Polynomial *TermValues::composite_value(const NativeTerm &t) {
    if (roads::on(roads::Road::kElementSums) && element_steps(t, steps_))
        return forms_.value(steps_.data(), steps_.size());
    return term_value(t, scratch_);
}

// 1 times k (of k's type, an int within 64 bits or a float), with the constant 0 times k. Each
// factor has one place among the units, by its bits: a sum whose every factor differs finds at
// once that its factor is not there.
Polynomial *TermValues::scaled_unit(const Number &k) {
    if (scaled_.empty()) scaled_.resize(kScaledUnits);
    std::uint64_t bits = static_cast<std::uint64_t>(k.i_);
    if (k.type_ == Dtype::kFloat64) std::memcpy(&bits, &k.f_, sizeof bits);
    bits = (bits ^ (bits >> 29) ^ static_cast<std::uint64_t>(k.type_)) * 0x9e3779b97f4a7c15ULL;
    Scaled &unit = scaled_[(bits >> 32) % kScaledUnits];
    if (unit.made_ && same(unit.factor_, k)) return &unit.value_;
    if (unit.made_ && unit.factor_.type_ == k.type_) {
        // The unit's one value is k itself: only the constant needs the arithmetic (and makes
        // no array).
        unit.value_.constant_ = times_zero(k);
        if (k.type_ == Dtype::kFloat64)
            unit.value_.linear_.values_.floats_[0] = k.f_;
        else
            unit.value_.linear_.values_.ints_[0] = k.i_;
    } else {
        std::optional<Polynomial> made = scale(unit_polynomial(0), k);
        if (!made) return nullptr;
        unit.value_ = std::move(*made);
        unit.made_ = true;
    }
    unit.factor_ = k;
    return &unit.value_;
}

namespace {

// The items of a sum written left to right, from the first.
std::vector<const SumChain *> chain_items(const SumChain &last) {
    std::vector<const SumChain *> items;
    for (const SumChain *c = &last; c; c = c->previous_.get()) items.push_back(c);
    std::reverse(items.begin(), items.end());
    return items;
}

// The rules of a sum written left to right, a + b + c + ..., which both of its forms (the value
// and the row) follow.
//
// The constant: the items' constants added step by step from the first, as the host's operators
// add them (an int and a float make a float; ints never wrap). The builtin sum of the same items
// from a start of 0, which the value's one pass computes, gives the same constant except where
// the first is a float -0.0: 0 + -0.0 is 0.0.
bool starts_with_negative_zero(const Number &first) {
    return first.type_ == Dtype::kFloat64 && first.f_ == 0.0 && std::signbit(first.f_);
}

// `constant(k)` gives the constant of item k, or std::nullopt where the host computes it, and
// `subtract(k)` whether item k is subtracted.
template <typename ConstantOf, typename Subtracts>
std::optional<Number> stepped_constant(std::size_t items, ConstantOf &&constant,
                                       Subtracts &&subtract) {
    std::optional<Number> c = constant(0);
    for (std::size_t k = 1; c && k < items; ++k) {
        std::optional<Number> next = constant(k);
        if (!next) return std::nullopt;
        std::optional<Polynomial> step = add(constant_polynomial(*c), *next, subtract(k));
        if (!step) return std::nullopt;
        c = step->constant_;
    }
    return c;
}

// The coefficients: the merge of the items' entries, where a column's entries add up and sums
// of zero are dropped (a lone element keeps its zero: it is no sum), int64 while every value is
// an int, float64 once one is a float.
//
// An element's constant (0, or 0 times its factor) and coefficient (1, or its factor).
Number element_constant(const NativeTerm &t) {
    return t.scaled_ ? times_zero(t.factor()) : Number::of_int(0);
}
Number element_value(const NativeTerm &t) { return t.scaled_ ? t.factor() : Number::of_int(1); }

bool is_element(const NativeTerm &t) {
    return t.is_element() && (!t.scaled_ || t.factor().type_ != Dtype::kObject);
}

// The sum's terms, when every item is an element and no column comes twice (the merge then only
// orders the entries and drops the zero ones).
bool distinct_elements(const std::vector<const SumChain *> &items,
                       std::vector<const NativeTerm *> &out) {
    for (const SumChain *c : items) {
        if (c->is_number_ || !is_element(c->term_)) return false;
        out.push_back(&c->term_);
    }
    std::vector<std::int32_t> seen;
    seen.reserve(out.size());
    for (const NativeTerm *t : out) seen.push_back(t->column_);
    std::sort(seen.begin(), seen.end());
    return std::adjacent_find(seen.begin(), seen.end()) == seen.end();
}

bool chain_row(const SumChain &last, TermRow &row) {
    const std::vector<const SumChain *> chain = chain_items(last);
    std::vector<const NativeTerm *> items;
    if (!distinct_elements(chain, items)) return false;
    std::optional<Number> c = stepped_constant(
        items.size(), [&](std::size_t k) { return element_constant(*items[k]); },
        [&](std::size_t k) { return chain[k]->subtract_; });
    if (!c) return false;
    bool floats = false;
    for (const NativeTerm *t : items) floats = floats || (t->scaled_ && t->factor_is_float_);
    // Each column's one entry: the element's coefficient, or (subtracted from a sum without that
    // column) 0 minus it, as the merge computes it.
    struct Entry {
        std::int32_t column_;
        Number value_;
    };
    std::vector<Entry> entries;
    entries.reserve(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        Number v = element_value(*items[k]);
        if (chain[k]->subtract_) {
            if (v.type_ == Dtype::kFloat64)
                v.f_ = 0.0 - v.f_;
            else if (v.i_ == INT64_MIN)
                return false;  // past int64: the polynomial's exact values say what it becomes
            else
                v.i_ = -v.i_;
        }
        entries.push_back({items[k]->column_, v});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry &a, const Entry &b) { return a.column_ < b.column_; });
    row.constant_ = *c;
    row.values_.type_ = floats ? Dtype::kFloat64 : Dtype::kInt64;
    for (const Entry &e : entries) {
        const Number &v = e.value_;
        const bool zero = v.type_ == Dtype::kFloat64 ? v.f_ == 0.0 : v.i_ == 0;
        if (zero) continue;
        row.columns_.push_back(e.column_);
        if (!floats)
            row.values_.ints_.push_back(v.i_);
        else
            row.values_.floats_.push_back(v.type_ == Dtype::kFloat64 ? v.f_
                                                                     : static_cast<double>(v.i_));
    }
    return true;
}

}  // namespace

// Whether negating the values makes int64 ones exact objects (-(-2**63) is past int64): added
// to floats, those would stay objects where the difference gives floats.
bool negation_widens(const Polynomial &p) {
    auto widens = [](const Values &v) {
        return v.type_ == Dtype::kInt64 &&
               std::find(v.ints_.begin(), v.ints_.end(), INT64_MIN) != v.ints_.end();
    };
    return widens(p.linear_.values_) || (p.quadratic_ && widens(p.quadratic_->values_));
}

// The sum step by step, each step copying the sum so far.
const Polynomial *stepped_value(const std::vector<const SumChain *> &items, Polynomial &scratch) {
    TermValues values;
    const Polynomial *p = values.value(items[0]->term_);
    if (!p) return nullptr;
    std::optional<Polynomial> sum = *p;
    for (std::size_t k = 1; sum && k < items.size(); ++k) {
        const SumChain &c = *items[k];
        if (c.is_number_) {
            sum = add(*sum, c.number_, c.subtract_);
            continue;
        }
        const Polynomial *q = values.value(c.term_);
        if (!q) return nullptr;
        sum = add(*sum, *q, c.subtract_);
    }
    if (!sum) return nullptr;
    scratch = std::move(*sum);
    return &scratch;
}

// The entries of the builtin sum's one pass, which costs less than the steps from two items on
// (each step copies the sum so far), with the constant of the steps. A subtracted item is added
// negated: e - f is e + (-f) entry for entry (a float's difference is the sum with its negation,
// and ints are exact either way; the merge drops the same zero results), except where negating
// makes int64 values objects, whose sums take the steps. A chain holds two items at least
// (chained).
const Polynomial *chain_value(const SumChain &last, Polynomial &scratch) {
    const std::vector<const SumChain *> items = chain_items(last);
    TermValues values;
    SumBuilder builder;
    Number first;
    for (std::size_t k = 0; k < items.size(); ++k) {
        SumItem s;
        std::optional<Polynomial> negated;
        if (items[k]->is_number_) {
            s.number_ = items[k]->number_;
            if (items[k]->subtract_) {
                negated = negative(constant_polynomial(s.number_));
                if (!negated) return nullptr;
                s.number_ = negated->constant_;
            }
        } else {
            s.expression_ = values.value(items[k]->term_);
            if (!s.expression_) return nullptr;
            if (k == 0) first = s.expression_->constant_;
            if (items[k]->subtract_) {
                if (negation_widens(*s.expression_)) return stepped_value(items, scratch);
                negated = negative(*s.expression_);
                if (!negated) return nullptr;
                s.expression_ = &*negated;
            }
        }
        if (!builder.add(s)) return nullptr;
    }
    SumResult r = builder.finish();
    if (!r.expression_) return nullptr;
    scratch = std::move(*r.expression_);
    if (starts_with_negative_zero(first)) {
        std::optional<Number> c = stepped_constant(
            items.size(),
            [&](std::size_t k) -> std::optional<Number> {
                if (items[k]->is_number_) return items[k]->number_;
                const Polynomial *p = values.value(items[k]->term_);
                if (!p) return std::nullopt;
                return p->constant_;
            },
            [&](std::size_t k) { return items[k]->subtract_; });
        if (!c) return nullptr;
        scratch.constant_ = *c;
    }
    return &scratch;
}

bool term_row(const NativeTerm &t, TermRow &row) {
    if (const Polynomial *p = t.polynomial_.get()) {
        if (p->constant_.type_ == Dtype::kObject || p->linear_.values_.type_ == Dtype::kObject)
            return false;
        row.constant_ = p->constant_;
        row.columns_ = p->linear_.row_;
        row.values_ = p->linear_.values_;
        return true;
    }
    if (t.chain_) return chain_row(*t.chain_, row);
    if (!is_element(t)) return false;
    // One element keeps its coefficient, zero or not.
    row.constant_ = element_constant(t);
    const Number v = element_value(t);
    row.columns_.push_back(t.column_);
    row.values_.type_ = v.type_;
    if (v.type_ == Dtype::kFloat64)
        row.values_.floats_.push_back(v.f_);
    else
        row.values_.ints_.push_back(v.i_);
    return true;
}

const Polynomial *term_value(const NativeTerm &t, Polynomial &scratch) {
    if (t.polynomial_) return t.polynomial_.get();
    if (t.chain_) return chain_value(*t.chain_, scratch);
    if (t.is_product()) {
        ElementSumStep step;
        step.term_ = element_term(t);
        std::optional<Polynomial> p = computed_value(&step, 1);
        if (!p) return nullptr;
        scratch = std::move(*p);
        return &scratch;
    }
    if (t.column_ < 0) return nullptr;
    scratch = unit_polynomial(t.column_);
    if (!t.scaled_) return &scratch;
    std::optional<Polynomial> p = scale(scratch, t.factor());
    if (!p) return nullptr;
    scratch = std::move(*p);
    return &scratch;
}

NativeTerm term_with_number(const NativeTerm &e, const Number &k, TermOp op) {
    if (op != TermOp::kMul) {
        auto item = std::make_shared<SumChain>();
        item->is_number_ = true;
        item->subtract_ = op == TermOp::kSub;
        item->number_ = k;
        return chained(e, std::move(item));
    }
    if (e.is_element() && !e.scaled_ && k.type_ != Dtype::kObject) {
        NativeTerm t = e;
        t.set_factor(k);
        return t;
    }
    Polynomial scratch;
    const Polynomial *p = term_value(e, scratch);
    if (!p) return {};
    return held(scale(*p, k));
}

NativeTerm term_with_term(const NativeTerm &e, const NativeTerm &f, TermOp op) {
    if (op != TermOp::kMul && !f.chain_) {
        auto item = std::make_shared<SumChain>();
        item->term_ = f;
        item->subtract_ = op == TermOp::kSub;
        return chained(e, std::move(item));
    }
    if (op == TermOp::kMul && e.is_element() && f.is_element()) {
        NativeTerm t = e;
        t.other_column_ = f.column_;
        t.other_scaled_ = f.scaled_;
        t.other_is_float_ = f.factor_is_float_;
        if (f.factor_is_float_)
            t.other_factor_float_ = f.factor_float_;
        else
            t.other_factor_int_ = f.factor_int_;
        return t;
    }
    Polynomial scratch_e, scratch_f;
    const Polynomial *p = term_value(e, scratch_e);
    const Polynomial *q = p ? term_value(f, scratch_f) : nullptr;
    if (!q) return {};
    if (op == TermOp::kMul) {
        // A product of degree above two has no representation: the host says how it fails.
        if (p->quadratic_ || q->quadratic_) return {};
        return held(multiply(*p, *q));
    }
    return held(add(*p, *q, op == TermOp::kSub));
}

NativeTerm term_with_items(const NativeTerm &e, const SumChain &f) {
    NativeTerm t = e;
    for (const SumChain *c : chain_items(f)) {
        auto item = std::make_shared<SumChain>();
        item->term_ = c->term_;
        item->is_number_ = c->is_number_;
        item->subtract_ = c->subtract_;
        item->number_ = c->number_;
        t = chained(t, std::move(item));
    }
    return t;
}

NativeTerm unary_term(const NativeTerm &e, bool negate) {
    Polynomial scratch;
    const Polynomial *p = term_value(e, scratch);
    if (!p) return {};
    if (!negate) return held(positive(*p));
    return held(negative(*p));
}

void TermSum::add(const NativeTerm *item) {
    if (!ok_) return;
    if (!item || !item->known()) {
        ok_ = false;
        return;
    }
    SumItem s;
    s.expression_ = values_.value(*item);
    ok_ = s.expression_ != nullptr && builder_.add(s);
}

NativeTerm TermSum::finish() {
    if (!ok_) return {};
    SumResult r = builder_.finish();
    if (r.expression_) return held(std::move(r.expression_));
    return held(constant_polynomial(r.number_));
}

}  // namespace zk::lp1
