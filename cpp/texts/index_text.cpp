// Reading index texts and bare literal texts (index_text.hpp).
#include "texts/index_text.hpp"

#include "texts/expression_reader.hpp"
#include "texts/tokens.hpp"

namespace zk::texts {

namespace {

bool checked_add(std::int64_t a, std::int64_t b, std::int64_t &out) {
    return !__builtin_add_overflow(a, b, &out);
}
bool checked_mul(std::int64_t a, std::int64_t b, std::int64_t &out) {
    return !__builtin_mul_overflow(a, b, &out);
}

bool combine(LinearIndex &acc, const LinearIndex &rhs, std::int64_t sign) {
    std::int64_t scaled = 0;
    if (!checked_mul(rhs.constant_, sign, scaled) ||
        !checked_add(acc.constant_, scaled, acc.constant_))
        return false;
    for (std::size_t s = 0; s < acc.coefs_.size(); ++s)
        if (!checked_mul(rhs.coefs_[s], sign, scaled) ||
            !checked_add(acc.coefs_[s], scaled, acc.coefs_[s]))
            return false;
    return true;
}

bool scale(LinearIndex &v, std::int64_t k) {
    if (!checked_mul(v.constant_, k, v.constant_)) return false;
    for (std::int64_t &c : v.coefs_)
        if (!checked_mul(c, k, c)) return false;
    return true;
}

// The tokens of one text, read with backtracking: the texts are short.
class IndexReader {
  public:
    IndexReader(std::string_view text, const std::vector<std::string> &slots) : slots_(slots) {
        Tokenizer tokens(text);
        for (;;) {
            tokens_.push_back(tokens.next());
            if (tokens_.back().kind_ == TokenKind::kEnd || tokens_.back().kind_ == TokenKind::kBad)
                break;
        }
    }

    std::size_t pos() const { return at_; }
    void set_pos(std::size_t p) { at_ = p; }
    bool at_end() const { return tokens_[at_].kind_ == TokenKind::kEnd; }
    bool is_punct(char c) const {
        const Token &t = tokens_[at_];
        return t.kind_ == TokenKind::kPunct && t.text_[0] == c;
    }
    bool take(char c) {
        if (!is_punct(c)) return false;
        ++at_;
        return true;
    }
    bool name(std::string_view &out) {
        if (tokens_[at_].kind_ != TokenKind::kName) return false;
        out = tokens_[at_++].text_;
        return true;
    }

    bool expression(LinearIndex &out) {
        if (!term(out)) return false;
        for (;;) {
            const bool minus = is_punct('-');
            if (!minus && !is_punct('+')) return true;
            ++at_;
            LinearIndex rhs;
            if (!term(rhs) || !combine(out, rhs, minus ? -1 : 1)) return false;
        }
    }

  private:
    bool term(LinearIndex &out) {
        if (!unary(out)) return false;
        while (take('*')) {
            LinearIndex rhs;
            if (!unary(rhs)) return false;
            if (out.is_constant()) {
                const std::int64_t k = out.constant_;
                out = rhs;
                if (!scale(out, k)) return false;
            } else if (!rhs.is_constant() || !scale(out, rhs.constant_)) {
                return false;
            }
        }
        return true;
    }

    bool unary(LinearIndex &out) {
        const bool minus = is_punct('-');
        if (minus || is_punct('+')) {
            ++at_;
            return unary(out) && (!minus || scale(out, -1));
        }
        return atom(out);
    }

    bool atom(LinearIndex &out) {
        out.constant_ = 0;
        out.coefs_.assign(slots_.size(), 0);
        if (take('(')) return expression(out) && take(')');
        const Token &t = tokens_[at_];
        if (t.kind_ == TokenKind::kInt) {
            ++at_;
            out.constant_ = t.int_value_;
            return true;
        }
        std::string_view n;
        if (!name(n)) return false;
        for (std::size_t s = 0; s < slots_.size(); ++s) {
            if (slots_[s] == n) {
                out.coefs_[s] = 1;
                return true;
            }
        }
        return false;  // a name that is not a for-all keyword
    }

    const std::vector<std::string> &slots_;
    std::vector<Token> tokens_;
    std::size_t at_ = 0;
};

}  // namespace

TextShape shape_of(std::string_view t) {
    TextShape s;
    // A text of blanks holds no operator (the reader reads no expression in it).
    if (t.find_first_not_of(" \t") == std::string_view::npos) return s;
    std::optional<Syntax> outline = read_syntax(t, kOutlineForms);
    if (!outline) {
        s.unknown_ = true;
        return s;
    }
    // The outline's nodes are the text's top level only: every bracketed group is one operand.
    for (const SyntaxNode &n : outline->nodes_) {
        if (n.form_ != Form::kBinary && n.form_ != Form::kUnary) continue;
        switch (n.op_) {
            case Op::kAdd:
            case Op::kSub:
                s.sum_ = true;
                break;
            case Op::kMul:
                s.product_ = true;
                break;
            case Op::kProductLike:
                s.other_mul_ = true;
                break;
            case Op::kLoose:
                s.unknown_ = true;
                break;
            default:
                break;  // signs and powers bind more tightly than everything here
        }
    }
    return s;
}

std::vector<std::string> names_in(std::string_view text) {
    std::vector<std::string> names;
    Lexer lexer(text);
    bool after_dot = false;
    for (Lexeme l = lexer.next(); l.kind_ != LexKind::kEnd; l = lexer.next()) {
        // True, False and None are constants, no names the evaluation looks up.
        if (l.kind_ == LexKind::kName && !after_dot && !is_keyword(l.text_))
            names.emplace_back(l.text_);
        after_dot = l.kind_ == LexKind::kOperator && l.text_.back() == '.';
    }
    return names;
}

bool LinearIndex::is_constant() const {
    for (std::int64_t c : coefs_)
        if (c != 0) return false;
    return true;
}

std::optional<LinearIndex> read_index_text(std::string_view text,
                                           const std::vector<std::string> &slots) {
    IndexReader rd(text, slots);
    LinearIndex v;
    if (!rd.expression(v) || !rd.at_end()) return std::nullopt;
    v.coefs_.resize(slots.size(), 0);
    return v;
}

std::optional<BareLiteral> read_bare_literal(std::string_view text,
                                             const std::vector<std::string> &slots) {
    BareLiteral r;
    IndexReader rd(text, slots);
    for (;;) {
        if (rd.take('-'))
            r.negated_ = !r.negated_;
        else if (!rd.take('+'))
            break;
    }
    std::string_view family;
    if (rd.name(family) && rd.take('(')) {
        if (!rd.take(')')) {
            for (;;) {
                LinearIndex v;
                if (!rd.expression(v)) return std::nullopt;
                r.values_.push_back(std::move(v));
                if (rd.take(')')) break;
                if (!rd.take(',')) return std::nullopt;
                if (rd.take(')')) break;  // a trailing comma
            }
        }
        if (!rd.at_end()) return std::nullopt;
        r.is_element_ = true;
        r.family_ = family;
        return r;
    }
    rd.set_pos(0);
    r.negated_ = false;
    LinearIndex v;
    if (!rd.expression(v) || !rd.at_end()) return std::nullopt;
    r.values_.push_back(std::move(v));
    return r;
}

}  // namespace zk::texts
