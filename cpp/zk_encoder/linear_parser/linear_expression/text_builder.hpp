// The templates' literal parts, and the joining of text pieces into a text of the rope.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>

#include "zk_encoder/linear_parser/linear_expression/host_protocol.hpp"
#include "zk_encoder/linear_parser/untracking.hpp"

namespace zk::lp1::expressions {

// A written text of a few dozen characters; `ascii`: of ASCII characters only.
inline bool is_short_text(const TextPiece &p, bool ascii = false) {
    constexpr Py_ssize_t kShortText = 128;
    PyObject *text = p.object_.ptr();
    return !p.node_ && text && PyUnicode_CheckExact(text) && PyUnicode_IS_READY(text) &&
           PyUnicode_GET_LENGTH(text) <= kShortText && (!ascii || PyUnicode_IS_ASCII(text));
}

// A literal part of the templates. Parts are made once and found again by their address, so
// only a character array converts to one (a string literal, or a constant array like kSumHead):
// the pointer of a std::string's characters would be found again after it was freed.
class Literal {
  public:
    template <std::size_t N>
    constexpr Literal(const char (&text)[N]) : text_(text) {}  // NOLINT: converts on purpose
    const char *text() const { return text_; }

  private:
    const char *text_;
};

nb::handle literal(Literal lit);

// Joins text pieces: literal parts, texts the host made and the texts of operands. Every piece
// is an atom (an exact str, int or float) or a node of such pieces: freeing a text, in the one
// pass of a SumIt for one, then runs no program code.
class Text {
  public:
    Text &operator<<(Literal lit) {
        TextPiece p;
        p.object_ = nb::borrow(literal(lit));
        made().pieces_.push_back(std::move(p));
        return *this;
    }
    Text &operator<<(const Operand &operand) {
        if (!is_atom(operand.piece_.object_.ptr()))
            throw std::logic_error("a text piece must be an exact str, int or float");
        made().pieces_.push_back(operand.piece_);
        return *this;
    }
    Text &operator<<(nb::object text) {
        made().pieces_.push_back(text_piece(std::move(text)));
        return *this;
    }
    void separate_by(Literal lit) { made().separator_ = nb::borrow(literal(lit)); }
    void reserve(std::size_t n) { made(n); }
    TextPtr node() {
        made();
        return std::move(node_);
    }
    // The text written at once, for what keeps its text as an object.
    nb::object str() { return written_text(node()); }

  private:
    // Made at the first piece: an operator whose text is written at once never needs it.
    // Room for every operator's template at once.
    TextNode &made(std::size_t room = 4) {
        if (!node_) {
            node_ = std::make_shared<TextNode>();
            node_->pieces_.reserve(room);
        } else if (room > 4) {
            node_->pieces_.reserve(room);
        }
        return *node_;
    }

    std::shared_ptr<TextNode> node_;
};

}  // namespace zk::lp1::expressions
