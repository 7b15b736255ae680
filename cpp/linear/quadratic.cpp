// Quadratic parts x'Qx in C++ alone, and the Hessian both linear generations hand the engine.
#include "linear/quadratic.hpp"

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
#include "linear/sparse_array.hpp"
#include "linear/sum_rules.hpp"

namespace zk::linear {

// A leaf (its entries given) or a sum of two parts, whose entries are computed when first asked
// for; then its operands are let go.
struct QuadraticPart::Node {
    std::int64_t n_ = 0;
    IndexType index_ = IndexType::kInt32;
    // No stored value's magnitude exceeds it.
    double bound_ = 0.0;
    // At most this many entries (the count itself once computed).
    std::size_t stored_ = 0;
    // A sum: the entries of the nearest computed part down its chain of left operands, and of
    // the operands on the right above it, not yet added to it.
    std::size_t base_ = 0, pending_ = 0;
    bool done_ = false;
    std::vector<QuadEntry> entries_;
    // A sum not yet computed: left ± right, each operand negated or not.
    std::shared_ptr<Node> left_, right_;
    bool left_negated_ = false, right_negated_ = false;

    Node() = default;
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    ~Node() { release_operands(*this); }
};

namespace {

using Node = QuadraticPart::Node;

// A sum is computed at once where its operands are computed and this small (merging them costs
// less than keeping the node), and a chain when chains.hpp says.
constexpr std::size_t kSmallSum = 32;

std::uint64_t key_of(std::int32_t col, std::int32_t row) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(col)) << 32) |
           static_cast<std::uint32_t>(row);
}

QuadEntry entry_of(std::uint64_t key, double value) {
    return {static_cast<std::int32_t>(key >> 32), static_cast<std::int32_t>(key & 0xffffffffu),
            value};
}

double bound_of(const std::vector<QuadEntry> &entries) {
    double b = 0.0;
    for (const QuadEntry &e : entries) b = std::max(b, std::fabs(e.value_));
    return b;
}

double value_at(const SparseRow &r, std::size_t k) {
    return r.real() ? r.reals_[k] : static_cast<double>(r.ints_[k]);
}

// A value at its place (the key of column and row).
using Keyed = Placed<std::uint64_t, double>;

// Sorts by key, keeping the order of equal keys: a radix sort over the bits the keys use (a
// comparison sort of the few entries of a product).
void sort_by_key(std::vector<Keyed> &v) {
    if (v.size() < 64) {
        std::stable_sort(v.begin(), v.end(),
                         [](const Keyed &x, const Keyed &y) { return x.key_ < y.key_; });
        return;
    }
    std::uint64_t used = 0;
    for (const Keyed &k : v) used |= k.key_;
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    std::vector<Keyed> other(v.size());
    std::vector<std::size_t> count(kBuckets);
    for (int shift = 0; shift < 64 && (used >> shift) != 0; shift += kBits) {
        std::fill(count.begin(), count.end(), 0);
        for (const Keyed &k : v) ++count[(k.key_ >> shift) & (kBuckets - 1)];
        std::size_t at = 0;
        for (std::size_t &c : count) {
            const std::size_t n = c;
            c = at;
            at += n;
        }
        for (const Keyed &k : v) other[count[(k.key_ >> shift) & (kBuckets - 1)]++] = k;
        v.swap(other);
    }
}

// The left-to-right sum of the items at every place, with the places whose sum is 0 dropped:
// what the library's pairwise sums of the items give (see the header). The first item (the part
// a chain has computed so far, often the largest) is in order already: the others are sorted and
// merged into it, so a chain folded again and again costs its length each time, not a sort.
std::vector<QuadEntry> folded(const std::vector<std::pair<const Node *, bool>> &items) {
    std::size_t total = 0;
    for (std::size_t i = 1; i < items.size(); ++i) total += items[i].first->entries_.size();
    // In the items' order, which the sort keeps at each place.
    std::vector<Keyed> terms;
    terms.reserve(total);
    for (std::size_t i = 1; i < items.size(); ++i)
        for (const QuadEntry &e : items[i].first->entries_)
            terms.push_back({key_of(e.col_, e.row_), items[i].second ? -e.value_ : e.value_});
    sort_by_key(terms);
    const std::vector<QuadEntry> &first = items[0].first->entries_;
    const bool negated = items[0].second;
    std::vector<QuadEntry> out;
    out.reserve(first.size() + terms.size());
    sums_by_place<std::uint64_t, double>(
        first.size(),
        [&](std::size_t i) {
            return Keyed{key_of(first[i].col_, first[i].row_),
                         negated ? -first[i].value_ : first[i].value_};
        },
        terms.size(), [&](std::size_t k) { return terms[k]; }, nullptr,
        [&](std::uint64_t key, double sum) { out.push_back(entry_of(key, sum)); });
    return out;
}

// Computes the entries of `top` and of the sums below it that it needs. Each sum's chain of
// left operands is read as one fold; an operand on the right that is itself a sum not yet
// computed is computed first (it was added as a whole), with a stack of its own rather than
// recursion.
void compute(Node *top) {
    std::vector<Node *> todo{top};
    std::vector<std::pair<const Node *, bool>> items;
    while (!todo.empty()) {
        Node *x = todo.back();
        if (x->done_) {
            todo.pop_back();
            continue;
        }
        items.clear();
        bool waiting = false;
        bool negated = false;
        const Node *y = x;
        while (!y->done_) {
            Node *right = y->right_.get();
            items.emplace_back(right, negated != y->right_negated_);
            if (!right->done_) {
                todo.push_back(right);
                waiting = true;
            }
            negated = negated != y->left_negated_;
            y = y->left_.get();
        }
        if (waiting) continue;
        items.emplace_back(y, negated);
        std::reverse(items.begin(), items.end());
        x->entries_ = folded(items);
        x->stored_ = x->entries_.size();
        x->done_ = true;
        std::shared_ptr<Node> left = std::move(x->left_), right = std::move(x->right_);
        todo.pop_back();
    }
}

bool all_finite(const std::vector<QuadEntry> &entries) {
    return std::all_of(entries.begin(), entries.end(),
                       [](const QuadEntry &e) { return std::isfinite(e.value_); });
}

std::shared_ptr<Node> leaf(std::int64_t n, IndexType index, std::vector<QuadEntry> entries) {
    auto node = std::make_shared<Node>();
    node->n_ = n;
    node->index_ = index;
    node->bound_ = bound_of(entries);
    node->done_ = true;
    node->stored_ = entries.size();
    node->entries_ = std::move(entries);
    return node;
}

}  // namespace

QuadraticPart::~QuadraticPart() = default;

std::optional<QuadraticPart> QuadraticPart::product(const SparseRow &a, const SparseRow &b,
                                                    IndexType index) {
    if (a.length_ != b.length_) return std::nullopt;
    // qc = a b' with its products that are 0 dropped (the library's matrix product stores no
    // zero), and qc' beside it; the sum adds the two at each place and drops a sum of 0.
    std::vector<Keyed> parts;
    parts.reserve(2 * a.nnz() * b.nnz());
    for (std::size_t i = 0; i < a.nnz(); ++i) {
        const double ai = value_at(a, i);
        for (std::size_t j = 0; j < b.nnz(); ++j) {
            const double p = ai * value_at(b, j);
            if (p == 0.0) continue;
            parts.push_back({key_of(b.cols_[j], a.cols_[i]), p});
            parts.push_back({key_of(a.cols_[i], b.cols_[j]), p});
        }
    }
    sort_by_key(parts);
    std::vector<QuadEntry> entries;
    entries.reserve(parts.size());
    // At most two at a place: one of qc, one of qc'. Scaled after the sum: a half that
    // underflows to 0 stays stored, as the library keeps the structure of a matrix times a number.
    sums_by_place<std::uint64_t, double>(
        0, [&](std::size_t k) { return parts[k]; }, parts.size(),
        [&](std::size_t k) { return parts[k]; }, nullptr,
        [&](std::uint64_t key, double sum) { entries.push_back(entry_of(key, 0.5 * sum)); });
    if (!all_finite(entries)) return std::nullopt;
    return QuadraticPart(leaf(a.length_, index, std::move(entries)));
}

QuadraticPart QuadraticPart::of(QuadEntries entries) {
    return QuadraticPart(leaf(entries.n_, entries.index_, std::move(entries.entries_)));
}

std::optional<QuadraticPart> QuadraticPart::sum(const QuadraticPart &a, const QuadraticPart &b,
                                                bool minus) {
    if (a.n() != b.n()) return std::nullopt;
    // A sum is the same either way round (at each place x + y is y + x, to the bit): a total
    // added to a shorter part (`e = t + e`) goes on from the total's chain.
    if (!minus && b.node_->stored_ > a.node_->stored_) return sum(b, a, false);
    auto node = std::make_shared<Node>();
    node->n_ = a.n();
    node->index_ = a.index() == IndexType::kInt64 || b.index() == IndexType::kInt64
                       ? IndexType::kInt64
                       : IndexType::kInt32;
    node->bound_ = a.node_->bound_ + b.node_->bound_;
    node->left_ = a.node_;
    node->left_negated_ = a.negated_;
    node->right_ = b.node_;
    node->right_negated_ = b.negated_ != minus;
    const Node &l = *a.node_, &r = *b.node_;
    node->stored_ = l.stored_ + r.stored_;
    node->base_ = l.done_ ? l.stored_ : l.base_;
    node->pending_ = (l.done_ ? 0 : l.pending_) + r.stored_;
    const bool small = l.done_ && r.done_ && node->stored_ <= kSmallSum;
    const bool due = fold_due(node->base_, node->pending_);
    if (node->bound_ > kLazyBound || small || due) {
        compute(node.get());
        if (!all_finite(node->entries_)) return std::nullopt;
        node->bound_ = bound_of(node->entries_);
    }
    return QuadraticPart(std::move(node));
}

QuadraticPart QuadraticPart::negated() const { return QuadraticPart(node_, !negated_); }

std::optional<QuadraticPart> QuadraticPart::scaled(double k) const {
    QuadEntries q = entries();
    for (QuadEntry &e : q.entries_) e.value_ *= k;
    if (!all_finite(q.entries_)) return std::nullopt;
    return of(std::move(q));
}

std::int64_t QuadraticPart::n() const { return node_->n_; }
IndexType QuadraticPart::index() const { return node_->index_; }

QuadEntries QuadraticPart::entries() const {
    compute(node_.get());
    QuadEntries q;
    q.n_ = node_->n_;
    q.index_ = node_->index_;
    q.entries_ = node_->entries_;
    if (negated_)
        for (QuadEntry &e : q.entries_) e.value_ = -e.value_;
    return q;
}

std::optional<Compressed> hessian(const Coo &q) {
    Compressed h = compressed_columns(q);
    if (q.nnz() == 0) return h;
    std::optional<Values> doubled = scaled_values(h.values_, Number::of_int(2));
    if (!doubled) return std::nullopt;
    h.values_ = std::move(*doubled);
    return h;
}

std::optional<Compressed> hessian(const QuadEntries &q, std::int64_t columns) {
    // Q' beside Q, added place by place (either order gives the same float), sums of 0 dropped.
    std::vector<Keyed> parts;
    parts.reserve(2 * q.nnz());
    for (const QuadEntry &e : q.entries_) {
        if (e.col_ >= columns || e.row_ >= columns) return std::nullopt;
        parts.push_back({key_of(e.col_, e.row_), e.value_});
        parts.push_back({key_of(e.row_, e.col_), e.value_});
    }
    sort_by_key(parts);
    Compressed h;
    h.rows_ = h.cols_ = columns;
    h.index_ = combined_index(q.index_, q.index_, 2 * q.nnz());
    h.values_.type_ = Dtype::kFloat64;
    h.indptr_.assign(static_cast<std::size_t>(columns) + 1, 0);
    sums_by_place<std::uint64_t, double>(
        0, [&](std::size_t k) { return parts[k]; }, parts.size(),
        [&](std::size_t k) { return parts[k]; }, nullptr,
        [&](std::uint64_t key, double sum) {
            const QuadEntry e = entry_of(key, sum);
            h.indices_.push_back(e.row_);
            h.values_.floats_.push_back(sum);
            ++h.indptr_[static_cast<std::size_t>(e.col_) + 1];
        });
    for (std::size_t c = 1; c < h.indptr_.size(); ++c) h.indptr_[c] += h.indptr_[c - 1];
    return h;
}

}  // namespace zk::linear
