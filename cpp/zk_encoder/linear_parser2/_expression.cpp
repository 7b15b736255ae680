// zk_encoder.linear_parser2._expression: the second generation's numeric rows. A row
// (LinearExpression) and a block of rows (LinearExpressionsArr) hold numpy and scipy arrays, or
// native arrays made into them when read (a row's RowCoefs, a block's BlockCoefs); every operator
// computes its result at once, one call per row or block, and returns a new object. Real values
// take numpy's and scipy's own arithmetic, or the shared sparse rows' (cpp/linear/), which give
// the same arrays; integer values take it too wherever it cannot wrap around, and are computed
// exactly otherwise. The numbers a program gives are read as the host numbers they stand for,
// and what no solver row can hold (NaN, infinities, complex values) is refused in the call that
// gives it. Operands are never changed, and results share the operands' arrays wherever those
// stay the same.
//
// The module's parts are in _expression/: numpy's exactness rules (exact_values.cpp), the sparse
// library's operations (matrices.cpp), origins (origins.cpp), rows and their direct road
// (rows.cpp), their quadratic parts (quadratic.cpp, the parts themselves in linear/quadratic.hpp),
// blocks and the making of their matrices from the lazy block tree (blocks.cpp, the
// tree itself in linear/block_tree.hpp), the shortcuts for large blocks (large_blocks.cpp), the
// fields and pickle state (fields.cpp), what they share (module_state.cpp) and their texts
// (messages.hpp). This file binds them.
#include "zk_encoder/linear_parser2/_expression.hpp"

#include <nanobind/nanobind.h>

#include "common/gc.hpp"
#include "common/logging.hpp"
#include "common/road_switch.hpp"
#include "zk_encoder/linear_parser2/_expression/blocks.hpp"
#include "zk_encoder/linear_parser2/_expression/fields.hpp"
#include "zk_encoder/linear_parser2/_expression/module_state.hpp"
#include "zk_encoder/linear_parser2/_expression/rows.hpp"
#include "zk_encoder/linear_parser2/debug.hpp"

namespace zk::lp2 {

namespace {

constexpr const char *kRowDoc = "An expression specifying a single row of the constraint matrix";
constexpr const char *kBlockDoc = "An expression defining several rows of the constraint matrix";

// Garbage collection: every field is an arbitrary object (the constructors convert nothing), so a
// row can close a cycle through a bound or its attribute dictionary.

using RowGc =
    GcSlots<LinearExpression, &LinearExpression::constant_, &LinearExpression::linear_coefficients_,
            &LinearExpression::quadratic_coefficients_, &LinearExpression::lower_bound_,
            &LinearExpression::upper_bound_, &LinearExpression::coefs_, &LinearExpression::quad_,
            &LinearExpression::origin_>;
using BlockGc = GcSlots<LinearExpressionsArr, &LinearExpressionsArr::constants_,
                        &LinearExpressionsArr::lower_bounds_, &LinearExpressionsArr::upper_bounds_,
                        &LinearExpressionsArr::is_init_, &LinearExpressionsArr::coefs_,
                        &LinearExpressionsArr::origin_>;

// `__radd__` is `__add__` itself (and `__rmul__` `__mul__`): the same function object under two
// names, as a class body that assigns one to the other makes it.
template <typename Cls>
void alias(Cls &cls, const char *name, const char *existing) {
    nb::object fn = nb::getattr(cls, "__dict__")[existing];
    nb::setattr(cls, name, fn);
}

// A class whose instances only the library makes, bound for the collector's slots and kept alive
// by its registration alone.
template <typename T>
void bind_holder(nb::module_ &m, const char *name) {
    nb::class_<T> cls(m, name, nb::type_slots(HolderSlots<T>::slots_), nb::pooled());
    cls.inc_ref();
    nb::delattr(m, name);
}

void bind_module(nb::module_ &m) {
    using namespace nb::literals;
    zk::init_module();
    zk::roads::attach();

    m.attr("annotations") = nb::module_::import_("__future__").attr("annotations");
    nb::module_ os = nb::module_::import_("os");
    m.attr("os") = os;
    nb::module_ numbers = nb::module_::import_("numbers");
    m.attr("Real") = numbers.attr("Real");
    m.attr("Integral") = numbers.attr("Integral");
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : {"Union", "Optional", "Any"}) m.attr(name) = typing.attr(name);
    nb::module_ np = nb::module_::import_("numpy");
    m.attr("np") = np;
    nb::module_ sparse = nb::module_::import_("scipy.sparse");
    m.attr("csr_array") = sparse.attr("csr_array");
    m.attr("csc_array") = sparse.attr("csc_array");
    zk::import_logger(m);
    m.attr("FormulaError") = nb::module_::import_("zk_encoder._exceptions").attr("FormulaError");
    // The text itself when set (any non-empty text switches the checks on), False when unset.
    m.attr("DEBUG") = debug_from_environment();
    m.attr("_CoefType") = typing.attr("Union")[nb::make_tuple(
        numbers.attr("Integral"), numbers.attr("Real"), np.attr("integer"), np.attr("floating"))];
    g_module.bind(m);

    // The holders of native coefficients (shared by rows and blocks made from one another) are
    // objects of the host's so that the collector sees every holder's reference; they are no
    // names of the module.
    bind_holder<RowCoefs>(m, "_RowCoefs");
    bind_holder<BlockCoefs>(m, "_BlockCoefs");
    bind_holder<QuadCoefs>(m, "_QuadCoefs");
    // An array keeps a weak reference to the origin its rows share (see VariableArray).
    {
        nb::class_<Origin> cls(m, "_Origin", nb::type_slots(HolderSlots<Origin>::slots_),
                               nb::is_weak_referenceable());
        cls.inc_ref();
        nb::delattr(m, "_Origin");
    }

    // Rows are made and freed by the million: freed instances are kept for reuse (see the first
    // generation's expressions).
    nb::class_<LinearExpression> row(m, "LinearExpression", kRowDoc, nb::dynamic_attr(),
                                     nb::type_slots(RowGc::slots_), nb::pooled());
    row.def(
           "__init__",
           [](LinearExpression *self, nb::handle linear, nb::handle constant, nb::handle quadratic,
              nb::handle lower, nb::handle upper) {
               check_row_parts(linear, constant, quadratic);
               new (self)
                   LinearExpression{nb::borrow(constant), nb::borrow(linear), nb::borrow(quadratic),
                                    nb::borrow(lower),    nb::borrow(upper),  OriginPtr(),
                                    nb::object(),         nb::object()};
           },
           "linear_coefficients"_a.none(), "constant"_a.none() = 0.0,
           "quadratic_coefficients"_a.none() = nb::none(), "lower_bound"_a.none() = nb::none(),
           "upper_bound"_a.none() = nb::none(),
           nb::sig("def __init__(self, linear_coefficients: csr_array, constant: _CoefType = 0.0, "
                   "quadratic_coefficients: Optional[csc_array] = None, "
                   "lower_bound: Optional[_CoefType] = None, "
                   "upper_bound: Optional[_CoefType] = None) -> None"))
        .def_prop_ro(
            "constant", [](const LinearExpression &r) { return r.constant_; },
            nb::for_getter(nb::sig("def constant(self) -> _CoefType")))
        .def_prop_ro(
            "linear_coefficients", [](const LinearExpression &r) { return linear_of(r); },
            nb::for_getter(nb::sig("def linear_coefficients(self) -> csr_array")))
        .def_prop_ro(
            "quadratic_coefficients", [](const LinearExpression &r) { return quadratic_of(r); },
            nb::for_getter(nb::sig("def quadratic_coefficients(self) -> Optional[csc_array]")))
        .def_prop_ro(
            "lower_bound", [](const LinearExpression &r) { return r.lower_bound_; },
            nb::for_getter(nb::sig("def lower_bound(self) -> Optional[_CoefType]")))
        .def_prop_ro(
            "upper_bound", [](const LinearExpression &r) { return r.upper_bound_; },
            nb::for_getter(nb::sig("def upper_bound(self) -> Optional[_CoefType]")));
    row.def("__add__", &row_add, "other"_a.none(),
            nb::sig("def __add__(self, other: Union[_CoefType, LinearExpression]) "
                    "-> LinearExpression"));
    alias(row, "__radd__", "__add__");
    row.def("__sub__", &row_sub, "other"_a.none(), nb::sig("def __sub__(self, other)"))
        .def("__rsub__", &row_rsub, "other"_a.none(), nb::sig("def __rsub__(self, other)"))
        .def("__mul__", &row_mul, "other"_a.none(),
             nb::sig("def __mul__(self, other: Union[_CoefType, LinearExpression]) "
                     "-> LinearExpression"));
    alias(row, "__rmul__", "__mul__");
    row.def("__eq__", &row_eq, "other"_a.none(),
            nb::sig("def __eq__(self, other: _CoefType) -> LinearExpression"))
        .def("__ge__", &row_ge, "other"_a.none(),
             nb::sig("def __ge__(self, other: _CoefType) -> LinearExpression"))
        .def("__le__", &row_le, "other"_a.none(),
             nb::sig("def __le__(self, other: _CoefType) -> LinearExpression"))
        .def("__bool__", &row_bool, nb::sig("def __bool__(self) -> bool"));
    bind_fields(row);
    row.def("__getstate__", &row_state, nb::sig("def __getstate__(self) -> dict"))
        .def("__setstate__", &set_row_state, "state"_a.none(),
             nb::sig("def __setstate__(self, state: dict) -> None"));
    // A class that defines __eq__ without __hash__ has unhashable instances; nanobind adds methods
    // after the class exists, so the interpreter's own rule has to be applied here.
    row.attr("__hash__") = nb::none();
    // numpy's operators and scalars defer to the row, as the host's numbers do: `w * e` is
    // `e * w`, and what the row does not define is refused alike on either side.
    row.attr("__array_ufunc__") = nb::none();

    nb::class_<LinearExpressionsArr> block(m, "LinearExpressionsArr", kBlockDoc, nb::dynamic_attr(),
                                           nb::type_slots(BlockGc::slots_));
    block
        .def(
            "__init__",
            [](LinearExpressionsArr *self, nb::handle linear, nb::handle constants,
               nb::handle lower, nb::handle upper, nb::handle is_init) {
                check_block_parts(linear, constants);
                nb::object c =
                    constants.is_none() ? default_constants(linear) : nb::borrow(constants);
                new (self) LinearExpressionsArr{
                    std::move(c),        BlockCoefs::matrix(nb::borrow(linear)),
                    nb::borrow(lower),   nb::borrow(upper),
                    nb::borrow(is_init), OriginPtr()};
            },
            "linear_coefficients"_a.none(), "constants"_a.none() = nb::none(),
            "lower_bounds"_a.none() = nb::none(), "upper_bounds"_a.none() = nb::none(),
            "is_init"_a.none() = false,
            nb::sig("def __init__(self, linear_coefficients: csr_array, "
                    "constants: Optional[np.ndarray] = None, "
                    "lower_bounds: Optional[np.ndarray] = None, "
                    "upper_bounds: Optional[np.ndarray] = None, is_init: bool = False) -> None"))
        .def_prop_ro(
            "num_constraints",
            [](const LinearExpressionsArr &b) { return b.constants_.attr("size"); },
            nb::for_getter(nb::sig("def num_constraints(self) -> int")))
        .def_prop_ro(
            "constants", [](const LinearExpressionsArr &b) { return b.constants_; },
            nb::for_getter(nb::sig("def constants(self) -> np.ndarray")))
        .def_prop_ro(
            "linear_coefficients",
            [](const LinearExpressionsArr &b) { return block_coefficients(b); },
            nb::for_getter(nb::sig("def linear_coefficients(self) -> csr_array")))
        .def_prop_ro(
            "lower_bounds", [](const LinearExpressionsArr &b) { return b.lower_bounds_; },
            nb::for_getter(nb::sig("def lower_bounds(self) -> Optional[np.ndarray]")))
        .def_prop_ro(
            "upper_bounds", [](const LinearExpressionsArr &b) { return b.upper_bounds_; },
            nb::for_getter(nb::sig("def upper_bounds(self) -> Optional[np.ndarray]")));
    block.def("__add__", &block_add, "other"_a.none(),
              nb::sig("def __add__(self, other: Union[_CoefType, LinearExpressionsArr]) "
                      "-> LinearExpressionsArr"));
    alias(block, "__radd__", "__add__");
    block
        .def("__sub__", &block_sub, "other"_a.none(),
             nb::sig("def __sub__(self, other: Union[_CoefType, LinearExpressionsArr]) "
                     "-> LinearExpressionsArr"))
        .def("__rsub__", &block_rsub, "other"_a.none(),
             nb::sig("def __rsub__(self, other: Union[_CoefType, LinearExpressionsArr]) "
                     "-> LinearExpressionsArr"))
        .def("__mul__", &block_mul, "other"_a.none(),
             nb::sig("def __mul__(self, other: Union[_CoefType, np.ndarray]) "
                     "-> LinearExpressionsArr"));
    alias(block, "__rmul__", "__mul__");
    block
        .def("__eq__", &block_eq, "other"_a.none(),
             nb::sig("def __eq__(self, other: Union[np.ndarray, _CoefType]) "
                     "-> LinearExpressionsArr"))
        .def("__ge__", &block_ge, "other"_a.none(),
             nb::sig("def __ge__(self, other: Union[np.ndarray, _CoefType]) "
                     "-> LinearExpressionsArr"))
        .def("__le__", &block_le, "other"_a.none(),
             nb::sig("def __le__(self, other: Union[np.ndarray, _CoefType]) "
                     "-> LinearExpressionsArr"))
        .def("sum", &block_sum, nb::sig("def sum(self) -> LinearExpression"))
        .def("dot", &block_dot, "other"_a.none(),
             nb::sig("def dot(self, other: np.ndarray) -> LinearExpression"))
        .def("__bool__", &block_bool, nb::sig("def __bool__(self) -> bool"));
    bind_fields(block);
    block.def("__getstate__", &block_state, nb::sig("def __getstate__(self) -> dict"))
        .def("__setstate__", &set_block_state, "state"_a.none(),
             nb::sig("def __setstate__(self, state: dict) -> None"));
    block.attr("__hash__") = nb::none();
    block.attr("__array_ufunc__") = nb::none();

    m.def("sumexp", &sumexp, "expr"_a.none(),
          nb::sig("def sumexp(expr: LinearExpressionsArr) -> LinearExpression"));
    m.def("dot", &dot, "first_expr"_a.none(), "second_expr"_a.none(),
          nb::sig("def dot(first_expr: Union[LinearExpressionsArr, np.ndarray], "
                  "second_expr: Union[LinearExpressionsArr, np.ndarray]) -> LinearExpression"));
}

}  // namespace

}  // namespace zk::lp2

ZK_MODULE(_expression, m) { zk::lp2::bind_module(m); }
