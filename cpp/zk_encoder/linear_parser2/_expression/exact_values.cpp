// numpy's exactness rules for the values a program gives and the arrays of values the rows and
// blocks hold: host numbers, integer results computed exactly and given the type numpy's own
// arithmetic gives where they fit it, real results checked for NaN and infinities.
#include "zk_encoder/linear_parser2/_expression/exact_values.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "linear/totals.hpp"
#include "zk_encoder/linear_parser2/_expression.hpp"
#include "zk_encoder/linear_parser2/_expression/messages.hpp"

namespace zk::lp2 {

using namespace nb::literals;

namespace {

bool finite_host(nb::handle host) {
    return !PyFloat_Check(host.ptr()) || std::isfinite(PyFloat_AS_DOUBLE(host.ptr()));
}

// Exact integer results as an array of `natural` (the type numpy's own arithmetic gives) when
// every value fits it, else int64.
nb::object fit_to(nb::object out, const exact::Range &range, nb::handle natural) {
    nb::object np = np_mod();
    nb::object dtype = np.attr("dtype")(natural);
    if (compare(dtype, np.attr("int64"), Py_EQ) || !integer_kind(kind_of(dtype))) return out;
    if (range.empty_) return out.attr("astype")(dtype);
    nb::object info = np.attr("iinfo")(dtype);
    if (compare(nb::int_(range.lo_), info.attr("min"), Py_GE) &&
        compare(nb::int_(range.hi_), info.attr("max"), Py_LE))
        return out.attr("astype")(dtype);
    return out;
}

double op_bound(exact::Op op, double a, double b) { return op == exact::Op::kMul ? a * b : a + b; }

// The real results of a op b (b of a's length or one value; b op a when `swap`), computed and
// checked in one pass: NaN and infinite results are refused (ValueError, naming `what`).
nb::object checked_reals(const char *what, const Reals &a, const double *b, size_t b_len,
                         exact::Op op, bool swap) {
    const size_t n = a.shape(0);
    auto [array, out] = arrays::new_numpy<double>(n);
    if (!exact::reals_op(a.data(), n, b, b_len, op, swap, out)) {
        const int64_t at = exact::first_bad_real(out, n, false);
        numbers::refuse_not_finite(g_module, what, nb::float_(out[at]));
    }
    return array;
}

// Python's int of a 128-bit value.
nb::object py_int(__int128 v) {
    if (exact::fits_int64(v)) return nb::int_(static_cast<int64_t>(v));
    const exact::Int128Halves h = exact::halves(v);
    nb::object high = zk::check(PyNumber_Lshift(nb::int_(h.high_).ptr(), nb::int_(64).ptr()));
    nb::object low = zk::check(PyLong_FromUnsignedLongLong(h.low_));
    return add(high, low);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Numbers a program gives. Each is read as the host int or float it stands for (numpy scalars,
// fractions and the like alike), so that it means what the same host number means; complex
// values are refused, and so are NaN and infinite coefficients and constants, which no solver
// row can hold (an infinite bound is no bound on that side).

// The host number `obj` stands for; invalid when it is no number (TypeError, naming `what`, for
// a complex one).
nb::object number(const char *what, nb::handle obj) {
    return numbers::host_number_or_none(g_module, what, obj);
}

// The host number an operand of `+`, `-` or `*` stands for; invalid when it is no number. A
// complex value is no number there: the operators refuse it in their own words, as any other
// operand that is neither a number nor a row or block.
// The value is the one numpy reads into an array (numbers::array_value): the number the sparse
// library's own arithmetic scales and moves stored values by.
nb::object operand_number(nb::handle obj) {
    const numbers::Kind k = numbers::kind(obj);
    if (k != numbers::Kind::kInt && k != numbers::Kind::kReal) return nb::object();
    return numbers::array_value(obj, k);
}

void check_finite(const char *what, nb::handle host) {
    if (!finite_host(host)) numbers::refuse_not_finite(g_module, what, host);
}

namespace {

bool host_number(nb::handle obj) {
    return PyLong_CheckExact(obj.ptr()) || PyFloat_CheckExact(obj.ptr());
}

bool numpy_integer(nb::handle obj) {
    const numbers::Classes &c = numbers::classes();
    return numbers::is_a(obj, c.np_integer_) || numbers::is_a(obj, c.np_bool_);
}

}  // namespace

std::optional<NativeNumber> native_number(nb::handle obj) {
    const numbers::FloatType t = numbers::float_type(obj);
    if (t != numbers::FloatType::kNone) return NativeNumber{numbers::float_value(obj, t), t, false};
    int64_t small = 0;
    if (!PyLong_CheckExact(obj.ptr()) || !int64_of(obj, small)) return std::nullopt;
    return NativeNumber{static_cast<double>(small), numbers::FloatType::kHost, true};
}

std::optional<NativeNumber> native_op(exact::Op op, const NativeNumber &a, const NativeNumber &b) {
    if (a.int_ && b.int_) return std::nullopt;
    const numbers::FloatType t = numbers::promoted(a.type_, b.type_);
    const double x = numbers::in_type(a.value_, t), y = numbers::in_type(b.value_, t);
    // A host int beside float32 is converted to it; one it does not hold exactly is left to numpy.
    if ((a.int_ && x != a.value_) || (b.int_ && y != b.value_)) return std::nullopt;
    const double v = numbers::in_type(op == exact::Op::kAdd   ? x + y
                                      : op == exact::Op::kSub ? x - y
                                                              : x * y,
                                      t);
    if (!std::isfinite(v)) return std::nullopt;
    return NativeNumber{v, t, false};
}

// A constant is made by the host's arithmetic on the objects themselves (the row's constant as it
// holds it, the number as the program gave it), so numpy's scalars keep numpy's types and
// roundings and a number class's own operators run. What the arithmetic gives is then held to
// the rules of every constant: a NaN or infinite real value is refused; a numpy integer (or
// truth value) that wrapped, where the operands' exact result leaves its type, becomes that
// exact result, as an int64 while it fits and a float64 past it, as arrays of constants do.
// Anything else the arithmetic gives (a constant that is no number, with arithmetic of its own)
// is kept as it is; what it raises reaches the caller.
nb::object constant_op(exact::Op op, nb::handle a, nb::handle b) {
    if (host_number(a) && host_number(b)) {
        nb::object r = apply_op(op, a, b);
        check_finite(kConstant, r);
        return r;
    }
    if (std::optional<NativeNumber> x = native_number(a))
        if (std::optional<NativeNumber> y = native_number(b))
            if (std::optional<NativeNumber> r = native_op(op, *x, *y))
                return numbers::float_object(r->value_, r->type_);
    // numpy warns where a scalar's arithmetic overflows: the checks below refuse or widen such
    // results in the library's words.
    nb::object r = real_arithmetic(std::numeric_limits<double>::infinity(),
                                   [&] { return apply_op(op, a, b); });
    const numbers::Kind kr = numbers::kind(r);
    if (kr == numbers::Kind::kReal) {
        nb::object value = numbers::array_value(r, kr);
        if (!finite_host(value)) numbers::refuse_not_finite(g_module, kConstant, value);
        return r;
    }
    if (kr != numbers::Kind::kInt || !numpy_integer(r)) return r;
    nb::object x = operand_number(a), y = operand_number(b);
    if (!x.is_valid() || !y.is_valid() || !PyLong_Check(x.ptr()) || !PyLong_Check(y.ptr()))
        return r;
    nb::object want = apply_op(op, x, y);
    if (compare(numbers::array_value(r, kr), want, Py_EQ)) return r;
    int64_t small = 0;
    if (int64_of(want, small)) return np_mod().attr("int64")(want);
    const double real = PyLong_AsDouble(want.ptr());
    if (real == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        numbers::refuse_not_finite(g_module, kConstant, want);
    }
    return np_mod().attr("float64")(real);
}

// ---------------------------------------------------------------------------------------------
// numpy arrays of values.

// numpy's one-letter kind of a dtype: 'b' truth values, 'i' and 'u' integers, 'f' reals ...
char kind_of(nb::handle dtype) {
    nb::object kind = dtype.attr("kind");
    Py_ssize_t n = 0;
    const char *text = PyUnicode_AsUTF8AndSize(kind.ptr(), &n);
    if (!text) rethrow();
    return n > 0 ? text[0] : '?';
}

char dtype_kind(nb::handle arr) { return kind_of(arr.attr("dtype")); }

bool integer_kind(char kind) { return kind == 'i' || kind == 'u' || kind == 'b'; }

bool is_dtype(nb::handle arr, const char *name) {
    return PyUnicode_CompareWithASCIIString(arr.attr("dtype").attr("name").ptr(), name) == 0;
}

// The values of a 1-D integer array as a contiguous int64 array (numpy's conversion, a copy unless
// they are that already); invalid for unsigned 64-bit values past int64.
nb::object int64_values(nb::handle arr) {
    nb::object np = np_mod();
    if (is_dtype(arr, "uint64") && index_int64(arr.attr("size")) > 0 &&
        compare(arr.attr("max")(), nb::int_(std::numeric_limits<int64_t>::max()), Py_GT))
        return nb::object();
    return np.attr("ascontiguousarray")(arr, "dtype"_a = np.attr("int64"));
}

nb::object int_result(std::vector<int64_t> &&values, const exact::Range &range,
                      nb::handle natural) {
    return fit_to(numpy_of(std::move(values)), range, natural);
}

// An int64 array as `natural` when every value fits it.
nb::object narrowed(nb::handle values, nb::handle natural) {
    exact::Range range;
    if (index_int64(values.attr("size")) > 0) {
        range.add(index_int64(values.attr("min")()));
        range.add(index_int64(values.attr("max")()));
    }
    return fit_to(nb::borrow(values), range, natural);
}

// The type numpy gives an integer array and a host integer: the array's own (a truth-value
// array's arithmetic gives the default int).
nb::object natural_with_int(nb::handle arr) {
    if (dtype_kind(arr) == 'b') return np_mod().attr("dtype")("int64");
    return arr.attr("dtype");
}

// The same for two arrays.
nb::object natural_of(nb::handle a, nb::handle b) {
    nb::object np = np_mod();
    nb::object t = np.attr("result_type")(a.attr("dtype"), b.attr("dtype"));
    if (kind_of(t) == 'b') return np.attr("dtype")("int64");
    return t;
}

nb::object as_reals(nb::handle arr) { return arr.attr("astype")(np_mod().attr("float64")); }

// Whether every value of magnitude up to `bound` (a host int) is one of the signed integer type
// `natural`: the library's own arithmetic in that type is then exact, and its way is taken.
bool fits_type(nb::handle bound, nb::handle natural) {
    nb::object np = np_mod();
    nb::object dtype = np.attr("dtype")(natural);
    if (kind_of(dtype) != 'i') return false;
    return compare(bound, np.attr("iinfo")(dtype).attr("max"), Py_LE);
}

// The flat position of the first NaN or infinite value of a real array, or -1.
int64_t first_not_finite(nb::handle arr, bool nan_only) {
    Reals reals;
    if (arrays::view_of(arr, reals))
        return exact::first_bad_real(reals.data(), reals.shape(0), nan_only);
    nb::object np = np_mod();
    nb::object flat = np.attr("ravel")(arr);
    nb::object good =
        nan_only ? np.attr("logical_not")(np.attr("isnan")(flat)) : np.attr("isfinite")(flat);
    if (truth(good.attr("all")())) return -1;
    return index_int64(np.attr("argmin")(good));
}

// Refuses (ValueError, naming `what`) an array of real values that holds NaN or an infinity.
void check_finite_values(const char *what, nb::handle arr) {
    if (dtype_kind(arr) != 'f') return;
    int64_t at = first_not_finite(arr);
    if (at >= 0) {
        nb::object flat = np_mod().attr("ravel")(arr);
        numbers::refuse_not_finite(g_module, what, flat.attr("item")(at));
    }
}

void check_finite_matrix(const char *what, nb::handle m) {
    if (has_attr(m, "data")) check_finite_values(what, m.attr("data"));
}

// The largest magnitude of an array's values as a real value (0 when empty, NaN when one is).
double max_abs(nb::handle arr) {
    Reals reals;
    if (arrays::view_of(arr, reals)) return exact::max_abs(reals.data(), reals.shape(0));
    if (index_int64(arr.attr("size")) == 0) return 0.0;
    const double low = std::fabs(nb::cast<double>(builtin("float")(arr.attr("min")())));
    const double high = std::fabs(nb::cast<double>(builtin("float")(arr.attr("max")())));
    return std::max(low, high);
}

double magnitude_of(nb::handle number) {
    return std::fabs(zk::numbers::check_real(PyFloat_AsDouble(number.ptr())));
}

// The type numpy gives `values` op `given` where numpy reads `given` with a type of its own (a
// numpy scalar, an int or float subclass it converts): that type joins the array's, where the
// host's own numbers take the array's; invalid for those. A truth-value result is counted in
// the default int, as the exact arithmetic counts it.
nb::object typed_operand_natural(nb::handle values, nb::handle given) {
    PyObject *o = given.ptr();
    if (!o || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o)) return {};
    nb::object np = np_mod();
    nb::object held = np.attr("asarray")(given);
    if (kind_of(held.attr("dtype")) == 'O') return {};
    nb::object t = np.attr("result_type")(values.attr("dtype"), held.attr("dtype"));
    if (kind_of(t) == 'b') return np.attr("dtype")("int64");
    return t;
}

// values op k (k op values when `swap`) for a 1-D array and a host number: integers exactly,
// as real values past 64 bits; real values natively where they are float64, as numpy computes
// them otherwise. Results that are NaN or infinite are refused (ValueError, naming `what`).
// `given`, the number as the program gave it, brings its own type where numpy reads one (a
// numpy scalar): the result then has the type numpy's arithmetic gives, integers still exact.
nb::object values_with_number(nb::handle values, nb::handle k, exact::Op op, bool swap,
                              const char *what, nb::handle given) {
    const nb::object typed = typed_operand_natural(values, given);
    const bool typed_real = typed.is_valid() && kind_of(typed) == 'f';
    if (typed_real && !(is_dtype(values, "float64") &&
                        compare(typed, np_mod().attr("dtype")("float64"), Py_EQ))) {
        // A real result of another type than float64: numpy's own arithmetic on the number as
        // numpy reads it.
        nb::object held = np_mod().attr("asarray")(given);
        nb::object r = real_arithmetic(std::numeric_limits<double>::infinity(), [&] {
            return swap ? apply_op(op, held, values) : apply_op(op, values, held);
        });
        check_finite_values(what, r);
        return r;
    }
    const nb::object int_natural =
        typed.is_valid() && integer_kind(kind_of(typed)) ? typed : natural_with_int(values);
    auto real_way = [op, swap, what](nb::handle a, nb::handle b) {
        Reals reals;
        if (arrays::view_of(a, reals)) {
            const double kd = zk::numbers::check_real(PyFloat_AsDouble(b.ptr()));
            return checked_reals(what, reals, &kd, 1, op, swap);
        }
        nb::object r = real_arithmetic(op_bound(op, max_abs(a), magnitude_of(b)), [&] {
            return swap ? apply_op(op, b, a) : apply_op(op, a, b);
        });
        check_finite_values(what, r);
        return r;
    };
    if (!PyLong_Check(k.ptr()) || !integer_kind(dtype_kind(values))) return real_way(values, k);
    nb::object ints = int64_values(values);
    __int128 kv = 0;
    if (ints.is_valid()) {
        Int64s a = arrays::converted_view<int64_t>(ints);
        std::vector<int64_t> out(a.shape(0));
        exact::Range range;
        const bool beyond = !int128_of(k, kv);
        // Past 128 bits only a product with zeros stays an integer.
        if (beyond && op == exact::Op::kMul &&
            std::all_of(a.data(), a.data() + a.shape(0), [](int64_t v) { return v == 0; }))
            return int_result(std::move(out), range, int_natural);
        if (!beyond && exact::with_scalar(a.data(), a.shape(0), kv, op, swap, out.data(), range))
            return int_result(std::move(out), range, int_natural);
    }
    return real_way(as_reals(values), zk::check(PyNumber_Float(k.ptr())));
}

// a op b for two arrays: integers exactly where both are 1-D with one value per entry of a (or
// one for all), as real values past 64 bits; real values natively where both are float64, as
// numpy computes them otherwise. Results that are NaN or infinite are refused (ValueError,
// naming `what`).
nb::object values_with_values(nb::handle a, nb::handle b, exact::Op op, const char *what) {
    auto real_way = [op, what](nb::handle x, nb::handle y) {
        Reals rx, ry;
        if (arrays::view_of(x, rx) && arrays::view_of(y, ry) &&
            (ry.shape(0) == rx.shape(0) || ry.shape(0) == 1))
            return checked_reals(what, rx, ry.data(), ry.shape(0), op, false);
        nb::object r = real_arithmetic(op_bound(op, max_abs(x), max_abs(y)),
                                       [&] { return apply_op(op, x, y); });
        check_finite_values(what, r);
        return r;
    };
    if (!integer_kind(dtype_kind(a)) || !integer_kind(dtype_kind(b))) return real_way(a, b);
    nb::object natural = natural_of(a, b);
    if (!integer_kind(kind_of(natural))) return apply_op(op, a, b);
    if (index_int64(a.attr("ndim")) != 1 || index_int64(b.attr("ndim")) != 1)
        return apply_op(op, a, b);
    const int64_t na = index_int64(a.attr("size")), nbv = index_int64(b.attr("size"));
    if (nbv != na && nbv != 1) return apply_op(op, a, b);
    nb::object ia = int64_values(a), ib = int64_values(b);
    if (ia.is_valid() && ib.is_valid()) {
        Int64s x = arrays::converted_view<int64_t>(ia), y = arrays::converted_view<int64_t>(ib);
        std::vector<int64_t> out(x.shape(0));
        exact::Range range;
        if (exact::elementwise(x.data(), x.shape(0), y.data(), y.shape(0), op, false, out.data(),
                               range))
            return int_result(std::move(out), range, natural);
    }
    return real_way(as_reals(a), as_reals(b));
}

// Refuses (TypeError) an array of values that are no real numbers: complex ones, texts, dates.
void refuse_kind(const char *what, nb::handle arr, char kind) {
    nb::object flat = np_mod().attr("ravel")(arr);
    if (index_int64(flat.attr("size")) == 0) return;
    nb::object first = flat.attr("item")(0);
    if (kind == 'c') numbers::refuse_complex(g_module, what, first);
    numbers::refuse_not_number(g_module, what, first);
}

// The weights a program gives a block (one per row): real numbers as numpy holds them (integers
// stay integers), each value of an object array by the host number it stands for. NaN and
// infinite weights are refused (ValueError), and so is what is no real number (TypeError).
nb::object weights_of(nb::handle w) {
    nb::object np = np_mod();
    const char kind = dtype_kind(w);
    if (integer_kind(kind)) return nb::borrow(w);
    if (kind == 'f') {
        check_finite_values(kCoefficient, w);
        // Half-precision values are read as float64, which holds them exactly: the sparse library
        // takes no float16.
        if (is_dtype(w, "float16")) return as_reals(w);
        return nb::borrow(w);
    }
    if (kind != 'O') {
        refuse_kind(kCoefficient, w, kind);
        return nb::borrow(w);
    }
    nb::list values;
    bool ints = true;
    int64_t unused = 0;
    for (nb::handle item : np.attr("ravel")(w)) {
        nb::object v = numbers::host_number(g_module, kCoefficient, item);
        check_finite(kCoefficient, v);
        ints = ints && PyLong_Check(v.ptr()) && int64_of(v, unused);
        values.append(v);
    }
    nb::object dtype = np.attr(ints ? "int64" : "float64");
    nb::object out = np.attr("array")(values, "dtype"_a = dtype).attr("reshape")(w.attr("shape"));
    check_finite_values(kCoefficient, out);
    return out;
}

// Σ c_i (Σ c_i · w_i with weights) as a host number: exact for integers, whatever their size.
nb::object total(nb::handle c, nb::handle w) {
    nb::object np = np_mod();
    const bool weighted = !w.is_none();
    const bool ints = integer_kind(dtype_kind(c)) && (!weighted || integer_kind(dtype_kind(w)));
    bool shaped = index_int64(c.attr("ndim")) == 1;
    if (weighted)
        shaped = shaped && index_int64(w.attr("ndim")) == 1 &&
                 compare(w.attr("size"), c.attr("size"), Py_EQ);
    if (ints && shaped) {
        nb::object ic = int64_values(c);
        nb::object iw = weighted ? int64_values(w) : nb::object();
        if (ic.is_valid() && (!weighted || iw.is_valid())) {
            Int64s a = arrays::converted_view<int64_t>(ic);
            Int64s wv;
            if (weighted) wv = arrays::converted_view<int64_t>(iw);
            __int128 sum = 0;
            if (exact::exact_total(a.data(), a.shape(0), weighted ? wv.data() : nullptr, sum))
                return py_int(sum);
        }
        // Past 128 bits: the host's integers.
        nb::object terms = c.attr("tolist")();
        if (weighted)
            terms = builtin("map")(nb::module_::import_("operator").attr("mul"), terms,
                                   w.attr("tolist")());
        return builtin("sum")(terms);
    }
    // numpy's dot gives no warnings; its sum warns on overflow.
    nb::object r =
        weighted ? c.attr("dot")(w)
                 : real_arithmetic(max_abs(c) * static_cast<double>(index_int64(c.attr("size"))),
                                   [&] { return c.attr("sum")(); });
    nb::object host = numbers::host_number_or_none(g_module, kConstant, r);
    if (!host.is_valid()) return r;
    check_finite(kConstant, host);
    return host;
}

// The largest magnitude of an integer array's values as the host's int (0 when empty): the
// magnitude of int64's least value is no int64.
nb::object magnitude(nb::handle values) {
    if (index_int64(values.attr("size")) == 0) return nb::int_(0);
    nb::object low = builtin("abs")(builtin("int")(values.attr("min")()));
    nb::object high = builtin("abs")(builtin("int")(values.attr("max")()));
    return builtin("max")(low, high);
}

bool within_int64(nb::handle bound) {
    return compare(bound, nb::int_(std::numeric_limits<int64_t>::max()), Py_LE);
}

nb::object as_int64(nb::handle arr) { return arr.attr("astype")(np_mod().attr("int64")); }

}  // namespace zk::lp2
