// The LinearSolver's calls that change its model: each reads its arguments, checks their
// lengths and hands them to the model, which checks them whole before it keeps anything.
#pragma once

#include <nanobind/nanobind.h>

#include "linsolver/solver.hpp"

namespace se::linsolver {

void add_vars(LinearSolver &s, nb::handle n_obj, nb::handle lower_obj, nb::handle upper_obj);
void change_integrality(LinearSolver &s, nb::handle n_obj, nb::handle cols_obj,
                        nb::handle types_obj);
void add_row(LinearSolver &s, nb::handle lower_obj, nb::handle upper_obj, nb::handle count_obj,
             nb::handle indices_obj, nb::handle values_obj);
void add_rows(LinearSolver &s, nb::handle m_obj, nb::handle lower_obj, nb::handle upper_obj,
              nb::handle count_obj, nb::handle starts_obj, nb::handle indices_obj,
              nb::handle values_obj);
void change_sense(LinearSolver &s, nb::handle sense);
void change_col_cost(LinearSolver &s, nb::handle col_obj, nb::handle cost_obj);
void change_cols_cost(LinearSolver &s, nb::handle n_obj, nb::handle cols_obj, nb::handle costs_obj);
void pass_hessian(LinearSolver &s, nb::handle dim_obj, nb::handle count_obj, nb::handle format_obj,
                  nb::handle starts_obj, nb::handle indices_obj, nb::handle values_obj);
// setSolution: the start vector from a record's col_value (None or empty removes it).
void set_solution(LinearSolver &s, nb::handle solution);

}  // namespace se::linsolver
