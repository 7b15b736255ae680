// The checks of a row before the engine, for both linear generations (row_checks.hpp).
#include "linear/py/row_checks.hpp"

#include <nanobind/stl/string.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "common/arrays.hpp"
#include "common/errors.hpp"
#include "common/format.hpp"
#include "common/integers.hpp"
#include "common/numbers.hpp"
#include "linear/py/rules.hpp"

namespace zk::linear {

nb::object row_bound(const ModuleGlobals &g, const char *what, nb::handle bound, nb::handle open,
                     nb::handle infinity) {
    if (bound.is_none()) return nb::borrow(open);
    nb::object value = bound_number(g, what, bound);
    if (infinity.is_valid() && PyFloat_Check(value.ptr()) &&
        std::isinf(PyFloat_AS_DOUBLE(value.ptr())))
        return PyFloat_AS_DOUBLE(value.ptr()) > 0 ? nb::borrow(infinity)
                                                  : check(PyNumber_Negative(infinity.ptr()));
    return value;
}

void check_finite(const ModuleGlobals &g, const char *what, const std::vector<double> &values) {
    for (double v : values)
        if (!std::isfinite(v)) numbers::refuse_not_finite(g, what, nb::float_(v));
}

void check_finite(const ModuleGlobals &g, const char *what, nb::handle values, NonReal non_real) {
    // The arrays rows hold: float64 values read at once, int64 values finite by their kind.
    std::vector<double> floats;
    if (arrays::read_numpy(values, 'd', floats)) return check_finite(g, what, floats);
    std::vector<std::int64_t> ints;
    if (arrays::read_numpy(values, 'l', ints)) return;
    if (non_real == NonReal::kPass) {
        for (nb::handle v : values) numbers::refuse_if_not_finite(g, what, v);
        return;
    }
    // Anything else as numpy reads it, each value by its array's kind.
    nb::object np = g.get("np");
    nb::object flat = np.attr("ravel")(np.attr("asarray")(values));
    if (index_int64(flat.attr("size")) == 0) return;
    const std::string kind = nb::cast<std::string>(flat.attr("dtype").attr("kind"));
    if (kind == "c") numbers::refuse_complex(g, what, flat.attr("item")(0));
    if (kind == "O") {
        for (nb::handle item : flat) numbers::finite_value(g, what, item);
    } else if (kind == "f") {
        nb::object finite = np.attr("isfinite")(flat);
        if (!truth(finite.attr("all")()))
            numbers::refuse_not_finite(g, what, flat.attr("item")(np.attr("argmin")(finite)));
    }
}

nb::object column_outside(nb::handle indexes, int64_t columns) {
    std::vector<std::int64_t> wide;
    if (arrays::read_numpy(indexes, 'l', wide)) return column_outside(wide, columns);
    std::vector<std::int32_t> narrow;
    if (arrays::read_numpy(indexes, 'i', narrow)) {
        for (std::int32_t c : narrow)
            if (c < 0 || c >= columns) return nb::int_(c);
        return nb::object();
    }
    for (nb::handle c : indexes) {
        int64_t v = 0;
        if (!index_int64_of(c, v)) return nb::borrow(c);
        if (v < 0 || v >= columns) return nb::int_(v);
    }
    return nb::object();
}

namespace {

constexpr char kNotArraysMsg[] = "{}'s data, indices and indptr must be 1-D numpy arrays";
constexpr char kIndexDtypeMsg[] = "{}'s {} must hold signed integers, not {}";
constexpr char kPointerSizeMsg[] = "{}'s indptr must hold {} entries, not {}";
constexpr char kPointerStartMsg[] = "{}'s indptr must start with 0, not {}";
constexpr char kLengthsMsg[] = "{}'s data and indices must be of one length, not {} and {}";
constexpr char kPointerEndMsg[] = "{}'s indptr ends at {}, past the {} entries of its indices";
constexpr char kPointerDecreasesMsg[] =
    "{}'s indptr must not decrease: {} follows {} at position {}";
constexpr char kIndexNegativeMsg[] = "{}'s indices must not be negative: {} at position {}";
constexpr char kIndexPastMsg[] = "{}'s indices must be below its {} {}: {} at position {}";

template <typename... Args>
[[noreturn]] void refuse(const ModuleGlobals &g, const char *format, const Args &...args) {
    g.raise_logged(nb::handle(PyExc_ValueError), format_message(format, args...));
}

// One of the matrix's arrays: a 1-D numpy array (subclasses included), or refused.
nb::object matrix_array(const ModuleGlobals &g, const char *what, nb::handle matrix,
                        const char *name) {
    nb::object arr = matrix.attr(name);
    if (!is_instance(arr, g.get("np").attr("ndarray")) || index_int64(arr.attr("ndim")) != 1)
        refuse(g, kNotArraysMsg, what);
    return arr;
}

// An index array's items read in place, or from an aligned native int64 copy (an array of
// another byte order, or unaligned); refused where they are no signed integers. `keep` holds the
// copy.
std::unique_ptr<arrays::SignedInts> index_items(const ModuleGlobals &g, const char *what,
                                                const char *name, const nb::object &arr,
                                                nb::object &keep) {
    nb::object dtype = arr.attr("dtype");
    if (nb::cast<std::string>(dtype.attr("kind")) != "i")
        refuse(g, kIndexDtypeMsg, what, name, nb::cast<std::string>(nb::str(dtype)));
    auto items = std::make_unique<arrays::SignedInts>(arr);
    if (items->ok()) return items;
    nb::object np = g.get("np");
    keep = np.attr("require")(arr, np.attr("int64"), nb::make_tuple("C", "A"));
    return std::make_unique<arrays::SignedInts>(keep);
}

// The smallest and largest of the first n items (n > 0), every `step`-th one.
template <typename T>
std::pair<int64_t, int64_t> min_max(const T *p, std::ptrdiff_t step, int64_t n) {
    T lo = p[0], hi = p[0];
    if (step == 1) {
        for (int64_t k = 1; k < n; ++k) {
            lo = p[k] < lo ? p[k] : lo;
            hi = p[k] > hi ? p[k] : hi;
        }
    } else {
        for (int64_t k = 1; k < n; ++k) {
            const T v = p[k * step];
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    }
    return {lo, hi};
}

}  // namespace

void check_compressed(const ModuleGlobals &g, const char *what, nb::handle matrix) {
    static PyObject *const issparse =
        nb::object(nb::module_::import_("scipy.sparse").attr("issparse")).release().ptr();
    if (!truth(nb::handle(issparse)(matrix))) return;
    const std::string format = nb::cast<std::string>(matrix.attr("format"));
    if (format != "csr" && format != "csc") return;
    // Rows and columns of a csr_array (a 1-D one is one row), columns and rows of a csc_array.
    const bool by_columns = format == "csc";
    nb::object shape = matrix.attr("shape");
    const bool flat = nb::len(shape) == 1;
    const int64_t lines = flat ? 1 : index_int64(shape[by_columns ? 1 : 0]);
    const int64_t across = index_int64(shape[flat || by_columns ? 0 : 1]);
    const char *across_name = by_columns ? "height" : "width";

    nb::object data = matrix_array(g, what, matrix, "data");
    nb::object indices = matrix_array(g, what, matrix, "indices");
    nb::object indptr = matrix_array(g, what, matrix, "indptr");
    nb::object keep_starts, keep_indices;
    std::unique_ptr<arrays::SignedInts> starts =
        index_items(g, what, "indptr", indptr, keep_starts);
    std::unique_ptr<arrays::SignedInts> cols =
        index_items(g, what, "indices", indices, keep_indices);

    const auto n_starts = static_cast<int64_t>(starts->size());
    if (n_starts != lines + 1) refuse(g, kPointerSizeMsg, what, lines + 1, n_starts);
    const auto n_data = static_cast<int64_t>(nb::len(data));
    const auto n_indices = static_cast<int64_t>(cols->size());
    // The row starts: from 0, never decreasing, ending within the indices.
    const int64_t stored = starts->visit([&](const auto *p, std::ptrdiff_t step) -> int64_t {
        if (p[0] != 0) refuse(g, kPointerStartMsg, what, static_cast<int64_t>(p[0]));
        for (int64_t k = 1; k < n_starts; ++k)
            if (p[k * step] < p[(k - 1) * step])
                refuse(g, kPointerDecreasesMsg, what, static_cast<int64_t>(p[k * step]),
                       static_cast<int64_t>(p[(k - 1) * step]), k);
        return p[(n_starts - 1) * step];
    });
    if (n_data != n_indices) refuse(g, kLengthsMsg, what, n_data, n_indices);
    if (stored > n_indices) refuse(g, kPointerEndMsg, what, stored, n_indices);
    if (stored == 0) return;
    // The indices the starts count, within the other extent: their bounds first, in a loop the
    // compiler vectorises; the first outside only where there is one.
    cols->visit([&](const auto *p, std::ptrdiff_t step) {
        const auto [lo, hi] = min_max(p, step, stored);
        if (lo >= 0 && hi < across) return;
        for (int64_t k = 0; k < stored; ++k) {
            const int64_t c = p[k * step];
            if (c < 0) refuse(g, kIndexNegativeMsg, what, c, k);
            if (c >= across) refuse(g, kIndexPastMsg, what, across_name, across, c, k);
        }
    });
}

}  // namespace zk::linear
