// The step-size guard from Python: SimulationConfig.step_check as "warn",
// "error" or "off", and velqo.StepSizeWarning, which a simulation's findings
// become under "warn".
#include <string>

#include "bindings.hpp"
#include "velqo/sim/simulation.hpp"
#include "velqo/sim/step_size_guard.hpp"

namespace py = pybind11;
using namespace velqo::sim;

namespace {

// velqo.StepSizeWarning; made once, when the module is, and kept for good.
PyObject* step_size_warning = nullptr;

// The caller must hold the interpreter lock, since this calls into Python's warning machinery.
void warn_step_size(const StepSizeFinding& finding) {
  // Raised when the warning filters make it an error.
  if (PyErr_WarnEx(step_size_warning, describe(finding).c_str(), 1) != 0) {
    // Python's error is already set here; the exception takes it over and carries it through the
    // C++ frames to the caller.
    throw py::error_already_set();
  }
}

}  // namespace

namespace velqo::bindings {

// Matches against to_string of each choice, the same text the step_check getter returns, so a
// value read back can be assigned again. The match is exact: "Warn" is refused, as is anything
// that is not a str.
StepCheck step_check_from_text(const py::handle& value, const char* setting) {
  if (py::isinstance<py::str>(value)) {
    const auto text = value.cast<std::string>();
    for (const StepCheck check : {StepCheck::kWarn, StepCheck::kError, StepCheck::kOff}) {
      if (text == to_string(check)) return check;
    }
  }
  throw py::value_error(std::string(setting) + " must be \"warn\", \"error\" or \"off\", not " +
                        short_repr(value));
}

// Findings are warned about in order; if the filters turn one into an error, the exception ends
// the loop and the later ones are not reported.
void warn_step_sizes(const std::vector<StepSizeFinding>& findings) {
  for (const StepSizeFinding& finding : findings) warn_step_size(finding);
}

void install_step_size_warning(Simulation& sim) {
  sim.set_step_size_report([](const StepSizeFinding& finding) {
    // Taken before any Python call, as a step may run without the lock, and held until the lambda
    // is left, even by an exception.
    WithInterpreterLock gil;
    warn_step_size(finding);
  });
}

void def_step_check(py::module_& m) {
  step_size_warning = PyErr_NewExceptionWithDoc(
      "_velqo.StepSizeWarning",
      "A simulation's fixed step is above an agent's frozen-state stability limit: the state "
      "can settle wrongly or diverge with no other sign. Given once per agent.",
      PyExc_UserWarning, nullptr);
  if (step_size_warning == nullptr) throw py::error_already_set();
  m.attr("StepSizeWarning") = py::handle(step_size_warning);
  // SimulationConfig must already be registered on the module, or this lookup throws.
  auto config = py::reinterpret_borrow<py::class_<SimulationConfig>>(m.attr("SimulationConfig"));
  config.def_property(
      "step_check", [](const SimulationConfig& c) { return std::string(to_string(c.step_check)); },
      [](SimulationConfig& c, const py::object& value) {
        // The text is checked before the assignment, so a refused value leaves the old setting in
        // place.
        c.step_check = step_check_from_text(value, "SimulationConfig.step_check");
      },
      "\"warn\" (default), \"error\" or \"off\": whether dt is checked against each agent's "
      "frozen-state stability limit at the first step and every 50 steps (from a cached "
      "estimate, refreshed when the agent's speed leaves +-25 % or 0.5 m/s of where it was "
      "made, its yaw rate +-25 % or 0.2 rad/s, or its steering command 0.05 rad). \"warn\" "
      "gives a StepSizeWarning once per agent; \"error\" raises ValueError naming the agent "
      "before stepping. The check reads states only: no trajectory changes.");
}

}  // namespace velqo::bindings
