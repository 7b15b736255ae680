// When the chains of sums that running totals keep (row_total.hpp, quadratic.hpp) are computed:
// the rules both hold, in one place. Python-free.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>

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

}  // namespace zk::linear
