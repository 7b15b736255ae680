// The package's one switch of the native roads (roads/roads.hpp), shared by its modules through
// the interpreter's dictionary for extension modules' state (PyInterpreterState_GetDict: no
// program sees it). The first module that attaches makes it and reads the variable; each module
// whose code checks a road attaches while it loads, and reads the shared word from then on.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/errors.hpp"
#include "common/logging.hpp"
#include "roads/roads.hpp"

namespace zk::roads {

namespace nb = nanobind;

inline constexpr const char *kStateKey = "zk_encoder.native_roads";

// Reads the variable into `s`; a name that is no road's is logged and refused, and `s` stays as
// it was.
inline void read(Switch &s) {
    std::string_view unknown;
    std::optional<std::uint32_t> bits = parse(std::getenv(kSwitch), unknown);
    if (!bits) {
        std::string msg =
            std::string(kSwitch) + " names no road '" + std::string(unknown) + "'; the roads are:";
        for (std::size_t i = 0; i < kCount; ++i) msg += std::string(i ? ", " : " ") + kNames[i];
        raise_logged(nb::handle(PyExc_ValueError), nb::str(msg.c_str()));
    }
    s.off_ = *bits;
}

// Points this module's view at the package's switch, made (and the variable read) by the first
// module that attaches. It lives as long as the process: the modules keep pointing at it.
inline Switch &attach() {
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) rethrow();
    nb::str key(kStateKey);
    PyObject *held = PyDict_GetItemWithError(state, key.ptr());
    if (!held) {
        if (PyErr_Occurred()) rethrow();
        auto made = std::make_unique<Switch>();
        read(*made);
        nb::object capsule = check(PyCapsule_New(made.get(), kStateKey, nullptr));
        check(PyDict_SetItem(state, key.ptr(), capsule.ptr()));
        made.release();
        held = capsule.ptr();
    }
    void *s = PyCapsule_GetPointer(held, kStateKey);
    if (!s) rethrow();
    g_switch = static_cast<Switch *>(s);
    return *g_switch;
}

}  // namespace zk::roads
