// The texts of zk_encoder.linear_parser2._expression: its own messages, and the shared ones it
// names.
#pragma once

#include "linear/py/rules.hpp"

namespace zk::lp2 {

// Messages of the row.
inline constexpr const char *kRowNotCsr = "Linear coefficients must be a csr array";
inline constexpr const char *kConstantNotNumber = "Constant must be a float or int number";
inline constexpr const char *kQuadraticNotCsc = "Quadratic coefficients must be a csc array";
inline constexpr const char *kRowOperandBounded =
    "Operations with expressions with defined boundaries are not allowed.";
inline constexpr const char *kRowOperandType =
    "Type 'float', 'int' or 'LinearExpression' is expected for left side of expression";
inline constexpr const char *kQuadraticProduct =
    "Creating a quadratic expression is only available for linear expressions";
inline constexpr const char *kRowHasLower = "The expression already has a lower bound set.";
inline constexpr const char *kRowHasUpper = "The expression already has a upper bound set.";

// Shared by rows (==) and blocks (every bound guard).
inline constexpr const char *kHasBoundary = "The expression already has one of the boundaries set.";

// Messages of the block.
inline constexpr const char *kBlockHasLower = "The expression already has a lower bounds set.";
inline constexpr const char *kBlockHasUpper = "The expression already has a upper bounds set.";
inline constexpr const char *kElementCount = "Expression smust have the same number of elements.";
inline constexpr const char *kBlockOperandType =
    "Type 'float', 'int' or 'LinearExpressionsArr' is expected for left side of expression";
inline constexpr const char *kBlockFactorType =
    "Type 'float' or 'int' is expected for left side of expression";
inline constexpr const char *kConstantsLength =
    "constants and linear_coeffients must have the same number of elements.";
inline constexpr const char *kBlockNotCsr2d =
    "Linear coefficients must be a csr array with 2 dimensions.";
inline constexpr const char *kUndefinedType = "Undefined type ";
inline constexpr const char *kDotArguments =
    "One of the arguments must be of type 'LinearExpressionsArr', the other 'np.ndarray'";

using linear::kCoefficient;
using linear::kConstant;
using linear::kEquationBound;
using linear::kLowerBound;
using linear::kUpperBound;

inline constexpr const char *kRowClass = "LinearExpression";
inline constexpr const char *kBlockClass = "LinearExpressionsArr";

// A bounded row or block is a finished constraint, not a truth value: without this, `1 <= e <= 5`
// would keep only its second bound and `e != 1` would be silently false.
inline constexpr const char *kBoundedTruth =
    "An expression with defined boundaries has no truth value: state each bound with its own "
    "comparison, without chained comparisons or '!='";

}  // namespace zk::lp2
