// The templates by which the first linear generation's operators join their operands' texts:
// "e + f", "e - (f)", "e + k", "e - k", "(e) * (f)" (and "k * (e)", texts/product.hpp). The
// parentheses keep a right operand whole where the host's precedence would split it. One owner
// for the operators that write a text from its pieces and for the texts written from a value.
#pragma once

namespace zk::texts {

inline constexpr char kPlus[] = " + ";
inline constexpr char kMinus[] = " - ";
inline constexpr char kOpen[] = "(";
inline constexpr char kClose[] = ")";
// Between the two parenthesised factors of a product of expressions.
inline constexpr char kTimesBetween[] = ") * (";

}  // namespace zk::texts
