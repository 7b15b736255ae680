#include "linsolver/highs_log.hpp"

#include <nanobind/stl/string.h>

#include <cctype>
#include <cstddef>
#include <utility>

namespace se::linsolver {

namespace {

// HiGHS's log types of the lines that say why a run failed (HighsLogType).
constexpr int kLogWarning = 4;
constexpr int kLogError = 5;
// At most this many such lines are kept of one run: the first ones, where the cause is named.
constexpr std::size_t kMaxReasons = 5;
// HiGHS's note on the integrality vector the stand-in always passes, also for a model without
// integer columns: it names no cause.
constexpr const char *kIntegralityNote =
    "No semi-integer/integer variables in model with non-empty integrality";

// A log line without HiGHS's type tag ("ERROR:   "), its padding and its newline.
std::string reason_text(const std::string &line) {
    std::size_t from = 0, to = line.size();
    if (const std::size_t colon = line.find(':');
        colon != std::string::npos &&
        (line.rfind("ERROR", 0) == 0 || line.rfind("WARNING", 0) == 0))
        from = colon + 1;
    while (from < to && std::isspace(static_cast<unsigned char>(line[from]))) ++from;
    while (to > from && std::isspace(static_cast<unsigned char>(line[to - 1]))) --to;
    return line.substr(from, to - from);
}

}  // namespace

void HighsLog::listen(nb::handle h) const {
    auto lines = lines_;
    // (type, message, data out, data in, user data); the last two are None here.
    nb::object callback = nb::cpp_function([lines](nb::args args) {
        const int type = nb::cast<int>(nb::int_(args[2].attr("log_type")));
        if ((type != kLogWarning && type != kLogError) || lines->size() >= kMaxReasons) return;
        std::string line = reason_text(nb::cast<std::string>(nb::str(args[1])));
        if (line.rfind(kIntegralityNote, 0) != 0) lines->push_back(std::move(line));
    });
    h.attr("setCallback")(callback, nb::none());
    nb::object types = nb::module_::import_("highspy._core").attr("cb").attr("HighsCallbackType");
    h.attr("startCallback")(types.attr("kCallbackLogging"));
}

}  // namespace se::linsolver
