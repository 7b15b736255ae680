// The values known beside the first generation's texts (see native_term.hpp).
#include "lp1/native_term.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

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

}  // namespace

const Polynomial *TermValues::value(const NativeTerm &t) {
    if (t.polynomial_ || t.chain_ || t.column_ < 0) return term_value(t, scratch_);
    Polynomial *p = &unit_;
    if (t.scaled_) {
        p = scaled_unit(t.factor());
        if (!p) return nullptr;
    }
    p->linear_.rows_ = t.column_ + 1;
    p->linear_.row_[0] = t.column_;
    return p;
}

// 1 times k (of k's type, an int within 64 bits or a float), with the constant 0 times k.
Polynomial *TermValues::scaled_unit(const Number &k) {
    for (Scaled &s : scaled_)
        if (same(s.factor_, k)) return &s.value_;
    if (scaled_.size() < kScaledUnits) {
        std::optional<Polynomial> made = scale(unit_polynomial(0), k);
        if (!made) return nullptr;
        scaled_.push_back(Scaled{k, std::move(*made)});
        return &scaled_.back().value_;
    }
    Scaled &oldest = scaled_[next_++ % kScaledUnits];
    if (oldest.factor_.type_ == k.type_) {
        // The unit's one value is k itself: only the constant needs the arithmetic (and makes
        // no array).
        oldest.value_.constant_ = times_zero(k);
        if (k.type_ == Dtype::kFloat64)
            oldest.value_.linear_.values_.floats_[0] = k.f_;
        else
            oldest.value_.linear_.values_.ints_[0] = k.i_;
    } else {
        std::optional<Polynomial> made = scale(unit_polynomial(0), k);
        if (!made) return nullptr;
        oldest.value_ = std::move(*made);
    }
    oldest.factor_ = k;
    return &oldest.value_;
}

// The host's builtin sum gives the same entries as the steps from the left in one pass, from a
// start of 0, which changes only the constant and only where the first is a float -0.0 (0 + -0.0
// is 0.0); that constant is then added up step by step. The one pass costs less than the steps
// from two items on: each step copies the sum so far.
const Polynomial *chain_value(const SumChain &last, Polynomial &scratch) {
    std::vector<const SumChain *> items;
    for (const SumChain *c = &last; c; c = c->previous_.get()) items.push_back(c);
    std::reverse(items.begin(), items.end());
    TermValues values;
    if (items.size() == 1) {
        const Polynomial *p = values.value(items[0]->term_);
        if (!p) return nullptr;
        scratch = *p;
        return &scratch;
    }
    SumBuilder builder;
    Number first;
    for (std::size_t k = 0; k < items.size(); ++k) {
        SumItem s;
        if (items[k]->is_number_) {
            s.number_ = items[k]->number_;
        } else {
            s.expression_ = values.value(items[k]->term_);
            if (!s.expression_) return nullptr;
            if (k == 0) first = s.expression_->constant_;
        }
        if (!builder.add(s)) return nullptr;
    }
    SumResult r = builder.finish();
    if (!r.expression_) return nullptr;
    scratch = std::move(*r.expression_);
    if (first.type_ == Dtype::kFloat64 && first.f_ == 0.0 && std::signbit(first.f_)) {
        Number c = first;
        for (std::size_t k = 1; k < items.size(); ++k) {
            Number next = items[k]->is_number_ ? items[k]->number_ : Number();
            if (!items[k]->is_number_) {
                const Polynomial *p = values.value(items[k]->term_);
                if (!p) return nullptr;
                next = p->constant_;
            }
            std::optional<Polynomial> step =
                add(constant_polynomial(c), constant_polynomial(next), false);
            if (!step) return nullptr;
            c = step->constant_;
        }
        scratch.constant_ = c;
    }
    return &scratch;
}

const Polynomial *term_value(const NativeTerm &t, Polynomial &scratch) {
    if (t.polynomial_) return t.polynomial_.get();
    if (t.chain_) return chain_value(*t.chain_, scratch);
    if (t.column_ < 0) return nullptr;
    scratch = unit_polynomial(t.column_);
    if (!t.scaled_) return &scratch;
    std::optional<Polynomial> p = scale(scratch, t.factor());
    if (!p) return nullptr;
    scratch = std::move(*p);
    return &scratch;
}

NativeTerm term_with_number(const NativeTerm &e, const Number &k, TermOp op) {
    if (op == TermOp::kAdd) {
        auto item = std::make_shared<SumChain>();
        item->is_number_ = true;
        item->number_ = k;
        return chained(e, std::move(item));
    }
    if (op == TermOp::kMul && e.column_ >= 0 && !e.scaled_ && k.type_ != Dtype::kObject) {
        NativeTerm t = e;
        t.set_factor(k);
        return t;
    }
    Polynomial scratch;
    const Polynomial *p = term_value(e, scratch);
    if (!p) return {};
    if (op == TermOp::kMul) return held(scale(*p, k));
    return held(add(*p, k, op == TermOp::kSub));
}

NativeTerm term_with_term(const NativeTerm &e, const NativeTerm &f, TermOp op) {
    if (op == TermOp::kAdd && !f.chain_) {
        auto item = std::make_shared<SumChain>();
        item->term_ = f;
        return chained(e, std::move(item));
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
