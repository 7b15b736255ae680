// The text rope of the first generation's expressions: texts kept as pieces, joined once when
// read.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "common/module.hpp"
#include "zk_encoder/linear_parser/linear_expression/pending_texts.hpp"

namespace zk::lp1 {

// A text not written yet: its pieces in order, each a text the host made (an exact str), a number
// written as str() writes it (an exact int within 64 bits or an exact float) or another such
// text; with a separator, one between every two pieces. A text that only reaches the model's
// evaluation never has to be written, and a sum of a million items shares its items' texts
// instead of copying them. Pieces hold nothing that can refer back to an expression, so the
// expressions holding them can stay out of the host's cycle collection.
struct TextNode;
using TextPtr = std::shared_ptr<const TextNode>;

struct TextPiece {
    nb::object object_;
    TextPtr node_;
};

struct TextNode {
    std::vector<TextPiece> pieces_;
    nb::object separator_;
    // Instead of pieces: the text of a sum of short items.
    std::unique_ptr<const ItemTexts> items_;
    // The text once written, for every expression that shares the node.
    mutable nb::object written_;

    TextNode() = default;
    TextNode(const TextNode &) = delete;
    TextNode &operator=(const TextNode &) = delete;
    // A sum built by a loop nests its texts as deep as the loop ran: freed without recursion.
    ~TextNode() {
        std::vector<TextPtr> stack;
        for (TextPiece &p : pieces_)
            if (p.node_) stack.push_back(std::move(p.node_));
        while (!stack.empty()) {
            TextPtr n = std::move(stack.back());
            stack.pop_back();
            if (n.use_count() != 1) continue;
            // The last owner: its children are taken before it goes, so it frees none itself.
            for (TextPiece &p : const_cast<TextNode &>(*n).pieces_)
                if (p.node_) stack.push_back(std::move(p.node_));
        }
    }
};

// The text of the node, written once and kept in it.
inline nb::object written_text(const TextPtr &root) {
    if (root->written_.is_valid()) return root->written_;
    if (root->items_) {
        std::string written;
        root->items_->write(written);
        PyObject *s =
            PyUnicode_DecodeUTF8(written.data(), static_cast<Py_ssize_t>(written.size()), nullptr);
        if (!s) throw nb::python_error();
        root->written_ = nb::steal(s);
        return root->written_;
    }
    nb::list parts;
    struct Frame {
        const TextNode *node_;
        std::size_t next_;
    };
    std::vector<Frame> stack{{root.get(), 0}};
    auto append = [&](PyObject *piece) {
        if (PyList_Append(parts.ptr(), piece) != 0) throw nb::python_error();
    };
    while (!stack.empty()) {
        Frame &f = stack.back();
        if (f.next_ == f.node_->pieces_.size()) {
            stack.pop_back();
            continue;
        }
        const std::size_t k = f.next_++;
        if (k > 0 && f.node_->separator_.is_valid()) append(f.node_->separator_.ptr());
        const TextPiece &p = f.node_->pieces_[k];
        if (p.node_) {
            if (p.node_->written_.is_valid() || p.node_->items_)
                append(written_text(p.node_).ptr());
            else
                stack.push_back({p.node_.get(), 0});
        } else if (PyUnicode_CheckExact(p.object_.ptr())) {
            append(p.object_.ptr());
        } else {
            nb::object s = nb::steal(PyObject_Str(p.object_.ptr()));
            if (!s.is_valid()) throw nb::python_error();
            append(s.ptr());
        }
    }
    nb::object empty = nb::steal(PyUnicode_FromStringAndSize("", 0));
    if (!empty.is_valid()) throw nb::python_error();
    PyObject *r = PyUnicode_Join(empty.ptr(), parts.ptr());
    if (!r) throw nb::python_error();
    root->written_ = nb::steal(r);
    return root->written_;
}

}  // namespace zk::lp1
