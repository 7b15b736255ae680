// Comparisons of the first generation's polynomials and their parts to the bit, for the direct
// test programs: the type of every number and entry counts, floats by their bytes (so -0.0 is
// not 0.0), and so do each part's extents, index type and stored order.
#pragma once

#include <cstddef>
#include <cstring>

#include "lp1/polynomial.hpp"

namespace zk::lp1::checks {

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool same_number(const Number &a, const Number &b) {
    if (a.type_ != b.type_) return false;
    if (a.type_ == Dtype::kFloat64) return same_bits(a.f_, b.f_);
    return a.exact() == b.exact();
}

inline bool same_values(const Values &a, const Values &b) {
    if (a.type_ != b.type_ || a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        switch (a.type_) {
            case Dtype::kFloat64:
                if (!same_bits(a.floats_[k], b.floats_[k])) return false;
                break;
            case Dtype::kObject:
                if (a.objects_[k].float_ != b.objects_[k].float_) return false;
                if (a.objects_[k].float_ ? !same_bits(a.objects_[k].f_, b.objects_[k].f_)
                                         : !(a.objects_[k].x_ == b.objects_[k].x_))
                    return false;
                break;
            default:
                if (a.ints_[k] != b.ints_[k]) return false;
        }
    }
    return true;
}

inline bool same_coo(const Coo &a, const Coo &b) {
    return a.rows_ == b.rows_ && a.cols_ == b.cols_ && a.index_ == b.index_ && a.row_ == b.row_ &&
           a.col_ == b.col_ && same_values(a.values_, b.values_);
}

inline bool same_polynomial(const Polynomial &a, const Polynomial &b) {
    if (!same_number(a.constant_, b.constant_) || !same_coo(a.linear_, b.linear_)) return false;
    if (a.quadratic_.has_value() != b.quadratic_.has_value()) return false;
    return !a.quadratic_ || same_coo(*a.quadratic_, *b.quadratic_);
}

}  // namespace zk::lp1::checks
