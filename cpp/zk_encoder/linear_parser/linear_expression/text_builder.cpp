#include "zk_encoder/linear_parser/linear_expression/text_builder.hpp"

#include <utility>
#include <vector>

#include "common/module_globals.hpp"

namespace zk::lp1::expressions {

nb::handle literal(Literal lit) {
    static std::vector<std::pair<const char *, PyObject *>> made;
    for (const auto &m : made)
        if (m.first == lit.text()) return m.second;
    PyObject *s = interned(lit.text());
    made.emplace_back(lit.text(), s);
    return s;
}

}  // namespace zk::lp1::expressions
