// The blocks a first-generation text names: their identities and layouts, and the sets of them
// an expression carries.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/module.hpp"
#include "common/own_blocks.hpp"
#include "lp1/block_shape.hpp"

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
    // The block's layout (the text of a reference to one of its elements is written from it when
    // read).
    BlockShape shape_;
};
using BlockIdPtr = std::shared_ptr<const BlockId>;

// The blocks an expression's text names (none: null), ordered by identity, each once.
using BlockRefs = IdentitySet<BlockId>;
using BlockRefsPtr = IdentitySetPtr<BlockId>;

inline BlockRefsPtr merged_refs(const BlockRefsPtr &a, const BlockRefsPtr &b) {
    return merged_identities(a, b);
}

// Whether the blocks' columns lie apart, so that a column tells its block (blocks of one model
// always do; those of two models may not, and a text naming both is written at once).
inline bool columns_apart(const BlockRefs &refs) {
    if (refs.ids_.size() < 2) return true;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (const BlockIdPtr &b : refs.ids_) {
        const std::int64_t n = element_count(b->shape_);
        if (n > 0) ranges.emplace_back(b->shape_.first_, b->shape_.first_ + n);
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
        if (holds_column(b->shape_, column)) return *b;
    throw std::logic_error("a text written from its value names a column of none of its blocks");
}

}  // namespace zk::lp1
