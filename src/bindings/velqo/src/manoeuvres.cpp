// Manoeuvres: the step-steer policy, the speed hold and the canonical
// conformance run.
#include "bindings.hpp"
#include "velqo/sim/manoeuvres.hpp"

namespace py = pybind11;
using namespace velqo;
using namespace velqo::sim;

namespace {

void bind_manoeuvres(py::module_& m) {
  py::class_<StepSteerSpec>(m, "StepSteerSpec")
      .def(py::init<>())
      .def_readwrite("target_speed", &StepSteerSpec::target_speed, "[m/s]")
      .def_readwrite("steer", &StepSteerSpec::steer, "[rad]")
      .def_readwrite("t_step", &StepSteerSpec::t_step, "[s]")
      .def_readwrite("speed_gain", &StepSteerSpec::speed_gain);

  m.def(
      "step_steer", [](const StepSteerSpec& spec) { return step_steer(spec); },
      py::arg("spec") = StepSteerSpec(),
      "The P0 exit-gate manoeuvre: straight run-up, then one steer step held to the end.");
  m.def("hold_speed", &hold_speed, py::arg("state"), py::arg("target"), py::arg("gain") = 4.0,
        "Proportional speed hold on the body longitudinal component.");

  py::class_<ConformanceSpec>(m, "ConformanceSpec")
      .def(py::init<>())
      .def_readwrite("tier", &ConformanceSpec::tier)
      .def_readwrite("integrator", &ConformanceSpec::integrator)
      .def_readwrite("maths", &ConformanceSpec::maths)
      .def_readwrite("dt", &ConformanceSpec::dt)
      .def_readwrite("duration", &ConformanceSpec::duration)
      .def_readwrite("initial_speed", &ConformanceSpec::initial_speed)
      .def_readwrite("seed", &ConformanceSpec::seed);

  m.def(
      "make_conformance_run",
      [](const ConformanceSpec& spec) { return make_conformance_run(spec); },
      py::arg("spec") = ConformanceSpec(),
      "The canonical scenario behind the published reference hashes. Uses the VehicleParams "
      "defaults, which are PROVISIONAL and describe no measured car: it is a determinism check, "
      "not a physics claim.");
}

}  // namespace

namespace velqo::bindings {

void def_manoeuvres(py::module_& m) { bind_manoeuvres(m); }

}  // namespace velqo::bindings
