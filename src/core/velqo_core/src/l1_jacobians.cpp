// L1's Jacobians: its step's formulas (l1_bicycle_step.hpp) on dual
// numbers, substep after substep as the step runs them. Compiled twice, for
// the baseline instruction set and for AVX2 (chosen at run time, as the block
// kernels are), so that the gradients run four wide: the same separately
// rounded operations, the same bits.
#include "instruction_set.hpp"
#include "jacobian_rows.hpp"
#include "l1_bicycle_step.hpp"
#include "tier_jacobians.hpp"
#include "velqo/dual_maths.hpp"

namespace velqo::internal {

namespace {

// Differentiates a whole L1 step by running its formulas on dual numbers, seeded with the start
// state and the two commands. linearize_l1 picks a wrapper at run time; both wrappers inline this
// one body, so each compiles it for its own instruction set. The derivatives gather in y over the
// substeps and go out to a and b at the end.
template <class M>
VELQO_PORTABLE_ALWAYS_INLINE void linearize_steps(const VehicleParams& p,
                                                  const l1::SharedConstants& sc,
                                                  Integrator integrator, const VehicleState& s,
                                                  const DriveInput& u, double dt,
                                                  std::size_t substeps, double* a, double* b) {
  using namespace l1;
  using Layout = JacobianLayout<kN, kX, kY>;
  using D = Layout::D;
  // Each entry is seeded with its own index, so the order here must follow the index constants.
  State<D> y{Layout::seed(s.vel_body.x, kVx), Layout::seed(s.vel_body.y, kVy),
             Layout::seed(s.rates.z, kR),     Layout::seed(s.pos.x, kX),
             Layout::seed(s.pos.y, kY),       Layout::seed(s.yaw, kYaw)};
  // Seeded once, outside the loop: the derivatives are for a command held over the whole dt, not
  // over one substep.
  const D steer_cmd = D::variable(u.steer_cmd, Layout::kSteer);
  const D accel_cmd = D::variable(u.accel_cmd, Layout::kAccel);
  // A dt of 0.02 with 4 substeps gives 0.005. substeps must be at least 1: at 0 the loop is
  // skipped and y still holds its seeds.
  const double substep_dt = dt / static_cast<double>(substeps);
  for (std::size_t k = 0; k < substeps; ++k) {
    // Recomputed in every substep because the limits depend on the current forward speed, whose
    // derivatives enter here too.
    const Commands<D> c = limit_commands<DualMaths<M>>(p, steer_cmd, accel_cmd, y[kVx]);
    // y is updated in place, so each substep continues from the last one's derivatives and the
    // chain rule needs no matrix products.
    integrate_step<DualMaths<M>, AxleLayout::kPaired>(p, sc, c, integrator, y, substep_dt);
    // The wrap changes no derivative: only a following substep reads it.
    if (k + 1 < substeps) y[kYaw] = wrap_value_to_pi<M>(y[kYaw]);
  }
  Layout::write_rows(y, a, b);
}

template <class M>
void linearize_baseline(const VehicleParams& p, const l1::SharedConstants& sc,
                        Integrator integrator, const VehicleState& s, const DriveInput& u,
                        double dt, std::size_t substeps, double* a, double* b) {
  linearize_steps<M>(p, sc, integrator, s, u, dt, substeps, a, b);
}

#if defined(VELQO_AVX2_KERNELS)
// The target attribute reaches the formulas only through inlining; a function called out of line
// keeps its own target.
template <class M>
VELQO_TARGET_AVX2 void linearize_avx2(const VehicleParams& p, const l1::SharedConstants& sc,
                                      Integrator integrator, const VehicleState& s,
                                      const DriveInput& u, double dt, std::size_t substeps,
                                      double* a, double* b) {
  linearize_steps<M>(p, sc, integrator, s, u, dt, substeps, a, b);
}
#endif

}  // namespace

template <class M>
void linearize_l1(const VehicleParams& p, const l1::SharedConstants& sc, Integrator integrator,
                  const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                  double* a, double* b) {
#if defined(VELQO_AVX2_KERNELS)
  // Must come before the call: AVX2 instructions fault on a processor that lacks them.
  if (processor_has_avx2()) {
    linearize_avx2<M>(p, sc, integrator, s, u, dt, substeps, a, b);
    return;
  }
#endif
  linearize_baseline<M>(p, sc, integrator, s, u, dt, substeps, a, b);
}

// The template is defined in this source file, so other sources can link only the policies
// instantiated here.
template void linearize_l1<CLibraryMaths>(const VehicleParams&, const l1::SharedConstants&,
                                          Integrator, const VehicleState&, const DriveInput&,
                                          double, std::size_t, double*, double*);
template void linearize_l1<PortableMaths>(const VehicleParams&, const l1::SharedConstants&,
                                          Integrator, const VehicleState&, const DriveInput&,
                                          double, std::size_t, double*, double*);

}  // namespace velqo::internal
