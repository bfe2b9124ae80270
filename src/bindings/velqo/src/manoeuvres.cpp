// Manoeuvres: the library of native policies with their specs, the policy that
// replays logged inputs, the speed hold and the canonical conformance run.
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "bindings.hpp"
#include "velqo/sim/manoeuvres.hpp"

namespace py = pybind11;
using namespace velqo;
using namespace velqo::sim;
using velqo::bindings::NativePolicy;

namespace {

// A spec class whose fields are all speed-hold or manoeuvre parameters, and
// the function that makes its policy.
template <class Spec>
py::class_<Spec> bind_spec(py::module_& m, const char* name, const char* doc) {
  // Only the default constructor is exposed, so Python makes a spec with its C++ defaults and then
  // assigns the fields it wants to change. Handing back the class object lets each caller chain
  // def_readwrite with the members of its own Spec.
  py::class_<Spec> spec(m, name, doc);
  spec.def(py::init<>());
  return spec;
}

// Call this after bind_spec for the same Spec. pybind11 converts the default argument Spec() to a
// Python object while the function is being defined, so an unregistered Spec would make the import
// fail.
template <class Spec>
void bind_factory(py::module_& m, const char* name, Policy (*make)(const Spec&), const char* doc) {
  // The lambda captures make by value, since the pointer parameter is gone by the time Python
  // calls the function. It takes the spec by const reference, so a call cannot alter the default
  // object, which is built once and shared by the calls that omit spec.
  m.def(
      name, [make](const Spec& spec) { return NativePolicy{make(spec)}; }, py::arg("spec") = Spec(),
      doc);
}

// The manoeuvres that steer at a held speed.
void bind_steering_manoeuvres(py::module_& m) {
  // The strings on the fields become Python property docs, and they are where a user sees the
  // units. Assigning to a field converts the type but checks no range here.
  bind_spec<StepSteerSpec>(m, "StepSteerSpec", "A straight run-up, then one steer step.")
      .def_readwrite("target_speed", &StepSteerSpec::target_speed, "[m/s] speed to hold")
      .def_readwrite("steer", &StepSteerSpec::steer, "[rad] steer command from t_step on")
      .def_readwrite("t_step", &StepSteerSpec::t_step, "[s]")
      .def_readwrite("speed_gain", &StepSteerSpec::speed_gain, "[1/s]");
  // Naming the Spec explicitly fixes the type of the function pointer, so a factory whose spec
  // type does not match is refused at compile time.
  bind_factory<StepSteerSpec>(m, "step_steer", &step_steer,
                              "Straight run-up, then one steer step held to the end.");

  bind_spec<ConstantSteerSpec>(m, "ConstantSteerSpec", "Steer held from the start.")
      .def_readwrite("target_speed", &ConstantSteerSpec::target_speed, "[m/s] speed to hold")
      .def_readwrite("steer", &ConstantSteerSpec::steer, "[rad]")
      .def_readwrite("speed_gain", &ConstantSteerSpec::speed_gain, "[1/s]");
  bind_factory<ConstantSteerSpec>(m, "constant_steer", &constant_steer,
                                  "Steer held from the start at a held speed.");

  using Ramp = RampSteerSpec;
  // The alias only shortens the member pointers below; the Python name is the string, so renaming
  // the alias leaves the Python interface as it is.
  bind_spec<Ramp>(m, "RampSteerSpec", "Steer ramped from 0 at t_start to steer at t_end.")
      .def_readwrite("target_speed", &Ramp::target_speed, "[m/s] speed to hold")
      .def_readwrite("steer", &Ramp::steer, "[rad] reached at t_end, then held")
      .def_readwrite("t_start", &Ramp::t_start, "[s]")
      .def_readwrite("t_end", &Ramp::t_end, "[s]")
      .def_readwrite("speed_gain", &Ramp::speed_gain, "[1/s]");
  bind_factory<Ramp>(m, "ramp_steer", &ramp_steer,
                     "Steer ramped linearly from 0 at t_start to steer at t_end, then held.");

  using Sine = SineSteerSpec;
  bind_spec<Sine>(m, "SineSteerSpec", "amplitude * sin(2 pi frequency (t - t_start)).")
      .def_readwrite("target_speed", &Sine::target_speed, "[m/s] speed to hold")
      .def_readwrite("amplitude", &Sine::amplitude, "[rad]")
      .def_readwrite("frequency", &Sine::frequency, "[Hz]")
      .def_readwrite("t_start", &Sine::t_start, "[s]")
      .def_readwrite("speed_gain", &Sine::speed_gain, "[1/s]");
  bind_factory<Sine>(m, "sine_steer", &sine_steer, "Sine steer from t_start on.");

  using Chirp = ChirpSteerSpec;
  bind_spec<Chirp>(m, "ChirpSteerSpec",
                   "A linear sine sweep from f_start to f_end over [t_start, t_end].")
      .def_readwrite("target_speed", &Chirp::target_speed, "[m/s] speed to hold")
      .def_readwrite("amplitude", &Chirp::amplitude, "[rad]")
      .def_readwrite("f_start", &Chirp::f_start, "[Hz]")
      .def_readwrite("f_end", &Chirp::f_end, "[Hz]")
      .def_readwrite("t_start", &Chirp::t_start, "[s]")
      .def_readwrite("t_end", &Chirp::t_end, "[s]")
      .def_readwrite("speed_gain", &Chirp::speed_gain, "[1/s]");
  bind_factory<Chirp>(m, "chirp_steer", &chirp_steer,
                      "Sine-sweep steer; straight ahead before and after the sweep.");
}

// The manoeuvres that brake, the replay of logged inputs and the speed hold.
void bind_braking_and_replay(py::module_& m) {
  using Brake = AccelerateBrakeSpec;
  // accel and decel are separate fields, and decel is documented as a positive magnitude, so a
  // braking rate of 4 m/s^2 is entered as 4 and not as -4.
  bind_spec<Brake>(m, "AccelerateBrakeSpec",
                   "Straight line: held speed, full acceleration, then braking to rest.")
      .def_readwrite("target_speed", &Brake::target_speed, "[m/s] held before t_accel")
      .def_readwrite("accel", &Brake::accel, "[m/s^2]")
      .def_readwrite("t_accel", &Brake::t_accel, "[s]")
      .def_readwrite("t_brake", &Brake::t_brake, "[s]")
      .def_readwrite("decel", &Brake::decel, "[m/s^2] positive")
      .def_readwrite("speed_gain", &Brake::speed_gain, "[1/s]");
  bind_factory<Brake>(m, "accelerate_brake", &accelerate_brake,
                      "Straight-line acceleration from t_accel, then braking to rest from "
                      "t_brake.");

  using Turn = BrakeInTurnSpec;
  bind_spec<Turn>(m, "BrakeInTurnSpec", "Steady cornering, then braking in the turn.")
      .def_readwrite("target_speed", &Turn::target_speed, "[m/s] held before t_brake")
      .def_readwrite("steer", &Turn::steer, "[rad] throughout")
      .def_readwrite("t_brake", &Turn::t_brake, "[s]")
      .def_readwrite("decel", &Turn::decel, "[m/s^2] positive")
      .def_readwrite("speed_gain", &Turn::speed_gain, "[1/s]");
  bind_factory<Turn>(m, "brake_in_turn", &brake_in_turn,
                     "Steer held at a held speed, then braking to rest in the turn from t_brake.");

  // c_style with forcecast makes pybind11 hand over a contiguous, row-by-row array of doubles,
  // copying when it must. Lists, integer arrays, Fortran-ordered arrays and strided slices
  // therefore all work with the flat indexing below.
  m.def(
      "logged_inputs",
      [](const py::array_t<double, py::array::c_style | py::array::forcecast>& log, double dt) {
        // ndim is tested first because shape(1) itself throws on an array with fewer than two
        // dimensions, which would hide this message. An array of shape (0, 2) passes and gives an
        // empty input list.
        if (log.ndim() != 2 || log.shape(1) != 2) {
          throw py::value_error("logged_inputs(): log must have shape (steps, 2)");
        }
        const double* data = log.data();
        // Sized up front from the row count, so the loop assigns by index and never reallocates.
        std::vector<DriveInput> inputs(static_cast<std::size_t>(log.shape(0)));
        for (std::size_t k = 0; k < inputs.size(); ++k) {
          // Row k starts at offset 2 * k: row 3 reads data[6] as the steer command and data[7] as
          // the acceleration command. Swapping the columns would still pass the shape check.
          inputs[k] = DriveInput{data[2 * k], data[2 * k + 1]};
        }
        // The policy is made from this vector and not from the numpy buffer, so changing the log
        // array in Python afterwards does not change the replay.
        return NativePolicy{logged_inputs(std::move(inputs), dt)};
      },
      py::arg("log"), py::arg("dt"),
      "One agent's logged inputs, an (S, 2) array of [steer_cmd, accel_cmd] (a column of "
      "input_log_array()), replayed by step: row k at time k * dt, zero inputs after the last.");

  // pybind11 cannot see C++ default arguments through a function pointer, so the Python default of
  // 4.0 for gain is whatever is written here.
  m.def("hold_speed", &hold_speed, py::arg("state"), py::arg("target"), py::arg("gain") = 4.0,
        "Proportional speed hold on the body longitudinal component.");
}

// Each group registers its own spec types before the factories that use them, so the two calls do
// not depend on each other's order.
void bind_library(py::module_& m) {
  bind_steering_manoeuvres(m);
  bind_braking_and_replay(m);
}

// The class must be registered before make_conformance_run below, whose default argument is a
// ConformanceSpec converted at definition time. Changing any field describes a different run, so
// its hashes need not match the published ones.
void bind_conformance(py::module_& m) {
  py::class_<ConformanceSpec>(m, "ConformanceSpec")
      .def(py::init<>())
      .def_readwrite("tier", &ConformanceSpec::tier)
      .def_readwrite("integrator", &ConformanceSpec::integrator)
      .def_readwrite("maths", &ConformanceSpec::maths)
      .def_readwrite("revision", &ConformanceSpec::revision)
      .def_readwrite("dt", &ConformanceSpec::dt)
      .def_readwrite("duration", &ConformanceSpec::duration)
      .def_readwrite("initial_speed", &ConformanceSpec::initial_speed)
      .def_readwrite("seed", &ConformanceSpec::seed);

  // The default Revision::kR1 is also converted during import, so Revision has to be known to
  // pybind11 before this function runs.
  m.def(
      "conformance_spec",
      [](const velqo::bindings::RevisionArgument& revision) {
        // The argument goes through checked_revision first, along with the Python function's name;
        // conformance_spec only gets what that call returns.
        return conformance_spec(velqo::bindings::checked_revision("conformance_spec()", revision));
      },
      py::arg("revision") = Revision::kR1,
      "The ConformanceSpec of the run whose hashes are published for revision: R1's from "
      "5 m/s; R2's from rest, where its formulas differ from R1's.");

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

// The helpers above have internal linkage, so this is the entry point that module.cpp calls.
void def_manoeuvres(py::module_& m) {
  bind_library(m);
  bind_conformance(m);
}

}  // namespace velqo::bindings
