// The first linear generation's reading of its texts (see text_reader.hpp).
#include "lp1/text_reader.hpp"

#include <unordered_map>
#include <utility>

#include "texts/expression_reader.hpp"

namespace zk::lp1 {

namespace {

using texts::Form;
using texts::Op;
using texts::ReadForms;
using texts::Syntax;
using texts::SyntaxItem;
using texts::SyntaxNode;

// The builtin a for-clause may run over.
constexpr std::string_view kRange = "range";

// Deeper texts are left to the host, whose own limits then apply; the evaluation recurses.
constexpr std::uint32_t kMaxDepth = 400;

constexpr ReadForms kLinearForms = [] {
    ReadForms f;
    f.floats_ = true;
    return f;
}();

// The syntax tree made into the evaluator's: free names bound to the comprehensions' targets
// become locals, the for-clauses' iterables become the integers they run over.
class Lowering {
  public:
    explicit Lowering(const Syntax &syntax) : in_(syntax) {
        out_.nodes_.reserve(syntax.nodes_.size());
        out_.children_.reserve(syntax.items_.size() + syntax.nodes_.size());
    }

    std::optional<ReadText> lower() {
        std::optional<std::uint32_t> root = node(in_.root_);
        if (!root) return std::nullopt;
        out_.root_ = *root;
        return std::move(out_);
    }

  private:
    struct Bound {
        std::string_view name_;
        std::uint32_t slot_;
    };

    const Syntax &in_;
    ReadText out_;
    std::vector<Bound> scopes_;  // innermost last
    std::unordered_map<std::string_view, std::uint32_t> free_;
    std::vector<std::uint32_t> pending_;
    std::string_view last_name_;
    std::int64_t last_id_ = -1;

    const Bound *bound(std::string_view name) const {
        for (std::size_t k = scopes_.size(); k-- > 0;)
            if (scopes_[k].name_ == name) return &scopes_[k];
        return nullptr;
    }

    std::uint32_t name_id(std::string_view name) {
        // Texts name the same block over and over.
        if (last_id_ >= 0 && name == last_name_) return static_cast<std::uint32_t>(last_id_);
        auto [it, fresh] = free_.try_emplace(name, static_cast<std::uint32_t>(free_.size()));
        if (fresh) out_.names_.emplace_back(name);
        last_name_ = name;
        last_id_ = it->second;
        return it->second;
    }

    std::uint32_t emit(Node n, std::initializer_list<std::uint32_t> kids) {
        n.first_ = static_cast<std::uint32_t>(out_.children_.size());
        n.count_ = static_cast<std::uint32_t>(kids.size());
        out_.children_.insert(out_.children_.end(), kids.begin(), kids.end());
        out_.nodes_.push_back(n);
        return static_cast<std::uint32_t>(out_.nodes_.size() - 1);
    }

    // A node whose children are the lowered items of `s`; they wait on a shared stack, since
    // an item lowers its own items first.
    std::optional<std::uint32_t> emit_items(Node n, const SyntaxNode &s) {
        const std::size_t base = pending_.size();
        for (std::uint32_t k = 0; k < s.count_; ++k) {
            std::optional<std::uint32_t> kid = node(in_.item(s, k).node_);
            if (!kid) return std::nullopt;
            pending_.push_back(*kid);
        }
        n.first_ = static_cast<std::uint32_t>(out_.children_.size());
        n.count_ = static_cast<std::uint32_t>(pending_.size() - base);
        out_.children_.insert(out_.children_.end(),
                              pending_.begin() + static_cast<std::ptrdiff_t>(base), pending_.end());
        pending_.resize(base);
        out_.nodes_.push_back(n);
        return static_cast<std::uint32_t>(out_.nodes_.size() - 1);
    }

    std::optional<std::uint32_t> node(std::int32_t index) {
        const SyntaxNode &s = in_.node(index);
        Node n;
        switch (s.form_) {
            case Form::kInt:
                n.kind_ = NodeKind::kInt;
                n.value_ = s.int_;
                return emit(n, {});
            case Form::kFloat:
                n.kind_ = NodeKind::kFloat;
                n.number_ = s.float_;
                return emit(n, {});
            case Form::kName: {
                // A free name used as a value (a block, the summation class) cannot be a row.
                const Bound *b = bound(s.text_);
                if (!b) return std::nullopt;
                n.kind_ = NodeKind::kLocal;
                n.value_ = b->slot_;
                return emit(n, {});
            }
            // The forms read (kLinearForms) hold no other operators: the reader refuses ~ and
            // ** there, and reads / // % @ only in an outline.
            case Form::kUnary: {
                std::optional<std::uint32_t> a = node(s.a_);
                if (!a) return std::nullopt;
                n.kind_ = s.op_ == Op::kPos ? NodeKind::kPos : NodeKind::kNeg;
                return emit(n, {*a});
            }
            case Form::kBinary: {
                std::optional<std::uint32_t> a = node(s.a_);
                if (!a) return std::nullopt;
                std::optional<std::uint32_t> b = node(s.b_);
                if (!b) return std::nullopt;
                n.kind_ = s.op_ == Op::kAdd   ? NodeKind::kAdd
                          : s.op_ == Op::kSub ? NodeKind::kSub
                                              : NodeKind::kMul;
                return emit(n, {*a, *b});
            }
            case Form::kCall: {
                const SyntaxNode &callee = in_.node(s.a_);
                // A target called would call an integer.
                if (callee.form_ != Form::kName || s.starred_ || bound(callee.text_))
                    return std::nullopt;
                n.kind_ = NodeKind::kCall;
                n.value_ = name_id(callee.text_);
                return emit_items(n, s);
            }
            case Form::kList: {
                n.kind_ = NodeKind::kList;
                return emit_items(n, s);
            }
            case Form::kComprehension:
                return comprehension(s);
            default:
                return std::nullopt;
        }
    }

    std::optional<std::uint32_t> comprehension(const SyntaxNode &s) {
        Comprehension c;
        const std::size_t base = scopes_.size();
        for (std::uint32_t k = 0; k < s.count_; ++k) {
            const SyntaxItem &clause = in_.item(s, k);
            const std::string_view target = in_.targets_[static_cast<std::size_t>(clause.aux_)];
            // A target named like the builtin would hide it from a later clause.
            if (target == kRange) return std::nullopt;
            Loop loop;
            if (!iterable(in_.node(clause.node_), loop)) return std::nullopt;
            // A name bound twice in one comprehension is one local.
            const Bound *known = nullptr;
            for (std::size_t j = base; j < scopes_.size(); ++j)
                if (scopes_[j].name_ == target) known = &scopes_[j];
            if (known) {
                loop.slot_ = known->slot_;
            } else {
                loop.slot_ = out_.slots_++;
                scopes_.push_back({target, loop.slot_});
            }
            c.loops_.push_back(std::move(loop));
        }
        std::optional<std::uint32_t> element = node(s.a_);
        scopes_.resize(base);
        if (!element) return std::nullopt;
        c.element_ = *element;
        out_.comprehensions_.push_back(std::move(c));
        Node n;
        n.kind_ = NodeKind::kComprehension;
        n.value_ = static_cast<std::int64_t>(out_.comprehensions_.size() - 1);
        return emit(n, {});
    }

    // An integer literal with at most one sign.
    bool signed_int(const SyntaxNode &s, std::int64_t &out) const {
        if (s.form_ == Form::kInt) {
            out = s.int_;
            return true;
        }
        if (s.form_ != Form::kUnary || (s.op_ != Op::kNeg && s.op_ != Op::kPos)) return false;
        const SyntaxNode &inner = in_.node(s.a_);
        if (inner.form_ != Form::kInt) return false;
        out = s.op_ == Op::kNeg ? -inner.int_ : inner.int_;
        return true;
    }

    // range(a), range(a, b), range(a, b, c) over integer literals; or a list or tuple display of
    // integer literals.
    bool iterable(const SyntaxNode &s, Loop &loop) {
        if (s.form_ == Form::kCall) {
            const SyntaxNode &callee = in_.node(s.a_);
            if (callee.form_ != Form::kName || callee.text_ != kRange || s.starred_ ||
                s.count_ == 0 || s.count_ > 3)
                return false;
            std::int64_t args[3];
            for (std::uint32_t k = 0; k < s.count_; ++k)
                if (!signed_int(in_.node(in_.item(s, k).node_), args[k])) return false;
            const std::uint32_t n = s.count_;
            const std::int64_t start = n == 1 ? 0 : args[0];
            const std::int64_t stop = n == 1 ? args[0] : args[1];
            const std::int64_t step = n == 3 ? args[2] : 1;
            if (step == 0) return false;
            const __int128 span = static_cast<__int128>(stop) - start;
            __int128 count = 0;
            if (step > 0 && span > 0) count = (span + step - 1) / step;
            if (step < 0 && span < 0)
                count =
                    (-span + (-static_cast<__int128>(step)) - 1) / (-static_cast<__int128>(step));
            loop.range_ = true;
            loop.start_ = start;
            loop.step_ = step;
            loop.count_ = static_cast<std::int64_t>(count);
            out_.uses_range_ = true;
            return true;
        }
        if (s.form_ != Form::kList && s.form_ != Form::kTuple) return false;
        for (std::uint32_t k = 0; k < s.count_; ++k) {
            std::int64_t v = 0;
            if (!signed_int(in_.node(in_.item(s, k).node_), v)) return false;
            loop.values_.push_back(v);
        }
        return true;
    }
};

}  // namespace

std::optional<ReadText> read_expression(std::string_view text) {
    std::optional<Syntax> syntax = texts::read_syntax(text, kLinearForms);
    if (!syntax) return std::nullopt;
    if (syntax->nesting_ > kMaxDepth || syntax->node(syntax->root_).height_ > kMaxDepth)
        return std::nullopt;
    return Lowering(*syntax).lower();
}

}  // namespace zk::lp1
