// L0's Jacobians: its step's formulas (l0_kinematic_step.hpp) on dual
// numbers, substep after substep as the step runs them; with respect to
// parameters too, the parameters in dual numbers.
#include "l0_jacobians.hpp"
#include "hessian_rows.hpp"
#include "jacobian_rows.hpp"
#include "l0_kinematic_step.hpp"
#include "param_jacobians.hpp"
#include "seeded_params.hpp"
#include "velqo/dual_maths.hpp"

namespace velqo::internal {
namespace {

// The step from s under u in dual numbers: the end state's columns.
template <class M, class Layout, class P>
l0::State<typename Layout::D> step_in_duals(const BasicVehicleParams<P>& p, Integrator integrator,
                                            const VehicleState& s, const DriveInput& u, double dt,
                                            std::size_t substeps) {
  using D = typename Layout::D;
  // vel_body.y is no column of L0 but is read by the speed: a constant at
  // the start, then what each substep writes.
  l0::Start<D> start{Layout::seed(s.vel_body.x, l0::kV), D(s.vel_body.y),
                     Layout::seed(s.pos.x, l0::kX), Layout::seed(s.pos.y, l0::kY),
                     Layout::seed(s.yaw, l0::kYaw)};
  // The commands are seeded once, before the loop, so their derivatives add up over every substep
  // that reads them. In the plain Jacobian layout L0's four columns give duals of four
  // derivatives: slots 0 and 1 for the two columns that are not positions, 2 for the steer command
  // and 3 for the acceleration command.
  const D steer_cmd = D::variable(u.steer_cmd, Layout::kSteer);
  const D accel_cmd = D::variable(u.accel_cmd, Layout::kAccel);
  // Needs substeps of at least 1, which the caller ensures. A dt of 0.02 in 4 substeps gives 0.005
  // each.
  const double substep_dt = dt / static_cast<double>(substeps);
  // Each substep starts from the duals the last one ended with, so the chain rule runs through the
  // loop by itself: the final gradients are with respect to the start of the first substep, and no
  // per-substep matrices are multiplied.
  for (std::size_t k = 0; k < substeps; ++k) {
    const l0::End<D> e =
        l0::step<DualMaths<M>>(p, integrator, start, steer_cmd, accel_cmd, substep_dt);
    // The wrap changes no derivative: only a following substep reads it.
    start = {e.vx, e.vy, e.x, e.y, k + 1 < substeps ? wrap_value_to_pi<M>(e.yaw) : e.yaw};
  }
  // The order must be that of L0's state columns, since the layouts read row i from element i. The
  // lateral velocity is dropped here because it is no column.
  return {start.vx, start.x, start.y, start.yaw};
}

}  // namespace

// Expects a finite state and input. With four columns, a receives 16 doubles and b receives 8.
template <class M>
void linearize_l0(const VehicleParams& p, Integrator integrator, const VehicleState& s,
                  const DriveInput& u, double dt, std::size_t substeps, double* a, double* b) {
  using Layout = JacobianLayout<l0::kN, l0::kX, l0::kY>;
  Layout::write_rows(step_in_duals<M, Layout>(p, integrator, s, u, dt, substeps), a, b);
}

// Runs the same step on second-order duals. h receives 4 blocks of 6 x 6, 144 doubles, the six
// variables being the four columns and the two commands.
template <class M>
void hessian_l0(const VehicleParams& p, Integrator integrator, const VehicleState& s,
                const DriveInput& u, double dt, std::size_t substeps, double* h) {
  using Layout = HessianLayout<l0::kN, l0::kX, l0::kY>;
  Layout::write_hessians(step_in_duals<M, Layout>(p, integrator, s, u, dt, substeps), h);
}

// One pass carries state, commands and up to kParamChunk parameters together, so the duals are
// wider than in linearize_l0 by that many derivatives.
template <class M>
void linearize_params_l0(const VehicleParams& p, Integrator integrator,
                         const ParamJacobianRows& batch) {
  using Layout = JacobianLayout<l0::kN, l0::kX, l0::kY, kParamChunk>;
  using D = Layout::D;
  // The parameters' derivatives start at slot kFirstParam, just after those of the state and
  // commands. write_param_rows reads from the same slot, so the two must change together.
  const auto prepare = [&](const std::size_t* numbers, std::size_t count) {
    return seeded_params<l0::kN + kParamChunk>(p, numbers, count, Layout::kFirstParam);
  };
  // The parameters come in as duals through the first argument; using the outer p here instead
  // would lose their derivatives. The output rows go unread.
  const auto row = [&](const BasicVehicleParams<D>& dual, const VehicleState& s,
                       const DriveInput& u, const OutputRows&, const ParamRows& params, double* a,
                       double* b) {
    const l0::State<D> end =
        step_in_duals<M, Layout>(dual, integrator, s, u, batch.dt, batch.substeps);
    Layout::write_rows(end, a, b);
    Layout::write_param_rows(end, params);
  };
  linearize_param_rows(batch, l0::kN, 0, prepare, row);
}

// Differentiates the rates themselves rather than a step, so there is no integrator, dt or substep
// count.
template <class M>
void linearize_continuous_l0(const VehicleParams& p, const VehicleState& s, const DriveInput& u,
                             double* rates, double* a, double* b) {
  using Layout = JacobianLayout<l0::kN, l0::kX, l0::kY>;
  using D = Layout::D;
  using Maths = DualMaths<M>;
  // vel_body.y is no column of L0 but is read by the speed: held.
  const D v = l0::signed_speed<Maths>(Layout::seed(s.vel_body.x, l0::kV), D(s.vel_body.y));
  // Where the speed limit cuts the acceleration, it becomes a constant 0 and its derivatives
  // vanish too: at v equal to v_max, a positive accel_cmd has no effect on the speed's rate.
  const LimitedCommands<D> c = limit_commands<SpeedLimit::kBothWays>(
      p, D::variable(u.steer_cmd, Layout::kSteer), D::variable(u.accel_cmd, Layout::kAccel), v);
  const l0::Geometry<D, double> g = l0::geometry<Maths>(p, c.delta);
  // The rates take the signed planar speed in the speed's place, not vel_body.x, so the first rate
  // that comes back is that of the planar speed.
  l0::State<D> d = l0::rates<Maths>(g, c.accel,
                                    {v, Layout::seed(s.pos.x, l0::kX),
                                     Layout::seed(s.pos.y, l0::kY), Layout::seed(s.yaw, l0::kYaw)});
  // The step writes vel_body.x = v cos(beta), beta fixed by the steer angle.
  d[l0::kV] = d[l0::kV] * g.cos_beta;
  // The position columns of a are all 0 here, diagonal included, whereas write_rows puts 1 on the
  // diagonal because a step adds its displacement to the old position.
  Layout::write_rate_rows(d, rates, a, b);
}

// The template bodies are in this source file, so other sources can link only to the
// instantiations listed here. A further maths type needs its own line for each of the four
// functions.
template void linearize_l0<CLibraryMaths>(const VehicleParams&, Integrator, const VehicleState&,
                                          const DriveInput&, double, std::size_t, double*, double*);
template void linearize_l0<PortableMaths>(const VehicleParams&, Integrator, const VehicleState&,
                                          const DriveInput&, double, std::size_t, double*, double*);

template void hessian_l0<CLibraryMaths>(const VehicleParams&, Integrator, const VehicleState&,
                                        const DriveInput&, double, std::size_t, double*);
template void hessian_l0<PortableMaths>(const VehicleParams&, Integrator, const VehicleState&,
                                        const DriveInput&, double, std::size_t, double*);

template void linearize_params_l0<CLibraryMaths>(const VehicleParams&, Integrator,
                                                 const ParamJacobianRows&);
template void linearize_params_l0<PortableMaths>(const VehicleParams&, Integrator,
                                                 const ParamJacobianRows&);

template void linearize_continuous_l0<CLibraryMaths>(const VehicleParams&, const VehicleState&,
                                                     const DriveInput&, double*, double*, double*);
template void linearize_continuous_l0<PortableMaths>(const VehicleParams&, const VehicleState&,
                                                     const DriveInput&, double*, double*, double*);

}  // namespace velqo::internal
