// The state of one LinearSolver: its model, its options and the results of its last run, with
// HiGHS's model statuses by which the results are told.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/lin_model.hpp"

namespace se::linsolver {

namespace nb = nanobind;
namespace lin = se::lin;

// HiGHS's model statuses, whose numbers LinsolverModelStatus keeps.
enum ModelStatus : int32_t {
    kNotset = 0,
    kLoadError = 1,
    kModelError = 2,
    kPresolveError = 3,
    kSolveError = 4,
    kPostsolveError = 5,
    kModelEmpty = 6,
    kOptimal = 7,
    kInfeasible = 8,
    kUnboundedOrInfeasible = 9,
    kUnbounded = 10,
    kObjectiveBound = 11,
    kObjectiveTarget = 12,
    kTimeLimit = 13,
    kIterationLimit = 14,
    kUnknown = 15,
    kSolutionLimit = 16,
    kInterrupt = 17,
    kMemoryLimit = 18,
};
inline constexpr const char *kStatusNames[] = {
    "kNotset",          "kLoadError",
    "kModelError",      "kPresolveError",
    "kSolveError",      "kPostsolveError",
    "kModelEmpty",      "kOptimal",
    "kInfeasible",      "kUnboundedOrInfeasible",
    "kUnbounded",       "kObjectiveBound",
    "kObjectiveTarget", "kTimeLimit",
    "kIterationLimit",  "kUnknown",
    "kSolutionLimit",   "kInterrupt",
    "kMemoryLimit",
};
inline constexpr int32_t kStatusCount = 19;
inline constexpr int32_t kHighsInterruptStatus = 19;  // HiGHS's second interrupt status

struct Option {
    std::string name_;
    nb::object value_;
};

struct LinearSolver {
    lin::Model model_;
    std::vector<Option> options_;  // in the order first set; a later value replaces the earlier

    // Results of the last run.
    int32_t status_ = kNotset;
    bool value_valid_ = false, dual_valid_ = false;
    std::vector<double> col_value_, col_dual_, row_value_, row_dual_;
    bool info_valid_ = false;
    double objective_ = 0.0, mip_dual_bound_ = 0.0, mip_gap_ = 0.0;
    double max_primal_infeasibility_ = 0.0, max_dual_infeasibility_ = 0.0;
    double max_integrality_violation_ = 0.0;
    double run_time_ = 0.0;  // seconds HiGHS spent in its run
    int64_t mip_node_count_ = 0, simplex_iteration_count_ = 0, ipm_iteration_count_ = 0;
    int64_t qp_iteration_count_ = 0, crossover_iteration_count_ = 0;
    int32_t primal_solution_status_ = 0, dual_solution_status_ = 0;
};

}  // namespace se::linsolver
