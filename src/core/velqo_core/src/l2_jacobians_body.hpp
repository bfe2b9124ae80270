// L2's Jacobians: its step's formulas (l2_double_track_step.hpp) on dual
// numbers, substep after substep as the step runs them. The wheel speeds the
// ESC reads are no column of the state (the step writes them from its end
// forces): the first substep holds them at the state's values, and each
// later one reads the previous substep's, derivatives and all. The template
// each maths policy's unit instantiates (l2_jacobians_c_library.cpp,
// l2_jacobians_portable.cpp), so two compilers share the work.
#pragma once

#include <cstddef>

#include "jacobian_rows.hpp"
#include "l2_double_track_step.hpp"
#include "l2_jacobians.hpp"
#include "velqo/dual_maths.hpp"

namespace velqo::internal {

namespace l2_jacobians {

using Layout = JacobianLayout<l2::kN, l2::kX, l2::kY>;
using D = Layout::D;

// The state's columns as the inputs of dual numbers.
inline l2::State<D> seeded_state(const VehicleState& s) {
  using namespace l2;
  State<D> y;
  y[kVx] = Layout::seed(s.vel_body.x, kVx);
  y[kVy] = Layout::seed(s.vel_body.y, kVy);
  y[kR] = Layout::seed(s.rates.z, kR);
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    y[kLag0 + i] = Layout::seed(s.alpha_lag[i], kLag0 + i);
  }
  y[kSteerRate] = Layout::seed(s.steer_rate, kSteerRate);
  y[kSoc] = Layout::seed(s.soc, kSoc);
  y[kX] = Layout::seed(s.pos.x, kX);
  y[kY] = Layout::seed(s.pos.y, kY);
  y[kYaw] = Layout::seed(s.yaw, kYaw);
  y[kSteer] = Layout::seed(s.steer, kSteer);
  return y;
}

// The wheel speeds, no column: constants at the state's values.
inline l2::PerWheel<D> held_wheel_speeds(const VehicleState& s) {
  l2::PerWheel<D> omega_w;
  for (std::size_t i = 0; i < kWheelCount; ++i) omega_w[i] = D(s.omega_w[i]);
  return omega_w;
}

}  // namespace l2_jacobians

// The outputs at the end of the last substep, from the evaluation that
// gives the diagnostics.
template <class M>
VELQO_PORTABLE_NOINLINE void write_outputs_l2(const VehicleParams& p, const l2::Constants& k,
                                              const l2::StepInputs<l2_jacobians::D>& in,
                                              const l2::State<l2_jacobians::D>& y,
                                              const OutputRows& out) {
  using namespace l2_jacobians;
  using namespace l2;
  const StepEnd<D> end = end_of_step<DualMaths<M>, WheelLayout::kOneByOne>(p, k, in, y);
  const std::array<D, 2> specific = specific_forces(end.rates, y);
  const auto per_wheel = [](const PerWheel<D>& of, D* values) {
    for (std::size_t w = 0; w < kWheelCount; ++w) values[w] = of[w];
    return std::size_t{kWheelCount};
  };
  Layout::write_output_rows(out, [&](Output output, D* values) -> std::size_t {
    switch (output) {
      case Output::kAx: values[0] = specific[0]; return 1;
      case Output::kAy: values[0] = specific[1]; return 1;
      case Output::kBeta: values[0] = DualMaths<M>::atan2(y[kVy], y[kVx]); return 1;
      case Output::kSlipAngles: return per_wheel(end.forces.alpha, values);
      case Output::kLateralForces: return per_wheel(end.forces.fy, values);
      case Output::kFrictionUse: return 0;
    }
    return 0;
  });
}

template <class M>
void linearize_l2(const VehicleParams& p, const l2::Constants& k, Integrator integrator,
                  const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                  const OutputRows& out, double* a, double* b) {
  using namespace l2_jacobians;
  using namespace l2;
  using Maths = DualMaths<M>;
  constexpr WheelLayout kLayout = WheelLayout::kOneByOne;
  State<D> y = seeded_state(s);
  PerWheel<D> omega_w = held_wheel_speeds(s);
  const D steer_cmd = D::variable(u.steer_cmd, Layout::kSteer);
  const D accel_cmd = D::variable(u.accel_cmd, Layout::kAccel);
  const double substep_dt = dt / static_cast<double>(substeps);
  StepStart<D> start;
  for (std::size_t step = 0; step < substeps; ++step) {
    start = integrate_step<Maths, kLayout>(p, k, integrator, omega_w, steer_cmd, accel_cmd, y,
                                           substep_dt);
    // Only a following substep reads the wheel speeds and the wrapped yaw;
    // the wrap changes no derivative.
    if (step + 1 < substeps) {
      omega_w = wheel_speeds(p, end_of_step<Maths, kLayout>(p, k, start.inputs, y).forces);
      y[kYaw] = wrap_value_to_pi<M>(y[kYaw]);
    }
  }
  Layout::write_rows(y, a, b);
  if (out.count != 0) write_outputs_l2<M>(p, k, start.inputs, y, out);
}

// Continuous time: the derivative every stage of the integrator evaluates,
// at the state, after what the start of a step decides from it (the
// commands' limits, the ESC's budget, the charge within [0, 1]).
template <class M>
void linearize_continuous_l2(const VehicleParams& p, const l2::Constants& k, const VehicleState& s,
                             const DriveInput& u, double* rates, double* a, double* b) {
  using namespace l2_jacobians;
  using namespace l2;
  State<D> q = seeded_state(s);
  const StepStart<D> start =
      start_step(p, k.revision, held_wheel_speeds(s), D::variable(u.steer_cmd, Layout::kSteer),
                 D::variable(u.accel_cmd, Layout::kAccel), q);
  Forces<D> scratch;
  Layout::write_rate_rows(
      evaluate_derivative<DualMaths<M>, WheelLayout::kOneByOne>(p, k, start.inputs, q, &scratch),
      rates, a, b);
}

}  // namespace velqo::internal
