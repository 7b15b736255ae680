// First-generation texts written from their values when read: an element, a scaled element, a
// product of two, a sum written left to right (Pending), and a SumIt's text of short items
// (ItemTexts).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "lp1/native_term.hpp"
#include "texts/decimal.hpp"
#include "texts/names.hpp"
#include "texts/operator_texts.hpp"
#include "texts/product.hpp"
#include "zk_encoder/linear_parser/linear_expression/blocks.hpp"

namespace zk::lp1 {

// A text written only when read, from what the expression holds: a reference to one element of
// a block ("x(1,2)", from its block's layout and its column), a host int or float times such a
// reference ("3 * (x(1,2))", "0.25 * (x(1,2))"), the product of two such ("(x(1)) * (0.5 *
// (x(2)))"), or a sum written left to right of those and numbers ("x(1) + 3 * (x(2)) - (x(3)) +
// 5", from its native chain). A program makes them by the million, and most are only ever summed
// into a model.
enum class Pending : std::uint8_t { kNone, kElement, kProduct, kQuadratic, kChain };

// The reference text of the element at `column` of the block `b` (the index along each
// dimension, as a subscript of host ints writes it), times the factor of `scaled` when one is
// given: "x(1,2)", "3 * (x(1,2))", "0.25 * (x(1,2))", the factor written as str() writes the
// host int or float.
inline void append_element_text(std::string &out, const BlockId &b, std::int64_t column,
                                const NativeTerm *scaled = nullptr) {
    const std::size_t dims = b.shape_.sizes_.size();
    std::int64_t few[8];
    std::vector<std::int64_t> many(dims > 8 ? dims : 0);
    std::int64_t *index = dims > 8 ? many.data() : few;
    element_indexes(b.shape_, column, index);
    auto reference = [&](std::string &text) {
        texts::append_element_reference(text, b.name_, index, dims);
    };
    if (!scaled)
        reference(out);
    else if (scaled->factor_is_float_)
        texts::append_product(
            out, [scaled](std::string &text) { append_float_text(text, scaled->factor_float_); },
            reference);
    else
        texts::append_product(out, scaled->factor_int_, reference);
}

// The text of an element, a scaled element or the product of two, as the operators write it.
inline void append_term_text(std::string &out, const BlockRefs &refs, const NativeTerm &t) {
    const bool product = t.is_product();
    if (product) out += texts::kOpen;
    append_element_text(out, block_of(refs, t.column_), t.column_, t.scaled_ ? &t : nullptr);
    if (!product) return;
    out += texts::kTimesBetween;
    NativeTerm other;
    other.column_ = t.other_column_;
    if (t.other_scaled_) other.set_factor(t.other_factor());
    append_element_text(out, block_of(refs, other.column_), other.column_,
                        t.other_scaled_ ? &other : nullptr);
    out += texts::kClose;
}

// The text of a sum written left to right, as the operators write it: "a + b", "a - (b)",
// "a + 5", "a - 5".
inline void append_chain_text(std::string &out, const BlockRefs &refs, const SumChain &last) {
    std::vector<const SumChain *> items;
    for (const SumChain *c = &last; c; c = c->previous_.get()) items.push_back(c);
    for (std::size_t k = items.size(); k-- > 0;) {
        const SumChain &c = *items[k];
        const bool first = k + 1 == items.size();
        if (!first) out += c.subtract_ ? texts::kMinus : texts::kPlus;
        if (c.is_number_) {
            if (c.number_.type_ == Dtype::kFloat64)
                append_float_text(out, c.number_.f_);
            else
                texts::append_decimal(out, c.number_.i_);
            continue;
        }
        const bool parenthesised = !first && c.subtract_;
        if (parenthesised) out += texts::kOpen;
        append_term_text(out, refs, c.term_);
        if (parenthesised) out += texts::kClose;
    }
}

// The text of a sum of a list of items whose texts are short (SumIt's "CompiledSum([a, b, ...])"),
// kept as the items came: the characters of the written ones (and of the template) in `literal_`,
// and the elements and products written from their element when read, each at its place in
// `literal_`. A sum of a million products of a float price and an element keeps 24 bytes a
// product, and never writes its million prices unless a program reads the text.
class ItemTexts {
  public:
    std::string literal_;

    // Appends the element `column` of `block` (times the factor of `scaled`, when given) at the
    // end of the text; false when the text names too many blocks to hold it so (the caller
    // writes it then).
    bool add(const BlockIdPtr &block, std::int32_t column, const NativeTerm *scaled) {
        if (block != last_block_) {
            auto found = std::find(blocks_.begin(), blocks_.end(), block);
            if (found == blocks_.end()) {
                if (blocks_.size() > kMostBlocks) return false;
                found = blocks_.insert(blocks_.end(), block);
            }
            last_block_ = block;
            last_index_ = static_cast<std::uint16_t>(found - blocks_.begin());
        }
        Element e;
        e.at_ = literal_.size();
        e.column_ = column;
        e.block_ = last_index_;
        e.kind_ = !scaled                    ? Kind::kElement
                  : scaled->factor_is_float_ ? Kind::kFloatProduct
                                             : Kind::kIntProduct;
        if (e.kind_ == Kind::kFloatProduct)
            e.factor_float_ = scaled->factor_float_;
        else if (e.kind_ == Kind::kIntProduct)
            e.factor_int_ = scaled->factor_int_;
        elements_.push_back(e);
        return true;
    }
    // Appends a product of two elements or a sum written left to right of such terms and numbers
    // (`term`, over `blocks`), written when read.
    void add_term(const NativeTerm &term, BlockRefsPtr blocks) {
        Element e;
        e.at_ = literal_.size();
        e.kind_ = Kind::kTerm;
        e.factor_int_ = static_cast<std::int64_t>(terms_.size());
        elements_.push_back(e);
        terms_.push_back({term, std::move(blocks)});
    }
    void reserve(std::size_t elements, std::size_t characters) {
        elements_.reserve(elements);
        literal_.reserve(characters);
    }
    // The whole text.
    void write(std::string &out) const;

  private:
    enum class Kind : std::uint8_t { kElement, kIntProduct, kFloatProduct, kTerm };
    struct Term {
        NativeTerm term_;
        BlockRefsPtr blocks_;
    };
    struct Element {
        std::size_t at_ = 0;
        union {
            std::int64_t factor_int_ = 0;
            double factor_float_;
        };
        std::int32_t column_ = -1;
        std::uint16_t block_ = 0;
        Kind kind_ = Kind::kElement;
    };
    static constexpr std::size_t kMostBlocks = 0xffff;

    std::vector<Element> elements_;
    // The terms of kTerm, at their elements' `factor_int_`.
    std::vector<Term> terms_;
    std::vector<BlockIdPtr> blocks_;
    BlockIdPtr last_block_;
    std::uint16_t last_index_ = 0;
};

inline void ItemTexts::write(std::string &out) const {
    std::size_t from = 0;
    for (const Element &e : elements_) {
        out.append(literal_, from, e.at_ - from);
        from = e.at_;
        if (e.kind_ == Kind::kTerm) {
            const Term &t = terms_[static_cast<std::size_t>(e.factor_int_)];
            if (t.term_.chain_)
                append_chain_text(out, *t.blocks_, *t.term_.chain_);
            else
                append_term_text(out, *t.blocks_, t.term_);
            continue;
        }
        NativeTerm scaled;
        if (e.kind_ == Kind::kFloatProduct)
            scaled.set_factor(Number::of_float(e.factor_float_));
        else if (e.kind_ == Kind::kIntProduct)
            scaled.set_factor(Number::of_int(e.factor_int_));
        append_element_text(out, *blocks_[e.block_], e.column_,
                            e.kind_ == Kind::kElement ? nullptr : &scaled);
    }
    out.append(literal_, from, std::string::npos);
}

}  // namespace zk::lp1
