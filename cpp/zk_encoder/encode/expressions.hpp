// State of the expression classes of zk_encoder.encode.expressions. Modules that receive
// expressions may read it through nanobind (bound types are shared across the package's
// extension modules); they build expressions only through the Python classes.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/instances.hpp"
#include "common/module.hpp"
#include "common/own_blocks.hpp"

namespace zk::encode {

// The identity of a variable family (common/own_blocks.hpp), made with the family and shared by
// every expression whose text names it; a model takes a formula only where each family it names
// is the model's own one of that name.
struct FamilyId {
    std::string name_;
};
using FamilyIds = IdentitySetPtr<FamilyId>;

// The pieces of a text that operators joined: written out as one string only when it is read.
struct TextRope;

// A formula text and its flag (true: a pseudo-Boolean term, false: a Boolean formula). Both are
// kept exactly as the caller gave them: the constructor converts nothing, so a text that is not a
// string fails only where it is written out. A text that an operator made is held as the pieces
// it joined (`expr_` null) until it is first read, so that a chain of n operators costs time
// linear in its length, not in n times it. Beside the text it keeps the identities of the
// families the text names, gathered from the operands; a text given by hand names none.
struct Expression {
    nb::object expr_;
    nb::object soft_;
    std::shared_ptr<const TextRope> rope_;
    FamilyIds families_;

    Expression(nb::object expr, nb::object soft) : expr_(std::move(expr)), soft_(std::move(soft)) {}
    Expression(std::shared_ptr<const TextRope> rope, nb::object soft, FamilyIds families)
        : soft_(std::move(soft)), rope_(std::move(rope)), families_(std::move(families)) {}
};
ZK_CHECKED_INSTANCES(Expression);

// One subscripted model variable; its reference text is both the formula text and `name`. A
// family's subscript gives it the family's identity.
struct VariableProxy : Expression {
    nb::object name_;

    explicit VariableProxy(nb::object name)
        : Expression(name, nb::borrow(Py_True)), name_(std::move(name)) {}
};

// The constructor classes keep nothing beyond text and flag; each needs a C++ type of its own
// because nanobind binds one Python class per C++ type.
struct Sum : Expression {
    using Expression::Expression;
};
struct And : Expression {
    using Expression::Expression;
};
struct Or : Expression {
    using Expression::Expression;
};
struct Xor : Expression {
    using Expression::Expression;
};
struct Equiv : Expression {
    using Expression::Expression;
};
struct Implication : Expression {
    using Expression::Expression;
};
struct IfThenElse : Expression {
    using Expression::Expression;
};
struct SumIt : Expression {
    using Expression::Expression;
};
struct AndIt : Expression {
    using Expression::Expression;
};
struct OrIt : Expression {
    using Expression::Expression;
};
struct XorIt : Expression {
    using Expression::Expression;
};

}  // namespace zk::encode
