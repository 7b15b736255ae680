#include "zk_encoder/linear_parser/linear_expression/results.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/numbers.hpp"
#include "texts/decimal.hpp"
#include "texts/product.hpp"

namespace zk::lp1::expressions {

nb::object make_expression(Text &text, BlockRefsPtr blocks, NativeTerm native, bool chain) {
    nb::object out =
        nb::cast(LinearExpression(text.node(), std::move(blocks), std::move(native), chain));
    untrack_if_acyclic(out);
    return out;
}

nb::object product_text(nb::handle k, const Operand &operand) {
    PyObject *text = operand.piece_.object_.ptr();
    if (operand.piece_.node_ || !text || !PyUnicode_CheckExact(text)) return nb::object();
    std::int64_t v = 0;
    if (!PyLong_CheckExact(k.ptr()) || !int64_of(k, v)) return nb::object();
    char digits[texts::kDecimalWidth];
    const std::string_view factor(digits, texts::write_decimal(v, digits));
    if (PyUnicode_READY(text) != 0) throw nb::python_error();
    if (PyUnicode_IS_ASCII(text)) {
        // Element references are ASCII: the text is laid out in place, not decoded.
        const std::string_view written(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(text)),
                                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
        PyObject *r = PyUnicode_New(
            static_cast<Py_ssize_t>(texts::product_length(factor.size(), written.size())), 127);
        if (!r) throw nb::python_error();
        texts::write_product(reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(r)), factor, written);
        return nb::steal(r);
    }
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) {
        // A text that UTF-8 cannot hold (a lone surrogate) stays in pieces.
        clear_only(PyExc_UnicodeEncodeError);
        return nb::object();
    }
    const std::string_view written(utf8, static_cast<std::size_t>(size));
    std::string out(texts::product_length(factor.size(), written.size()), '\0');
    texts::write_product(out.data(), factor, written);
    PyObject *r = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object pending_product(nb::handle self, nb::handle k) {
    Number factor;
    if (PyFloat_CheckExact(k.ptr())) {
        factor = Number::of_float(PyFloat_AS_DOUBLE(k.ptr()));
    } else {
        std::int64_t v = 0;
        if (!PyLong_CheckExact(k.ptr()) || !int64_of(k, v)) return nb::object();
        factor = Number::of_int(v);
    }
    LinearExpression *e = own_formatted(self);
    if (!e || e->pending_ != Pending::kElement) return nb::object();
    LinearExpression product(nb::object(), e->blocks_);
    product.native_ = e->native_;
    product.native_.set_factor(factor);
    product.pending_ = Pending::kProduct;
    nb::object out = nb::cast(std::move(product));
    untrack_if_acyclic(out);
    return out;
}

nb::object pending_result(BlockRefsPtr blocks, NativeTerm native, TermOp op) {
    Pending kind = Pending::kNone;
    if (native.chain_) {
        // Its items are those of pending operands and numbers within 64 bits or floats
        // (native_number): elements, products of two and such numbers, as its text holds them.
        kind = Pending::kChain;
    } else if (native.is_product()) {
        kind = Pending::kQuadratic;
    }
    if (kind == Pending::kNone || !blocks || !columns_apart(*blocks)) return nb::object();
    LinearExpression e(nb::object(), std::move(blocks));
    e.native_ = std::move(native);
    e.chain_ = op != TermOp::kMul;
    e.pending_ = kind;
    nb::object out = nb::cast(std::move(e));
    untrack_if_acyclic(out);
    return out;
}

LinearExpression *pending_operand(nb::handle obj) {
    LinearExpression *e = own_formatted(obj);
    return e && e->pending_ != Pending::kNone && e->native_.known() ? e : nullptr;
}

nb::object make_written(nb::object text, BlockRefsPtr blocks, NativeTerm native) {
    LinearExpression e(std::move(text), std::move(blocks));
    e.native_ = std::move(native);
    nb::object out = nb::cast(std::move(e));
    untrack_if_acyclic(out);
    return out;
}

}  // namespace zk::lp1::expressions
