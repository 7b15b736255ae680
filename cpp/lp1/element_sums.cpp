// The values of small sums of elements and their products, from their forms (see
// element_sums.hpp).
#include "lp1/element_sums.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zk::lp1 {

namespace {

std::optional<Polynomial> element_value(const ScaledElement &e) {
    Polynomial unit = unit_polynomial(e.column_);
    if (!e.scaled_) return unit;
    return scale(unit, e.factor_);
}

// "(left) * (right)" evaluates left.__mul__(right).
std::optional<Polynomial> term_value(const ElementTerm &t) {
    std::optional<Polynomial> left = element_value(t.left_);
    if (!left || !t.product_) return left;
    std::optional<Polynomial> right = element_value(t.right_);
    if (!right) return std::nullopt;
    return multiply(*left, *right);
}

// A number as key words: its type and its bits; false for an int beyond 64 bits.
bool number_words(const Number &n, std::vector<std::uint64_t> &key) {
    switch (n.type_) {
        case Dtype::kInt64:
            key.push_back(0);
            key.push_back(static_cast<std::uint64_t>(n.i_));
            return true;
        case Dtype::kFloat64: {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &n.f_, sizeof bits);
            key.push_back(1);
            key.push_back(bits);
            return true;
        }
        default:
            return false;
    }
}

bool factor_words(const ScaledElement &e, std::vector<std::uint64_t> &key) {
    return !e.scaled_ || number_words(e.factor_, key);
}

}  // namespace

std::optional<Polynomial> computed_value(const ElementSumStep *steps, std::size_t count) {
    if (count == 0 || steps[0].is_number_) return std::nullopt;
    std::optional<Polynomial> value = term_value(steps[0].term_);
    for (std::size_t k = 1; value && k < count; ++k) {
        const ElementSumStep &s = steps[k];
        if (s.is_number_) {
            value = add(*value, s.number_, s.subtract_);
            continue;
        }
        std::optional<Polynomial> term = term_value(s.term_);
        if (!term) return std::nullopt;
        value = add(*value, *term, s.subtract_);
    }
    return value;
}

std::size_t ElementSums::KeyHash::operator()(const std::vector<std::uint64_t> &key) const {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::uint64_t w : key) {
        h ^= w + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h *= 0x100000001b3ULL;
    }
    return static_cast<std::size_t>(h);
}

// The form's key and the steps over the form's columns (0, 1, ... in the order of the
// expression's own); false where the form cannot be told by its key.
bool ElementSums::form_of(const ElementSumStep *steps, std::size_t count) {
    if (count == 0 || steps[0].is_number_) return false;
    columns_.clear();
    for (std::size_t k = 0; k < count; ++k) {
        const ElementSumStep &s = steps[k];
        if (s.is_number_) continue;
        columns_.push_back(s.term_.left_.column_);
        if (s.term_.product_) columns_.push_back(s.term_.right_.column_);
    }
    std::sort(columns_.begin(), columns_.end());
    columns_.erase(std::unique(columns_.begin(), columns_.end()), columns_.end());
    auto rank = [this](std::int32_t column) {
        return static_cast<std::int32_t>(
            std::lower_bound(columns_.begin(), columns_.end(), column) - columns_.begin());
    };
    key_.clear();
    ranked_.assign(steps, steps + count);
    for (ElementSumStep &s : ranked_) {
        const ElementTerm &t = s.term_;
        key_.push_back(static_cast<std::uint64_t>(s.is_number_) |
                       static_cast<std::uint64_t>(s.subtract_) << 1 |
                       static_cast<std::uint64_t>(t.product_) << 2 |
                       static_cast<std::uint64_t>(t.left_.scaled_) << 3 |
                       static_cast<std::uint64_t>(t.right_.scaled_) << 4);
        if (s.is_number_) {
            if (!number_words(s.number_, key_)) return false;
            continue;
        }
        s.term_.left_.column_ = rank(t.left_.column_);
        key_.push_back(static_cast<std::uint64_t>(s.term_.left_.column_));
        if (!factor_words(t.left_, key_)) return false;
        if (!t.product_) continue;
        s.term_.right_.column_ = rank(t.right_.column_);
        key_.push_back(static_cast<std::uint64_t>(s.term_.right_.column_));
        if (!factor_words(t.right_, key_)) return false;
    }
    return true;
}

// The form's value over the expression's own columns: form column r is columns_[r], and an
// extent e (columns 0 to e - 1) is columns_[e - 1] + 1.
void ElementSums::move_to_columns(const Polynomial &form) {
    const std::size_t n = columns_.size();
    auto column = [&](std::int64_t r) -> std::int64_t {
        if (r < 0 || static_cast<std::size_t>(r) >= n)
            throw std::logic_error("a form's column outside its columns");
        return columns_[static_cast<std::size_t>(r)];
    };
    auto extent = [&](std::int64_t e) -> std::int64_t { return e == 0 ? 0 : column(e - 1) + 1; };
    auto move = [&](const Coo &from, Coo &to, bool square) {
        to.rows_ = extent(from.rows_);
        to.cols_ = square ? extent(from.cols_) : from.cols_;
        to.index_ = from.index_;
        to.row_.resize(from.row_.size());
        for (std::size_t k = 0; k < from.row_.size(); ++k) to.row_[k] = column(from.row_[k]);
        if (square) {
            to.col_.resize(from.col_.size());
            for (std::size_t k = 0; k < from.col_.size(); ++k) to.col_[k] = column(from.col_[k]);
        } else {
            to.col_.assign(from.col_.begin(), from.col_.end());
        }
        to.values_.type_ = from.values_.type_;
        to.values_.ints_.assign(from.values_.ints_.begin(), from.values_.ints_.end());
        to.values_.floats_.assign(from.values_.floats_.begin(), from.values_.floats_.end());
        to.values_.objects_.assign(from.values_.objects_.begin(), from.values_.objects_.end());
    };
    value_.constant_ = form.constant_;
    move(form.linear_, value_.linear_, false);
    if (form.quadratic_) {
        if (!value_.quadratic_) value_.quadratic_.emplace();
        move(*form.quadratic_, *value_.quadratic_, true);
    } else {
        value_.quadratic_.reset();
    }
}

const Polynomial *ElementSums::value(const ElementSumStep *steps, std::size_t count) {
    if (!form_of(steps, count)) {
        std::optional<Polynomial> v = computed_value(steps, count);
        if (!v) return nullptr;
        value_ = std::move(*v);
        return &value_;
    }
    auto found = forms_.find(key_);
    if (found == forms_.end()) {
        if (forms_.size() >= kForms) forms_.clear();
        found = forms_.emplace(key_, computed_value(ranked_.data(), count)).first;
    }
    if (!found->second) return nullptr;
    move_to_columns(*found->second);
    return &value_;
}

}  // namespace zk::lp1
