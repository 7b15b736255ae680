// State of the linear text expressions of zk_encoder.linear_parser.linear_expression. Other
// modules of the first linear generation may read it through nanobind (bound types are shared
// across the package's extension modules); they create expressions through the Python classes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "common/instances.hpp"
#include "common/module.hpp"
#include "common/own_blocks.hpp"
#include "common/python_private.hpp"
#include "lp1/native_term.hpp"
#include "texts/decimal.hpp"
#include "texts/names.hpp"
#include "texts/operator_texts.hpp"
#include "texts/product.hpp"

namespace zk::lp1 {

// Texts name blocks, and a model evaluates a text with its own blocks bound to their names: a
// reference written by another model's block of the same name would silently become one of this
// model's columns. So each block has an identity of its own, made at its first reference and
// shared by every expression whose text names it; the model holding that very block is the only
// one that may evaluate the text. An identity lives as long as a block or an expression holds it,
// so no other block can ever have the same one.
struct BlockId {
    std::string name_;
    // The name as the key a namespace is looked up with (as far as the C string goes).
    nb::object key_;
    // The block's layout: its first column, and the size and stride of each dimension (the text
    // of a reference to one of its elements is written from it when read).
    std::int64_t first_ = 0;
    std::vector<std::int64_t> sizes_;
    std::vector<std::int64_t> strides_;
};
using BlockIdPtr = std::shared_ptr<const BlockId>;

// The blocks an expression's text names (none: null), ordered by identity, each once.
using BlockRefs = IdentitySet<BlockId>;
using BlockRefsPtr = IdentitySetPtr<BlockId>;

inline BlockRefsPtr merged_refs(const BlockRefsPtr &a, const BlockRefsPtr &b) {
    return merged_identities(a, b);
}

// A text not written yet: its pieces in order, each a text the host made (an exact str), a number
// written as str() writes it (an exact int within 64 bits or an exact float) or another such
// text; with a separator, one between every two pieces. A text that only reaches the model's
// evaluation never has to be written, and a sum of a million items shares its items' texts
// instead of copying them. Pieces hold nothing that can refer back to an expression, so the
// expressions holding them can stay out of the host's cycle collection.
struct TextNode;
using TextPtr = std::shared_ptr<const TextNode>;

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

struct TextPiece {
    nb::object object_;
    TextPtr node_;
};

struct TextNode {
    std::vector<TextPiece> pieces_;
    nb::object separator_;
    // Instead of pieces: the text of a sum of short items.
    std::unique_ptr<const ItemTexts> items_;
    // The text once written, for every expression that shares the node.
    mutable nb::object written_;

    TextNode() = default;
    TextNode(const TextNode &) = delete;
    TextNode &operator=(const TextNode &) = delete;
    // A sum built by a loop nests its texts as deep as the loop ran: freed without recursion.
    ~TextNode() {
        std::vector<TextPtr> stack;
        for (TextPiece &p : pieces_)
            if (p.node_) stack.push_back(std::move(p.node_));
        while (!stack.empty()) {
            TextPtr n = std::move(stack.back());
            stack.pop_back();
            if (n.use_count() != 1) continue;
            // The last owner: its children are taken before it goes, so it frees none itself.
            for (TextPiece &p : const_cast<TextNode &>(*n).pieces_)
                if (p.node_) stack.push_back(std::move(p.node_));
        }
    }
};

// The text of the node, written once and kept in it.
inline nb::object written_text(const TextPtr &root) {
    if (root->written_.is_valid()) return root->written_;
    if (root->items_) {
        std::string written;
        root->items_->write(written);
        PyObject *s =
            PyUnicode_DecodeUTF8(written.data(), static_cast<Py_ssize_t>(written.size()), nullptr);
        if (!s) throw nb::python_error();
        root->written_ = nb::steal(s);
        return root->written_;
    }
    nb::list parts;
    struct Frame {
        const TextNode *node_;
        std::size_t next_;
    };
    std::vector<Frame> stack{{root.get(), 0}};
    auto append = [&](PyObject *piece) {
        if (PyList_Append(parts.ptr(), piece) != 0) throw nb::python_error();
    };
    while (!stack.empty()) {
        Frame &f = stack.back();
        if (f.next_ == f.node_->pieces_.size()) {
            stack.pop_back();
            continue;
        }
        const std::size_t k = f.next_++;
        if (k > 0 && f.node_->separator_.is_valid()) append(f.node_->separator_.ptr());
        const TextPiece &p = f.node_->pieces_[k];
        if (p.node_) {
            if (p.node_->written_.is_valid() || p.node_->items_)
                append(written_text(p.node_).ptr());
            else
                stack.push_back({p.node_.get(), 0});
        } else if (PyUnicode_CheckExact(p.object_.ptr())) {
            append(p.object_.ptr());
        } else {
            nb::object s = nb::steal(PyObject_Str(p.object_.ptr()));
            if (!s.is_valid()) throw nb::python_error();
            append(s.ptr());
        }
    }
    nb::object empty = nb::steal(PyUnicode_FromStringAndSize("", 0));
    if (!empty.is_valid()) throw nb::python_error();
    PyObject *r = PyUnicode_Join(empty.ptr(), parts.ptr());
    if (!r) throw nb::python_error();
    root->written_ = nb::steal(r);
    return root->written_;
}

// A text written only when read, from what the expression holds: a reference to one element of
// a block ("x(1,2)", from its block's layout and its column), a plain int or float times such a
// reference ("3 * (x(1,2))", "0.25 * (x(1,2))"), the product of two such ("(x(1)) * (0.5 *
// (x(2)))"), or a sum written left to right of those and numbers ("x(1) + 3 * (x(2)) - (x(3)) +
// 5", from its native chain). A program makes them by the million, and most are only ever summed
// into a model.
enum class Pending : std::uint8_t { kNone, kElement, kProduct, kQuadratic, kChain };

// The reference text of the element at `column` of the block `b` (the index along each
// dimension, as a subscript of plain ints writes it), times the factor of `scaled` when one is
// given: "x(1,2)", "3 * (x(1,2))", "0.25 * (x(1,2))", the factor written as str() writes the
// plain int or float. The first dimension runs fastest (stride 1), so the indexes are read off
// from the last dimension down, one division each.
inline void append_element_text(std::string &out, const BlockId &b, std::int64_t column,
                                const NativeTerm *scaled = nullptr) {
    const std::size_t dims = b.sizes_.size();
    std::int64_t few[8];
    std::vector<std::int64_t> many(dims > 8 ? dims : 0);
    std::int64_t *index = dims > 8 ? many.data() : few;
    std::int64_t rest = column - b.first_;
    for (std::size_t d = dims; d-- > 1;) {
        // An element exists only where every dimension has one, so no stride is 0 here.
        if (b.strides_[d] <= 0) throw std::logic_error("an element of a block without elements");
        index[d] = rest / b.strides_[d];
        rest -= index[d] * b.strides_[d];
    }
    if (dims > 0) index[0] = rest;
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

// The number of elements of a block.
inline std::int64_t element_count(const BlockId &b) {
    std::int64_t n = 1;
    for (std::int64_t size : b.sizes_) n *= size;
    return n;
}

// Whether the blocks' columns lie apart, so that a column tells its block (blocks of one model
// always do; those of two models may not, and a text naming both is written at once).
inline bool columns_apart(const BlockRefs &refs) {
    if (refs.ids_.size() < 2) return true;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (const BlockIdPtr &b : refs.ids_) {
        const std::int64_t n = element_count(*b);
        if (n > 0) ranges.emplace_back(b->first_, b->first_ + n);
    }
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t k = 1; k < ranges.size(); ++k)
        if (ranges[k].first < ranges[k - 1].second) return false;
    return true;
}

// The block among `refs` whose elements hold `column`.
inline const BlockId &block_of(const BlockRefs &refs, std::int64_t column) {
    if (refs.ids_.size() == 1) return *refs.ids_[0];
    for (const BlockIdPtr &b : refs.ids_)
        if (column >= b->first_ && column < b->first_ + element_count(*b)) return *b;
    throw std::logic_error("a text written from its value names a column of none of its blocks");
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

// A source text and its optional bounds, all kept exactly as given: the constructor converts
// nothing, and only a comparison sets the bounds of its fresh copy. `blocks_` are the blocks
// whose references the text holds. An operator's result keeps its text unwritten (`text_`, with
// `expression_` null) until a program or an evaluation by the host reads it, and its value in
// `native_` where known. `chain_`: the text is a sum or difference at its top level, which a
// template that appends it after " + " would regroup. `pending_`: the text is one written from
// the element (the one block of `blocks_`, the column and factor of `native_`) when read.
struct LinearExpression {
    nb::object expression_;
    nb::object lo_;
    nb::object hi_;
    BlockRefsPtr blocks_;
    TextPtr text_;
    NativeTerm native_;
    bool chain_ = false;
    Pending pending_ = Pending::kNone;

    explicit LinearExpression(nb::object expression, BlockRefsPtr blocks = nullptr)
        : expression_(std::move(expression)),
          lo_(nb::none()),
          hi_(nb::none()),
          blocks_(std::move(blocks)) {}

    LinearExpression(TextPtr text, BlockRefsPtr blocks, NativeTerm native, bool chain)
        : lo_(nb::none()),
          hi_(nb::none()),
          blocks_(std::move(blocks)),
          text_(std::move(text)),
          native_(std::move(native)),
          chain_(chain) {}

    // Appends the text that `pending_` stands for.
    void append_pending(std::string &out) const {
        switch (pending_) {
            case Pending::kChain:
                append_chain_text(out, *blocks_, *native_.chain_);
                break;
            case Pending::kQuadratic:
                append_term_text(out, *blocks_, native_);
                break;
            default:
                append_element_text(out, *blocks_->ids_[0], native_.column_,
                                    pending_ == Pending::kProduct ? &native_ : nullptr);
        }
    }

    // The text, written now if it was not yet.
    const nb::object &text() {
        if (!expression_.is_valid()) {
            if (pending_ != Pending::kNone) {
                std::string written;
                append_pending(written);
                PyObject *s = PyUnicode_DecodeUTF8(
                    written.data(), static_cast<Py_ssize_t>(written.size()), nullptr);
                if (!s) throw nb::python_error();
                expression_ = nb::steal(s);
                pending_ = Pending::kNone;
            } else {
                expression_ = written_text(text_);
                text_.reset();
            }
        }
        return expression_;
    }
};
ZK_CHECKED_INSTANCES(LinearExpression);

// The reference text of one variable element; it is both the text and `_name`.
struct LinearVariableProxy : LinearExpression {
    nb::object name_;

    explicit LinearVariableProxy(nb::object name, BlockRefsPtr blocks = nullptr)
        : LinearExpression(name, std::move(blocks)), name_(std::move(name)) {}
};

// The constructor classes keep nothing beyond their text; each needs a C++ type of its own
// because nanobind binds one Python class per C++ type.
struct Sum : LinearExpression {
    using LinearExpression::LinearExpression;
};
struct SumIt : LinearExpression {
    using LinearExpression::LinearExpression;
};

}  // namespace zk::lp1
