// The value a first-generation text expression evaluates to, known beside its text: what the
// operators compute, step for step in the order the text's operators group, with the numeric
// expressions' own arithmetic (polynomial.hpp), so that a model may take the value without
// reading the text again. Python-free: the expression module holds a NativeTerm in each
// expression and asks it for the value.
//
// Most texts by far (a million of which a program may hold at once) are one element times a
// number, kept unexpanded, or a sum written left to right ("a + b + c + 5"), kept as its items
// until its value is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lp1/element_sums.hpp"
#include "lp1/polynomial.hpp"

namespace zk::lp1 {

struct SumChain;

// The value of an expression where the operators could tell it: the polynomial the evaluation
// gives, entry for entry, one element times a number, or a sum written left to right. Unknown
// (none of these) for texts a program wrote, references through index placeholders, and whatever
// the native arithmetic leaves to the host.
struct NativeTerm {
    std::shared_ptr<const Polynomial> polynomial_;
    std::shared_ptr<const SumChain> chain_;
    // The factor of a scaled element: an int within 64 bits or a float (nothing wider is kept).
    union {
        std::int64_t factor_int_;
        double factor_float_;
    };
    // The other factor of a product of two such elements, (k x) * (l y), kept unexpanded too (a
    // quadratic target is a sum of many): the element `other_column_` times `other_factor_*`
    // where `other_scaled_`.
    union {
        std::int64_t other_factor_int_;
        double other_factor_float_;
    };
    // Elements are kept so only below the int32 extent the native form holds (a million
    // products held at once: every byte of the expression counts).
    std::int32_t column_ = -1;
    std::int32_t other_column_ = -1;
    bool scaled_ = false;
    bool factor_is_float_ = false;
    bool other_scaled_ = false;
    bool other_is_float_ = false;

    NativeTerm() : factor_int_(0), other_factor_int_(0) {}

    bool known() const { return polynomial_ != nullptr || column_ >= 0 || chain_ != nullptr; }
    // One element (scaled or not), no product.
    bool is_element() const { return !polynomial_ && !chain_ && column_ >= 0 && other_column_ < 0; }
    // The product of two elements.
    bool is_product() const { return !polynomial_ && !chain_ && other_column_ >= 0; }
    Number factor() const {
        return factor_is_float_ ? Number::of_float(factor_float_) : Number::of_int(factor_int_);
    }
    Number other_factor() const {
        return other_is_float_ ? Number::of_float(other_factor_float_)
                               : Number::of_int(other_factor_int_);
    }
    void set_factor(const Number &k) {
        scaled_ = true;
        factor_is_float_ = k.type_ == Dtype::kFloat64;
        if (factor_is_float_)
            factor_float_ = k.f_;
        else
            factor_int_ = k.i_;
    }
};

// One item of a sum written left to right and the items before it (none for the first): an
// expression's term, or a number, added to the sum or (`subtract_`) subtracted from it.
struct SumChain {
    std::shared_ptr<const SumChain> previous_;
    NativeTerm term_;
    bool is_number_ = false;
    bool subtract_ = false;
    Number number_;

    SumChain() = default;
    SumChain(const SumChain &) = delete;
    SumChain &operator=(const SumChain &) = delete;
    // A sum built by a loop is as long as the loop ran: freed without recursion.
    ~SumChain();
};

// The polynomial of a known term: the one it holds, or the one made in `scratch` (its element
// times its factor, or its sum); null when the arithmetic leaves it to the host.
const Polynomial *term_value(const NativeTerm &t, Polynomial &scratch);

// The values of known terms, one at a time, for a sum that copies each before the next: an
// element times a factor scales the unit value 1, whatever the column, so one scaled unit per
// factor serves every element, moved to the column (a row of a few elements would otherwise
// make and free two polynomials per element). A few scaled units are kept, each factor in the
// place its bits give it; a new factor takes the place of the one there, rewritten in place
// where both are of one type, so that a sum whose every factor differs (a target of a million
// float prices) makes no array per term.
// Products of two elements and short sums of elements, products and numbers (a quadratic
// target's terms) take their values from their forms the same way (element_sums.hpp).
class TermValues {
  public:
    // Valid until the next call; null when the arithmetic leaves the term to the host. Inline:
    // a sum of a million elements asks once per element.
    const Polynomial *value(const NativeTerm &t) {
        if (t.chain_ || t.is_product()) return composite_value(t);
        if (t.polynomial_ || t.column_ < 0) return term_value(t, scratch_);
        Polynomial *p = &unit_;
        if (t.scaled_) {
            p = scaled_unit(t.factor());
            if (!p) return nullptr;
        }
        p->linear_.rows_ = t.column_ + 1;
        p->linear_.row_[0] = t.column_;
        return p;
    }

  private:
    struct Scaled {
        Number factor_;
        Polynomial value_;
        bool made_ = false;
    };
    static constexpr std::size_t kScaledUnits = 32;

    Polynomial *scaled_unit(const Number &k);
    const Polynomial *composite_value(const NativeTerm &t);

    ElementSums forms_;
    std::vector<ElementSumStep> steps_;
    Polynomial scratch_;
    Polynomial unit_ = unit_polynomial(0);
    std::vector<Scaled> scaled_;
};

// The sum a + b + c ... of the chain ending at `last`, as the evaluation computes it step by
// step from the left; null when the arithmetic leaves it to the host.
const Polynomial *chain_value(const SumChain &last, Polynomial &scratch);

// A row read straight from a known value, as the numeric expression its text evaluates to would
// hold it: the constant, and the coefficients in stored order (by column).
struct TermRow {
    Number constant_;
    std::vector<std::int64_t> columns_;
    Values values_;
};

// The row of a value that is a polynomial of int64 or float64 values and constant, one element
// times its factor, or a sum written left to right of such elements over distinct columns (the
// most common rows by far, read without making a polynomial); false for any other value, whose
// polynomial the caller makes instead. The row of a sum is entry for entry the one chain_value
// gives.
bool term_row(const NativeTerm &t, TermRow &row);

// What the operators compute. An unknown result (a default NativeTerm) leaves the value to the
// text.
enum class TermOp { kAdd, kSub, kMul };

// e + k, e - k, k * e for a number k (an int within 64 bits or a float). e ± k continues e's sum
// written left to right.
NativeTerm term_with_number(const NativeTerm &e, const Number &k, TermOp op);
// e + f, e - f, e * f. e ± f continues e's sum written left to right with f as one item (f's
// own sum, where it is one, computed first, as its parenthesised text would be); the caller
// decides whether the text groups so. The product of two elements stays that pair.
NativeTerm term_with_term(const NativeTerm &e, const NativeTerm &f, TermOp op);
// e + f for a sum f written left to right whose text, appended after "e + ", reads as the
// continuation of e's sum ("e + a + b - (c)"): each of f's items added or subtracted in turn.
NativeTerm term_with_items(const NativeTerm &e, const SumChain &f);
// +e, -e.
NativeTerm unary_term(const NativeTerm &e, bool negate);

// The host's builtin sum of items (as the summation class adds them), fed one at a time; unknown
// as soon as one item is.
class TermSum {
  public:
    // `item`: null or unknown for an item whose value is not known.
    void add(const NativeTerm *item);
    NativeTerm finish();

  private:
    SumBuilder builder_;
    TermValues values_;
    bool ok_ = true;
};

}  // namespace zk::lp1
