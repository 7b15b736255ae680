// The text of a number times an expression, "k * (e)": the first linear generation's product
// template, whose parentheses keep the operand whole whatever it holds (a sum, a difference, a
// sign). Its one writer, for each way a text is made: laid out at once into a buffer of known
// length, appended to a text, or (through its two literal parts) joined from pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "texts/decimal.hpp"

namespace zk::texts {

inline constexpr char kProductOpen[] = " * (";
inline constexpr char kProductClose[] = ")";
inline constexpr std::size_t kProductOpenLength = sizeof kProductOpen - 1;
inline constexpr std::size_t kProductCloseLength = sizeof kProductClose - 1;

// The length of the product text of a factor text and an operand text of these lengths.
constexpr std::size_t product_length(std::size_t factor, std::size_t operand) {
    return factor + kProductOpenLength + operand + kProductCloseLength;
}

// Writes the product text at `out`, which has room for product_length(...) characters; returns
// the end of what it wrote.
inline char *write_product(char *out, std::string_view factor, std::string_view operand) {
    std::memcpy(out, factor.data(), factor.size());
    out += factor.size();
    std::memcpy(out, kProductOpen, kProductOpenLength);
    out += kProductOpenLength;
    std::memcpy(out, operand.data(), operand.size());
    out += operand.size();
    std::memcpy(out, kProductClose, kProductCloseLength);
    return out + kProductCloseLength;
}

// Appends the product text of the factor that `append_factor(out)` appends and the operand that
// `append_operand(out)` appends.
template <typename AppendFactor, typename AppendOperand>
void append_product(std::string &out, AppendFactor &&append_factor,
                    AppendOperand &&append_operand) {
    append_factor(out);
    out += kProductOpen;
    append_operand(out);
    out += kProductClose;
}

// Appends the product text of the int `k` and the operand that `append_operand(out)` appends.
template <typename AppendOperand>
void append_product(std::string &out, std::int64_t k, AppendOperand &&append_operand) {
    append_product(out, [k](std::string &text) { append_decimal(text, k); }, append_operand);
}

}  // namespace zk::texts
