// The texts of zk_encoder.linear_parser.linear_expression's refusals.
#pragma once

namespace zk::lp1::expressions {

constexpr const char *kNotExpressionOperand =
    "Type 'LinearExpression' is expected for left side of expression";
constexpr const char *kBoundedFinal =
    "It is forbidden to change the formula after setting the boundaries";
constexpr const char *kSumNotExpression =
    "Type 'LinearExpression' is expected for variable 'expression'";
constexpr const char *kSumItNotSequence = "Use an iterable sequence as SumIt input argument";
constexpr const char *kSumItEmpty = "The input sequence has zero length";
constexpr const char *kSumItNotExpressions =
    "Variable 'expressions' must contain only objects of type 'LinearExpression'";
// A chained comparison `1 <= e <= 5` is the host's `(1 <= e) and (e <= 5)`: if a bounded
// expression were true, the first bound would be dropped without a word.
constexpr const char *kBoundedTruth =
    "A bounded linear expression has no truth value: a chained comparison such as "
    "'1 <= x <= 5' would lose a bound; give both bounds to add_constraint (lo=..., hi=...)";

}  // namespace zk::lp1::expressions
