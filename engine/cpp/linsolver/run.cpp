#include "linsolver/run.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bind_support.hpp"
#include "linsolver/hand_off.hpp"
#include "linsolver/highs_log.hpp"
#include "linsolver/options.hpp"

namespace se::linsolver {

namespace {

constexpr int32_t kSolutionFeasible = 2;  // HiGHS's kSolutionStatusFeasible
constexpr double kDefaultFeasibilityTol = 1e-7;
constexpr double kDefaultIntegralityTol = 1e-6;

constexpr int64_t kQpIterationsPerLine = 10;
constexpr int64_t kMinQpIterations = 1000;
// The regularisation of the one retry of a QP that HiGHS ended with a solve error (HiGHS's own
// default is 1e-7).
constexpr double kRetryQpRegularization = 1e-9;

constexpr const char *kLoggerName = "nubrix.sorn_engine";
constexpr const char *kNoAnswer = "run: no solution, model status ";
// A run that ends on a limit, or unbounded, can still hold a feasible point.
constexpr const char *kNoOptimum = "run: no optimal solution, model status ";
constexpr const char *kReasonHead = ": ";
constexpr const char *kReasonSeparator = "; ";
constexpr const char *kMixedQuadratic =
    "HiGHS solves no model with both a quadratic objective and integer columns";

void read_doubles(nb::handle seq, std::vector<double> &out) {
    nb::object fast = checked(PySequence_Fast(seq.ptr(), "a sequence of numbers"));
    // A tuple of its own: a number's __float__ may change the caller's list under the loop.
    if (PyList_Check(fast.ptr())) fast = checked(PyList_AsTuple(fast.ptr()));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        const double v = PyFloat_AsDouble(items[k]);
        if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
        out[static_cast<std::size_t>(k)] = v;
    }
}

void clear_results(LinearSolver &s) {
    s.status_ = kNotset;
    s.value_valid_ = s.dual_valid_ = s.info_valid_ = false;
    s.col_value_.clear();
    s.col_dual_.clear();
    s.row_value_.clear();
    s.row_dual_.clear();
    s.objective_ = s.mip_dual_bound_ = s.mip_gap_ = 0.0;
    s.max_primal_infeasibility_ = s.max_dual_infeasibility_ = s.max_integrality_violation_ = 0.0;
    s.mip_node_count_ = s.simplex_iteration_count_ = s.ipm_iteration_count_ = 0;
    s.qp_iteration_count_ = s.crossover_iteration_count_ = 0;
    s.primal_solution_status_ = s.dual_solution_status_ = 0;
    s.run_time_ = 0.0;
}

// HiGHS's QP solver cycles on some models (without end on an idle column, which run() takes
// out; the same on such a column that a row reads but does not bind), each turn dearer than the
// last. A normal QP takes at most about 3 iterations per column and row (random models of up to
// 400 columns and 300 rows, box least squares, portfolios, quadratic transport problems), so
// kQpIterationsPerLine per column and row, and at least kMinQpIterations, only end a run that
// no longer gets anywhere.
int64_t qp_iteration_limit(const lin::Model &m) {
    const int64_t size = static_cast<int64_t>(m.num_col()) + m.num_row();
    return std::min<int64_t>(std::max(kMinQpIterations, kQpIterationsPerLine * size), INT32_MAX);
}

// Values over the columns of a model without the columns `idle` (ascending), widened to the
// whole model with vals[k] at column idle[k]; values of another length are left as they are.
void spread(std::vector<double> &v, int32_t kept, const std::vector<int32_t> &idle,
            const std::vector<double> &vals) {
    if (v.size() != static_cast<std::size_t>(kept)) return;
    std::vector<double> out(v.size() + idle.size());
    std::size_t from = 0, k = 0;
    for (std::size_t j = 0; j < out.size(); ++j) {
        if (k < idle.size() && static_cast<std::size_t>(idle[k]) == j)
            out[j] = vals[k++];
        else
            out[j] = v[from++];
    }
    v = std::move(out);
}

// A model without columns: its rows hold the constant 0, so it is optimal (objective 0) when
// every row admits 0, and infeasible otherwise.
void run_without_columns(LinearSolver &s) {
    const lin::Model &m = s.model_;
    bool feasible = true;
    for (int32_t r = 0; r < m.num_row(); ++r) {
        const auto k = static_cast<std::size_t>(r);
        if (m.row_lower()[k] > kDefaultFeasibilityTol || m.row_upper()[k] < -kDefaultFeasibilityTol)
            feasible = false;
    }
    s.status_ = feasible ? kOptimal : kInfeasible;
    s.value_valid_ = s.dual_valid_ = feasible;
    s.info_valid_ = true;
    s.row_value_.assign(static_cast<std::size_t>(m.num_row()), 0.0);
    s.row_dual_.assign(static_cast<std::size_t>(m.num_row()), 0.0);
    s.primal_solution_status_ = feasible ? kSolutionFeasible : 1;
}

// The status of a finished HiGHS run as LinsolverModelStatus numbers it.
int32_t run_status(nb::handle h) {
    const int32_t hs = nb::cast<int32_t>(nb::int_(h.attr("getModelStatus")()));
    // A run that ends without a status (HiGHS refused to start it) has failed.
    if (hs == kHighsInterruptStatus) return kInterrupt;
    if (hs == kNotset) return kSolveError;
    return hs > 0 && hs < kStatusCount ? hs : kUnknown;
}

// One HiGHS run of `solved` (the model, or the model without its idle columns): the solver it
// ran in, or an invalid object when HiGHS refused the model (s.status_ then kModelError).
// `regularization`, when positive, is the QP solver's regularisation for this run.
nb::object run_once(LinearSolver &s, const lin::Model &solved, const HighsLog &log,
                    double regularization) {
    const lin::Model &m = s.model_;
    nb::object h = build_highs(s, solved, "run", false, &log);
    if (!h.is_valid()) {
        s.status_ = kModelError;
        return h;
    }
    const bool qp = m.has_hessian();
    if (qp && !has_option(s, kOptionQpIterationLimit))
        h.attr("setOptionValue")(kOptionQpIterationLimit, qp_iteration_limit(solved));
    if (regularization > 0) h.attr("setOptionValue")(kOptionQpRegularization, regularization);
    // A start vector shorter than the columns leaves the rest to the solver; HiGHS uses start
    // values for mixed-integer models.
    if (m.has_integer_columns() && !m.start().empty()) {
        std::vector<int32_t> idx(m.start().size());
        for (std::size_t k = 0; k < idx.size(); ++k) idx[k] = static_cast<int32_t>(k);
        h.attr("setSolution")(static_cast<int64_t>(idx.size()), borrowed(idx), borrowed(m.start()));
    }
    h.attr("run")();
    s.run_time_ += nb::cast<double>(h.attr("getRunTime")());
    s.status_ = run_status(h);
    return h;
}

// A run without an optimal answer says why, on the engine's logger: the status, and the
// warnings and errors HiGHS gave (or the stand-in's own reason). A program reads infeasible from
// unbounded there, also where HiGHS left a feasible point (an unbounded ray's start, a limit).
void report_no_answer(const LinearSolver &s, const std::vector<std::string> &reasons) {
    if (s.status_ == kOptimal) return;
    std::string text = s.value_valid_ ? kNoOptimum : kNoAnswer;
    text += s.status_ >= 0 && s.status_ < kStatusCount ? kStatusNames[s.status_] : "kUnknown";
    for (std::size_t k = 0; k < reasons.size(); ++k) {
        text += k == 0 ? kReasonHead : kReasonSeparator;
        text += reasons[k];
    }
    nb::module_::import_("logging").attr("getLogger")(kLoggerName).attr("warning")("%s", text);
}

}  // namespace

void run(LinearSolver &s) {
    clear_results(s);
    const lin::Model &m = s.model_;
    if (m.num_col() == 0) {
        run_without_columns(s);
        report_no_answer(s, {});
        return;
    }
    // HiGHS solves no mixed-integer model with a quadratic part.
    if (m.has_hessian() && m.has_integer_columns()) {
        s.status_ = kModelError;
        report_no_answer(s, {kMixedQuadratic});
        return;
    }
    const bool qp = m.has_hessian();
    // HiGHS's QP solver can cycle without end on a column that nothing reads: such columns take
    // their value here and the solver gets the model without them.
    const std::vector<int32_t> idle = qp ? m.idle_columns() : std::vector<int32_t>();
    lin::Model reduced;
    if (!idle.empty()) reduced = m.without_columns(idle);
    const lin::Model &solved = idle.empty() ? m : reduced;
    HighsLog log;
    nb::object h = run_once(s, solved, log, 0.0);
    // HiGHS's QP solver ends some small convex models with a solve error that it solves in
    // another column order, or with a smaller regularisation: one more run with that.
    if (h.is_valid() && qp && s.status_ == kSolveError && !has_option(s, kOptionQpRegularization)) {
        // The same model as the first run, which HiGHS took: it takes it again.
        HighsLog retry_log;
        h = run_once(s, solved, retry_log, kRetryQpRegularization);
        log = retry_log;
    }
    if (!h.is_valid()) {
        report_no_answer(s, log.lines());
        return;
    }
    const bool mip = m.has_integer_columns();
    nb::object info = h.attr("getInfo")();
    s.info_valid_ = nb::cast<bool>(info.attr("valid"));
    s.objective_ = nb::cast<double>(info.attr("objective_function_value"));
    s.mip_dual_bound_ = nb::cast<double>(info.attr("mip_dual_bound"));
    s.mip_gap_ = nb::cast<double>(info.attr("mip_gap"));
    s.max_primal_infeasibility_ = nb::cast<double>(info.attr("max_primal_infeasibility"));
    s.max_dual_infeasibility_ = nb::cast<double>(info.attr("max_dual_infeasibility"));
    s.max_integrality_violation_ = nb::cast<double>(info.attr("max_integrality_violation"));
    s.mip_node_count_ = nb::cast<int64_t>(info.attr("mip_node_count"));
    s.simplex_iteration_count_ = nb::cast<int64_t>(info.attr("simplex_iteration_count"));
    s.ipm_iteration_count_ = nb::cast<int64_t>(info.attr("ipm_iteration_count"));
    s.qp_iteration_count_ = nb::cast<int64_t>(info.attr("qp_iteration_count"));
    s.crossover_iteration_count_ = nb::cast<int64_t>(info.attr("crossover_iteration_count"));
    s.primal_solution_status_ = nb::cast<int32_t>(info.attr("primal_solution_status"));
    s.dual_solution_status_ = nb::cast<int32_t>(info.attr("dual_solution_status"));

    nb::object sol = h.attr("getSolution")();
    // Values count as valid only when they are a feasible point, not merely present; values
    // and duals that HiGHS does not hold are left empty.
    const bool has_values = nb::cast<bool>(sol.attr("value_valid"));
    s.value_valid_ = has_values && s.primal_solution_status_ == kSolutionFeasible;
    s.dual_valid_ = nb::cast<bool>(sol.attr("dual_valid"));
    if (has_values) {
        read_doubles(sol.attr("col_value"), s.col_value_);
        read_doubles(sol.attr("row_value"), s.row_value_);
    }
    if (s.dual_valid_) {
        read_doubles(sol.attr("col_dual"), s.col_dual_);
        read_doubles(sol.attr("row_dual"), s.row_dual_);
    }
    if (!idle.empty()) {
        // An idle column's reduced cost is 0: no cost, no quadratic term, no row reads it.
        std::vector<double> idle_values(idle.size()), zeros(idle.size(), 0.0);
        for (std::size_t k = 0; k < idle.size(); ++k) idle_values[k] = m.idle_value(idle[k]);
        spread(s.col_value_, solved.num_col(), idle, idle_values);
        spread(s.col_dual_, solved.num_col(), idle, zeros);
    }
    if (s.value_valid_ && s.col_value_.size() == static_cast<std::size_t>(m.num_col())) {
        if (mip)
            m.snap_integers(s.col_value_.data(),
                            option_double(h, kOptionIntegralityTol, kDefaultIntegralityTol));
        s.objective_ = m.objective(s.col_value_.data());
    }
    h.attr("clearModel")();
    report_no_answer(s, log.lines());
}

}  // namespace se::linsolver
