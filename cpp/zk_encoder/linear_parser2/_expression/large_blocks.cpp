// Shortcuts for the large blocks of zk_encoder.linear_parser2._expression. Each gives exactly the
// arrays (values, places, dtypes) that the sparse library's own way gives, and applies only
// where that has been made sure: the usual numeric dtypes, 32-bit indices, the exact library types.
// Anything else, and everything while their road is off (`large_blocks`), takes the library's way.
#include "zk_encoder/linear_parser2/_expression/large_blocks.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "roads/roads.hpp"
#include "zk_encoder/linear_parser2/_expression/exact_values.hpp"
#include "zk_encoder/linear_parser2/_expression/matrices.hpp"
#include "zk_encoder/linear_parser2/_expression/messages.hpp"

namespace zk::lp2 {

using namespace nb::literals;

namespace {

// float64, int64 or int32: numpy and the sparse library promote these alike.
bool usual_number_dtype(nb::handle arr) {
    nb::object name = arr.attr("dtype").attr("name");
    for (const char *n : {"float64", "int64", "int32"})
        if (PyUnicode_CompareWithASCIIString(name.ptr(), n) == 0) return true;
    return false;
}

bool int32_dtype(nb::handle arr) { return is_dtype(arr, "int32"); }

// A 2-D csr_array with 32-bit indices and values of those dtypes, and w a 1-D numpy array of them
// with one entry per row.
bool usual_matrix_and_weights(nb::handle m, nb::handle w) {
    nb::object np = g_module.get("np");
    if (!exact_type(m, g_module.get("csr_array")) || !exact_type(w, np.attr("ndarray")))
        return false;
    if (compare(m.attr("ndim"), nb::int_(2), Py_NE) || compare(w.attr("ndim"), nb::int_(1), Py_NE))
        return false;
    if (compare(w.attr("shape")[0], m.attr("shape")[0], Py_NE)) return false;
    return usual_number_dtype(w) && usual_number_dtype(m.attr("data")) &&
           int32_dtype(m.attr("indices")) && int32_dtype(m.attr("indptr"));
}

// Row starts 0, 1, 2, ...: each row holds exactly one value.
bool one_value_per_row(nb::handle indptr) {
    Int32s starts;
    if (!arrays::view_of(indptr, starts, true)) return false;
    const int32_t *p = starts.data();
    const size_t n = starts.shape(0);
    for (size_t i = 0; i < n; ++i)
        if (p[i] != static_cast<int32_t>(i)) return false;
    return true;
}

// Each stored value's row weight: the weights themselves for rows of one value each.
nb::object weight_per_value(nb::handle indptr, nb::handle w) {
    if (one_value_per_row(indptr)) return nb::borrow(w);
    nb::object np = g_module.get("np");
    return np.attr("repeat")(w, np.attr("diff")(indptr));
}

nb::object native_scaled_rows(nb::handle m, nb::handle w) {
    if (!roads::on(roads::Road::kLargeBlocks) || !usual_matrix_and_weights(m, w) ||
        !truth(m.attr("has_canonical_format")))
        return nb::object();
    nb::object np = g_module.get("np");
    nb::object indptr = m.attr("indptr");
    nb::object data;
    Reals values, weights;
    Int32s starts;
    if (arrays::view_of(m.attr("data"), values) && arrays::view_of(w, weights) &&
        one_value_per_row(indptr)) {
        // Rows of one value each (what indexing makes): the weights as they are.
        data = values_with_values(m.attr("data"), w, exact::Op::kMul, kCoefficient);
    } else if (arrays::view_of(m.attr("data"), values) && arrays::view_of(w, weights) &&
               arrays::view_of(indptr, starts)) {
        // float64 values and weights: each value times its row's weight natively, in the same
        // pass as the check of the products.
        auto [array, out] = arrays::new_numpy<double>(values.shape(0));
        if (!exact::reals_scaled_rows(starts.data(), weights.shape(0), values.data(),
                                      weights.data(), out)) {
            const int64_t at = exact::first_bad_real(out, values.shape(0), false);
            numbers::refuse_not_finite(g_module, kCoefficient, nb::float_(out[at]));
        }
        data = array;
    } else {
        nb::object per_value = weight_per_value(indptr, w);
        data = real_arithmetic(max_abs(m.attr("data")) * max_abs(w),
                               [&] { return np.attr("multiply")(m.attr("data"), per_value); });
        check_finite_values(kCoefficient, data);
    }
    return g_module.get("csr_array")(nb::make_tuple(data, m.attr("indices"), indptr),
                                     nb::arg("shape") = m.attr("shape"));
}

}  // namespace

// (w[:, None] * m).tocsr() for a matrix in canonical form (columns sorted, none repeated within
// a row), where the library's way through the coordinate form keeps every entry in its place:
// each value times its row's weight, the result sharing the column indices and row starts
// instead of three new copies. Integer values and weights are multiplied exactly, whatever the
// matrix's form (each entry times its row's weight keeps the row's sums). Invalid when the
// shortcut does not apply.
nb::object scaled_rows(nb::handle m, nb::handle w) {
    const bool ints = integer_sparse(m) && exact_type(m, g_module.get("csr_array")) &&
                      integer_kind(dtype_kind(w)) && index_int64(m.attr("ndim")) == 2 &&
                      index_int64(w.attr("ndim")) == 1;
    if (ints) {
        nb::object rows = m.attr("shape")[0];
        nb::object weights = nb::borrow(w);
        if (compare(w.attr("size"), nb::int_(1), Py_EQ) && compare(rows, nb::int_(1), Py_NE))
            weights = np_mod().attr("repeat")(w, rows);
        if (compare(weights.attr("size"), rows, Py_NE)) return nb::object();
        nb::object natural = natural_of(w, m.attr("data"));
        nb::object bound = mul(mul(magnitude(m.attr("data")), magnitude(weights)), longest_line(m));
        if (fits_type(bound, natural)) return native_scaled_rows(m, w);
        nb::object per_value = weight_per_value(m.attr("indptr"), weights);
        nb::object values =
            values_with_values(m.attr("data"), per_value, exact::Op::kMul, kCoefficient);
        if (truth(m.attr("has_canonical_format"))) return with_values(m, values);
        // Repeated entries: the library's way through the coordinate form, in int64.
        return library_way(bound, natural, [&](bool real) {
            nb::object column =
                nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::none());
            nb::object ws = real ? as_reals(weights) : as_int64(weights);
            nb::object ms = real ? real_matrix(m) : int64_matrix(m);
            return real_arithmetic(max_abs(ms.attr("data")) * max_abs(ws),
                                   [&] { return mul(ws[column], ms).attr("tocsr")(); });
        });
    }
    return native_scaled_rows(m, w);
}

// csr_array(w).dot(m).tocsr() as the dense column sums m' w made sparse: the library's product
// adds w_i * m_ij over the rows in the same order and keeps the non-zero sums, which is what the
// conversion of the dense sums keeps. Rows of weight 0 are left out of the product but not of
// the dense sums (0 * inf is NaN there), so the shortcut needs every weight non-zero. Integer
// values and weights are added up exactly instead.
nb::object weighted_row_sum(nb::handle m, nb::handle w) {
    if (integer_sparse(m) && integer_kind(dtype_kind(w))) {
        nb::object sums = exact_column_sums(m, w, false, natural_of(w, m.attr("data")));
        if (sums.is_valid()) return sums;
    }
    if (!roads::on(roads::Road::kLargeBlocks) || !usual_matrix_and_weights(m, w))
        return nb::object();
    nb::object np = g_module.get("np");
    if (compare(np.attr("count_nonzero")(w), w.attr("size"), Py_NE)) return nb::object();
    nb::object sums = matmul(m.attr("T"), w);
    return g_module.get("csr_array")(sums);
}

namespace {

// The picked rows of a block kept as arrays, when it has them.
const linear::BlockNode *lazy_picked(const nb::object &coefs) {
    if (!roads::on(roads::Road::kLargeBlocks)) return nullptr;
    const BlockCoefs *c = block_coefs(coefs);
    if (!c || !c->lazy() || c->node_.kind_ != linear::BlockNode::Kind::kPicked) return nullptr;
    if (c->node_.width_ > std::numeric_limits<int32_t>::max()) return nullptr;
    return &c->node_;
}

// The positions of picked rows ordered by column, in row order within a column: counted out by
// column where the block's width is not much more than its rows (a sort of a million rows costs
// more than the sparse library's own sums), sorted otherwise.
std::vector<size_t> by_column(const std::vector<int32_t> &cols, int64_t width) {
    std::vector<size_t> order(cols.size());
    if (width <= 4 * static_cast<int64_t>(cols.size()) + 1024) {
        std::vector<size_t> start(static_cast<size_t>(width) + 1, 0);
        for (int32_t c : cols) ++start[static_cast<size_t>(c) + 1];
        for (size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
        for (size_t r = 0; r < cols.size(); ++r) order[start[static_cast<size_t>(cols[r])]++] = r;
        return order;
    }
    for (size_t r = 0; r < order.size(); ++r) order[r] = r;
    std::stable_sort(order.begin(), order.end(),
                     [&cols](size_t a, size_t b) { return cols[a] < cols[b]; });
    return order;
}

}  // namespace

// The same for picked rows kept as arrays and float64 weights, as a native row, without making
// the matrix: the product adds 1 * w_r, that is w_r, to the column of row r, in row order, and
// the dense sums made sparse keep those that are not 0 (32-bit indices).
Coefs weighted_picked_sum(const nb::object &coefs, nb::handle w) {
    const linear::BlockNode *c = lazy_picked(coefs);
    if (!c) return {};
    nb::object np = g_module.get("np");
    if (!exact_type(w, np.attr("ndarray")) || compare(w.attr("dtype"), np.attr("float64"), Py_NE))
        return {};
    Reals weights;
    if (!arrays::view_of(w, weights) || static_cast<int64_t>(weights.shape(0)) != c->rows_)
        return {};
    const double *v = weights.data();
    for (int64_t r = 0; r < c->rows_; ++r)
        if (v[r] == 0) return {};
    linear::SparseRow row;
    row.length_ = c->width_;
    row.index_ = linear::IndexType::kInt32;
    row.width_ = linear::Dtype::kFloat64;
    const std::vector<size_t> order = by_column(c->cols_, c->width_);
    for (size_t i = 0; i < order.size();) {
        const int32_t col = c->cols_[order[i]];
        double sum = 0.0;
        for (; i < order.size() && c->cols_[order[i]] == col; ++i) sum += v[order[i]];
        if (sum == 0) continue;
        row.cols_.push_back(col);
        row.reals_.push_back(sum);
    }
    if (linear::first_bad_real(row.reals_.data(), row.reals_.size(), false) >= 0) return {};
    return Coefs::of(std::move(row));
}

// The column sums of picked rows kept as arrays, as a native row: the sparse constructor adds the
// values 1 of each column (int32 or float64, as stored), columns ascending, with the 32-bit
// indices of the picked matrix.
Coefs picked_column_sums(const nb::object &coefs) {
    const linear::BlockNode *c = lazy_picked(coefs);
    if (!c) return {};
    linear::SparseRow row;
    row.length_ = c->width_;
    row.index_ = linear::IndexType::kInt32;
    row.width_ = c->float_ ? linear::Dtype::kFloat64 : linear::Dtype::kInt32;
    const std::vector<size_t> order = by_column(c->cols_, c->width_);
    for (size_t i = 0; i < order.size();) {
        const int32_t col = c->cols_[order[i]];
        int64_t count = 0;
        for (; i < order.size() && c->cols_[order[i]] == col; ++i) ++count;
        row.cols_.push_back(col);
        if (c->float_)
            row.reals_.push_back(static_cast<double>(count));
        else
            row.ints_.push_back(count);
    }
    return Coefs::of(std::move(row));
}

}  // namespace zk::lp2
