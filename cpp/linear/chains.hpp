// The chains of sums that running totals keep (row_total.hpp, quadratic.hpp): when they are
// computed, and how a node lets its operands go; the rules both hold, in one place. Python-free.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace zk::linear {

// Sums whose operands' bounds stay below this cannot reach past the float range, whatever the
// number of terms a chain of them adds in order.
inline constexpr double kLazyBound = std::numeric_limits<double>::max() / 4;

// A chain is computed once the entries waiting on it reach an eighth of what it has computed
// (each fold merges what waits into it, so a chain of any length costs its entries a few times
// over, and keeps few nodes alive), and never for fewer than kLeastPending of them.
inline constexpr std::size_t kLeastPending = 256;

inline bool fold_due(std::size_t base, std::size_t pending) {
    return pending >= std::max(kLeastPending, base / 8);
}

// What a chain's node does as it goes: a program that adds ten thousand terms one at a time makes
// a chain as deep, so it is taken apart here without recursion, each node whose last holder this
// is giving up its operands (`left_`, `right_`) before it goes.
template <class Node>
void release_operands(Node &node) {
    std::vector<std::shared_ptr<Node>> pending;
    auto take = [&pending](std::shared_ptr<Node> &p) {
        if (p) pending.push_back(std::move(p));
    };
    take(node.left_);
    take(node.right_);
    while (!pending.empty()) {
        std::shared_ptr<Node> p = std::move(pending.back());
        pending.pop_back();
        if (p.use_count() == 1) {
            take(p->left_);
            take(p->right_);
        }
    }
}

}  // namespace zk::linear
