// The sparse matrices of zk_encoder.linear_parser2._expression (a row's 1-D csr_array, a block's
// 2-D one, the quadratic csc_array): integer values computed exactly, real ones by the sparse
// library with their results checked.
#include "zk_encoder/linear_parser2/_expression/matrices.hpp"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "zk_encoder/linear_parser2/_expression.hpp"
#include "zk_encoder/linear_parser2/_expression/messages.hpp"

namespace zk::lp2 {

using namespace nb::literals;

namespace {

bool is_compressed(nb::handle m) {
    return exact_type(m, g_module.get("csr_array")) || exact_type(m, g_module.get("csc_array"));
}

// The compressed arrays of a matrix as the kernels read them: 32-bit indices (the library's own
// for every matrix of this size) and int64 values.
struct Compressed {
    nb::object starts_obj_, cols_obj_, values_obj_;
    Int32s starts_, cols_;
    Int64s values_;
    size_t lines_ = 0;  // rows of a csr_array, columns of a csc_array

    exact::CsrView view() const {
        return {starts_.data(), cols_.data(), values_.data(), nullptr, exact::Dtype::kInt64};
    }
};

bool compressed(nb::handle m, Compressed &out) {
    nb::object np = np_mod();
    nb::object shape = m.attr("shape");
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape.ptr());
    const bool csc = exact_type(m, g_module.get("csc_array"));
    const int64_t lines = ndim == 1 ? 1 : index_int64(shape[csc ? 1 : 0]);
    const int64_t across = index_int64(shape[ndim == 1 || csc ? 0 : 1]);
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (across > kMax || index_int64(m.attr("nnz")) > kMax) return false;
    out.values_obj_ = int64_values(m.attr("data"));
    if (!out.values_obj_.is_valid()) return false;
    nb::object int32 = np.attr("int32");
    out.starts_obj_ = np.attr("ascontiguousarray")(m.attr("indptr"), "dtype"_a = int32);
    out.cols_obj_ = np.attr("ascontiguousarray")(m.attr("indices"), "dtype"_a = int32);
    out.starts_ = arrays::converted_view<int32_t>(out.starts_obj_);
    out.cols_ = arrays::converted_view<int32_t>(out.cols_obj_);
    out.values_ = arrays::converted_view<int64_t>(out.values_obj_);
    out.lines_ = static_cast<size_t>(lines);
    return true;
}

// The library's results keep 64-bit indices where an operand has them.
bool wide_indices(nb::handle m) {
    return !is_dtype(m.attr("indices"), "int32") || !is_dtype(m.attr("indptr"), "int32");
}

// Index arrays of a result made from operands with wide indices: as wide.
nb::object index_array(std::vector<int32_t> &&v, bool wide) {
    nb::object out = numpy_of(std::move(v));
    if (wide) out = out.attr("astype")(np_mod().attr("int64"));
    return out;
}

// a ± b for two compressed arrays of one type with integer values, exactly (canonical operands
// are merged as the library merges them); invalid where the library's own way is taken.
nb::object exact_matrix_sum(nb::handle a, nb::handle b, bool minus) {
    if (!integer_sparse(a) || !integer_sparse(b) || Py_TYPE(a.ptr()) != Py_TYPE(b.ptr()))
        return nb::object();
    // Matrices of other shapes: the library's own error.
    if (compare(a.attr("shape"), b.attr("shape"), Py_NE)) return nb::object();
    nb::object natural = natural_of(a.attr("data"), b.attr("data"));
    // Repeated entries of a matrix not in canonical form are added up along the way.
    nb::object bound = add(mul(magnitude(a.attr("data")), longest_line(a)),
                           mul(magnitude(b.attr("data")), longest_line(b)));
    if (fits_type(bound, natural)) return nb::object();
    if (!truth(a.attr("has_canonical_format")) || !truth(b.attr("has_canonical_format"))) {
        return library_way(bound, natural, [&](bool real) {
            return real ? add_or_sub(real_matrix(a), real_matrix(b), minus)
                        : add_or_sub(int64_matrix(a), int64_matrix(b), minus);
        });
    }
    Compressed x, y;
    if (!compressed(a, x) || !compressed(b, y)) return nb::object();
    exact::NativeCsr out = exact::merged(x.view(), y.view(), minus, static_cast<int64_t>(x.lines_));
    nb::object values;
    if (out.width_ != exact::Dtype::kFloat64) {
        exact::Range range;
        range.add(out.ints_);
        values = int_result(std::move(out.ints_), range, natural);
    } else {
        values = numpy_of(std::move(out.reals_));
        check_finite_values(kCoefficient, values);
    }
    nb::handle cls(reinterpret_cast<PyObject *>(Py_TYPE(a.ptr())));
    const bool wide = wide_indices(a) || wide_indices(b);
    return cls(nb::make_tuple(values, index_array(std::move(out.cols_), wide),
                              index_array(std::move(out.starts_), wide)),
               "shape"_a = a.attr("shape"));
}

}  // namespace

nb::object checked_matrix(nb::object m, const char *what) {
    linear::check_compressed(g_module, what, m);
    return m;
}

// The longest row (of a csr_array; column of a csc_array) as the host's int.
nb::object longest_line(nb::handle m) {
    nb::object starts = m.attr("indptr");
    if (index_int64(starts.attr("size")) < 2) return nb::int_(0);
    return builtin("int")(np_mod().attr("diff")(starts).attr("max")());
}

// A compressed array of the library's own types whose stored values are integers.
bool integer_sparse(nb::handle m) {
    return is_compressed(m) && integer_kind(dtype_kind(m.attr("data")));
}

// The same structure with other stored values. The index arrays are shared while the matrix is
// canonical (nothing rearranges them then), copied otherwise, as the library's own copy would.
nb::object with_values(nb::handle m, nb::handle values) {
    nb::object indices = m.attr("indices"), indptr = m.attr("indptr");
    if (!truth(m.attr("has_canonical_format"))) {
        indices = indices.attr("copy")();
        indptr = indptr.attr("copy")();
    }
    nb::handle cls(reinterpret_cast<PyObject *>(Py_TYPE(m.ptr())));
    return cls(nb::make_tuple(values, indices, indptr), "shape"_a = m.attr("shape"));
}

// k · m for a host number k.
nb::object scale_matrix(nb::handle m, nb::handle k) {
    if (PyLong_Check(k.ptr()) && integer_sparse(m)) {
        nb::object data = m.attr("data");
        nb::object factor = builtin("abs")(k);
        nb::object natural = natural_with_int(data);
        if (!fits_type(factor, natural) || !fits_type(mul(magnitude(data), factor), natural))
            return with_values(m,
                               values_with_number(data, k, exact::Op::kMul, false, kCoefficient));
    }
    // float64 values times a host number: natively, in the same pass as their check.
    Reals reals;
    if ((PyFloat_Check(k.ptr()) || PyLong_Check(k.ptr())) && is_compressed(m) &&
        arrays::view_of(m.attr("data"), reals))
        return with_values(
            m, values_with_number(m.attr("data"), k, exact::Op::kMul, false, kCoefficient));
    nb::object r =
        real_arithmetic(max_abs(m.attr("data")) * magnitude_of(k), [&] { return mul(k, m); });
    check_finite_matrix(kCoefficient, r);
    return r;
}

// -m: -(-2**31) is no int32 either.
nb::object negate_matrix(nb::handle m) {
    if (integer_sparse(m)) {
        nb::object data = m.attr("data");
        if (!fits_type(magnitude(data), natural_with_int(data)))
            return with_values(
                m, values_with_number(data, nb::int_(-1), exact::Op::kMul, false, kCoefficient));
    }
    return negate(m);
}

// m with its values as real ones, or as int64, in the same layout (the library's astype would add
// up repeated entries as well).
nb::object real_matrix(nb::handle m) {
    if (!is_compressed(m) || dtype_kind(m.attr("data")) == 'f') return nb::borrow(m);
    return with_values(m, as_reals(m.attr("data")));
}

nb::object int64_matrix(nb::handle m) {
    return with_values(m, m.attr("data").attr("astype")(np_mod().attr("int64")));
}

nb::object matrix_sum(nb::handle a, nb::handle b, bool minus) {
    if (nb::object r = exact_matrix_sum(a, b, minus); r.is_valid()) return r;
    nb::object r = add_or_sub(a, b, minus);
    check_finite_matrix(kCoefficient, r);
    return r;
}

// The type numpy's sum gives values of `arr`'s type (int64 for int32).
nb::object sum_type(nb::handle arr) {
    nb::object np = np_mod();
    return np.attr("zeros")(0, "dtype"_a = arr.attr("dtype")).attr("sum")().attr("dtype");
}

// The column sums of a 2-D csr_array of integer values, weighted by one integer per row or not,
// as a 1-D csr_array over its columns: exact in `natural` while the sums fit it, int64 next,
// float64 past that. `present`: every column holding an entry, sums of 0 included (as the
// library adds stored values by column); otherwise the sums that are not 0 (as a row made from
// dense sums holds them). Invalid where the shortcut does not apply.
nb::object exact_column_sums(nb::handle m, nb::handle weights, bool present, nb::handle natural) {
    if (!exact_type(m, g_module.get("csr_array")) || index_int64(m.attr("ndim")) != 2 ||
        !integer_kind(dtype_kind(m.attr("data"))))
        return nb::object();
    nb::object iw;
    Int64s w;
    if (!weights.is_none()) {
        if (!integer_kind(dtype_kind(weights)) || index_int64(weights.attr("ndim")) != 1 ||
            compare(weights.attr("size"), m.attr("shape")[0], Py_NE))
            return nb::object();
        iw = int64_values(weights);
        if (!iw.is_valid()) return nb::object();
        w = arrays::converted_view<int64_t>(iw);
    }
    nb::object data = m.attr("data");
    nb::object factor = iw.is_valid() ? magnitude(weights) : nb::int_(1);
    nb::object bound = mul(mul(magnitude(data), factor), m.attr("nnz"));
    if (fits_type(bound, natural)) return nb::object();
    Compressed x;
    if (!compressed(m, x)) return nb::object();
    const int64_t width = index_int64(m.attr("shape")[1]);
    exact::ColumnSums sums =
        exact::column_sums(x.starts_.data(), x.lines_, x.cols_.data(), x.values_.data(),
                           iw.is_valid() ? w.data() : nullptr, width, present);
    bool ints = sums.exact_ok_;
    for (size_t i = 0; ints && i < sums.exact_.size(); ++i)
        ints = exact::fits_int64(sums.exact_[i]);
    nb::object values;
    if (ints) {
        std::vector<int64_t> v(sums.exact_.begin(), sums.exact_.end());
        exact::Range range;
        range.add(v);
        values = int_result(std::move(v), range, natural);
    } else {
        values = numpy_of(std::move(sums.reals_));
        check_finite_values(kCoefficient, values);
    }
    std::vector<int32_t> starts{0, static_cast<int32_t>(sums.cols_.size())};
    const bool wide = wide_indices(m);
    return g_module.get("csr_array")(
        nb::make_tuple(values, index_array(std::move(sums.cols_), wide),
                       index_array(std::move(starts), wide)),
        "shape"_a = nb::make_tuple(width));
}

}  // namespace zk::lp2
