// Text expressions put back into the host's cycle collection (untracking.hpp).
#include "zk_encoder/linear_parser/untracking.hpp"

namespace zk::lp1 {

void track(PyObject *self) {
    if (!PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
}

int expression_setattro(PyObject *self, PyObject *name, PyObject *value) {
    track(self);
    return PyObject_GenericSetAttr(self, name, value);
}

namespace {

PyObject *expression_get_dict(PyObject *self, void *context) {
    track(self);
    return PyObject_GenericGetDict(self, context);
}

int expression_set_dict(PyObject *self, PyObject *value, void *context) {
    track(self);
    return PyObject_GenericSetDict(self, value, context);
}

PyGetSetDef kDictGetSet = {"__dict__", expression_get_dict, expression_set_dict, nullptr, nullptr};

}  // namespace

void hook_dict(nb::handle cls) {
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    nb::object descr = nb::steal(PyDescr_NewGetSet(type, &kDictGetSet));
    if (!descr.is_valid()) throw nb::python_error();
    if (PyDict_SetItemString(type->tp_dict, "__dict__", descr.ptr()) != 0) throw nb::python_error();
    PyType_Modified(type);
}

}  // namespace zk::lp1
