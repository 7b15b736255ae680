#include "zk_encoder/linear_parser/linear_expression/operators.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/numbers.hpp"
#include "linear/py/rules.hpp"
#include "zk_encoder/linear_parser/linear_expression/messages.hpp"
#include "zk_encoder/linear_parser/linear_expression/results.hpp"

namespace zk::lp1::expressions {

namespace {

// ---------------------------------------------------------------------------------------------
// Native terms: what the operators' texts evaluate to (lp1/native_term.hpp), so that the model
// may take the value without reading the text again.

// A number operand as the evaluation reads its text: ints within 64 bits and floats (the native
// evaluation leaves other literals to the host).
std::optional<Number> native_number(nb::handle k) {
    if (PyFloat_CheckExact(k.ptr())) return Number::of_float(PyFloat_AS_DOUBLE(k.ptr()));
    std::int64_t v = 0;
    if (!PyLong_CheckExact(k.ptr()) || !int64_of(k, v)) return std::nullopt;
    return Number::of_int(v);
}

using Op = TermOp;

nb::object unary(nb::handle self, bool negate) {
    Operand a = formatted(self);
    Text t;
    t << (negate ? "-(" : "+(") << a << ")";
    NativeTerm native;
    if (a.own_ && a.own_->native_.known()) native = unary_term(a.own_->native_, negate);
    return make_expression(t, blocks_of(self), std::move(native));
}

const NativeTerm *native_of(const Operand &operand) {
    return operand.own_ && operand.own_->native_.known() ? &operand.own_->native_ : nullptr;
}

nb::object binary(nb::handle self, nb::handle other, Op op) {
    check_borders(self);
    Text t;
    NativeTerm native;
    BlockRefsPtr blocks = blocks_of(self);
    if (nb::object k =
            number_operand(other, op == Op::kMul ? linear::kCoefficient : linear::kConstant);
        k.is_valid()) {
        if (op == Op::kMul) {
            if (nb::object made = pending_product(self, k); made.is_valid()) return made;
        } else if (LinearExpression *e = pending_operand(self)) {
            // "e + 5", "e - 5" continue e's sum written left to right.
            if (std::optional<Number> number = native_number(k)) {
                nb::object made =
                    pending_result(blocks, term_with_number(e->native_, *number, op), op);
                if (made.is_valid()) return made;
            }
        }
        Operand a = formatted(self);
        nb::object written = op == Op::kMul ? product_text(k, a) : nb::object();
        if (!written.is_valid()) {
            Operand n = formatted(k);
            switch (op) {
                case Op::kAdd:
                    t << a << texts::kPlus << n;
                    break;
                case Op::kSub:
                    t << a << texts::kMinus << n;
                    break;
                case Op::kMul:
                    t << n << texts::kProductOpen << a << texts::kProductClose;
                    break;
            }
        }
        if (const NativeTerm *e = native_of(a)) {
            if (std::optional<Number> number = native_number(k))
                native = term_with_number(*e, *number, op);
        }
        if (written.is_valid())
            return make_written(std::move(written), std::move(blocks), std::move(native));
    } else if (is_expression(other)) {
        check_borders(other);
        blocks = merged_refs(blocks, blocks_of(other));
        LinearExpression *pe = pending_operand(self);
        LinearExpression *pf = pe ? pending_operand(other) : nullptr;
        // "e + f" and "e - (f)" continue e's sum with f as one item when f is no sum itself, and
        // "e + a + b - (c)" with each of the items of a sum f; "(e) * (f)" of two elements stays
        // that pair.
        if (pf && pf->pending_ == Pending::kChain && op == Op::kAdd) {
            nb::object made =
                pending_result(blocks, term_with_items(pe->native_, *pf->native_.chain_), op);
            if (made.is_valid()) return made;
        } else if (pf && pf->pending_ != Pending::kChain &&
                   (op != Op::kMul || (pe->native_.is_element() && pf->native_.is_element()))) {
            nb::object made =
                pending_result(blocks, term_with_term(pe->native_, pf->native_, op), op);
            if (made.is_valid()) return made;
        }
        Operand a = formatted(self);
        Operand b = formatted(other);
        switch (op) {
            case Op::kAdd:
                t << a << texts::kPlus << b;
                break;
            case Op::kSub:
                t << a << texts::kMinus << texts::kOpen << b << texts::kClose;
                break;
            case Op::kMul:
                t << texts::kOpen << a << texts::kTimesBetween << b << texts::kClose;
                break;
        }
        const NativeTerm *e = native_of(a);
        const NativeTerm *f = native_of(b);
        // "a + b - c" after " + " groups as (a + b) - c would not: the text is the meaning.
        if (e && f && !(op == Op::kAdd && b.own_->chain_)) native = term_with_term(*e, *f, op);
    } else {
        g_module.raise_logged(PyExc_TypeError, kNotExpressionOperand);
    }
    return make_expression(t, std::move(blocks), std::move(native), op != Op::kMul);
}

enum class Bound { kEq, kLe, kGe };

// The host's names of the comparisons, for its own message about None.
const char *operator_text(Bound bound) {
    switch (bound) {
        case Bound::kEq:
            return "==";
        case Bound::kLe:
            return "<=";
        default:
            return ">=";
    }
}

nb::object compare(nb::handle self, nb::handle other, Bound bound) {
    check_borders(self);
    // None is "no bound" only as a bound argument's default; here it would drop the bound the
    // comparison was written for.
    if (other.is_none()) {
        nb::object type_name =
            nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))).attr("__name__");
        g_module.raise_logged(PyExc_TypeError,
                              linear::none_comparison_message(
                                  operator_text(bound), nb::cast<std::string>(type_name).c_str()));
    }
    // A number bound is kept as given; complex ones and NaN are refused here, where they are
    // written (an infinity is no bound on that side).
    const char *what = bound == Bound::kEq   ? linear::kEquationBound
                       : bound == Bound::kLe ? linear::kUpperBound
                                             : linear::kLowerBound;
    linear::bound_or_none(g_module, what, other);
    LinearExpression copied = state(self);
    copied.lo_ = nb::none();
    copied.hi_ = nb::none();
    if (bound != Bound::kLe) copied.lo_ = nb::borrow(other);
    if (bound != Bound::kGe) copied.hi_ = nb::borrow(other);
    nb::object copy = nb::cast(std::move(copied));
    untrack_if_acyclic(copy);
    return copy;
}

}  // namespace

nb::object op_pos(nb::handle self) { return unary(self, false); }
nb::object op_neg(nb::handle self) { return unary(self, true); }

nb::object op_add(nb::handle self, nb::handle other) { return binary(self, other, Op::kAdd); }
nb::object op_sub(nb::handle self, nb::handle other) { return binary(self, other, Op::kSub); }
nb::object op_mul(nb::handle self, nb::handle other) { return binary(self, other, Op::kMul); }

// The reflected forms go through the object's own methods, as a Python class's would.
nb::object op_radd(nb::handle self, nb::handle other) { return self.attr("__add__")(other); }
nb::object op_rmul(nb::handle self, nb::handle other) {
    if (finds_own(self, g_own->mul_name_, g_own->mul_)) return op_mul(self, other);
    return self.attr("__mul__")(other);
}
nb::object op_rsub(nb::handle self, nb::handle other) {
    PyObject *negated = PyNumber_Negative(self.ptr());
    if (!negated) throw nb::python_error();
    return nb::steal(negated).attr("__add__")(other);
}

nb::object op_eq(nb::handle self, nb::handle other) { return compare(self, other, Bound::kEq); }
nb::object op_le(nb::handle self, nb::handle other) { return compare(self, other, Bound::kLe); }
nb::object op_ge(nb::handle self, nb::handle other) { return compare(self, other, Bound::kGe); }

bool op_bool(nb::handle self) {
    if (is_bounded(self)) g_module.raise_logged(PyExc_TypeError, kBoundedTruth);
    return true;
}

}  // namespace zk::lp1::expressions
