// A sparse row that sums make, kept so that a running total costs what its terms hold: the
// host's sum() of n rows, and `e += t` in a loop, where the left operand stays held (by the
// program's own name for it) and may be read, or added to, again.
//
// A sum is one node that refers to its left operand's node and to its right operand's computed
// row, not a copy of either: no operand is copied or changed, so a total a program still holds is
// what it was, whatever is added to it later. A node's row is computed when first asked for: the
// terms down its chain of left operands added in one pass onto the nearest computed row
// (folded_rows, which gives what merged_rows gives step by step); and at once where the terms
// waiting reach an eighth of that row (each fold merges what waits into it, so a chain of any
// length costs its entries a few times over, and keeps few nodes alive). The chain waits only for
// rows that the fold takes (onto float64 values rows of any dtype, onto integers integers) whose
// sums cannot leave the float range or int64, nor their entries 32-bit indices; any other sum is
// merged at once.
//
// A total that alone holds its computed row (nothing else refers to its node) is extended in
// place where the right operand's columns lie past the row's (appended_rows): integer rows too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "linear/sparse_row.hpp"

namespace zk::linear {

class RowTotal {
  public:
    explicit RowTotal(SparseRow row);

    // The row: computed at the first call and kept.
    const SparseRow &row() const;
    std::int64_t length() const;

    // a ± b as a new total that refers to both and changes neither (a + b goes on from the
    // longer one's chain); std::nullopt where merged_rows gives none (rows of different lengths,
    // a real result past the float range).
    static std::optional<RowTotal> sum(const RowTotal &a, const RowTotal &b, bool minus);

    // this ± b into this total itself: in place where it alone holds its computed row and
    // appended_rows takes b, otherwise as sum(); as sum() at once where sum() goes on from b's
    // chain (b is never computed only to be appended). False, and the total as it was, where
    // sum() gives none.
    bool extend(const RowTotal &b, bool minus);

    RowTotal(const RowTotal &) = default;
    RowTotal(RowTotal &&) = default;
    RowTotal &operator=(const RowTotal &) = default;
    RowTotal &operator=(RowTotal &&) = default;
    ~RowTotal();

    struct Node;

  private:
    explicit RowTotal(std::shared_ptr<Node> node) : node_(std::move(node)) {}

    std::shared_ptr<Node> node_;
};

}  // namespace zk::linear
