#include "zk_encoder/linear_parser/linear_expression/sums.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zk_encoder/linear_parser/forall_text.hpp"
#include "zk_encoder/linear_parser/linear_expression/messages.hpp"
#include "zk_encoder/linear_parser/linear_expression/text_builder.hpp"

namespace zk::lp1::expressions {

namespace {

constexpr char kSumHead[] = "CompiledSum([";
constexpr char kSumTail[] = "])";
constexpr char kItemSeparator[] = ", ";

[[noreturn]] void refuse_binding(const char *format, const char *detail) {
    PyErr_Format(PyExc_TypeError, format, "Sum.__init__()", detail);
    throw nb::python_error();
}

// Binds (expression, **indexes) as a Python signature would: the receiver's and the operand's
// names cannot serve as keyword ranges.
nb::object bind_sum_operand(const nb::args &args, const nb::kwargs &indexes) {
    constexpr const char *kMultiple = "%s got multiple values for argument '%s'";
    if (args.size() > 1) {
        PyErr_Format(PyExc_TypeError,
                     "Sum.__init__() takes 2 positional arguments but %zd were "
                     "given",
                     static_cast<Py_ssize_t>(args.size()) + 1);
        throw nb::python_error();
    }
    if (PyDict_GetItemString(indexes.ptr(), "self")) refuse_binding(kMultiple, "self");
    PyObject *keyword = PyDict_GetItemString(indexes.ptr(), "expression");
    if (args.size() == 1) {
        if (keyword) refuse_binding(kMultiple, "expression");
        return args[0];
    }
    if (!keyword) refuse_binding("%s missing 1 required positional argument: '%s'", "expression");
    nb::object operand = nb::borrow(keyword);
    if (PyDict_DelItemString(indexes.ptr(), "expression") != 0) throw nb::python_error();
    return operand;
}

// What a SumIt takes of its items: their texts in order (copied into `written_` as they come,
// elements and their products kept to be written when read, or kept as pieces), the blocks they
// name and their sum.
struct SumItParts {
    explicit SumItParts(bool copied) : copied_(copied) {
        if (copied_) written_.literal_ = kSumHead;
    }
    bool copied_;
    ItemTexts written_;
    Text items_;
    BlockRefsPtr blocks_;
    TermSum total_;
    bool short_items_ = true;
};

void check_sum_it_items(nb::handle expressions) {
    for (nb::handle item : expressions) {
        if (!is_expression(item)) g_module.raise_logged(PyExc_TypeError, kSumItNotExpressions);
        check_borders(item);
    }
}

enum class Taken { kAll, kNotOwn, kNotShort };

// Takes every item. `checked`: the items were checked already; otherwise each is checked as it
// is taken, as long as its check and its text are the class's own (they run none of the
// program's code, so the sequence cannot change under the loop): kNotOwn at the first that is
// not, with nothing taken that anyone sees. Where the texts are copied as they come, kNotShort
// at the first item whose text is not a short written one.
Taken take_sum_it_items(nb::handle expressions, Py_ssize_t length, bool checked,
                        SumItParts &parts) {
    if (parts.copied_) {
        parts.written_.reserve(static_cast<std::size_t>(length),
                               parts.written_.literal_.size() +
                                   static_cast<std::size_t>(length) * sizeof kItemSeparator);
    } else {
        parts.items_.separate_by(kItemSeparator);
        parts.items_.reserve(static_cast<std::size_t>(length));
    }
    bool first = true;
    for (nb::handle item : expressions) {
        LinearExpression *own = nullptr;
        if (!checked) {
            if (!is_expression(item)) g_module.raise_logged(PyExc_TypeError, kSumItNotExpressions);
            own = own_text(item);
            if (!own || !finds_own(item, g_own->check_name_, g_own->check_)) return Taken::kNotOwn;
            own_check_borders(item);
        }
        if (parts.copied_) {
            // Each text is read once, here: a million items' texts are long out of the cache
            // by the time a second pass would reach them. A text written from the element is
            // kept as its element, to be written into the sum's when read. (Texts are copied
            // only where the items were not checked before, so `own` is the item's.)
            std::string &literal = parts.written_.literal_;
            if (!first) literal += kItemSeparator;
            if (own->pending_ == Pending::kNone) {
                const TextPiece p = own_piece(*own);
                if (!is_short_text(p, true)) return Taken::kNotShort;
                PyObject *text = p.object_.ptr();
                literal.append(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(text)),
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
            } else if (own->pending_ == Pending::kChain || own->pending_ == Pending::kQuadratic) {
                parts.written_.add_term(own->native_, own->blocks_);
            } else if (!parts.written_.add(
                           own->blocks_->ids_[0], own->native_.column_,
                           own->pending_ == Pending::kProduct ? &own->native_ : nullptr)) {
                own->append_pending(literal);
            }
        } else {
            Operand a = own ? Operand{own_piece(*own), own} : str_operand(item);
            own = a.own_;
            parts.short_items_ = parts.short_items_ && is_short_text(a.piece_);
            parts.items_ << a;
        }
        first = false;
        parts.total_.add(own ? &own->native_ : nullptr);
        // Most items name the very blocks the sum names already.
        const BlockRefsPtr &named = blocks_of(item);
        if (named.get() != parts.blocks_.get()) parts.blocks_ = merged_refs(parts.blocks_, named);
    }
    return Taken::kAll;
}

}  // namespace

// The instance is made only once its text is: a refused call leaves nothing half made.
void init_sum(Sum *self, nb::args args, nb::kwargs indexes) {
    nb::object expression = bind_sum_operand(args, indexes);
    if (!is_expression(expression)) g_module.raise_logged(PyExc_TypeError, kSumNotExpression);
    check_borders(expression);
    Text clauses;
    bool first = true;
    // The pairs held while each value's own text is made (its __format__ may reach the
    // keywords' dictionary).
    nb::object pairs = check(PyDict_Items(indexes.ptr()));
    for (nb::handle pair : pairs) {
        if (!first) clauses << " ";
        first = false;
        clauses << "for " << str_operand(PyTuple_GET_ITEM(pair.ptr(), 0)) << " in "
                << forall_text(PyTuple_GET_ITEM(pair.ptr(), 1));
    }
    Text t;
    t << kSumHead << formatted(expression) << " " << clauses.str() << kSumTail;
    new (self) Sum(t.str(), blocks_of(expression));
    untrack_if_acyclic(nb::find(self));
}

void init_sum_it(SumIt *self, nb::handle expressions) {
    if (!nb::isinstance(expressions, g_module.get("tp").attr("Sequence")))
        g_module.raise_logged(PyExc_TypeError, kSumItNotSequence);
    Py_ssize_t length = PyObject_Length(expressions.ptr());
    if (length < 0) throw nb::python_error();
    if (length == 0) g_module.log("log_w", kSumItEmpty);
    // The host's list and tuple are read once (twice at most, when an item's text is long), with
    // the texts of short written items (products of an int and an element, elements) copied
    // into the sum's own text as they come: it costs less than the pieces that would keep each
    // item's text alive after the items are gone. Any other sequence is read twice, as the
    // checks before the sum always did.
    const bool once = PyList_CheckExact(expressions.ptr()) || PyTuple_CheckExact(expressions.ptr());
    std::optional<SumItParts> parts;
    Taken taken = Taken::kNotOwn;
    if (once) {
        taken = take_sum_it_items(expressions, length, false, parts.emplace(true));
        if (taken == Taken::kNotShort)
            taken = take_sum_it_items(expressions, length, false, parts.emplace(false));
    }
    if (taken == Taken::kNotOwn) {
        check_sum_it_items(expressions);
        take_sum_it_items(expressions, length, true, parts.emplace(false));
    }
    if (parts->copied_) {
        parts->written_.literal_ += kSumTail;
        parts->written_.literal_.shrink_to_fit();
        auto text = std::make_shared<TextNode>();
        text->items_ = std::make_unique<const ItemTexts>(std::move(parts->written_));
        new (self) SumIt(std::move(text), std::move(parts->blocks_), parts->total_.finish(), false);
    } else {
        TextPiece list;
        list.node_ = parts->items_.node();
        Text t;
        t << kSumHead;
        t << Operand{list, nullptr};
        t << kSumTail;
        new (self) SumIt(t.node(), std::move(parts->blocks_), parts->total_.finish(), false);
        // Short written items of a sequence read twice are copied all the same, once made; a
        // sum nesting sums is not copied again (a written text that long is no short item).
        if (parts->short_items_) self->text();
    }
    untrack_if_acyclic(nb::find(self));
}

}  // namespace zk::lp1::expressions
