// What the parts of zk_encoder.linear_parser2._expression share: the module's globals, the host's
// operators and type tests, and the module's DEBUG.
#pragma once

#include <nanobind/nanobind.h>

#include "common/module_globals.hpp"
#include "linear/kernels.hpp"

namespace zk::lp2 {

namespace nb = nanobind;
namespace exact = zk::linear;

// The module's globals (DEBUG, _CoefType, np, csr_array, csc_array, FormulaError, log_e) are read
// at each use, as the module's own code reads them: a program that rebinds DEBUG switches the
// checks of later calls.
extern ModuleGlobals g_module;

// The host's operators, raising what they raise.
nb::object add(nb::handle a, nb::handle b);
nb::object sub(nb::handle a, nb::handle b);
nb::object mul(nb::handle a, nb::handle b);
nb::object matmul(nb::handle a, nb::handle b);
nb::object negate(nb::handle a);
nb::object add_or_sub(nb::handle a, nb::handle b, bool minus);
nb::object apply_op(exact::Op op, nb::handle a, nb::handle b);
exact::Op sum_op(bool minus);

// hasattr(): false only for AttributeError; every other error of the look-up is raised.
bool has_attr(nb::handle obj, const char *name);

// Whether the module's DEBUG is on now.
bool debug();

bool is_ndarray(nb::handle obj);
bool is_csr(nb::handle obj);
bool is_csc(nb::handle obj);
bool exact_type(nb::handle obj, nb::handle cls);

// The module's numpy, and a builtin of the host's.
nb::object np_mod();
nb::object builtin(const char *name);

}  // namespace zk::lp2
