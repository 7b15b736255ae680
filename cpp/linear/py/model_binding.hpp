// What both linear generations' LinearModel classes bind alike: the start values, the results,
// the written model and the strict choice of a row's bound, and the writable fields over the
// members both model types hold. Each generation registers the rest itself (its blocks, rows,
// objective and `solve`) and names its column count as it always has.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "common/module_globals.hpp"
#include "common/numbers.hpp"
#include "linear/py/hand_off.hpp"

namespace zk::linear {

// `Model` holds the engine's solver `linsolver_model_`, the names taken `used_vars_`, the blocks
// by name `variables_`, its answers `state_` and the number of its columns at `ColumnCount`.
// `G` are its module's globals; `Columns` reads where a block's columns lie.
template <typename Model, const ModuleGlobals &G, nb::object Model::*ColumnCount, ColumnsOf Columns>
struct ModelBinding {
    using Class = nb::class_<Model>;

    static int64_t column_count(const Model &self) { return index_int64(self.*ColumnCount); }

    static nb::object solve(Model &self, OnFailure on_failure) {
        return linear::solve(G, self.linsolver_model_, self.state_, column_count(self), on_failure);
    }

    // set_solution, the generation's `solve` (registered by `bind_solve(cls)`), then what reads
    // the answer, in the classes' order.
    template <typename BindSolve>
    static void bind_solving(Class &cls, BindSolve &&bind_solve) {
        using namespace nb::literals;
        cls.def(
            "set_solution", &set_solution, "variable_name"_a.none(), "solution"_a.none(),
            nb::sig("def set_solution(self, variable_name: str, solution: np.ndarray) -> None"));
        bind_solve(cls);
        cls.def_prop_ro("objective_value", &objective_value,
                        nb::for_getter(nb::sig("def objective_value(self) -> float")))
            .def("get_linsolver_solution", &get_linsolver_solution,
                 nb::sig("def get_linsolver_solution(self) -> linsolver.LinsolverSolution"))
            .def("get_result", &get_result, "variable_name"_a.none(),
                 nb::sig("def get_result(self, variable_name: str) -> np.ndarray"))
            .def("write_model", &write_model, "model_path"_a.none(),
                 nb::sig("def write_model(self, model_path: Path | str) -> None"))
            .def_static("_LinearModel__set_border", &set_border, "first_border"_a.none(),
                        "second_border"_a.none(),
                        nb::sig("def _LinearModel__set_border(first_border, second_border)"));
    }

    // The fields, under their Python names; writable so that a program (or a test) can put the
    // model into any state the operations reach. The column count goes under
    // `column_count_name`, the generation's own fields (`bind_own(cls)`) after the blocks.
    template <typename BindOwn>
    static void bind_fields(Class &cls, const char *column_count_name, BindOwn &&bind_own) {
        bind_field<&Model::linsolver_model_>(cls, "_linsolver_model");
        bind_field<&Model::used_vars_>(cls, "_used_vars");
        bind_field<ColumnCount>(cls, column_count_name);
        bind_field<&Model::variables_>(cls, "_variables");
        bind_own(cls);
        bind_field<&ModelState::prev_solution_>(cls, "_prev_solution");
        bind_field<&ModelState::solution_>(cls, "_solution");
        bind_field<&ModelState::solution_values_>(cls, "_solution_values");
        bind_field<&ModelState::objective_value_>(cls, "_objective_value");
    }

    static void bind_fields(Class &cls, const char *column_count_name) {
        bind_fields(cls, column_count_name, [](Class &) {});
    }

    // One writable field: a member of the model or of its answers.
    template <auto Member>
    static void bind_field(Class &cls, const char *name) {
        using namespace nb::literals;
        cls.def_prop_rw(
            name, [](Model &self) -> nb::object { return field<Member>(self); },
            [](Model &self, nb::object value) { field<Member>(self) = std::move(value); },
            "value"_a.none());
    }

  private:
    template <auto Member>
    static nb::object &field(Model &self) {
        if constexpr (std::is_same_v<decltype(Member), nb::object ModelState::*>)
            return self.state_.*Member;
        else
            return self.*Member;
    }

    static void set_solution(Model &self, nb::object variable_name, nb::object solution) {
        set_start_values(G, self.state_, column_count(self), self.variables_, variable_name,
                         Columns, solution);
    }

    static nb::object objective_value(const Model &self) {
        return linear::objective_value(G, self.state_);
    }

    static nb::object get_linsolver_solution(const Model &self) {
        return engine_solution(G, self.state_);
    }

    static nb::object get_result(const Model &self, nb::object variable_name) {
        return block_result(G, self.state_, self.variables_, variable_name, Columns);
    }

    static void write_model(const Model &self, nb::object model_path) {
        linear::write_model(G, self.linsolver_model_, model_path);
    }
};

}  // namespace zk::linear
