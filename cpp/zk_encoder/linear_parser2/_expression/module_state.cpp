// The shared state of zk_encoder.linear_parser2._expression's parts.
#include "zk_encoder/linear_parser2/_expression/module_state.hpp"

#include "common/errors.hpp"
#include "zk_encoder/linear_parser2/debug.hpp"

namespace zk::lp2 {

ModuleGlobals g_module;

nb::object add(nb::handle a, nb::handle b) { return zk::check(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object sub(nb::handle a, nb::handle b) {
    return zk::check(PyNumber_Subtract(a.ptr(), b.ptr()));
}
nb::object mul(nb::handle a, nb::handle b) {
    return zk::check(PyNumber_Multiply(a.ptr(), b.ptr()));
}
nb::object matmul(nb::handle a, nb::handle b) {
    return zk::check(PyNumber_MatrixMultiply(a.ptr(), b.ptr()));
}
nb::object negate(nb::handle a) { return zk::check(PyNumber_Negative(a.ptr())); }

nb::object add_or_sub(nb::handle a, nb::handle b, bool minus) {
    return minus ? sub(a, b) : add(a, b);
}

nb::object apply_op(exact::Op op, nb::handle a, nb::handle b) {
    switch (op) {
        case exact::Op::kAdd:
            return add(a, b);
        case exact::Op::kSub:
            return sub(a, b);
        case exact::Op::kMul:
            break;
    }
    return mul(a, b);
}

exact::Op sum_op(bool minus) { return minus ? exact::Op::kSub : exact::Op::kAdd; }

bool has_attr(nb::handle obj, const char *name) { return zk::optional_attr(obj, name).is_valid(); }

bool debug() { return module_debug(g_module); }

bool is_ndarray(nb::handle obj) { return is_instance(obj, g_module.get("np").attr("ndarray")); }
bool is_csr(nb::handle obj) { return is_instance(obj, g_module.get("csr_array")); }
bool is_csc(nb::handle obj) { return is_instance(obj, g_module.get("csc_array")); }

bool exact_type(nb::handle obj, nb::handle cls) {
    return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(cls.ptr());
}

nb::object np_mod() { return g_module.get("np"); }

nb::object builtin(const char *name) { return nb::module_::import_("builtins").attr(name); }

}  // namespace zk::lp2
