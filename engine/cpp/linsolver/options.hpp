// The options a program sets on a LinearSolver: each checked by HiGHS in the call that gives it,
// kept in the order first set, and read back by the run.
#pragma once

#include <nanobind/nanobind.h>

#include "linsolver/solver.hpp"

namespace se::linsolver {

// HiGHS's names of the options the run sets or reads itself.
inline constexpr const char *kOptionIntegralityTol = "mip_feasibility_tolerance";
inline constexpr const char *kOptionQpIterationLimit = "qp_iteration_limit";
inline constexpr const char *kOptionQpRegularization = "qp_regularization_value";

// setOptionValue: keeps the value HiGHS accepts for `name`, replacing an earlier one.
void set_option(LinearSolver &self, nb::handle name, nb::handle value);

bool has_option(const LinearSolver &s, const char *name);

// The value of a real option of the HiGHS solver `highs`, or `fallback` when it has none.
double option_double(nb::handle highs, const char *name, double fallback);

}  // namespace se::linsolver
