// Readers of the linear solver's arguments: numpy arrays read where they lie, numbers, counts
// and lengths, and the host's lists of a row. Each refuses what it cannot read with a message
// naming the argument.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace se::linsolver {

namespace nb = nanobind;

// A numpy array kept alive with a typed view of its contiguous data.
template <typename T>
struct ArrayView {
    nb::object keep_;
    const T *data_ = nullptr;
    int64_t size_ = 0;
};

// Integers, as int32 or int64 arrays read where they lie; other integer types are widened, and
// objects (enum members, Python ints) converted each through __index__.
struct IndexArray {
    ArrayView<int32_t> i32_;
    ArrayView<int64_t> i64_;
    bool wide_ = false;
    int64_t size() const { return wide_ ? i64_.size_ : i32_.size_; }
};

// numpy, imported at the first use, then kept.
nb::handle numpy();

ArrayView<double> float_array(nb::handle obj, const std::string &what);
IndexArray index_array(nb::handle obj, const std::string &what);
// Widens an int32 index array to int64 (to pair it with a wide one).
void widen(IndexArray &a);
void check_length(const char *op, const char *what, int64_t got, int64_t expected);

// Anything with a number protocol (__float__, __index__, ...); no text, no None.
bool is_number(nb::handle obj);
double number_arg(nb::handle obj, const std::string &what);
int64_t nonneg_arg(nb::handle obj, const std::string &what);

// A float, or an int within 64 bits, of the host's own types (not subclasses) as a double;
// false for anything else, which the general readers convert or refuse (and name in their
// messages, made only then).
inline bool host_double(nb::handle obj, double &out) {
    if (PyFloat_CheckExact(obj.ptr())) {
        out = PyFloat_AS_DOUBLE(obj.ptr());
        return true;
    }
    if (!PyLong_CheckExact(obj.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow != 0) return false;
    out = static_cast<double>(v);
    return true;
}

// An int of the host's own type within 64 bits; false for anything else.
inline bool host_int64(nb::handle obj, int64_t &out) {
    if (!PyLong_CheckExact(obj.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow != 0) return false;
    out = v;
    return true;
}

// The entries of a row given as the host's lists of ints (within 64 bits) and numbers, of the
// host's own types, read item by item: what numpy's conversion would make of them, without
// making arrays (most of the cost of a call that brings a few entries). False for anything
// else, which the arrays' way converts or refuses.
bool read_lists(nb::handle indices_obj, nb::handle values_obj, std::vector<int64_t> &indices,
                std::vector<double> &values);

inline bool ends_with(const std::string &text, const char *suffix) {
    const std::size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

}  // namespace se::linsolver
