#include "linsolver/model_calls.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "bind_support.hpp"
#include "linsolver/arguments.hpp"

namespace se::linsolver {

namespace {

constexpr const char *kNoColValue = "setSolution: the solution has no col_value";
constexpr const char *kSenseValue = "changeObjectiveSense: the sense must be an ObjSense member";
constexpr const char *kFormatValue = "passHessian: the format must be a HessianFormat member";

void add_rows_checked(LinearSolver &s, const char *op, const ArrayView<double> &lower,
                      const ArrayView<double> &upper, int64_t m, IndexArray &starts,
                      IndexArray &indices, const ArrayView<double> &values, int64_t count) {
    if (starts.wide_ != indices.wide_) {
        widen(starts);
        widen(indices);
    }
    if (starts.wide_)
        s.model_.add_rows(op, lower.data_, upper.data_, m, starts.i64_.data_, indices.i64_.data_,
                          values.data_, count);
    else
        s.model_.add_rows(op, lower.data_, upper.data_, m, starts.i32_.data_, indices.i32_.data_,
                          values.data_, count);
}

}  // namespace

void add_vars(LinearSolver &s, nb::handle n_obj, nb::handle lower_obj, nb::handle upper_obj) {
    const char *op = "addVars";
    const int64_t n = nonneg_arg(n_obj, "addVars: the number of columns");
    ArrayView<double> lower = float_array(lower_obj, "addVars: the lower bounds");
    ArrayView<double> upper = float_array(upper_obj, "addVars: the upper bounds");
    check_length(op, "the lower bounds", lower.size_, n);
    check_length(op, "the upper bounds", upper.size_, n);
    s.model_.add_cols(lower.data_, upper.data_, n);
}

void change_integrality(LinearSolver &s, nb::handle n_obj, nb::handle cols_obj,
                        nb::handle types_obj) {
    const char *op = "changeColsIntegrality";
    const int64_t n = nonneg_arg(n_obj, "changeColsIntegrality: the number of columns");
    IndexArray cols = index_array(cols_obj, "changeColsIntegrality: the columns");
    IndexArray types = index_array(types_obj, "changeColsIntegrality: the types");
    check_length(op, "the columns", cols.size(), n);
    check_length(op, "the types", types.size(), n);
    widen(types);
    if (cols.wide_)
        s.model_.change_integrality(cols.i64_.data_, types.i64_.data_, n);
    else
        s.model_.change_integrality(cols.i32_.data_, types.i64_.data_, n);
}

void add_row(LinearSolver &s, nb::handle lower_obj, nb::handle upper_obj, nb::handle count_obj,
             nb::handle indices_obj, nb::handle values_obj) {
    const char *op = "addRow";
    double lower = 0.0, upper = 0.0;
    int64_t count = 0;
    if (!host_double(lower_obj, lower)) lower = number_arg(lower_obj, "addRow: the lower bound");
    if (!host_double(upper_obj, upper)) upper = number_arg(upper_obj, "addRow: the upper bound");
    if (!host_int64(count_obj, count) || count < 0)
        count = nonneg_arg(count_obj, "addRow: the number of entries");
    std::vector<int64_t> list_indices;
    std::vector<double> list_values;
    IndexArray indices;
    ArrayView<double> values;
    if (read_lists(indices_obj, values_obj, list_indices, list_values)) {
        indices.wide_ = true;
        indices.i64_.data_ = list_indices.data();
        indices.i64_.size_ = static_cast<int64_t>(list_indices.size());
        values.data_ = list_values.data();
        values.size_ = static_cast<int64_t>(list_values.size());
    } else {
        indices = index_array(indices_obj, "addRow: the column indices");
        values = float_array(values_obj, "addRow: the values");
    }
    check_length(op, "the column indices", indices.size(), count);
    check_length(op, "the values", values.size_, count);
    ArrayView<double> lo, up;
    lo.data_ = &lower;
    lo.size_ = 1;
    up.data_ = &upper;
    up.size_ = 1;
    IndexArray starts;
    std::vector<int64_t> st{0, count};
    starts.wide_ = true;
    starts.i64_.data_ = st.data();
    starts.i64_.size_ = 2;
    add_rows_checked(s, op, lo, up, 1, starts, indices, values, count);
}

void add_rows(LinearSolver &s, nb::handle m_obj, nb::handle lower_obj, nb::handle upper_obj,
              nb::handle count_obj, nb::handle starts_obj, nb::handle indices_obj,
              nb::handle values_obj) {
    const char *op = "addRows";
    const int64_t m = nonneg_arg(m_obj, "addRows: the number of rows");
    ArrayView<double> lower = float_array(lower_obj, "addRows: the lower bounds");
    ArrayView<double> upper = float_array(upper_obj, "addRows: the upper bounds");
    const int64_t count = nonneg_arg(count_obj, "addRows: the number of entries");
    IndexArray starts = index_array(starts_obj, "addRows: the starts");
    IndexArray indices = index_array(indices_obj, "addRows: the column indices");
    ArrayView<double> values = float_array(values_obj, "addRows: the values");
    check_length(op, "the lower bounds", lower.size_, m);
    check_length(op, "the upper bounds", upper.size_, m);
    check_length(op, "the starts", starts.size(), m + 1);
    check_length(op, "the column indices", indices.size(), count);
    check_length(op, "the values", values.size_, count);
    add_rows_checked(s, op, lower, upper, m, starts, indices, values, count);
}

void change_sense(LinearSolver &s, nb::handle sense) {
    int overflow = 0;
    const int64_t v = is_integer(sense) ? non_bool_int64(sense, "sense", &overflow) : 0;
    if (overflow || (v != lin::kMinimize && v != lin::kMaximize))
        raise_py(is_integer(sense) ? PyExc_ValueError : PyExc_TypeError, kSenseValue);
    s.model_.set_sense(static_cast<int32_t>(v));
}

void change_col_cost(LinearSolver &s, nb::handle col_obj, nb::handle cost_obj) {
    int64_t col = 0;
    double cost = 0.0;
    if (!host_int64(col_obj, col)) col = int64_arg(col_obj, "changeColCost: the column");
    if (!host_double(cost_obj, cost)) cost = number_arg(cost_obj, "changeColCost: the cost");
    s.model_.change_costs("changeColCost", &col, &cost, 1);
}

void change_cols_cost(LinearSolver &s, nb::handle n_obj, nb::handle cols_obj,
                      nb::handle costs_obj) {
    const char *op = "changeColsCost";
    const int64_t n = nonneg_arg(n_obj, "changeColsCost: the number of columns");
    IndexArray cols = index_array(cols_obj, "changeColsCost: the columns");
    ArrayView<double> costs = float_array(costs_obj, "changeColsCost: the costs");
    check_length(op, "the columns", cols.size(), n);
    check_length(op, "the costs", costs.size_, n);
    if (cols.wide_)
        s.model_.change_costs(op, cols.i64_.data_, costs.data_, n);
    else
        s.model_.change_costs(op, cols.i32_.data_, costs.data_, n);
}

void pass_hessian(LinearSolver &s, nb::handle dim_obj, nb::handle count_obj, nb::handle format_obj,
                  nb::handle starts_obj, nb::handle indices_obj, nb::handle values_obj) {
    const char *op = "passHessian";
    const int64_t dim = nonneg_arg(dim_obj, "passHessian: the dimension");
    const int64_t count = nonneg_arg(count_obj, "passHessian: the number of entries");
    int overflow = 0;
    const int64_t format =
        is_integer(format_obj) ? non_bool_int64(format_obj, "format", &overflow) : 0;
    if (overflow || (format != lin::kTriangular && format != lin::kSquare))
        raise_py(is_integer(format_obj) ? PyExc_ValueError : PyExc_TypeError, kFormatValue);
    IndexArray starts = index_array(starts_obj, "passHessian: the starts");
    IndexArray indices = index_array(indices_obj, "passHessian: the row indices");
    ArrayView<double> values = float_array(values_obj, "passHessian: the values");
    // No entries clears the quadratic part, whatever the starts (empty ones included).
    if (count == 0 && indices.size() == 0 && values.size_ == 0) {
        std::vector<int64_t> zeros(static_cast<std::size_t>(dim) + 1, 0);
        s.model_.pass_hessian(dim, static_cast<int32_t>(format), zeros.data(),
                              static_cast<int64_t>(zeros.size()), zeros.data(), values.data_, 0);
        return;
    }
    check_length(op, "the row indices", indices.size(), count);
    check_length(op, "the values", values.size_, count);
    if (starts.wide_ != indices.wide_) {
        widen(starts);
        widen(indices);
    }
    if (starts.wide_)
        s.model_.pass_hessian(dim, static_cast<int32_t>(format), starts.i64_.data_, starts.size(),
                              indices.i64_.data_, values.data_, count);
    else
        s.model_.pass_hessian(dim, static_cast<int32_t>(format), starts.i32_.data_, starts.size(),
                              indices.i32_.data_, values.data_, count);
}

void set_solution(LinearSolver &s, nb::handle solution) {
    if (!nb::hasattr(solution, "col_value")) raise_py(PyExc_TypeError, kNoColValue);
    nb::object col_value = solution.attr("col_value");
    if (col_value.is_none()) {
        s.model_.set_start(nullptr, 0);
        return;
    }
    ArrayView<double> values = float_array(col_value, "setSolution: col_value");
    s.model_.set_start(values.data_, values.size_);
}

}  // namespace se::linsolver
