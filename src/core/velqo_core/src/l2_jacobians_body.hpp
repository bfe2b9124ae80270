// L2's Jacobians: its step's formulas (l2_double_track_step.hpp) on dual
// numbers, substep after substep as the step runs them; with respect to
// parameters too, the parameters and the constants derived from them in dual
// numbers. The wheel speeds the ESC reads are no column of the state (the
// step writes them from its end forces): the first substep holds them at the
// state's values, and each later one reads the previous substep's,
// derivatives and all. The template each maths policy's unit instantiates
// (l2_jacobians_c_library.cpp, l2_jacobians_portable.cpp), so two compilers
// share the work.
#pragma once

#include <cstddef>

#include "hessian_rows.hpp"
#include "jacobian_rows.hpp"
#include "l2_double_track_step.hpp"
#include "l2_jacobians.hpp"
#include "param_jacobians.hpp"
#include "seeded_params.hpp"
#include "velqo/dual_maths.hpp"

namespace velqo::internal {

namespace l2_jacobians {

using Layout = JacobianLayout<l2::kN, l2::kX, l2::kY>;
using D = Layout::D;
// L2's parameters are carried alone, beside the plain pass: 13 columns and
// 4 parameters in one dual cost more than the two passes.
using ParamLayout = ParamOnlyLayout<l2::kN, kParamChunk>;

// The state's columns as the inputs of dual numbers.
template <class Of = Layout>
l2::State<typename Of::D> seeded_state(const VehicleState& s) {
  using namespace l2;
  State<typename Of::D> y;
  y[kVx] = Of::seed(s.vel_body.x, kVx);
  y[kVy] = Of::seed(s.vel_body.y, kVy);
  y[kR] = Of::seed(s.rates.z, kR);
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    y[kLag0 + i] = Of::seed(s.alpha_lag[i], kLag0 + i);
  }
  y[kSteerRate] = Of::seed(s.steer_rate, kSteerRate);
  y[kSoc] = Of::seed(s.soc, kSoc);
  y[kX] = Of::seed(s.pos.x, kX);
  y[kY] = Of::seed(s.pos.y, kY);
  y[kYaw] = Of::seed(s.yaw, kYaw);
  y[kSteer] = Of::seed(s.steer, kSteer);
  return y;
}

// The wheel speeds, no column: constants at the state's values.
template <class Dual = D>
l2::PerWheel<Dual> held_wheel_speeds(const VehicleState& s) {
  l2::PerWheel<Dual> omega_w;
  for (std::size_t i = 0; i < kWheelCount; ++i) omega_w[i] = Dual(s.omega_w[i]);
  return omega_w;
}

}  // namespace l2_jacobians

// The outputs' values at the end of the last substep, from the evaluation
// that gives the diagnostics: a writer for JacobianLayout's output rows.
template <class M, class Dual, class P>
auto l2_output_values(const BasicVehicleParams<P>& p, const l2::StepEnd<Dual>& end,
                      const std::array<Dual, 2>& specific, const l2::State<Dual>& y) {
  using namespace l2;
  return [&p, &end, &specific, &y](Output output, Dual* values) -> std::size_t {
    const auto per_wheel = [values](const PerWheel<Dual>& of) {
      for (std::size_t w = 0; w < kWheelCount; ++w) values[w] = of[w];
      return std::size_t{kWheelCount};
    };
    switch (output) {
      case Output::kAx: values[0] = specific[0]; return 1;
      case Output::kAy: values[0] = specific[1]; return 1;
      case Output::kBeta: values[0] = DualMaths<M>::atan2(y[kVy], y[kVx]); return 1;
      case Output::kSlipAngles: return per_wheel(end.forces.alpha);
      case Output::kLateralForces: return per_wheel(end.forces.fy);
      case Output::kFrictionUse: return 0;
      case Output::kWheelSpeeds: return per_wheel(wheel_speeds(p, end.forces));
    }
    return 0;
  };
}

template <class M, class Of, class P>
VELQO_PORTABLE_NOINLINE void write_outputs_l2(const BasicVehicleParams<P>& p,
                                              const l2::BasicConstants<P>& k,
                                              const l2::StepInputs<typename Of::D>& in,
                                              const l2::State<typename Of::D>& y,
                                              const OutputRows& out, const ParamRows* params) {
  using namespace l2;
  using Dual = typename Of::D;
  const StepEnd<Dual> end = end_of_step<DualMaths<M>, WheelLayout::kOneByOne>(p, k, in, y);
  const std::array<Dual, 2> specific = specific_forces(end.rates, y);
  Of::write_output_rows(out, l2_output_values<M>(p, end, specific, y));
  if (params != nullptr && params->q != nullptr) {
    Of::write_output_param_rows(out, *params, l2_output_values<M>(p, end, specific, y));
  }
}

// The step from s under u in dual numbers: the end state (unwrapped) into
// y, and what the start of the last substep decided.
template <class M, class Of, class P>
l2::StepStart<typename Of::D> step_in_duals_l2(const BasicVehicleParams<P>& p,
                                               const l2::BasicConstants<P>& k,
                                               Integrator integrator, const VehicleState& s,
                                               const DriveInput& u, double dt, std::size_t substeps,
                                               l2::State<typename Of::D>& y) {
  using namespace l2;
  using Dual = typename Of::D;
  using Maths = DualMaths<M>;
  constexpr WheelLayout kLayout = WheelLayout::kOneByOne;
  y = l2_jacobians::seeded_state<Of>(s);
  PerWheel<Dual> omega_w = l2_jacobians::held_wheel_speeds<Dual>(s);
  const Dual steer_cmd = Of::seed_command(u.steer_cmd, Of::kSteer);
  const Dual accel_cmd = Of::seed_command(u.accel_cmd, Of::kAccel);
  const double substep_dt = dt / static_cast<double>(substeps);
  StepStart<Dual> start;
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
  return start;
}

template <class M>
void linearize_l2(const VehicleParams& p, const l2::Constants& k, Integrator integrator,
                  const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                  const OutputRows& out, double* a, double* b) {
  using l2_jacobians::Layout;
  l2::State<Layout::D> y;
  const auto start = step_in_duals_l2<M, Layout>(p, k, integrator, s, u, dt, substeps, y);
  Layout::write_rows(y, a, b);
  if (out.count != 0) write_outputs_l2<M, Layout>(p, k, start.inputs, y, out, nullptr);
}

template <class M>
void hessian_l2(const VehicleParams& p, const l2::Constants& k, Integrator integrator,
                const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                double* h) {
  using Layout = HessianLayout<l2::kN, l2::kX, l2::kY>;
  l2::State<Layout::D> y;
  step_in_duals_l2<M, Layout>(p, k, integrator, s, u, dt, substeps, y);
  Layout::write_hessians(y, h);
}

// The parameters of one chunk in dual numbers, and their constants.
template <class Dual>
struct L2DualParams {
  BasicVehicleParams<Dual> params;
  l2::BasicConstants<Dual> constants;
};

template <class M>
void linearize_params_l2(const VehicleParams& p, const l2::Constants& k, Integrator integrator,
                         const ParamJacobianRows& batch) {
  using Of = l2_jacobians::ParamLayout;
  using Dual = Of::D;
  const auto prepare = [&](const std::size_t* numbers, std::size_t count) {
    L2DualParams<Dual> dual;
    dual.params = seeded_params<kParamChunk>(p, numbers, count, Of::kFirstParam);
    dual.constants = l2::constants<DualMaths<M>>(dual.params, k.revision, *k.lanes);
    return dual;
  };
  const auto row = [&](const L2DualParams<Dual>& dual, const VehicleState& s, const DriveInput& u,
                       const OutputRows& out, const ParamRows& params, double* a, double* b) {
    // A, B, C and D once, from the plain pass: the same bits as without params.
    if (params.first == 0)
      linearize_l2<M>(p, k, integrator, s, u, batch.dt, batch.substeps, out, a, b);
    l2::State<Dual> y;
    const auto start = step_in_duals_l2<M, Of>(dual.params, dual.constants, integrator, s, u,
                                               batch.dt, batch.substeps, y);
    Of::write_param_rows(y, params);
    if (out.count != 0) {
      write_outputs_l2<M, Of>(dual.params, dual.constants, start.inputs, y, out, &params);
    }
  };
  linearize_param_rows(batch, l2::kN, batch.output_rows, prepare, row);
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
