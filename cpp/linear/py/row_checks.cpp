// The checks of a row before the engine, for both linear generations (row_checks.hpp).
#include "linear/py/row_checks.hpp"

#include <nanobind/stl/string.h>

#include <cmath>
#include <string>

#include "common/arrays.hpp"
#include "common/errors.hpp"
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

}  // namespace zk::linear
