// The first generation's text expressions out of the host's cycle collection: a program that
// keeps a million products in a list would otherwise have every collection walk them. An
// expression is taken out only while it holds nothing that could refer back to it (texts and
// numbers, its text pieces being only those), and goes back in before anything else is stored
// in it: an attribute, its attribute dictionary handed out, a new text.
#pragma once

#include "common/module.hpp"
#include "common/python_private.hpp"
#include "zk_encoder/linear_parser/linear_expression.hpp"

namespace zk::lp1 {

// An object that cannot refer to anything: no cycle can pass through it.
inline bool is_atom(PyObject *obj) {
    return obj == nullptr || obj == Py_None || PyUnicode_CheckExact(obj) ||
           PyLong_CheckExact(obj) || PyFloat_CheckExact(obj);
}

// Takes the expression `obj` (whose state is `e`) out of the collection when it holds nothing
// that could refer back to it (`also`: a field of a derived state).
inline void untrack_if_acyclic(nb::handle obj, const LinearExpression &e,
                               PyObject *also = nullptr) {
    PyObject *o = obj.ptr();
    if (!PyObject_GC_IsTracked(o)) return;
    if (PyObject **dict = py_private::dict_ptr(o); dict && *dict) return;
    if (!is_atom(e.expression_.ptr()) || !is_atom(e.lo_.ptr()) || !is_atom(e.hi_.ptr()) ||
        !is_atom(also))
        return;
    PyObject_GC_UnTrack(o);
}

// Back into the collection before anything is stored: the expression classes' tp_setattro, and
// their `__dict__` descriptor (hook_dict puts it on a class).
void track(PyObject *self);
int expression_setattro(PyObject *self, PyObject *name, PyObject *value);
void hook_dict(nb::handle cls);

}  // namespace zk::lp1
