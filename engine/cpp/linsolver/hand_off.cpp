#include "linsolver/hand_off.hpp"

#include <nanobind/stl/string.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "bind_support.hpp"
#include "linsolver/arguments.hpp"

namespace se::linsolver {

namespace {

constexpr int32_t kRowwise = 2;  // HiGHS's MatrixFormat.kRowwise
constexpr const char *kPathType = "writeModel: the path must be a str or os.PathLike, not ";
constexpr const char *kEmptyPath = "writeModel: the path is empty";
constexpr const char *kPathSuffix =
    "writeModel: the file name must end in .mps (MPS) or .lp (LP): ";
constexpr const char *kMpsSuffix = ".mps";
constexpr const char *kLpSuffix = ".lp";
constexpr const char *kPassFailed = ": HiGHS refused the model";
constexpr const char *kWriteFailed = "writeModel: HiGHS could not write the model to ";

PyObject *highs_class = nullptr;  // highspy's bare solver class, imported at the first use

}  // namespace

nb::object new_highs() {
    if (highs_class == nullptr) {
        nb::module_::import_("highspy");
        // The bare solver class: highspy.Highs's constructor installs callbacks and prints
        // HiGHS's banner before any option can silence it.
        nb::object cls = nb::module_::import_("highspy._core").attr("_Highs");
        highs_class = cls.release().ptr();
    }
    return nb::handle(highs_class)();
}

bool is_error_status(nb::handle status) { return nb::cast<int>(nb::int_(status)) < 0; }

nb::object build_highs(const LinearSolver &self, const lin::Model &m, const char *op,
                       bool raise_on_refusal, const HighsLog *log) {
    nb::object h = new_highs();
    for (const Option &o : self.options_) h.attr("setOptionValue")(o.name_, o.value_);
    if (log) log->listen(h);
    std::vector<int32_t> q_start, q_index;
    std::vector<double> q_value;
    m.hessian(q_start, q_index, q_value);
    nb::object status;
    if (q_start.empty()) {
        status = h.attr("passModel")(
            m.num_col(), m.num_row(), m.num_nz(), kRowwise, m.sense(), 0.0, borrowed(m.col_cost()),
            borrowed(m.col_lower()), borrowed(m.col_upper()), borrowed(m.row_lower()),
            borrowed(m.row_upper()), borrowed(m.a_start()), borrowed(m.a_index()),
            borrowed(m.a_value()), borrowed(m.integrality()));
    } else {
        status = h.attr("passModel")(
            m.num_col(), m.num_row(), m.num_nz(), static_cast<int64_t>(q_index.size()), kRowwise,
            static_cast<int32_t>(lin::kTriangular), m.sense(), 0.0, borrowed(m.col_cost()),
            borrowed(m.col_lower()), borrowed(m.col_upper()), borrowed(m.row_lower()),
            borrowed(m.row_upper()), borrowed(m.a_start()), borrowed(m.a_index()),
            borrowed(m.a_value()), borrowed(q_start), borrowed(q_index), borrowed(q_value),
            borrowed(m.integrality()));
    }
    if (is_error_status(status)) {
        if (raise_on_refusal) raise_py(engine_error().ptr(), std::string(op) + kPassFailed);
        return nb::object();
    }
    return h;
}

void write_model(LinearSolver &s, nb::handle path_obj) {
    nb::object path;
    if (PyUnicode_Check(path_obj.ptr())) {
        path = nb::borrow(path_obj);
    } else {
        nb::object fs = nb::steal(PyOS_FSPath(path_obj.ptr()));
        if (!fs.is_valid() || !PyUnicode_Check(fs.ptr())) {
            if (!fs.is_valid()) clear_only(PyExc_TypeError);
            raise_py(PyExc_TypeError, kPathType + py_type_name(path_obj));
        }
        path = fs;
    }
    const std::string text = nb::cast<std::string>(path);
    if (text.empty()) raise_py(PyExc_ValueError, kEmptyPath);
    if (!ends_with(text, kMpsSuffix) && !ends_with(text, kLpSuffix))
        raise_py(PyExc_ValueError, kPathSuffix + text);
    // HiGHS reports a file it cannot open only by its status: try it first for the reason,
    // without truncating it, and take back a file made for a write that then fails.
    struct stat st;
    const bool existed = ::stat(text.c_str(), &st) == 0;
    std::FILE *f = std::fopen(text.c_str(), "a");
    if (f == nullptr) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw nb::python_error();
    }
    std::fclose(f);
    nb::object status;
    try {
        nb::object h = build_highs(s, s.model_, "writeModel", true);
        status = h.attr("writeModel")(path);
        h.attr("clearModel")();
    } catch (...) {
        if (!existed) std::remove(text.c_str());
        throw;
    }
    if (is_error_status(status)) {
        if (!existed) std::remove(text.c_str());
        raise_py(engine_error().ptr(), kWriteFailed + text);
    }
}

}  // namespace se::linsolver
