// The second generation's checks of what a program gives, switched on by the environment
// variable DEBUG_SOLVER_MODE: each module keeps its own `DEBUG`, set from the environment when
// the module starts, which a program (or a test) may rebind; the checks read it at each call.
#pragma once

#include <nanobind/nanobind.h>

#include "common/errors.hpp"
#include "common/module_globals.hpp"

namespace zk::lp2 {

namespace nb = nanobind;

inline constexpr const char *kDebugVariable = "DEBUG_SOLVER_MODE";

// The environment's setting: its text when set (any non-empty text switches the checks on),
// False when unset.
inline nb::object debug_from_environment() {
    return nb::module_::import_("os").attr("environ").attr("get")(kDebugVariable, false);
}

// Whether the module whose globals `g` are has its DEBUG on now.
inline bool module_debug(const ModuleGlobals &g) {
    static const nb::handle key = interned("DEBUG");
    return truth(g.get(key));
}

}  // namespace zk::lp2
