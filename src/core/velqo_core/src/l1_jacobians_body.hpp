// L1's Jacobians: its step's formulas (l1_bicycle_step.hpp) on dual numbers,
// substep after substep as the step runs them; with respect to parameters
// too, the parameters and the constants derived from them in dual numbers.
// The template each maths policy's unit instantiates
// (l1_jacobians_c_library.cpp, l1_jacobians_portable.cpp), so two compilers
// share the work.
#pragma once

#include <cstddef>

#include "hessian_rows.hpp"
#include "jacobian_rows.hpp"
#include "l1_bicycle_step.hpp"
#include "l1_jacobians.hpp"
#include "param_jacobians.hpp"
#include "seeded_params.hpp"
#include "velqo/dual_maths.hpp"

namespace velqo::internal {

// The outputs' values at the end of the last substep, from the evaluation
// that gives the diagnostics: a writer for JacobianLayout's output rows.
template <class M, class D, class P>
auto l1_output_values(const l1::BasicSharedConstants<P>& sc, const l1::Report<D>& r,
                      const l1::State<D>& y) {
  using namespace l1;
  return [&sc, &r, &y](Output output, D* values) -> std::size_t {
    switch (output) {
      case Output::kAx: values[0] = r.ax; return 1;
      case Output::kAy: values[0] = r.ay; return 1;
      case Output::kBeta: values[0] = DualMaths<M>::atan2(y[kVy], y[kVx]); return 1;
      case Output::kSlipAngles:
        values[0] = r.forces.alpha_f;
        values[1] = r.forces.alpha_r;
        return 2;
      case Output::kLateralForces:
        values[0] = r.forces.fy_f;
        values[1] = r.forces.fy_r;
        return 2;
      case Output::kFrictionUse:
        values[0] = magnitude(r.forces.fy_f) / sc.axle[0].fy_max;
        values[1] = magnitude(r.forces.fy_r) / sc.axle[1].fy_max;
        return 2;
      case Output::kWheelSpeeds: return 0;
    }
    return 0;
  };
}

template <class M, class Layout, class P>
VELQO_PORTABLE_NOINLINE void write_outputs_l1(const BasicVehicleParams<P>& p,
                                              const l1::BasicSharedConstants<P>& sc,
                                              const l1::Commands<typename Layout::D>& c,
                                              const l1::State<typename Layout::D>& y,
                                              const OutputRows& out, const ParamRows* params) {
  using namespace l1;
  using D = typename Layout::D;
  const Report<D> r = report<DualMaths<M>, AxleLayout::kPaired>(p, sc, c, y);
  Layout::write_output_rows(out, l1_output_values<M>(sc, r, y));
  if (params != nullptr && params->q != nullptr) {
    Layout::write_output_param_rows(out, *params, l1_output_values<M>(sc, r, y));
  }
}

// The step from s under u in dual numbers: the end state (unwrapped) into
// y, and the commands of the last substep.
template <class M, class Layout, class P>
l1::Commands<typename Layout::D> step_in_duals(const BasicVehicleParams<P>& p,
                                               const l1::BasicSharedConstants<P>& sc,
                                               Integrator integrator, const VehicleState& s,
                                               const DriveInput& u, double dt, std::size_t substeps,
                                               l1::State<typename Layout::D>& y) {
  using namespace l1;
  using D = typename Layout::D;
  y = {Layout::seed(s.vel_body.x, kVx), Layout::seed(s.vel_body.y, kVy),
       Layout::seed(s.rates.z, kR),     Layout::seed(s.pos.x, kX),
       Layout::seed(s.pos.y, kY),       Layout::seed(s.yaw, kYaw)};
  const D steer_cmd = D::variable(u.steer_cmd, Layout::kSteer);
  const D accel_cmd = D::variable(u.accel_cmd, Layout::kAccel);
  const double substep_dt = dt / static_cast<double>(substeps);
  Commands<D> c;
  for (std::size_t k = 0; k < substeps; ++k) {
    c = limit_commands<DualMaths<M>>(p, sc, steer_cmd, accel_cmd, y[kVx]);
    integrate_step<DualMaths<M>, AxleLayout::kPaired>(p, sc, c, integrator, y, substep_dt);
    // The wrap changes no derivative: only a following substep reads it.
    if (k + 1 < substeps) y[kYaw] = wrap_value_to_pi<M>(y[kYaw]);
  }
  return c;
}

template <class M>
void linearize_l1(const VehicleParams& p, const l1::SharedConstants& sc, Integrator integrator,
                  const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                  const OutputRows& out, double* a, double* b) {
  using Layout = JacobianLayout<l1::kN, l1::kX, l1::kY>;
  l1::State<Layout::D> y;
  const auto c = step_in_duals<M, Layout>(p, sc, integrator, s, u, dt, substeps, y);
  Layout::write_rows(y, a, b);
  if (out.count != 0) write_outputs_l1<M, Layout>(p, sc, c, y, out, nullptr);
}

template <class M>
void hessian_l1(const VehicleParams& p, const l1::SharedConstants& sc, Integrator integrator,
                const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                double* h) {
  using Layout = HessianLayout<l1::kN, l1::kX, l1::kY>;
  l1::State<Layout::D> y;
  step_in_duals<M, Layout>(p, sc, integrator, s, u, dt, substeps, y);
  Layout::write_hessians(y, h);
}

// The parameters of one chunk in dual numbers, and their constants.
template <class D>
struct L1DualParams {
  BasicVehicleParams<D> params;
  l1::BasicSharedConstants<D> shared;
};

template <class M>
void linearize_params_l1(const VehicleParams& p, Revision revision, Tyres tyres,
                         Integrator integrator, const ParamJacobianRows& batch) {
  using Layout = JacobianLayout<l1::kN, l1::kX, l1::kY, kParamChunk>;
  using D = Layout::D;
  const auto prepare = [&](const std::size_t* numbers, std::size_t count) {
    L1DualParams<D> dual;
    dual.params = seeded_params<l1::kN + kParamChunk>(p, numbers, count, Layout::kFirstParam);
    dual.shared = l1::shared_constants<DualMaths<M>>(dual.params, revision, tyres);
    return dual;
  };
  const auto row = [&](const L1DualParams<D>& dual, const VehicleState& s, const DriveInput& u,
                       const OutputRows& out, const ParamRows& params, double* a, double* b) {
    l1::State<D> y;
    const auto c = step_in_duals<M, Layout>(dual.params, dual.shared, integrator, s, u, batch.dt,
                                            batch.substeps, y);
    Layout::write_rows(y, a, b);
    Layout::write_param_rows(y, params);
    if (out.count != 0) write_outputs_l1<M, Layout>(dual.params, dual.shared, c, y, out, &params);
  };
  linearize_param_rows(batch, l1::kN, batch.output_rows, prepare, row);
}

// Continuous time: the derivative every stage of the integrator evaluates,
// at the state, with the commands limited from its vx.
template <class M>
void linearize_continuous_l1(const VehicleParams& p, const l1::SharedConstants& sc,
                             const VehicleState& s, const DriveInput& u, double* rates, double* a,
                             double* b) {
  using namespace l1;
  using Layout = JacobianLayout<kN, kX, kY>;
  using D = Layout::D;
  const State<D> q{Layout::seed(s.vel_body.x, kVx), Layout::seed(s.vel_body.y, kVy),
                   Layout::seed(s.rates.z, kR),     Layout::seed(s.pos.x, kX),
                   Layout::seed(s.pos.y, kY),       Layout::seed(s.yaw, kYaw)};
  const Commands<D> c =
      limit_commands<DualMaths<M>>(p, sc, D::variable(u.steer_cmd, Layout::kSteer),
                                   D::variable(u.accel_cmd, Layout::kAccel), q[kVx]);
  Layout::write_rate_rows(
      derivative_outlined<DualMaths<M>, AxleLayout::kPaired, ChosenAxleTyre>(p, sc, c, q), rates, a,
      b);
}

}  // namespace velqo::internal
