#include "zk_encoder/linear_parser/linear_expression/module_state.hpp"

#include "zk_encoder/linear_parser/untracking.hpp"

namespace zk::lp1::expressions {

ModuleGlobals g_module;
PyTypeObject *g_expression_type = nullptr;
PyTypeObject *g_proxy_type = nullptr;

// `obj` was just built here, by its constructor too (which marks it ready only once it returns).
void untrack_if_acyclic(nb::handle obj) {
    PyObject *also = nullptr;
    if (PyType_IsSubtype(Py_TYPE(obj.ptr()), g_proxy_type))
        also = nb::inst_ptr<LinearVariableProxy>(obj)->name_.ptr();
    untrack_if_acyclic(obj, *nb::inst_ptr<LinearExpression>(obj), also);
}

}  // namespace zk::lp1::expressions
