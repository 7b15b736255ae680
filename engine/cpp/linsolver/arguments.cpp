#include "linsolver/arguments.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include "bind_support.hpp"

namespace se::linsolver {

namespace {

constexpr const char *kNotArray = " must be a 1-D array, not ";
constexpr const char *kNotNumericArray = " must be a numeric array, not an array of ";
constexpr const char *kNotIntegerArray = " must be an integer array, not an array of ";
constexpr const char *kLengthHead = ": ";
constexpr const char *kLengthMiddle = " has length ";
constexpr const char *kLengthTail = ", expected ";
constexpr const char *kNotNumber = " must be a number, not ";

PyObject *numpy_module = nullptr;  // imported at the first use, then kept

std::string dtype_text(nb::handle arr) {
    return nb::cast<std::string>(arr.attr("dtype").attr("name"));
}

char dtype_kind(nb::handle arr) { return nb::cast<std::string>(arr.attr("dtype").attr("kind"))[0]; }

// A 1-D numpy array of obj (no copy when it is one already).
nb::object one_d(nb::handle obj, const std::string &what) {
    nb::object arr = numpy().attr("asarray")(obj);
    if (nb::cast<int>(arr.attr("ndim")) != 1)
        raise_py(PyExc_TypeError, what + kNotArray +
                                      std::to_string(nb::cast<int>(arr.attr("ndim"))) + "-D " +
                                      py_type_name(obj));
    return arr;
}

template <typename T>
ArrayView<T> view_of(nb::object arr) {
    ArrayView<T> v;
    auto nd = nb::cast<nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(arr);
    v.data_ = nd.data();
    v.size_ = static_cast<int64_t>(nd.shape(0));
    v.keep_ = std::move(arr);
    return v;
}

// obj itself when it is a 1-D C-contiguous array of T in memory, found without a Python call:
// those calls are most of the cost of a call that brings a few entries.
template <typename T>
bool view_in_place(nb::handle obj, ArrayView<T> &v) {
    nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu> nd;
    if (!nb::try_cast(obj, nd, false)) return false;
    v.data_ = nd.data();
    v.size_ = static_cast<int64_t>(nd.shape(0));
    v.keep_ = nb::borrow(obj);
    return true;
}

}  // namespace

nb::handle numpy() {
    if (numpy_module == nullptr) numpy_module = nb::module_::import_("numpy").release().ptr();
    return numpy_module;
}

// Numbers as float64 by numpy's conversion (integers, floats, booleans, objects with
// __float__ such as enum members).
ArrayView<double> float_array(nb::handle obj, const std::string &what) {
    ArrayView<double> v;
    if (view_in_place(obj, v)) return v;
    nb::object arr = one_d(obj, what);
    const char kind = dtype_kind(arr);
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'O' &&
        static_cast<int64_t>(nb::len(arr)) != 0)
        raise_py(PyExc_TypeError, what + kNotNumericArray + dtype_text(arr));
    return view_of<double>(numpy().attr("ascontiguousarray")(arr, nb::arg("dtype") = "float64"));
}

IndexArray index_array(nb::handle obj, const std::string &what) {
    IndexArray out;
    if (view_in_place(obj, out.i32_)) return out;
    if (view_in_place(obj, out.i64_)) {
        out.wide_ = true;
        return out;
    }
    nb::object arr = one_d(obj, what);
    const char kind = dtype_kind(arr);
    const int64_t n = static_cast<int64_t>(nb::len(arr));
    if (n == 0) {
        out.i32_ = view_of<int32_t>(numpy().attr("zeros")(0, nb::arg("dtype") = "int32"));
        return out;
    }
    if (kind == 'O') {
        nb::object items = arr.attr("tolist")();
        std::vector<int64_t> vals;
        vals.reserve(static_cast<std::size_t>(n));
        for (nb::handle item : items) vals.push_back(int64_arg(item, what + ": an entry"));
        out.wide_ = true;
        out.i64_ = view_of<int64_t>(numpy().attr("array")(
            nb::cast(numpy_copy(vals.data(), vals.size())), nb::arg("dtype") = "int64"));
        return out;
    }
    if (kind != 'i' && kind != 'u')
        raise_py(PyExc_TypeError, what + kNotIntegerArray + dtype_text(arr));
    // Byte-swapped arrays are converted: only native int32 is read where it lies.
    if (dtype_text(arr) == "int32" && nb::cast<bool>(arr.attr("dtype").attr("isnative"))) {
        out.i32_ = view_of<int32_t>(numpy().attr("ascontiguousarray")(arr));
    } else {
        out.wide_ = true;
        out.i64_ =
            view_of<int64_t>(numpy().attr("ascontiguousarray")(arr, nb::arg("dtype") = "int64"));
    }
    return out;
}

void widen(IndexArray &a) {
    if (a.wide_) return;
    a.i64_ = view_of<int64_t>(a.i32_.keep_.attr("astype")("int64"));
    a.wide_ = true;
}

void check_length(const char *op, const char *what, int64_t got, int64_t expected) {
    if (got != expected)
        raise_py(PyExc_ValueError, std::string(op) + kLengthHead + what + kLengthMiddle +
                                       std::to_string(got) + kLengthTail +
                                       std::to_string(expected));
}

bool is_number(nb::handle obj) {
    return !(PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || obj.is_none()) &&
           (PyFloat_Check(obj.ptr()) || PyNumber_Check(obj.ptr()));
}

double number_arg(nb::handle obj, const std::string &what) {
    if (!is_number(obj)) raise_py(PyExc_TypeError, what + kNotNumber + py_type_name(obj));
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

int64_t nonneg_arg(nb::handle obj, const std::string &what) {
    const int64_t v = int64_arg(obj, what);
    if (v < 0) raise_py(PyExc_ValueError, what + " must not be negative");
    return v;
}

bool read_lists(nb::handle indices_obj, nb::handle values_obj, std::vector<int64_t> &indices,
                std::vector<double> &values) {
    PyObject *il = indices_obj.ptr();
    PyObject *vl = values_obj.ptr();
    if (!PyList_CheckExact(il) || !PyList_CheckExact(vl)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(il), m = PyList_GET_SIZE(vl);
    indices.resize(static_cast<std::size_t>(n));
    values.resize(static_cast<std::size_t>(m));
    for (Py_ssize_t k = 0; k < n; ++k)
        if (!host_int64(PyList_GET_ITEM(il, k), indices[static_cast<std::size_t>(k)])) return false;
    for (Py_ssize_t k = 0; k < m; ++k)
        if (!host_double(PyList_GET_ITEM(vl, k), values[static_cast<std::size_t>(k)])) return false;
    return true;
}

}  // namespace se::linsolver
