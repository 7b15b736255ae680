// The rows of a block's tree of picks and sums. Picked rows are canonical, and so is every such
// sum, so each step is the sparse library's own canonical case; its results have 32-bit indices
// while all counts fit.
#include "linear/block_tree.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <unordered_map>
#include <utility>

#include "linear/sum_rules.hpp"

namespace zk::linear {

NativeCsr picked_rows(const BlockNode &c) {
    NativeCsr m;
    m.width_ = c.float_ ? Dtype::kFloat64 : Dtype::kInt32;
    m.starts_.resize(static_cast<size_t>(c.rows_) + 1);
    for (size_t r = 0; r < m.starts_.size(); ++r) m.starts_[r] = static_cast<int32_t>(r);
    m.cols_ = c.cols_;
    if (c.float_)
        m.reals_.assign(c.cols_.size(), 1.0);
    else
        m.ints_.assign(c.cols_.size(), 1);
    return m;
}

// A node may be shared (`s + s`), so each is computed once per call and its arrays are dropped as
// soon as its last user in the tree has them; the tree is walked without recursion, however deep
// it is.
NativeCsr evaluate(const BlockNode &root) {
    std::unordered_map<const BlockNode *, int64_t> users;
    std::vector<const BlockNode *> stack{&root};
    users[&root] = 1;
    while (!stack.empty()) {
        const BlockNode *c = stack.back();
        stack.pop_back();
        if (c->kind_ != BlockNode::Kind::kSum) continue;
        for (const BlockNode *child : {c->left_, c->right_})
            if (users[child]++ == 0) stack.push_back(child);
    }
    std::unordered_map<const BlockNode *, NativeCsr> done;
    std::vector<std::pair<const BlockNode *, bool>> todo{{&root, false}};
    while (!todo.empty()) {
        auto [c, expanded] = todo.back();
        todo.pop_back();
        if (done.count(c)) continue;
        if (c->kind_ == BlockNode::Kind::kPicked) {
            done.emplace(c, picked_rows(*c));
            continue;
        }
        const BlockNode *l = c->left_, *r = c->right_;
        if (!expanded) {
            todo.push_back({c, true});
            todo.push_back({r, false});
            todo.push_back({l, false});
            continue;
        }
        NativeCsr sum = merged(view(done.at(l)), view(done.at(r)), c->minus_, c->rows_);
        done.emplace(c, std::move(sum));
        for (const BlockNode *child : {l, r})
            if (--users[child] == 0) done.erase(child);
    }
    return std::move(done.at(&root));
}

// A picked block enters the result with its weight (the signed number of its ways to the top),
// and each entry of the result is the weighted count of the picks of its row and column. The
// library's sums give exactly that: every value along the way is an integer below 2^31, which
// float64 and int32 hold exactly, and an entry that is 0 at some step and left out adds nothing
// later.
bool counted_rows(const BlockNode &root, NativeCsr &out) {
    constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
    // Parents before children: the reverse of a depth-first finishing order.
    std::vector<const BlockNode *> order;
    std::unordered_map<const BlockNode *, bool> seen;
    std::vector<std::pair<const BlockNode *, bool>> todo{{&root, false}};
    while (!todo.empty()) {
        auto [c, finished] = todo.back();
        todo.pop_back();
        if (finished) {
            order.push_back(c);
            continue;
        }
        if (seen[c]) continue;
        seen[c] = true;
        todo.push_back({c, true});
        if (c->kind_ == BlockNode::Kind::kSum) {
            todo.push_back({c->right_, false});
            todo.push_back({c->left_, false});
        }
    }
    std::unordered_map<const BlockNode *, int64_t> weight, ways;
    weight[&root] = 1;
    ways[&root] = 1;
    std::vector<const BlockNode *> leaves;
    int64_t entries = 0, total_ways = 0;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const BlockNode *c = *it;
        const int64_t w = weight[c], n = ways[c];
        if (c->kind_ != BlockNode::Kind::kSum) {
            total_ways += n;
            if (total_ways > kLimit) return false;
            if (w != 0) {
                leaves.push_back(c);
                entries += c->rows_;
            }
            continue;
        }
        // The same block may stand on both sides (`a - a`).
        const std::pair<const BlockNode *, int64_t> sides[] = {{c->left_, w},
                                                               {c->right_, c->minus_ ? -w : w}};
        for (const auto &[child, share] : sides) {
            weight[child] += share;
            int64_t &cn = ways[child];
            cn += n;
            if (cn > kLimit) return false;
        }
    }
    if (entries > kLimit) return false;
    // Every picked block holds one entry in every row: row r gathers entry r of each of them,
    // ascending by column unless the blocks came in another order.
    const auto rows = static_cast<size_t>(root.rows_);
    const size_t per_row = leaves.size();
    std::vector<int32_t> leaf_weight(per_row);
    for (size_t l = 0; l < per_row; ++l) leaf_weight[l] = static_cast<int32_t>(weight[leaves[l]]);
    out.starts_.assign(rows + 1, 0);
    out.cols_.resize(static_cast<size_t>(entries));
    std::vector<int64_t> values(static_cast<size_t>(entries));
    std::vector<std::pair<int32_t, int32_t>> row;  // (column, weight) of a row to be sorted
    size_t at = 0;
    for (size_t r = 0; r < rows; ++r) {
        int32_t *cols = out.cols_.data() + at;
        int64_t *sums = values.data() + at;
        bool ascending = true;
        for (size_t l = 0; l < per_row; ++l) {
            cols[l] = leaves[l]->cols_[r];
            sums[l] = leaf_weight[l];
            ascending = ascending && (l == 0 || cols[l - 1] <= cols[l]);
        }
        if (!ascending) {
            row.clear();
            for (size_t l = 0; l < per_row; ++l)
                row.emplace_back(cols[l], static_cast<int32_t>(sums[l]));
            std::sort(row.begin(), row.end(),
                      [](const auto &x, const auto &y) { return x.first < y.first; });
            for (size_t l = 0; l < per_row; ++l) {
                cols[l] = row[l].first;
                sums[l] = row[l].second;
            }
        }
        // Entries of one column added up, in place (a sum is written where its entries were).
        size_t kept = 0;
        sums_by_place<int32_t, int64_t>(
            0, [](size_t) { return Placed<int32_t, int64_t>{}; }, per_row,
            [&](size_t k) { return Placed<int32_t, int64_t>{cols[k], sums[k]}; }, nullptr,
            [&](int32_t c, int64_t v) {
                cols[kept] = c;
                sums[kept] = v;
                ++kept;
            });
        at += kept;
        out.starts_[r + 1] = static_cast<int32_t>(at);
    }
    out.cols_.resize(at);
    values.resize(at);
    if (root.float_) {
        out.width_ = Dtype::kFloat64;
        out.reals_.assign(values.begin(), values.end());
    } else {
        out.width_ = Dtype::kInt32;
        out.ints_ = std::move(values);
    }
    return true;
}

NativeCsr tree_rows(const BlockNode &root) {
    NativeCsr m;
    if (!counted_rows(root, m)) m = evaluate(root);
    return m;
}

}  // namespace zk::linear
