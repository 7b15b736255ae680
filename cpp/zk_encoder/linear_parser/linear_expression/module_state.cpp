#include "zk_encoder/linear_parser/linear_expression/module_state.hpp"

#include "zk_encoder/linear_parser/untracking.hpp"

namespace zk::lp1::expressions {

ModuleGlobals g_module;
PyTypeObject *g_expression_type = nullptr;
PyTypeObject *g_proxy_type = nullptr;

// `obj` was just built here, by its constructor too (which marks it ready only once it returns).
// It is no reference: the blocks make those (linear_variables.cpp), with their name.
void untrack_if_acyclic(nb::handle obj) {
    untrack_if_acyclic(obj, *nb::inst_ptr<LinearExpression>(obj));
}

}  // namespace zk::lp1::expressions
