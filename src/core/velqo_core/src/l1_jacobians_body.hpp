// L1's Jacobians: its step's formulas (l1_bicycle_step.hpp) on dual numbers,
// substep after substep as the step runs them. The template each maths
// policy's unit instantiates (l1_jacobians_c_library.cpp,
// l1_jacobians_portable.cpp), so two compilers share the work.
#pragma once

#include <cstddef>

#include "jacobian_rows.hpp"
#include "l1_bicycle_step.hpp"
#include "l1_jacobians.hpp"
#include "velqo/dual_maths.hpp"

namespace velqo::internal {

// The outputs at the end of the last substep, from the evaluation that
// gives the diagnostics.
template <class M>
VELQO_PORTABLE_NOINLINE void write_outputs_l1(const VehicleParams& p, const l1::SharedConstants& sc,
                                              const l1::Commands<Dual<l1::kN>>& c,
                                              const l1::State<Dual<l1::kN>>& y,
                                              const OutputRows& out) {
  using namespace l1;
  using Layout = JacobianLayout<kN, kX, kY>;
  using D = Layout::D;
  const Report<D> r = report<DualMaths<M>, AxleLayout::kPaired>(p, sc, c, y);
  Layout::write_output_rows(out, [&](Output output, D* values) -> std::size_t {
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
    }
    return 0;
  });
}

template <class M>
void linearize_l1(const VehicleParams& p, const l1::SharedConstants& sc, Integrator integrator,
                  const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                  const OutputRows& out, double* a, double* b) {
  using namespace l1;
  using Layout = JacobianLayout<kN, kX, kY>;
  using D = Layout::D;
  State<D> y{Layout::seed(s.vel_body.x, kVx), Layout::seed(s.vel_body.y, kVy),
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
  Layout::write_rows(y, a, b);
  if (out.count != 0) write_outputs_l1<M>(p, sc, c, y, out);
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
