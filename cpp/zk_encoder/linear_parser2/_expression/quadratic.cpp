// The quadratic parts of zk_encoder.linear_parser2._expression's rows.
#include "zk_encoder/linear_parser2/_expression/quadratic.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "roads/roads.hpp"
#include "zk_encoder/linear_parser2/_expression/exact_values.hpp"
#include "zk_encoder/linear_parser2/_expression/module_state.hpp"

namespace zk::lp2 {

using namespace nb::literals;

namespace {

nb::object index_array(std::vector<int64_t> &&v, linear::IndexType index) {
    if (index == linear::IndexType::kInt64) return numpy_of(std::move(v));
    return numpy_of(std::vector<int32_t>(v.begin(), v.end()));
}

// The csc_array of a native part: the arrays the sparse library's operations would have given.
nb::object quadratic_matrix(const linear::QuadraticPart &part) {
    linear::QuadEntries q = part.entries();
    std::vector<double> values;
    std::vector<int64_t> rows, starts(static_cast<size_t>(q.n_) + 1, 0);
    values.reserve(q.nnz());
    rows.reserve(q.nnz());
    for (const linear::QuadEntry &e : q.entries_) {
        values.push_back(e.value_);
        rows.push_back(e.row_);
        ++starts[static_cast<size_t>(e.col_) + 1];
    }
    for (size_t c = 1; c < starts.size(); ++c) starts[c] += starts[c - 1];
    nb::object data = numpy_of(std::move(values));
    nb::object indices = index_array(std::move(rows), q.index_);
    nb::object m = g_module.get("csc_array")(
        nb::make_tuple(data, indices, index_array(std::move(starts), q.index_)),
        "shape"_a = nb::make_tuple(q.n_, q.n_));
    // The constructor keeps views of the arrays: the matrix holds the arrays themselves.
    m.attr("data") = data;
    m.attr("indices") = indices;
    return m;
}

// The index dtype the sparse library gives the product of two rows with these index dtypes,
// either of them without entries or not: read once from such a product of its own (it differs
// between the library's versions).
linear::IndexType product_index(linear::IndexType a, linear::IndexType b, bool empty) {
    static std::array<std::optional<linear::IndexType>, 8> known;
    const size_t slot = (a == linear::IndexType::kInt64 ? 4 : 0) +
                        (b == linear::IndexType::kInt64 ? 2 : 0) + (empty ? 1 : 0);
    if (!known[slot]) {
        nb::object np = np_mod();
        auto row = [&](linear::IndexType index, bool none) {
            nb::object dtype = np.attr(index == linear::IndexType::kInt64 ? "int64" : "int32");
            const int k = none ? 0 : 1;
            return g_module.get("csr_array")(
                nb::make_tuple(np.attr("ones")(k), np.attr("zeros")(k, "dtype"_a = dtype),
                               np.attr("array")(nb::make_tuple(0, k), "dtype"_a = dtype)),
                "shape"_a = nb::make_tuple(1));
        };
        nb::object outer =
            matmul(row(a, empty).attr("reshape")(-1, 1), row(b, false).attr("reshape")(1, -1));
        nb::object q = mul(nb::float_(0.5), add(outer, outer.attr("T"))).attr("tocsc")();
        known[slot] = compare(q.attr("indices").attr("dtype"), np.attr("int32"), Py_EQ)
                          ? linear::IndexType::kInt32
                          : linear::IndexType::kInt64;
    }
    return *known[slot];
}

}  // namespace

nb::object quadratic_of(const LinearExpression &r) {
    if (QuadCoefs *q = instance_of<QuadCoefs>(r.quad_)) return q->matrix(quadratic_matrix);
    // A holder the collector cleared holds nothing.
    if (r.quad_.is_valid()) return nb::none();
    return r.quadratic_coefficients_;
}

bool has_quadratic(const LinearExpression &r) {
    if (native_quadratic(r)) return true;
    return !quadratic_of(r).is_none();
}

Quad product_quad(const linear::SparseRow &a, const linear::SparseRow &b) {
    const linear::IndexType index = product_index(a.index_, b.index_, a.nnz() == 0 || b.nnz() == 0);
    std::optional<linear::QuadraticPart> q = linear::QuadraticPart::product(a, b, index);
    if (!q) return {};
    return Quad::of(std::move(*q));
}

Quad scaled_quad(const LinearExpression &r, nb::handle k) {
    const linear::QuadraticPart *q = native_quadratic(r);
    if (!q || !roads::on(roads::Road::kQuadratic)) return {};
    double kd = 0.0;
    int64_t small = 0;
    if (PyFloat_Check(k.ptr()))
        kd = PyFloat_AS_DOUBLE(k.ptr());
    else if (PyLong_Check(k.ptr()) && int64_of(k, small))
        kd = static_cast<double>(small);
    else
        return {};
    std::optional<linear::QuadraticPart> s = q->scaled(kd);
    if (!s) return {};
    return Quad::of(std::move(*s));
}

Quad negated_quad(const LinearExpression &r) {
    const linear::QuadraticPart *q = native_quadratic(r);
    if (!q || !roads::on(roads::Road::kQuadratic)) return {};
    return Quad::of(q->negated());
}

Quad quad_sum(const LinearExpression &a, const LinearExpression &b, bool minus) {
    const linear::QuadraticPart *qa = native_quadratic(a), *qb = native_quadratic(b);
    if (!qa || !qb || !roads::on(roads::Road::kQuadratic)) return {};
    std::optional<linear::QuadraticPart> s = linear::QuadraticPart::sum(*qa, *qb, minus);
    if (!s) return {};
    return Quad::of(std::move(*s));
}

}  // namespace zk::lp2
