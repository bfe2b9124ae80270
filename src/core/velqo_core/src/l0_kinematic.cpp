// L0: kinematic single-track model with Ackermann geometry only.
#include <cmath>
#include <memory>

#include "models_internal.hpp"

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
  std::size_t state_dimension() const override { return kN; }
  Maths maths() const override { return M::kMode; }
  Revision revision() const override { return revision_; }

 private:
  enum : std::size_t { kV = 0, kX = 1, kY = 2, kYaw = 3, kN = 4, kNVel = 1 };

  VehicleParams params_;
  Integrator integrator_;
  Revision revision_;
};

template <class M>
void KinematicL0<M>::step(VehicleState& s, const DriveInput& u, double dt,
                          StepDiagnostics* out) const {
  const VehicleParams& p = params_;
  const double delta = clamp(u.steer_cmd, -p.steer_max, p.steer_max);
  const bool steer_sat = (u.steer_cmd != delta);  // true for a NaN command too

  // Signed planar speed: the sign bit of vel_body.x decides, so -0.0 reverses.
  const double v_in = std::copysign(M::hypot(s.vel_body.x, s.vel_body.y), s.vel_body.x);

  double accel = clamp(u.accel_cmd, -p.decel_max, p.accel_max);
  const bool accel_sat = (u.accel_cmd != accel);

  // Both directions; a command back towards zero speed is never cut.
  bool speed_sat = false;
  if (v_in >= p.v_max && accel > 0.0) {
    accel = 0.0;
    speed_sat = true;
  } else if (v_in <= -p.v_max && accel < 0.0) {
    accel = 0.0;
    speed_sat = true;
  }

  // Geometry is constant over the step, so it stays out of the derivative.
  const double tan_delta = M::tan(delta);
  const double beta = M::atan2(p.lr * tan_delta, p.lf + p.lr);
  const SinCos beta_sin_cos = M::sincos(beta);
  const double cos_beta = beta_sin_cos.cos;
  const double sin_beta = beta_sin_cos.sin;
  const double inv_wheelbase = 1.0 / (p.lf + p.lr);

  StateVec<kN> y{v_in, s.pos.x, s.pos.y, s.yaw};
  integrate(integrator_, y, dt, kNVel, [&](const StateVec<kN>& q) {
    StateVec<kN> d;
    d[kV] = accel;
    const SinCos heading = M::sincos(q[kYaw] + beta);
    d[kX] = q[kV] * heading.cos;
    d[kY] = q[kV] * heading.sin;
    d[kYaw] = ((q[kV] * cos_beta) * tan_delta) * inv_wheelbase;
    return d;
  });

  const double v = y[kV];
  const double yaw_rate = ((v * cos_beta) * tan_delta) * inv_wheelbase;
  s.pos.x = y[kX];
  s.pos.y = y[kY];
  s.yaw = kernels::wrap_to_pi<M>(y[kYaw]);
  s.vel_body = {v * cos_beta, v * sin_beta, 0.0};
  s.rates = {0.0, 0.0, yaw_rate};
  s.steer = delta;
  s.steer_rate = 0.0;

  if (out != nullptr) {
    reset_diagnostics(*out, Tier::L0_Kinematic);
    out->steer_saturated = steer_sat;
    out->accel_saturated = accel_sat;
    out->speed_saturated = speed_sat;
    out->ax = accel;
    out->ay = v * yaw_rate;
  }
}

}  // namespace

std::unique_ptr<VehicleModel> make_l0(const VehicleParams& p, Integrator integ, Maths maths,
                                      Revision revision) {
  return make_in_maths<KinematicL0>(p, integ, maths, revision);
}

}  // namespace velqo::internal
