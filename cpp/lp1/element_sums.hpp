// The values of the small expressions a program makes by the million: an element times a number,
// the product of two such, and a sum or difference written left to right of those and numbers
// (`x[i] * x[i] + 0.5 * x[i] * x[i + 1] - x[i]`), each exactly as the polynomial arithmetic of
// polynomial.hpp computes it step by step, which is how the text of such an expression evaluates.
//
// That arithmetic never reads a column's number: it only compares columns (sorting and merging
// entries) and takes the largest of the extents (a column's element has the extent column + 1).
// So the value of such an expression is the value of the same expression over the columns
// 0, 1, 2, ... in the same order, with every column and every extent mapped back to the
// expression's own. Each form (the expression's structure, its numbers and the order of its
// columns) is computed once, by the arithmetic itself, and its value moved to the columns of each
// expression of that form: a target of a million such terms with a few forms computes a few.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lp1/polynomial.hpp"

namespace zk::lp1 {

// The element at `column_` (0 or more, of int32 extent), times `factor_` where `scaled_`: an int
// within 64 bits or a float.
struct ScaledElement {
    std::int32_t column_ = -1;
    bool scaled_ = false;
    Number factor_;
};

// One scaled element, or (`product_`) the product left_ * right_.
struct ElementTerm {
    ScaledElement left_;
    ScaledElement right_;
    bool product_ = false;
};

// One step of a sum written left to right: a term or (`is_number_`) a number, added or
// (`subtract_`) subtracted. The first step is a term, taken as it is.
struct ElementSumStep {
    ElementTerm term_;
    Number number_;
    bool is_number_ = false;
    bool subtract_ = false;
};

// The value step by step, as the arithmetic computes it with every column as given (what the
// forms are computed with); std::nullopt where a step is left to the host.
std::optional<Polynomial> computed_value(const ElementSumStep *steps, std::size_t count);

// The values of such sums from the forms met so far.
class ElementSums {
  public:
    // The value of steps[0] ± steps[1] ± ..., valid until the next call; null where the
    // arithmetic leaves a step to the host (or a number is an int beyond 64 bits).
    const Polynomial *value(const ElementSumStep *steps, std::size_t count);

  private:
    struct KeyHash {
        std::size_t operator()(const std::vector<std::uint64_t> &key) const;
    };
    // The forms kept at most; past them, the forms are computed again from scratch.
    static constexpr std::size_t kForms = 256;

    bool form_of(const ElementSumStep *steps, std::size_t count);
    void move_to_columns(const Polynomial &form);

    std::unordered_map<std::vector<std::uint64_t>, std::optional<Polynomial>, KeyHash> forms_;
    // The present expression's distinct columns in order, its form's key and its steps over the
    // form's columns (reused from call to call).
    std::vector<std::int32_t> columns_;
    std::vector<std::uint64_t> key_;
    std::vector<ElementSumStep> ranked_;
    Polynomial value_;
};

}  // namespace zk::lp1
