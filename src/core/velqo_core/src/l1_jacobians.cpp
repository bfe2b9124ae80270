// L1's Jacobians: its step's formulas (l1_bicycle_step.hpp) on dual
// numbers, substep after substep as the step runs them.
#include "jacobian_rows.hpp"
#include "l1_bicycle_step.hpp"
#include "tier_jacobians.hpp"
#include "velqo/dual_maths.hpp"

namespace velqo::internal {

template <class M>
void linearize_l1(const VehicleParams& p, const l1::SharedConstants& sc, Integrator integrator,
                  const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                  double* a, double* b) {
  using namespace l1;
  using D = StepDual<kN>;
  State<D> y{D::variable(s.vel_body.x, kVx), D::variable(s.vel_body.y, kVy),
             D::variable(s.rates.z, kR),     D::variable(s.pos.x, kX),
             D::variable(s.pos.y, kY),       D::variable(s.yaw, kYaw)};
  const SeededCommands<kN> u_dual = seed_commands<kN>(u);
  const double substep_dt = dt / static_cast<double>(substeps);
  for (std::size_t k = 0; k < substeps; ++k) {
    const Commands<D> c =
        limit_commands<DualMaths<M>>(p, u_dual.steer_cmd, u_dual.accel_cmd, y[kVx]);
    integrate_step<DualMaths<M>, AxleLayout::kPaired>(p, sc, c, integrator, y, substep_dt);
    y[kYaw] = wrap_value_to_pi<M>(y[kYaw]);
  }
  write_jacobian_rows<kN>(y, a, b);
}

template void linearize_l1<CLibraryMaths>(const VehicleParams&, const l1::SharedConstants&,
                                          Integrator, const VehicleState&, const DriveInput&,
                                          double, std::size_t, double*, double*);
template void linearize_l1<PortableMaths>(const VehicleParams&, const l1::SharedConstants&,
                                          Integrator, const VehicleState&, const DriveInput&,
                                          double, std::size_t, double*, double*);

}  // namespace velqo::internal
