// State of the linear text expressions of zk_encoder.linear_parser.linear_expression. Other
// modules of the first linear generation may read it through nanobind (bound types are shared
// across the package's extension modules); they create expressions through the Python classes.
//
// The parts: the blocks a text names (linear_expression/blocks.hpp), texts written from their
// values when read (pending_texts.hpp), the text rope (text_rope.hpp); this file holds the
// expressions themselves.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "common/instances.hpp"
#include "common/module.hpp"
#include "common/own_blocks.hpp"
#include "common/python_private.hpp"
#include "lp1/native_term.hpp"
#include "texts/decimal.hpp"
#include "texts/names.hpp"
#include "texts/operator_texts.hpp"
#include "texts/product.hpp"
#include "zk_encoder/linear_parser/linear_expression/blocks.hpp"
#include "zk_encoder/linear_parser/linear_expression/pending_texts.hpp"
#include "zk_encoder/linear_parser/linear_expression/text_rope.hpp"

namespace zk::lp1 {

// A source text and its optional bounds, all kept exactly as given: the constructor converts
// nothing, and only a comparison sets the bounds of its fresh copy. `blocks_` are the blocks
// whose references the text holds. An operator's result keeps its text unwritten (`text_`, with
// `expression_` null) until a program or an evaluation by the host reads it, and its value in
// `native_` where known. `chain_`: the text is a sum or difference at its top level, which a
// template that appends it after " + " would regroup. `pending_`: the text is one written from
// the element (the one block of `blocks_`, the column and factor of `native_`) when read.
struct LinearExpression {
    nb::object expression_;
    nb::object lo_;
    nb::object hi_;
    BlockRefsPtr blocks_;
    TextPtr text_;
    NativeTerm native_;
    bool chain_ = false;
    Pending pending_ = Pending::kNone;

    explicit LinearExpression(nb::object expression, BlockRefsPtr blocks = nullptr)
        : expression_(std::move(expression)),
          lo_(nb::none()),
          hi_(nb::none()),
          blocks_(std::move(blocks)) {}

    LinearExpression(TextPtr text, BlockRefsPtr blocks, NativeTerm native, bool chain)
        : lo_(nb::none()),
          hi_(nb::none()),
          blocks_(std::move(blocks)),
          text_(std::move(text)),
          native_(std::move(native)),
          chain_(chain) {}

    // Appends the text that `pending_` stands for.
    void append_pending(std::string &out) const {
        switch (pending_) {
            case Pending::kChain:
                append_chain_text(out, *blocks_, *native_.chain_);
                break;
            case Pending::kQuadratic:
                append_term_text(out, *blocks_, native_);
                break;
            default:
                append_element_text(out, *blocks_->ids_[0], native_.column_,
                                    pending_ == Pending::kProduct ? &native_ : nullptr);
        }
    }

    // The text, written now if it was not yet.
    const nb::object &text() {
        if (!expression_.is_valid()) {
            if (pending_ != Pending::kNone) {
                std::string written;
                append_pending(written);
                PyObject *s = PyUnicode_DecodeUTF8(
                    written.data(), static_cast<Py_ssize_t>(written.size()), nullptr);
                if (!s) throw nb::python_error();
                expression_ = nb::steal(s);
                pending_ = Pending::kNone;
            } else {
                expression_ = written_text(text_);
                text_.reset();
            }
        }
        return expression_;
    }
};
ZK_CHECKED_INSTANCES(LinearExpression);

// The reference text of one variable element; it is both the text and `_name`.
struct LinearVariableProxy : LinearExpression {
    nb::object name_;

    explicit LinearVariableProxy(nb::object name, BlockRefsPtr blocks = nullptr)
        : LinearExpression(name, std::move(blocks)), name_(std::move(name)) {}
};

// The constructor classes keep nothing beyond their text; each needs a C++ type of its own
// because nanobind binds one Python class per C++ type.
struct Sum : LinearExpression {
    using LinearExpression::LinearExpression;
};
struct SumIt : LinearExpression {
    using LinearExpression::LinearExpression;
};

}  // namespace zk::lp1