#include "linsolver/records.hpp"

#include <nanobind/stl/string.h>

#include <string>
#include <utility>
#include <vector>

#include "bind_support.hpp"
#include "linsolver/arguments.hpp"

namespace se::linsolver {

namespace {

constexpr const char *kModuleName = "nubrix.sorn_engine.linsolver";

// The classes made through the interpreter, each holding a reference of its own.
PyObject *status_enum = nullptr;
PyObject *solution_class = nullptr;
PyObject *info_class = nullptr;

nb::object make_record(PyObject *cls) { return nb::handle(cls)(); }

nb::object make_int_enum(nb::module_ &m, const char *name,
                         const std::vector<std::pair<const char *, int>> &members,
                         const char *doc) {
    nb::list items;
    for (const auto &mb : members) items.append(nb::make_tuple(mb.first, mb.second));
    nb::object cls =
        nb::module_::import_("enum").attr("IntEnum")(name, items, nb::arg("module") = kModuleName);
    cls.attr("__doc__") = doc;
    m.attr(name) = cls;
    return cls;
}

// A dataclass whose fields all have defaults: a value, or (None) a new empty float64 array.
nb::object make_record_class(nb::module_ &m, const char *name,
                             const std::vector<std::pair<const char *, nb::object>> &fields,
                             const char *doc) {
    nb::module_ dataclasses = nb::module_::import_("dataclasses");
    nb::object empty_array =
        nb::module_::import_("functools").attr("partial")(numpy().attr("zeros"), 0);
    nb::list specs;
    for (const auto &f : fields) {
        if (f.second.is_none()) {
            specs.append(nb::make_tuple(
                f.first, "numpy.ndarray",
                dataclasses.attr("field")(nb::arg("default_factory") = empty_array)));
        } else {
            specs.append(nb::make_tuple(f.first, py_type_name(f.second),
                                        dataclasses.attr("field")(nb::arg("default") = f.second)));
        }
    }
    // Records compare by identity: field-wise == on numpy arrays has no single truth value.
    nb::object cls = dataclasses.attr("make_dataclass")(name, specs, nb::arg("eq") = false);
    cls.attr("__module__") = kModuleName;
    cls.attr("__qualname__") = name;
    cls.attr("__doc__") = doc;
    m.attr(name) = cls;
    return cls;
}

}  // namespace

void register_records(nb::module_ &m) {
    make_int_enum(m, "LinsolverVarType",
                  {{"kContinuous", lin::kContinuous},
                   {"kInteger", lin::kInteger},
                   {"kSemiContinuous", lin::kSemiContinuous},
                   {"kSemiInteger", lin::kSemiInteger}},
                  "Kind of a column");
    make_int_enum(m, "ObjSense", {{"kMinimize", lin::kMinimize}, {"kMaximize", lin::kMaximize}},
                  "Direction of the objective");
    make_int_enum(m, "HessianFormat",
                  {{"kTriangular", lin::kTriangular}, {"kSquare", lin::kSquare}},
                  "How passHessian reads its matrix: the lower triangle, or the whole square");
    std::vector<std::pair<const char *, int>> statuses;
    for (int32_t k = 0; k < kStatusCount; ++k) statuses.emplace_back(kStatusNames[k], k);
    status_enum = make_int_enum(m, "LinsolverModelStatus", statuses, "Outcome of the last run")
                      .release()
                      .ptr();

    solution_class = make_record_class(m, "LinsolverSolution",
                                       {{"value_valid", nb::bool_(false)},
                                        {"dual_valid", nb::bool_(false)},
                                        {"col_value", nb::none()},
                                        {"col_dual", nb::none()},
                                        {"row_value", nb::none()},
                                        {"row_dual", nb::none()}},
                                       "Values of a solution, in column and row order")
                         .release()
                         .ptr();
    info_class = make_record_class(m, "LinsolverInfo",
                                   {{"valid", nb::bool_(false)},
                                    {"objective_function_value", nb::float_(0.0)},
                                    {"mip_dual_bound", nb::float_(0.0)},
                                    {"mip_gap", nb::float_(0.0)},
                                    {"mip_node_count", nb::int_(0)},
                                    {"simplex_iteration_count", nb::int_(0)},
                                    {"ipm_iteration_count", nb::int_(0)},
                                    {"qp_iteration_count", nb::int_(0)},
                                    {"crossover_iteration_count", nb::int_(0)},
                                    {"primal_solution_status", nb::int_(0)},
                                    {"dual_solution_status", nb::int_(0)},
                                    {"max_primal_infeasibility", nb::float_(0.0)},
                                    {"max_dual_infeasibility", nb::float_(0.0)},
                                    {"max_integrality_violation", nb::float_(0.0)},
                                    {"run_time", nb::float_(0.0)}},
                                   "Figures of the last run")
                     .release()
                     .ptr();
}

nb::object status_member(int32_t status) { return nb::handle(status_enum)(status); }

nb::object solution_record(const LinearSolver &s) {
    nb::object rec = make_record(solution_class);
    rec.attr("value_valid") = s.value_valid_;
    rec.attr("dual_valid") = s.dual_valid_;
    rec.attr("col_value") = nb::cast(numpy_copy(s.col_value_));
    rec.attr("col_dual") = nb::cast(numpy_copy(s.col_dual_));
    rec.attr("row_value") = nb::cast(numpy_copy(s.row_value_));
    rec.attr("row_dual") = nb::cast(numpy_copy(s.row_dual_));
    return rec;
}

nb::object info_record(const LinearSolver &s) {
    nb::object rec = make_record(info_class);
    rec.attr("valid") = s.info_valid_;
    rec.attr("objective_function_value") = s.objective_;
    rec.attr("mip_dual_bound") = s.mip_dual_bound_;
    rec.attr("mip_gap") = s.mip_gap_;
    rec.attr("mip_node_count") = s.mip_node_count_;
    rec.attr("simplex_iteration_count") = s.simplex_iteration_count_;
    rec.attr("ipm_iteration_count") = s.ipm_iteration_count_;
    rec.attr("qp_iteration_count") = s.qp_iteration_count_;
    rec.attr("crossover_iteration_count") = s.crossover_iteration_count_;
    rec.attr("primal_solution_status") = s.primal_solution_status_;
    rec.attr("dual_solution_status") = s.dual_solution_status_;
    rec.attr("max_primal_infeasibility") = s.max_primal_infeasibility_;
    rec.attr("max_dual_infeasibility") = s.max_dual_infeasibility_;
    rec.attr("max_integrality_violation") = s.max_integrality_violation_;
    rec.attr("run_time") = s.run_time_;
    return rec;
}

}  // namespace se::linsolver
