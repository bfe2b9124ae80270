// L0's Jacobians: its step's formulas (l0_kinematic_step.hpp) on dual
// numbers, substep after substep as the step runs them.
#include "jacobian_rows.hpp"
#include "l0_kinematic_step.hpp"
#include "tier_jacobians.hpp"
#include "velqo/dual_maths.hpp"

namespace velqo::internal {

template <class M>
void linearize_l0(const VehicleParams& p, Integrator integrator, const VehicleState& s,
                  const DriveInput& u, double dt, std::size_t substeps, double* a, double* b) {
  using D = StepDual<l0::kN>;
  // vel_body.y is no column of L0 but is read by the speed: a constant at
  // the start, then what each substep writes.
  l0::Start<D> start{D::variable(s.vel_body.x, l0::kV), D(s.vel_body.y),
                     D::variable(s.pos.x, l0::kX), D::variable(s.pos.y, l0::kY),
                     D::variable(s.yaw, l0::kYaw)};
  const SeededCommands<l0::kN> u_dual = seed_commands<l0::kN>(u);
  const double substep_dt = dt / static_cast<double>(substeps);
  for (std::size_t k = 0; k < substeps; ++k) {
    const l0::End<D> e = l0::step<DualMaths<M>>(p, integrator, start, u_dual.steer_cmd,
                                                u_dual.accel_cmd, substep_dt);
    start = {e.vx, e.vy, e.x, e.y, wrap_value_to_pi<M>(e.yaw)};
  }
  write_jacobian_rows<l0::kN>({start.vx, start.x, start.y, start.yaw}, a, b);
}

template void linearize_l0<CLibraryMaths>(const VehicleParams&, Integrator, const VehicleState&,
                                          const DriveInput&, double, std::size_t, double*, double*);
template void linearize_l0<PortableMaths>(const VehicleParams&, Integrator, const VehicleState&,
                                          const DriveInput&, double, std::size_t, double*, double*);

}  // namespace velqo::internal
