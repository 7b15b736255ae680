// What the parts of zk_encoder.linear_parser.linear_expression share: the module's globals, its
// classes, and an instance's state.
#pragma once

#include "common/module_globals.hpp"
#include "zk_encoder/linear_parser/linear_expression.hpp"

namespace zk::lp1::expressions {

// The module's globals (tp, Integral, Real, FormulaError, log_e, log_w), read at each use as
// the module's code reads them.
extern ModuleGlobals g_module;
extern PyTypeObject *g_expression_type;
extern PyTypeObject *g_proxy_type;

inline bool is_expression(nb::handle obj) {
    return PyObject_TypeCheck(obj.ptr(), g_expression_type) != 0;
}

inline LinearExpression &state(nb::handle obj) { return ready<LinearExpression>(obj); }

inline const BlockRefsPtr &blocks_of(nb::handle obj) { return state(obj).blocks_; }

inline bool is_bounded(nb::handle obj) {
    const LinearExpression &e = state(obj);
    return !e.lo_.is_none() || !e.hi_.is_none();
}

// Keeps the expression out of the host's cycle collection while nothing it holds can close a
// cycle (untracking.hpp).
void untrack_if_acyclic(nb::handle obj);

}  // namespace zk::lp1::expressions
