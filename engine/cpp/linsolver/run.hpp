// One run of a LinearSolver: the model handed to HiGHS, solved, its results copied back, and
// the reason logged when it gives no optimal answer.
#pragma once

#include "linsolver/solver.hpp"

namespace se::linsolver {

// run: solves the model; the results replace the last run's.
void run(LinearSolver &s);

}  // namespace se::linsolver
