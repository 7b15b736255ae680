#include "zk_encoder/linear_parser/linear_expression/host_protocol.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "common/format.hpp"
#include "common/numbers.hpp"
#include "common/python_private.hpp"
#include "zk_encoder/linear_parser/linear_expression/messages.hpp"

namespace zk::lp1::expressions {

OwnMethods *g_own = nullptr;

bool finds_own(nb::handle obj, PyObject *name, PyObject *original) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    if (type->tp_getattro != g_own->getattro_) return false;
    // An instance with attributes of its own takes the host's look-up: searching its dictionary
    // could compare a key of the program's own class, and so run its code (inside the one pass
    // of a SumIt, for one).
    if (PyObject **dict = py_private::dict_ptr(obj.ptr()); dict && *dict && PyDict_GET_SIZE(*dict))
        return false;
    return py_private::type_finds(type, name, original);
}

nb::object number_operand(nb::handle obj, const char *what) {
    if (PyLong_CheckExact(obj.ptr())) return nb::borrow(obj);
    // The host's own float, the most common real by far, is already a host number; its subclasses
    // (numpy's float64 among them) stand for their float value, which the host reads without
    // their code.
    if (PyFloat_Check(obj.ptr())) {
        const double v = PyFloat_AS_DOUBLE(obj.ptr());
        nb::object host =
            PyFloat_CheckExact(obj.ptr()) ? nb::borrow(obj) : check(PyFloat_FromDouble(v));
        if (!std::isfinite(v)) numbers::refuse_not_finite(g_module, what, host);
        return host;
    }
    if (PyObject_TypeCheck(obj.ptr(), g_expression_type)) return nb::object();
    const numbers::Kind kind = numbers::kind(obj);
    if (kind != numbers::Kind::kInt && kind != numbers::Kind::kReal) return nb::object();
    nb::object host = numbers::host_number_of(obj, kind);
    numbers::refuse_if_not_finite(g_module, what, host);
    return host;
}

LinearExpression *own_text(nb::handle obj) {
    if (PyObject_TypeCheck(obj.ptr(), g_expression_type) == 0) return nullptr;
    if (!py_private::type_finds(Py_TYPE(obj.ptr()), g_own->str_name_, g_own->str_)) return nullptr;
    LinearExpression &e = state(obj);
    if (e.text_ || e.pending_ != Pending::kNone) return &e;
    // str() refuses a text that is not a string; the host's call says how.
    return PyUnicode_CheckExact(e.expression_.ptr()) ? &e : nullptr;
}

TextPiece own_piece(LinearExpression &e) {
    if (e.pending_ != Pending::kNone) e.text();
    TextPiece p;
    if (e.text_)
        p.node_ = e.text_;
    else
        p.object_ = e.expression_;
    return p;
}

TextPiece text_piece(nb::object text) {
    TextPiece p;
    if (PyUnicode_CheckExact(text.ptr())) {
        p.object_ = std::move(text);
    } else {
        p.object_ = nb::steal(PyUnicode_FromObject(text.ptr()));
        if (!p.object_.is_valid()) throw nb::python_error();
    }
    return p;
}

LinearExpression *own_formatted(nb::handle obj) {
    if (!py_private::type_finds(Py_TYPE(obj.ptr()), g_own->format_name_, g_own->object_format_))
        return nullptr;
    return own_text(obj);
}

Operand formatted(nb::handle obj) {
    Operand out;
    PyObject *o = obj.ptr();
    if (PyFloat_CheckExact(o)) {
        out.piece_.object_ = nb::borrow(obj);
        return out;
    }
    if (PyLong_CheckExact(o)) {
        std::int64_t v = 0;
        if (int64_of(obj, v)) {
            out.piece_.object_ = nb::borrow(obj);
            return out;
        }
    }
    if (LinearExpression *e = own_formatted(obj)) {
        out.piece_ = own_piece(*e);
        out.own_ = e;
        return out;
    }
    out.piece_ = text_piece(zk::format_blank(obj));
    return out;
}

Operand str_operand(nb::handle obj) {
    Operand out;
    if (LinearExpression *e = own_text(obj)) {
        out.piece_ = own_piece(*e);
        out.own_ = e;
        return out;
    }
    PyObject *s = PyObject_Str(obj.ptr());
    if (!s) throw nb::python_error();
    out.piece_ = text_piece(nb::steal(s));
    return out;
}

void check_borders(nb::handle obj) {
    if (finds_own(obj, g_own->check_name_, g_own->check_)) {
        own_check_borders(obj);
        return;
    }
    obj.attr("_check_borders")();
}

nb::object own_check_borders(nb::handle self) {
    if (!is_bounded(self)) return nb::borrow(Py_True);
    g_module.raise_logged("FormulaError", nb::str(kBoundedFinal));
}

}  // namespace zk::lp1::expressions
