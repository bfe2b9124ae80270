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

template <class M>
void linearize_l1(const VehicleParams& p, const l1::SharedConstants& sc, Integrator integrator,
                  const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                  double* a, double* b) {
  using namespace l1;
  using Layout = JacobianLayout<kN, kX, kY>;
  using D = Layout::D;
  State<D> y{Layout::seed(s.vel_body.x, kVx), Layout::seed(s.vel_body.y, kVy),
             Layout::seed(s.rates.z, kR),     Layout::seed(s.pos.x, kX),
             Layout::seed(s.pos.y, kY),       Layout::seed(s.yaw, kYaw)};
  const D steer_cmd = D::variable(u.steer_cmd, Layout::kSteer);
  const D accel_cmd = D::variable(u.accel_cmd, Layout::kAccel);
  const double substep_dt = dt / static_cast<double>(substeps);
  for (std::size_t k = 0; k < substeps; ++k) {
    const Commands<D> c = limit_commands<DualMaths<M>>(p, steer_cmd, accel_cmd, y[kVx]);
    integrate_step<DualMaths<M>, AxleLayout::kPaired>(p, sc, c, integrator, y, substep_dt);
    // The wrap changes no derivative: only a following substep reads it.
    if (k + 1 < substeps) y[kYaw] = wrap_value_to_pi<M>(y[kYaw]);
  }
  Layout::write_rows(y, a, b);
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
      limit_commands<DualMaths<M>>(p, D::variable(u.steer_cmd, Layout::kSteer),
                                   D::variable(u.accel_cmd, Layout::kAccel), q[kVx]);
  Layout::write_rate_rows(
      derivative_outlined<DualMaths<M>, AxleLayout::kPaired, ChosenAxleTyre>(p, sc, c, q), rates, a,
      b);
}

}  // namespace velqo::internal
