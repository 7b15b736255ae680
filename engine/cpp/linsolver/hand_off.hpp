// The hand-off of a LinearSolver's model to HiGHS through highspy: a new HiGHS solver for each
// run or write, given the options and the whole model in one passModel call.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <vector>

#include "linsolver/highs_log.hpp"
#include "linsolver/solver.hpp"

namespace se::linsolver {

// A new solver of highspy's bare class (highspy is imported at the first use).
nb::object new_highs();

// A HiGHS status (HighsStatus) that says the call failed.
bool is_error_status(nb::handle status);

// A borrowed numpy view of a vector, valid while the vector is unchanged; highspy copies what
// it is given.
template <typename T>
nb::object borrowed(const std::vector<T> &v) {
    static T empty_slot{};
    T *data = v.empty() ? &empty_slot : const_cast<T *>(v.data());
    nb::ndarray<nb::numpy, T, nb::ndim<1>> arr(data, {v.size()}, nb::handle());
    return nb::cast(arr, nb::rv_policy::reference);
}

// A solver holding the options and the model m; raises EngineError (naming op) when HiGHS
// refuses the model, or returns an invalid object when raise_on_refusal is false. With `log`,
// HiGHS's warnings and errors go there from before the model is passed.
nb::object build_highs(const LinearSolver &self, const lin::Model &m, const char *op,
                       bool raise_on_refusal, const HighsLog *log = nullptr);

// writeModel: the model in MPS or LP, as the file name's suffix says.
void write_model(LinearSolver &s, nb::handle path_obj);

}  // namespace se::linsolver
