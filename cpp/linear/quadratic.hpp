// Quadratic parts x'Qx in C++ alone, and the Hessian both linear generations hand the engine.
//
// The second generation's rows carry Q as an n x n csc_array made by the sparse library: the
// product of two rows is `(0.5 * (qc + qc.T)).tocsc()` of their outer product qc, and sums,
// differences, negations and multiples of rows combine their Qs as the library's csc arithmetic
// does. Made that way, every product costs as much as the process has columns (n is the width of
// the rows, every column of every model). QuadraticPart holds the same matrix as its stored
// entries only, with exactly the values, order and explicit zeros the library's operations give,
// so a product costs what its rows hold and the matrix is made only when a program reads it.
//
// A sum is kept as a node over its operands (a program adds ten thousand terms one at a time, and
// merging the growing sum at every step would cost the square of its length); its entries are
// computed once, when first asked for. The library adds two compressed arrays entry by entry, in
// order, and stores only results that are not zero, so each place of a chain of sums
// ((q1 ± q2) ± q3) ... holds the left-to-right float sum of that place's values, and nothing
// where that sum is zero: an intermediate zero dropped and taken as 0 again gives the same float
// as the zero itself (0 + v and -0 + v are v). A sum whose operands could reach past the float
// range is computed at once instead, so that a result the library would refuse is known in the
// call that makes it.
//
// Python-free: the caller makes the arrays the library would hold, and decides which index dtype
// the library gives a product (it depends on the library's version).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "linear/sparse_row.hpp"
#include "linear/values.hpp"

namespace zk::linear {

// Q(row_, col_) = value_.
struct QuadEntry {
    std::int32_t col_ = 0;
    std::int32_t row_ = 0;
    double value_ = 0.0;
};

// The stored entries of an n x n csc_array of float64 values in its stored order: columns
// ascending, rows ascending within a column, each place at most once; explicit zeros included.
struct QuadEntries {
    std::int64_t n_ = 0;
    IndexType index_ = IndexType::kInt32;
    std::vector<QuadEntry> entries_;

    std::size_t nnz() const { return entries_.size(); }
};

class QuadraticPart {
  public:
    // The symmetric part of the outer product of two rows of one length over their values as
    // real ones, as the library makes it (products that are 0 dropped, then sums that are 0);
    // `index` is the index dtype the library gives it. std::nullopt for rows of different
    // lengths or a value past the float range.
    static std::optional<QuadraticPart> product(const SparseRow &a, const SparseRow &b,
                                                IndexType index);

    // A part given by its entries (canonical, as QuadEntries holds them).
    static QuadraticPart of(QuadEntries entries);

    // a ± b (a + b goes on from the longer one's chain); std::nullopt for parts of different
    // sizes or a value past the float range.
    static std::optional<QuadraticPart> sum(const QuadraticPart &a, const QuadraticPart &b,
                                            bool minus);

    // -q (zeros become -0.0, as numpy negates them).
    QuadraticPart negated() const;
    // k · q for a finite k, explicit zeros kept; std::nullopt for a value past the float range.
    std::optional<QuadraticPart> scaled(double k) const;

    std::int64_t n() const;
    IndexType index() const;

    // The entries, computed at the first call and kept.
    QuadEntries entries() const;

    QuadraticPart(const QuadraticPart &) = default;
    QuadraticPart(QuadraticPart &&) = default;
    QuadraticPart &operator=(const QuadraticPart &) = default;
    QuadraticPart &operator=(QuadraticPart &&) = default;
    ~QuadraticPart();

    struct Node;

  private:
    explicit QuadraticPart(std::shared_ptr<Node> node, bool negated = false)
        : node_(std::move(node)), negated_(negated) {}

    std::shared_ptr<Node> node_;
    bool negated_ = false;
};

// The Hessian of x'Qx that the engine takes (the solver minimises 1/2 x'Hx), in compressed
// columns: H = Q + Q', which is 2Q for the symmetric Qs the products make.

// 2Q as the first generation's `quadratic_coefficients` gives it (Q.tocsc(copy=True) times 2):
// explicit zeros kept, the values' dtype promoted as numpy promotes it; std::nullopt when doubling
// a value overflows (numpy warns then).
std::optional<Compressed> hessian(const Coo &q);

// Q + Q' of a symmetric Q, as the sparse library adds a csc_array and its transpose (the sums
// that are 0 dropped), over the model's first `columns` columns: the column pointers cut or
// extended to columns + 1 entries. std::nullopt when an entry lies at or past `columns`.
std::optional<Compressed> hessian(const QuadEntries &q, std::int64_t columns);

}  // namespace zk::linear
