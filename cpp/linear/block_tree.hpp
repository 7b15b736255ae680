// The coefficient matrix of a block kept as native arrays and a tree of operations: rows of one
// picked column each (what indexing a variable array makes), and sums and differences of such
// blocks. A program that adds up many blocks (a transport model's rows are sums of a thousand
// columns each) would otherwise pay the sparse library's fixed cost on every block and every sum;
// the matrix is made once, when it is first read, with exactly the arrays the sparse library's
// own sums would have given (integer sums exact where the library's would wrap around).
// Python-free: the nodes are ordinary data, and a node's holder (which keeps its children alive)
// belongs to the caller.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "linear/kernels.hpp"

namespace zk::linear {

struct BlockNode {
    // kMatrix: a matrix given as it is, held by the caller (no part of any tree).
    enum class Kind { kMatrix, kPicked, kSum };

    Kind kind_ = Kind::kMatrix;
    // kPicked and kSum: rows x width, float64 values (else integers), an upper bound on the stored
    // entries.
    int64_t rows_ = 0, width_ = 0, stored_ = 0;
    bool float_ = false;
    // kPicked: row r holds the value 1 at column cols_[r].
    std::vector<int32_t> cols_;
    // kSum: *left_ + *right_, or *left_ - *right_; a node may be shared (`s + s`).
    const BlockNode *left_ = nullptr, *right_ = nullptr;
    bool minus_ = false;
};

// Rows of one value 1 each (float64 or int32), at the given columns of `width`.
inline BlockNode picked_node(std::vector<int32_t> cols, int64_t width, bool is_float) {
    BlockNode c;
    c.kind_ = BlockNode::Kind::kPicked;
    c.rows_ = static_cast<int64_t>(cols.size());
    c.width_ = width;
    c.stored_ = c.rows_;
    c.float_ = is_float;
    c.cols_ = std::move(cols);
    return c;
}

// a ± b as a sum node over the two, when both have one shape and the result's stored entries fit
// 32-bit indices; std::nullopt otherwise (the caller then makes the matrices and adds those).
inline std::optional<BlockNode> sum_node(const BlockNode &a, const BlockNode &b, bool minus) {
    if (a.rows_ != b.rows_ || a.width_ != b.width_) return std::nullopt;
    const int64_t stored = a.stored_ + b.stored_;
    if (stored > std::numeric_limits<int32_t>::max()) return std::nullopt;
    BlockNode c;
    c.kind_ = BlockNode::Kind::kSum;
    c.rows_ = a.rows_;
    c.width_ = a.width_;
    c.stored_ = stored;
    c.float_ = a.float_ || b.float_;
    c.left_ = &a;
    c.right_ = &b;
    c.minus_ = minus;
    return c;
}

// The rows of a picked node, in compressed form.
NativeCsr picked_rows(const BlockNode &c);

// The rows of a tree of picks and sums by the rules of the sparse library's sum of two
// compressed-row matrices in canonical form (merged()), applied in the order the program wrote
// the sums. Values are integers while both sides are, exact (int32 while they fit, int64 next,
// float64 past that), and float64 once either side is.
NativeCsr evaluate(const BlockNode &root);

// The same rows by counting, for a tree whose picked rows reach the top with small weights;
// false (and `out` unspecified) when the weights are too large for that.
bool counted_rows(const BlockNode &root, NativeCsr &out);

// The tree's rows: by counting where it can, by evaluation otherwise.
NativeCsr tree_rows(const BlockNode &root);

}  // namespace zk::linear
