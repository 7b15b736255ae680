// The module's classes made through the interpreter (its enumerations, and the dataclasses of a
// run's solution and figures) and the records a LinearSolver hands out.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

#include "linsolver/solver.hpp"

namespace se::linsolver {

// Makes LinsolverVarType, ObjSense, HessianFormat, LinsolverModelStatus, LinsolverSolution and
// LinsolverInfo in the module `m`.
void register_records(nb::module_ &m);

// The LinsolverModelStatus member of a status.
nb::object status_member(int32_t status);

// getSolution: a new LinsolverSolution of the last run.
nb::object solution_record(const LinearSolver &s);

// getInfo: a new LinsolverInfo of the last run.
nb::object info_record(const LinearSolver &s);

}  // namespace se::linsolver
