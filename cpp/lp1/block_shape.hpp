// A block of columns as the first generation lays it out: its first column, and the size and
// stride of each dimension, the first dimension running fastest (stride 1). An element's column
// is the first column plus each index times its dimension's stride; its indexes are read back
// from the column when its reference text is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace zk::lp1 {

struct BlockShape {
    std::int64_t first_ = 0;
    std::vector<std::int64_t> sizes_;
    std::vector<std::int64_t> strides_;
};

// The number of elements of a block.
inline std::int64_t element_count(const BlockShape &b) {
    std::int64_t n = 1;
    for (std::int64_t size : b.sizes_) n *= size;
    return n;
}

// Whether `column` is one of the block's elements.
inline bool holds_column(const BlockShape &b, std::int64_t column) {
    return column >= b.first_ && column < b.first_ + element_count(b);
}

// The index along each dimension of the element at `column` (one of the block's), into
// `index[0]` .. `index[dims - 1]`: read off from the last dimension down, one division each.
inline void element_indexes(const BlockShape &b, std::int64_t column, std::int64_t *index) {
    const std::size_t dims = b.sizes_.size();
    std::int64_t rest = column - b.first_;
    for (std::size_t d = dims; d-- > 1;) {
        // An element exists only where every dimension has one, so no stride is 0 here.
        if (b.strides_[d] <= 0) throw std::logic_error("an element of a block without elements");
        index[d] = rest / b.strides_[d];
        rest -= index[d] * b.strides_[d];
    }
    if (dims > 0) index[0] = rest;
}

}  // namespace zk::lp1
