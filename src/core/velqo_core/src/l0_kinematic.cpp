// L0: kinematic single-track model with Ackermann geometry only.
#include <memory>

#include "l0_jacobians.hpp"
#include "l0_kinematic_step.hpp"
#include "models_internal.hpp"
#include "velqo/vectors.hpp"

namespace velqo::internal {
namespace {

// M: the maths policy (velqo/maths.hpp) every maths call goes through.
template <class M>
class KinematicL0 final : public VehicleModel {
 public:
  // Kinematic in every revision: the revision is only reported.
  KinematicL0(const VehicleParams& p, Integrator integ, Revision revision)
      : params_(p), integrator_(integ), revision_(revision) {}

  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override;
  void step_many(VehicleState* states, const DriveInput* inputs, std::size_t count, double dt,
                 StepDiagnostics* diagnostics) const override {
    step_car_by_car(*this, states, inputs, count, dt, diagnostics);
  }
  Tier tier() const override { return Tier::L0_Kinematic; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  // The integrated values are the signed speed, x, y and yaw. Lateral velocity and yaw rate are
  // not states here: the step derives both from the speed and the clipped steer angle.
  std::size_t state_dimension() const override { return l0::kN; }
  Maths maths() const override { return M::kMode; }
  Revision revision() const override { return revision_; }
  // Fixed, because this tier computes no tyre force; make_l0 ignores the tyre model it is given.
  Tyres tyres() const override { return Tyres::kLinear; }

 protected:
#if !defined(VELQO_WITHOUT_JACOBIANS)  // else linearize() refuses
  const char* linearize_refusal() const override { return nullptr; }
  void linearize_finite(const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                        double* a, double* b) const override {
    linearize_l0<M>(params_, integrator_, s, u, dt, substeps, a, b);
  }
  void hessian_finite(const VehicleState& s, const DriveInput& u, double dt, std::size_t substeps,
                      double* h) const override {
    hessian_l0<M>(params_, integrator_, s, u, dt, substeps, h);
  }
  void linearize_continuous_finite(const VehicleState& s, const DriveInput& u, double* rates,
                                   double* a, double* b) const override {
    linearize_continuous_l0<M>(params_, s, u, rates, a, b);
  }
  const char* linearize_params_refusal() const override { return nullptr; }
  void linearize_params_checked(const ParamJacobianRows& rows) const override {
    linearize_params_l0<M>(params_, integrator_, rows);
  }
#endif

 private:
  VehicleParams params_;
  Integrator integrator_;
  Revision revision_;
};

template <class M>
void KinematicL0<M>::step(VehicleState& s, const DriveInput& u, double dt,
                          StepDiagnostics* out) const {
  // Filled by position, so the order must stay that of l0::Start. The step reduces the two
  // velocities to one signed speed: (-3, 4) gives hypot 5 with the sign of -3, so -5.
  const l0::Start<double> start{s.vel_body.x, s.vel_body.y, s.pos.x, s.pos.y, s.yaw};
  const l0::End<double> e = l0::step<M>(params_, integrator_, start, u.steer_cmd, u.accel_cmd, dt);
  s.pos.x = e.x;
  s.pos.y = e.y;
  s.yaw = kernels::wrap_to_pi<M>(e.yaw);
  // Rebuilt from the new speed and the slip angle, so the incoming split between x and y is lost.
  // With zero steer and zero acceleration, and within the speed limits, (-3, 4) comes out as (-5,
  // 0).
  s.vel_body = {e.vx, e.vy, 0.0};
  s.rates = {0.0, 0.0, e.yaw_rate};
  // The steer angle takes the clipped command at once, with no motion in between, hence the zero
  // rate.
  s.steer = e.delta;
  s.steer_rate = 0.0;

  if (out != nullptr) {
    reset_diagnostics(*out, Tier::L0_Kinematic);
    out->steer_saturated = e.steer_saturated;
    out->accel_saturated = e.accel_saturated;
    out->speed_saturated = e.speed_saturated;
    out->ax = e.accel;
    // Both factors carry the sign of the speed, so ay takes its sign from the steer angle alone:
    // reversing at -10 m/s with a yaw rate of -0.5 rad/s gives +5 m/s^2.
    out->ay = e.v * e.yaw_rate;
  }
}

}  // namespace

std::unique_ptr<VehicleModel> make_l0(const VehicleParams& p, Integrator integ, Maths maths,
                                      Revision revision, Tyres) {
  return make_in_maths<KinematicL0>(p, integ, maths, revision);
}

}  // namespace velqo::internal
