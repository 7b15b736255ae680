// The fields and pickle state of zk_encoder.linear_parser2._expression's rows and blocks: each
// field reads and writes like an instance attribute, and copies and pickles see the state of an
// instance keeping these fields in its attribute dictionary.
#include "zk_encoder/linear_parser2/_expression/fields.hpp"

#include <cstddef>
#include <utility>

#include "common/python_private.hpp"
#include "zk_encoder/linear_parser2/_expression/blocks.hpp"
#include "zk_encoder/linear_parser2/_expression/rows.hpp"

namespace zk::lp2 {

namespace {

template <typename T>
struct Field {
    const char *name_;
    nb::object (*get_)(const T &);
    void (*set_)(T &, nb::object);
};

template <typename T, nb::object T::*M>
constexpr Field<T> member_field(const char *name) {
    return {name, [](const T &t) { return t.*M; },
            [](T &t, nb::object value) { t.*M = std::move(value); }};
}

using Row = LinearExpression;
using Block = LinearExpressionsArr;

const Field<Row> kRowFields[] = {
    member_field<Row, &Row::constant_>("_constant"),
    {"_linear_coefficients", [](const Row &r) { return linear_of(r); },
     [](Row &r, nb::object value) {
         r.linear_coefficients_ = std::move(value);
         r.coefs_ = nb::object();
     }},
    {"_quadratic_coefficients", [](const Row &r) { return quadratic_of(r); },
     [](Row &r, nb::object value) {
         r.quadratic_coefficients_ = std::move(value);
         r.quad_ = nb::object();
     }},
    member_field<Row, &Row::lower_bound_>("_lower_bound"),
    member_field<Row, &Row::upper_bound_>("_upper_bound"),
};

const Field<Block> kBlockFields[] = {
    member_field<Block, &Block::constants_>("_constants"),
    {"_linear_coefficients", [](const Block &b) { return matrix_of(b); },
     [](Block &b, nb::object value) { b.coefs_ = BlockCoefs::matrix(std::move(value)); }},
    member_field<Block, &Block::lower_bounds_>("_lower_bounds"),
    member_field<Block, &Block::upper_bounds_>("_upper_bounds"),
    member_field<Block, &Block::is_init_>("_is_init"),
};

// Each field reads and writes like an instance attribute: any object may be assigned, None
// included.
template <typename T, size_t K>
void def_fields(nb::class_<T> &cls, const Field<T> (&list)[K]) {
    for (const Field<T> &f : list) {
        auto get = f.get_;
        auto set = f.set_;
        cls.def_prop_rw(
            f.name_, [get](const T &t) { return get(t); },
            [set](T &t, nb::handle value) { set(t, nb::borrow(value)); },
            nb::for_setter(nb::arg("value").none()));
    }
}

// Copies and pickles see the state an instance of a class keeping these fields in its attribute
// dictionary has: one dictionary of the fields and of every other attribute.
template <typename T, size_t K>
nb::dict get_state(nb::handle self, const Field<T> (&list)[K]) {
    T &t = nb::cast<T &>(self);
    nb::dict state;
    for (const Field<T> &f : list) state[f.name_] = f.get_(t);
    PyObject **dict = py_private::dict_ptr(self.ptr());
    if (dict && *dict && PyDict_Update(state.ptr(), *dict) != 0) throw nb::python_error();
    return state;
}

template <typename T, size_t K>
void set_state(T &t, nb::handle state, const Field<T> (&list)[K]) {
    if (!PyDict_Check(state.ptr())) {
        PyErr_Format(PyExc_TypeError, "state must be a dict, not %s",
                     Py_TYPE(state.ptr())->tp_name);
        throw nb::python_error();
    }
    T value;
    for (const Field<T> &f : list) {
        PyObject *item = PyDict_GetItemString(state.ptr(), f.name_);
        if (!item) {
            PyErr_SetString(PyExc_KeyError, f.name_);
            throw nb::python_error();
        }
        f.set_(value, nb::borrow(item));
    }
    new (&t) T(std::move(value));
    nb::object self = nb::find(&t);
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(state.ptr(), &pos, &key, &item)) {
        bool own = false;
        for (const Field<T> &f : list)
            own = own || PyUnicode_CompareWithASCIIString(key, f.name_) == 0;
        if (!own && PyObject_GenericSetAttr(self.ptr(), key, item) != 0) throw nb::python_error();
    }
}

}  // namespace

void bind_fields(nb::class_<LinearExpression> &cls) { def_fields(cls, kRowFields); }
void bind_fields(nb::class_<LinearExpressionsArr> &cls) { def_fields(cls, kBlockFields); }

nb::dict row_state(nb::handle self) { return get_state(self, kRowFields); }
nb::dict block_state(nb::handle self) { return get_state(self, kBlockFields); }

void set_row_state(LinearExpression &r, nb::handle state) { set_state(r, state, kRowFields); }
void set_block_state(LinearExpressionsArr &b, nb::handle state) {
    set_state(b, state, kBlockFields);
}

}  // namespace zk::lp2
