// L2's step and dynamics as CasADi graphs: l2_double_track_step.hpp
// instantiated on symbolic values, stage after stage as the model's own step
// runs them. The wheel speeds the ESC reads are no column of the state (the
// step writes them from its end forces), so they are an input of their own,
// and the step's output too: (x, u, omega_w) => (x_next, omega_w_next).
#include <cstddef>

#include "l2_double_track_step.hpp"
#include "l2_wheel_lanes.hpp"
#include "symbolic_columns.hpp"
#include "symbolic_maths.hpp"
#include "tier_functions.hpp"
#include "velqo/vectors.hpp"

namespace velqo::symbolic {
namespace {

// One wheel at a time: the order of the model's scalar step.
constexpr internal::l2::WheelLayout kLayout = internal::l2::WheelLayout::kOneByOne;

// The car's constants, as the C library model computes them once.
internal::l2::Constants constants_of(const VehicleModel& model) {
  return internal::l2::constants<CLibraryMaths>(model.params(), model.revision(),
                                                internal::wheel_lane_kernels());
}

}  // namespace

casadi::Function l2_step_function(const VehicleModel& model, double dt, std::size_t substeps,
                                  bool wrap_yaw) {
  using namespace internal::l2;
  const VehicleParams& p = model.params();
  const Constants k = constants_of(model);
  const casadi::SX x = casadi::SX::sym("x", kN);
  const casadi::SX u = casadi::SX::sym("u", 2);
  const casadi::SX w = casadi::SX::sym("omega_w", kWheelCount);
  State<Value> y = values_of<kN>(x);
  PerWheel<Value> omega_w = values_of<kWheelCount>(w);
  const Value steer_cmd(u(0));
  const Value accel_cmd(u(1));
  const double substep_dt = dt / static_cast<double>(substeps);
  for (std::size_t step = 0; step < substeps; ++step) {
    const StepStart<Value> start = integrate_step<SymbolicMaths, kLayout>(
        p, k, model.integrator(), omega_w, steer_cmd, accel_cmd, y, substep_dt);
    // As the step ends each substep: the wheel speeds from one more
    // evaluation at the end state (yaw unwrapped), then the wrap.
    omega_w = wheel_speeds(p, end_of_step<SymbolicMaths, kLayout>(p, k, start.inputs, y).forces);
    if (wrap_yaw) y[kYaw] = kernels::wrap_to_pi<SymbolicMaths>(y[kYaw]);
  }
  return casadi::Function("F", {x, u, w}, {column_of(y), column_of(omega_w)}, {"x", "u", "omega_w"},
                          {"x_next", "omega_w_next"});
}

casadi::Function l2_dynamics_function(const VehicleModel& model) {
  using namespace internal::l2;
  const VehicleParams& p = model.params();
  const Constants k = constants_of(model);
  const casadi::SX x = casadi::SX::sym("x", kN);
  const casadi::SX u = casadi::SX::sym("u", 2);
  const casadi::SX w = casadi::SX::sym("omega_w", kWheelCount);
  // What the start of a step decides from the state (the commands' limits,
  // the ESC's budget, the charge within [0, 1]), then the derivative.
  State<Value> q = values_of<kN>(x);
  const StepStart<Value> start =
      start_step(p, k.revision, values_of<kWheelCount>(w), Value(u(0)), Value(u(1)), q);
  Forces<Value> scratch;
  const State<Value> d =
      evaluate_derivative<SymbolicMaths, kLayout>(p, k, start.inputs, q, &scratch);
  return casadi::Function("f", {x, u, w}, {column_of(d)}, {"x", "u", "omega_w"}, {"x_dot"});
}

}  // namespace velqo::symbolic
