#include "linsolver/options.hpp"

#include <nanobind/stl/string.h>

#include <cmath>
#include <string>
#include <utility>

#include "bind_support.hpp"
#include "linsolver/arguments.hpp"
#include "linsolver/hand_off.hpp"

namespace se::linsolver {

namespace {

constexpr const char *kOptionOutputFlag = "output_flag";
constexpr const char *kUnknownOption = "setOptionValue: unknown option ";
constexpr const char *kOptionName = "setOptionValue: the option name must be a str, not ";
constexpr const char *kOptionValueType = "setOptionValue: option ";
constexpr const char *kOptionRefused = " does not accept the value ";
constexpr const char *kOptionNan = ": NaN is not a number";
constexpr const char *kOptionNegativeTime = ": a time limit must not be negative";
constexpr const char *kTimeLimitSuffix = "time_limit";

[[noreturn]] void refuse_option(PyObject *kind, const std::string &name,
                                const std::string &expected, nb::handle value,
                                const char *reason = "") {
    raise_py(kind, kOptionValueType + std::string("'") + name + "' (" + expected + ")" +
                       kOptionRefused + nb::cast<std::string>(nb::repr(value)) + reason);
}

// Values that HiGHS takes but misreads: NaN passes its range checks (every comparison with NaN
// is false), and a time limit below 0 has no meaning.
const char *misread_reason(const std::string &name, double v) {
    if (std::isnan(v)) return kOptionNan;
    if (v < 0 && ends_with(name, kTimeLimitSuffix)) return kOptionNegativeTime;
    return nullptr;
}

// HiGHS checks the name and the value's type on a scratch solver, so a refused option is
// refused in the call that gives it.
nb::object checked_option_value(const std::string &name, nb::handle value) {
    nb::object scratch = new_highs();
    scratch.attr("setOptionValue")(kOptionOutputFlag, false);
    nb::tuple current = nb::cast<nb::tuple>(scratch.attr("getOptionValue")(name));
    if (is_error_status(current[0]))
        raise_py(PyExc_ValueError, kUnknownOption + std::string("'") + name + "'");
    const std::string expected = py_type_name(current[1]);
    const bool real_option = PyFloat_Check(current[1].ptr());
    // A real option takes any real number as a float (highspy would refuse numpy's float32 or
    // a Fraction); text is left for HiGHS to read, which refuses "nan" and negative times.
    nb::object given = nb::borrow(value);
    if (real_option && is_number(value) && !is_bool(value)) {
        const double v = PyFloat_AsDouble(value.ptr());
        if (v == -1.0 && PyErr_Occurred()) {
            if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_Clear();
                refuse_option(PyExc_ValueError, name, expected, value);
            }
            clear_only(PyExc_TypeError);  // complex and the like: HiGHS refuses the type below
        } else {
            if (const char *reason = misread_reason(name, v))
                refuse_option(PyExc_ValueError, name, expected, value, reason);
            given = nb::float_(v);
        }
    }
    nb::object status = scratch.attr("setOptionValue")(name, given);
    if (!is_error_status(status)) return given;
    // A Boolean option also takes the integers 0 and 1, as Python's own truth values.
    if (PyBool_Check(current[1].ptr()) && is_integer(value)) {
        int overflow;
        const int64_t v = non_bool_int64(value, "setOptionValue: the value", &overflow);
        if (!overflow && (v == 0 || v == 1)) return nb::bool_(v == 1);
    }
    const bool same_kind = expected == py_type_name(value) ||
                           (real_option && PyFloat_Check(given.ptr())) ||
                           (expected == "int" && is_integer(value));
    refuse_option(same_kind ? PyExc_ValueError : PyExc_TypeError, name, expected, value);
}

}  // namespace

void set_option(LinearSolver &self, nb::handle name, nb::handle value) {
    if (!PyUnicode_Check(name.ptr())) raise_py(PyExc_TypeError, kOptionName + py_type_name(name));
    const std::string key = nb::cast<std::string>(name);
    nb::object accepted = checked_option_value(key, value);
    for (Option &o : self.options_) {
        if (o.name_ == key) {
            o.value_ = std::move(accepted);
            return;
        }
    }
    self.options_.push_back({key, std::move(accepted)});
}

bool has_option(const LinearSolver &s, const char *name) {
    for (const Option &o : s.options_)
        if (o.name_ == name) return true;
    return false;
}

double option_double(nb::handle highs, const char *name, double fallback) {
    nb::tuple r = nb::cast<nb::tuple>(highs.attr("getOptionValue")(name));
    if (is_error_status(r[0])) return fallback;
    return nb::cast<double>(r[1]);
}

}  // namespace se::linsolver
