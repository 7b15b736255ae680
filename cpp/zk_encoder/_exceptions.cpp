// zk_encoder._exceptions: the package's five exception classes; and, private, the tests' handle
// on the switch of the native roads.
#include "common/module.hpp"
#include "common/pyclass.hpp"
#include "common/road_switch.hpp"

namespace zk {

namespace {

constexpr const char *kModule = "zk_encoder._exceptions";

struct ExceptionDef {
    const char *name_;
    const char *doc_;
};

// Creation order is part of the interface.
constexpr ExceptionDef kExceptions[] = {
    {"VariableError", "The variable cannot be created"},
    {"TargetError", "Target entry error"},
    {"FormulaError", ""},
    {"BuildError", ""},
    {"SolverError", ""},
};

// How often each road was tried while on, by name: the tests' probe that a program goes through
// a road. With `read`, the roads' variable is read again first (a test changed it).
nb::dict roads_tried(bool read) {
    roads::Switch &s = roads::attach();
    if (read) roads::read(s);
    nb::dict tried;
    for (std::size_t i = 0; i < roads::kCount; ++i) tried[roads::kNames[i]] = nb::int_(s.tried_[i]);
    return tried;
}

void bind_module(nb::module_ &m) {
    init_module();
    for (const ExceptionDef &e : kExceptions)
        m.attr(e.name_) = make_exception(kModule, e.name_, e.doc_);
    m.def("_roads", &roads_tried, nb::arg("read") = false);
}

}  // namespace

}  // namespace zk

ZK_MODULE(_exceptions, m) { zk::bind_module(m); }
