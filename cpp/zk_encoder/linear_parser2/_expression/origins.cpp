// The origins of results of zk_encoder.linear_parser2._expression's operations.
#include "zk_encoder/linear_parser2/_expression/origins.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

namespace zk::lp2 {

OriginPtr join(const OriginPtr &a, const OriginPtr &b) {
    if (a == b) return a;
    if (!a || !b) return with_others(a ? a : b);
    auto before = [](const nb::object &x, const nb::object &y) {
        return std::less<PyObject *>()(x.ptr(), y.ptr());
    };
    auto covers = [&before](const Origin &x, const Origin &y) {
        return (x.others_ || !y.others_) &&
               std::includes(x.arrays_.begin(), x.arrays_.end(), y.arrays_.begin(), y.arrays_.end(),
                             before);
    };
    if (covers(*a, *b)) return a;
    if (covers(*b, *a)) return b;
    Origin o;
    std::set_union(a->arrays_.begin(), a->arrays_.end(), b->arrays_.begin(), b->arrays_.end(),
                   std::back_inserter(o.arrays_), before);
    o.others_ = a->others_ || b->others_;
    return new_origin(std::move(o));
}

}  // namespace zk::lp2
