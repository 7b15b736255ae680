// Bindings of nubrix.sorn_engine.linsolver: the linear and quadratic mixed-integer solver
// LinearSolver, its solution and run records, enumerations and infinity. The model lives in
// C++ (core/lin_model.hpp); linsolver/ reads the arguments (arguments), keeps the options
// (options), hands the model to HiGHS through highspy (hand_off) and runs it (run).
#include <nanobind/nanobind.h>

#include <limits>

#include "bind.hpp"
#include "bind_support.hpp"
#include "linsolver/hand_off.hpp"
#include "linsolver/model_calls.hpp"
#include "linsolver/options.hpp"
#include "linsolver/records.hpp"
#include "linsolver/run.hpp"
#include "linsolver/solver.hpp"

namespace se {

using namespace se::linsolver;

void register_linsolver(nb::module_ &top) {
    nb::module_ m =
        make_submodule(top, "linsolver", "Linear and quadratic mixed-integer solver (on HiGHS)");
    engine_error(top);
    m.attr("kLinsolverInf") = std::numeric_limits<double>::infinity();
    register_records(m);

    nb::class_<LinearSolver>(m, "LinearSolver",
                             "A linear, quadratic or mixed-integer model and its last solution")
        .def(nb::init<>())
        .def("setOptionValue", &set_option, nb::arg("name"), nb::arg("value").none(),
             "Set a solver option by its HiGHS name")
        .def("addVars", &add_vars, nb::arg("num_new_col"), nb::arg("lower"), nb::arg("upper"),
             "Append columns with their bounds")
        .def("changeColsIntegrality", &change_integrality, nb::arg("num_set_entries"),
             nb::arg("indices"), nb::arg("integrality"), "Set the kinds of the listed columns")
        .def("addRow", &add_row, nb::arg("lower"), nb::arg("upper"), nb::arg("num_new_nz"),
             nb::arg("indices"), nb::arg("values"), "Append one row")
        // The same call under the name an engine gives it when it takes the entries as the
        // host's lists at no extra cost (the library then hands lists instead of arrays).
        .def("addRowList", &add_row, nb::arg("lower"), nb::arg("upper"), nb::arg("num_new_nz"),
             nb::arg("indices"), nb::arg("values"), "Append one row given as lists")
        .def("addRows", &add_rows, nb::arg("num_new_row"), nb::arg("lower"), nb::arg("upper"),
             nb::arg("num_new_nz"), nb::arg("starts"), nb::arg("indices"), nb::arg("values"),
             "Append rows given in compressed-row form")
        .def("changeObjectiveSense", &change_sense, nb::arg("sense"),
             "Minimise or maximise the objective")
        .def("changeColCost", &change_col_cost, nb::arg("col"), nb::arg("cost"),
             "Set the cost of one column")
        .def("changeColsCost", &change_cols_cost, nb::arg("num_set_entries"), nb::arg("indices"),
             nb::arg("cost"), "Set the costs of the listed columns")
        // One call for the costs a first-generation objective sets one by one otherwise.
        .def("changeColCostArrays", &change_cols_cost, nb::arg("num_set_entries"),
             nb::arg("indices"), nb::arg("cost"),
             "Set the costs of the listed columns, as changeColCost for each would")
        .def("passHessian", &pass_hessian, nb::arg("dim"), nb::arg("num_nz"), nb::arg("format"),
             nb::arg("start"), nb::arg("index"), nb::arg("value"),
             "Replace the quadratic part of the objective (1/2 x'Hx)")
        .def("setSolution", &set_solution, nb::arg("solution"),
             "Set the start vector from a solution record's col_value")
        .def(
            "run", [](LinearSolver &s) { run(s); }, "Solve the model")
        .def(
            "getModelStatus", [](const LinearSolver &s) { return status_member(s.status_); },
            "Outcome of the last run")
        .def("getSolution", &solution_record, "Solution of the last run (a new record)")
        .def("getInfo", &info_record, "Figures of the last run (a new record)")
        .def("writeModel", &write_model, nb::arg("filename"),
             "Write the model: MPS for a name ending in .mps, LP for .lp")
        .def("getNumCol", [](const LinearSolver &s) { return s.model_.num_col(); })
        .def("getNumRow", [](const LinearSolver &s) { return s.model_.num_row(); })
        .def("getNumNz", [](const LinearSolver &s) { return s.model_.num_nz(); });
}

}  // namespace se
