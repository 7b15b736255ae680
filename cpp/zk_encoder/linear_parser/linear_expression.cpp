// zk_encoder.linear_parser.linear_expression: the first linear generation's text expressions.
// Every operator and constructor joins its operands' source texts by a fixed template and
// evaluates nothing; the linear model evaluates the texts later, where each variable reference
// yields a numeric linear expression and each operator written into the text computes. The
// templates are chosen so that, under the host's operator precedence, the evaluated text does
// exactly the arithmetic the operator stands for, using only operators the numeric expressions
// offer (there is no reflected subtraction: `k - e` is written as `-(e) + k`).
//
// The module's parts are in linear_expression/: how it meets the host (host_protocol.cpp), the
// templates' joining of text pieces (text_builder.cpp), operator results, written at once or
// when read (results.cpp), the operators (operators.cpp), Sum and SumIt (sums.cpp), what they
// share (module_state.cpp) and their texts (messages.hpp); the state they build, which the
// model reads too, is in linear_expression.hpp and its parts. This file binds them.
#include "zk_encoder/linear_parser/linear_expression.hpp"

#include "common/gc.hpp"
#include "common/logging.hpp"
#include "common/module_globals.hpp"
#include "common/pyclass.hpp"
#include "common/road_switch.hpp"
#include "zk_encoder/linear_parser/linear_expression/host_protocol.hpp"
#include "zk_encoder/linear_parser/linear_expression/module_state.hpp"
#include "zk_encoder/linear_parser/linear_expression/operators.hpp"
#include "zk_encoder/linear_parser/linear_expression/sums.hpp"
#include "zk_encoder/linear_parser/untracking.hpp"

namespace zk::lp1 {

// The collector's view of a text in pieces: it holds only texts, which close no cycle, and is let
// go when a cycle through its expression is broken.
static int gc_visit(const TextPtr &, visitproc, void *) { return 0; }
static void gc_clear(TextPtr &text) { text.reset(); }

namespace {

using namespace expressions;

// A reference's name: its text, written when first read.
nb::object proxy_name(LinearVariableProxy &p) {
    if (!p.name_.is_valid()) p.name_ = p.text();
    return p.name_;
}

// ---------------------------------------------------------------------------------------------
// Garbage collection: texts and bounds are arbitrary objects (nothing is converted or tested),
// so they can close a cycle, for example through a bound that is itself an expression.

using ExpressionGc =
    GcSlots<LinearExpression, &LinearExpression::expression_, &LinearExpression::text_,
            &LinearExpression::lo_, &LinearExpression::hi_>;
using ProxyGc =
    GcSlots<LinearVariableProxy, &LinearExpression::expression_, &LinearExpression::text_,
            &LinearExpression::lo_, &LinearExpression::hi_, &LinearVariableProxy::name_>;

template <typename Gc>
PyType_Slot kExpressionSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void *>(Gc::traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(Gc::clear)},
    {Py_tp_setattro, reinterpret_cast<void *>(expression_setattro)},
    {0, nullptr},
};

void bind_module(nb::module_ &m) {
    using namespace nb::literals;
    init_module();
    zk::roads::attach();

    m.attr("annotations") = nb::module_::import_("__future__").attr("annotations");
    m.attr("tp") = nb::module_::import_("typing");
    nb::module_ numbers = nb::module_::import_("numbers");
    m.attr("Integral") = numbers.attr("Integral");
    m.attr("Real") = numbers.attr("Real");
    m.attr("FormulaError") = nb::module_::import_("zk_encoder._exceptions").attr("FormulaError");
    import_logger(m);
    g_module.bind(m);

    constexpr const char *kOperand = "other: tp.Union[LinearExpression, Integral, Real]";
    auto sig = [](const char *name, const char *params, const char *result) {
        return std::string("def ") + name + "(self" + params + ")" + result;
    };
    const std::string add_sig =
        sig("__add__", (std::string(", ") + kOperand).c_str(), " -> LinearExpression");
    const std::string radd_sig =
        sig("__radd__", (std::string(", ") + kOperand).c_str(), " -> LinearExpression");
    const std::string sub_sig =
        sig("__sub__", (std::string(", ") + kOperand).c_str(), " -> LinearExpression");
    const std::string rsub_sig =
        sig("__rsub__", (std::string(", ") + kOperand).c_str(), " -> LinearExpression");
    const std::string rmul_sig =
        sig("__rmul__", (std::string(", ") + kOperand).c_str(), " -> LinearExpression");

    // Every argument admits None (nanobind refuses it by default): which operands are refused,
    // and with which message, is this module's decision.
    // Expressions are made and freed by the million (every operator's result, every element
    // reference): freed instances are kept for reuse, which spares the binding library's
    // registration of each new instance in its registry of live ones.
    nb::class_<LinearExpression> expression(m, "LinearExpression", nb::dynamic_attr(),
                                            nb::type_slots(kExpressionSlots<ExpressionGc>),
                                            nb::pooled());
    expression
        .def(nb::init<nb::object>(), "expression"_a.none() = "",
             nb::sig("def __init__(self, expression: str = '')"))
        .def_prop_ro(
            "lo", [](const LinearExpression &e) { return e.lo_; },
            nb::for_getter(nb::sig("def lo(self) -> tp.Optional[tp.Union[Integral, Real]]")))
        .def_prop_ro(
            "hi", [](const LinearExpression &e) { return e.hi_; },
            nb::for_getter(nb::sig("def hi(self) -> tp.Optional[tp.Union[Integral, Real]]")))
        .def("__pos__", &op_pos, nb::sig("def __pos__(self) -> LinearExpression"))
        .def("__neg__", &op_neg, nb::sig("def __neg__(self) -> LinearExpression"))
        .def("__add__", &op_add, "other"_a.none(), nb::sig(add_sig.c_str()))
        .def("__radd__", &op_radd, "other"_a.none(), nb::sig(radd_sig.c_str()))
        .def("__sub__", &op_sub, "other"_a.none(), nb::sig(sub_sig.c_str()))
        .def("__rsub__", &op_rsub, "other"_a.none(), nb::sig(rsub_sig.c_str()))
        .def("__mul__", &op_mul, "other"_a.none(),
             nb::sig("def __mul__(self, other: tp.Union[Integral, Real, LinearExpression]) "
                     "-> LinearExpression"))
        .def("__rmul__", &op_rmul, "other"_a.none(), nb::sig(rmul_sig.c_str()))
        .def("__eq__", &op_eq, "other"_a.none(),
             nb::sig("def __eq__(self, other: tp.Union[Integral, Real])"))
        .def("__le__", &op_le, "other"_a.none(),
             nb::sig("def __le__(self, other: tp.Union[Integral, Real])"))
        .def("__ge__", &op_ge, "other"_a.none(),
             nb::sig("def __ge__(self, other: tp.Union[Integral, Real])"))
        .def(
            "__str__", [](LinearExpression &e) { return e.text(); },
            nb::sig("def __str__(self) -> str"))
        .def("_check_borders", &own_check_borders, nb::sig("def _check_borders(self)"))
        .def("__bool__", &op_bool, nb::sig("def __bool__(self) -> bool"))
        .def_prop_rw(
            "_expression", [](LinearExpression &e) { return e.text(); },
            [](LinearExpression &e, nb::object text) {
                // A reference's `_name` is the text it was made with, whether that text was
                // written when it was made or (from the element) on a later read.
                nb::handle self = nb::find(&e);
                if (PyObject_TypeCheck(self.ptr(), g_proxy_type))
                    proxy_name(*nb::inst_ptr<LinearVariableProxy>(self));
                // Another text means another value: what was known of the old one goes.
                e.expression_ = std::move(text);
                e.text_.reset();
                e.native_ = NativeTerm();
                e.chain_ = false;
                e.pending_ = Pending::kNone;
            },
            "value"_a.none())
        .def_rw("_lo", &LinearExpression::lo_)
        .def_rw("_hi", &LinearExpression::hi_);
    // A class that defines __eq__ without __hash__ has unhashable instances; nanobind adds
    // methods after the class exists, so the interpreter's own rule has to be applied here.
    expression.attr("__hash__") = nb::none();
    // numpy's operators would otherwise take an expression as an element of an object array
    // (`np.array([1.0, 2.0]) * x[0]` an array of two expressions, `np.float64(2) * x[0]` after
    // numpy's own conversion): they hand it back to the expression's reflected operators, which
    // answer as for the same operands the other way round.
    expression.attr("__array_ufunc__") = nb::none();
    name_properties(expression, {"lo", "hi"});
    g_expression_type = reinterpret_cast<PyTypeObject *>(expression.ptr());
    {
        nb::object own = nb::getattr(expression, "__dict__");
        PyObject *object_type = reinterpret_cast<PyObject *>(&PyBaseObject_Type);
        g_own = new OwnMethods{interned("__mul__"),
                               interned("_check_borders"),
                               interned("__str__"),
                               interned("__format__"),
                               nb::object(own["__mul__"]).release().ptr(),
                               nb::object(own["_check_borders"]).release().ptr(),
                               nb::object(own["__str__"]).release().ptr(),
                               nb::getattr(object_type, "__dict__")["__format__"].inc_ref().ptr(),
                               g_expression_type->tp_getattro};
    }

    auto proxy = nb::class_<LinearVariableProxy, LinearExpression>(
        m, "LinearVariableProxy", nb::type_slots(kExpressionSlots<ProxyGc>), nb::pooled());
    proxy
        .def(nb::init<nb::object>(), "name"_a.none(),
             nb::sig("def __init__(self, name: str) -> None"))
        .def("__repr__", &proxy_name, nb::sig("def __repr__(self)"))
        .def_prop_rw("_name", &proxy_name,
                     [](LinearVariableProxy &p, nb::object name) { p.name_ = std::move(name); });
    g_proxy_type = reinterpret_cast<PyTypeObject *>(proxy.ptr());
    hook_dict(expression);
    hook_dict(proxy);

    hook_dict(
        nb::class_<Sum, LinearExpression>(m, "Sum", nb::type_slots(kExpressionSlots<ExpressionGc>))
            .def("__init__", &init_sum, "args"_a, "indexes"_a,
                 nb::sig("def __init__(self, expression: LinearExpression, **indexes) -> None")));
    hook_dict(nb::class_<SumIt, LinearExpression>(m, "SumIt",
                                                  nb::type_slots(kExpressionSlots<ExpressionGc>))
                  .def("__init__", &init_sum_it, "expressions"_a.none(),
                       nb::sig("def __init__(self, expressions: tp.Sequence[LinearExpression]) "
                               "-> None")));
}

}  // namespace

}  // namespace zk::lp1

ZK_MODULE(linear_expression, m) { zk::lp1::bind_module(m); }