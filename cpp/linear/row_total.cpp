// Sparse rows that sums make, kept as chains of their terms (see row_total.hpp).
#include "linear/row_total.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "linear/chains.hpp"

namespace zk::linear {

// A computed row, or a sum not yet computed: left ± right, right's row computed. Computed, its
// operands are let go.
struct RowTotal::Node {
    bool done_ = false;
    // Done: the row. Otherwise only its length.
    SparseRow row_;
    // Done: the row stores no zero (a sum's result).
    bool zero_free_ = false;
    std::shared_ptr<Node> left_, right_;
    bool minus_ = false;
    // The values along the chain: float64, or integers.
    bool real_ = false;
    // No value of the row, nor of a sum down its chain, exceeds it in magnitude: as real values,
    // and as integers (integer rows).
    double bound_ = 0.0;
    std::uint64_t int_bound_ = 0;
    // At most this many entries (the count itself once computed).
    std::size_t stored_ = 0;
    // A sum: the entries of the nearest computed row down its chain of left operands, and of the
    // right operands above it, not yet added to it.
    std::size_t base_ = 0, pending_ = 0;

    Node() = default;
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    ~Node() { release_operands(*this); }
};

namespace {

using Node = RowTotal::Node;

constexpr std::uint64_t kIntBound = std::numeric_limits<std::int64_t>::max();

// The bounds of a computed row's values.
void bound(Node &n) {
    n.real_ = n.row_.real();
    n.bound_ = 0.0;
    n.int_bound_ = 0;
    for (double v : n.row_.reals_) n.bound_ = std::max(n.bound_, std::fabs(v));
    for (std::int64_t v : n.row_.ints_) {
        n.bound_ = std::max(n.bound_, std::fabs(static_cast<double>(v)));
        n.int_bound_ = std::max(n.int_bound_, v < 0 ? 0 - static_cast<std::uint64_t>(v)
                                                    : static_cast<std::uint64_t>(v));
    }
}

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::shared_ptr<Node> computed(SparseRow row, bool zero_free) {
    auto node = std::make_shared<Node>();
    node->done_ = true;
    node->stored_ = row.nnz();
    node->zero_free_ = zero_free;
    node->row_ = std::move(row);
    bound(*node);
    return node;
}

// Computes the row of `x`: the right operands down its chain added onto the nearest computed row
// in one pass. Every right operand is computed (sum() computes it first), so this never recurses.
void compute(Node *x) {
    if (x->done_) return;
    std::vector<std::pair<const SparseRow *, bool>> items;
    const Node *y = x;
    for (; !y->done_; y = y->left_.get()) items.emplace_back(&y->right_->row_, y->minus_);
    std::reverse(items.begin(), items.end());
    x->row_ = folded_rows(y->row_, items);
    x->stored_ = x->row_.nnz();
    bound(*x);
    x->zero_free_ = true;
    x->done_ = true;
    std::shared_ptr<Node> left = std::move(x->left_), right = std::move(x->right_);
}

}  // namespace

RowTotal::RowTotal(SparseRow row) : node_(computed(std::move(row), false)) {}

RowTotal::~RowTotal() = default;

const SparseRow &RowTotal::row() const {
    compute(node_.get());
    return node_->row_;
}

std::int64_t RowTotal::length() const { return node_->row_.length_; }

namespace {

// Whether a + b goes on from b's chain: a sum is the same either way round (at each column x + y
// is y + x, to the bit, and the dtypes are promoted alike), so a total added to a shorter row
// (`e = t + e`) goes on from the total's chain.
bool goes_on_from_right(const Node &a, const Node &b, bool minus) {
    return !minus && b.stored_ > a.stored_ && (b.real_ || !a.real_);
}

}  // namespace

std::optional<RowTotal> RowTotal::sum(const RowTotal &a, const RowTotal &b, bool minus) {
    if (goes_on_from_right(*a.node_, *b.node_, minus)) return sum(b, a, false);
    // b first: it may be a itself, or down a's chain.
    const SparseRow &rb = b.row();
    const Node &l = *a.node_;
    const Node &r = *b.node_;
    // The fold takes rows of one length, onto float64 values rows of any dtype, onto integers
    // integers only, whose sums stay within the float range or int64, and whose entries stay
    // within 32-bit indices (so that the index dtype is the one the steps would give).
    if ((l.real_ || !r.real_) && l.row_.length_ == rb.length_) {
        const double bound = l.bound_ + r.bound_;
        const std::uint64_t int_bound = saturated_sum(l.int_bound_, r.int_bound_);
        const std::size_t stored = l.stored_ + rb.nnz();
        if ((l.real_ ? bound <= kLazyBound : int_bound <= kIntBound) &&
            stored <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            auto node = std::make_shared<Node>();
            node->row_.length_ = rb.length_;
            node->left_ = a.node_;
            node->right_ = b.node_;
            node->minus_ = minus;
            node->real_ = l.real_;
            node->bound_ = bound;
            node->int_bound_ = int_bound;
            node->stored_ = stored;
            node->base_ = l.done_ ? l.stored_ : l.base_;
            // A row without entries counts as one: a chain of them is folded too.
            node->pending_ = (l.done_ ? 0 : l.pending_) + std::max<std::size_t>(rb.nnz(), 1);
            if (fold_due(node->base_, node->pending_)) compute(node.get());
            return RowTotal(std::move(node));
        }
    }
    std::optional<SparseRow> merged = merged_rows(a.row(), rb, minus);
    if (!merged) return std::nullopt;
    return RowTotal(computed(std::move(*merged), true));
}

bool RowTotal::extend(const RowTotal &b, bool minus) {
    // A total added onto a shorter one (`e = x[i] + e`, the temporary on the left) goes on from
    // the total's chain, uncomputed: computing it to append it here would cost its whole row at
    // every step.
    if (node_.use_count() == 1 && node_->done_ && b.node_ != node_ &&
        !goes_on_from_right(*node_, *b.node_, minus)) {
        Node &n = *node_;
        const SparseRow &rb = b.row();
        if (appended_rows(n.row_, rb, minus, n.zero_free_)) {
            n.zero_free_ = true;
            n.stored_ = n.row_.nnz();
            n.real_ = n.row_.real();
            n.bound_ = std::max(n.bound_, b.node_->bound_);
            n.int_bound_ = std::max(n.int_bound_, b.node_->int_bound_);
            return true;
        }
    }
    std::optional<RowTotal> s = sum(*this, b, minus);
    if (!s) return false;
    *this = std::move(*s);
    return true;
}

}  // namespace zk::linear
