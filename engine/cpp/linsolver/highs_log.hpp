// The warnings and errors HiGHS logs while it takes and solves one model: they say why a run
// ends without an answer (a matrix value past HiGHS's limit, say). HiGHS hands each line to its
// logging callback whatever "log_to_console" says, so the program's own log is unchanged.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <vector>

namespace se::linsolver {

namespace nb = nanobind;

class HighsLog {
  public:
    // Starts collecting the lines of `h`, a new HiGHS solver.
    void listen(nb::handle h) const;

    const std::vector<std::string> &lines() const { return *lines_; }

  private:
    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace se::linsolver
