// L1: single-track ("bicycle") model. Each axle is one linear tyre whose force
// is clipped at the axle's friction limit; ideal steering and drive force.
#include <cmath>
#include <memory>
#include <type_traits>

#include "l1_bicycle_rows.hpp"
#include "l1_per_axle.hpp"
#include "models_internal.hpp"
#include "portable_lanes.hpp"
#include "velqo/conventions.hpp"

namespace velqo::internal {
namespace {

// The portable routines, called one axle at a time: the reference form of the
// portable step, which the lane form below must match bit for bit.
struct PortableMathsPerAxle : PortableMaths {};

// In the portable maths, the two axles' slip angles come from one two-lane
// atan2 (portable_lanes.hpp), each lane giving the scalar routine's bits, and
// their speed floor is taken by comparisons rather than calls to fmax and
// fmin. Every other policy calls its routines one value at a time, in the
// order the formulas are written.
template <class M>
constexpr bool kAxleLanes = std::is_same_v<M, PortableMaths>;

// Two doubles side by side: front and rear axle.
using AxlePair = lanes::Lanes<2>::D;

// M: the maths policy (velqo/maths.hpp) every maths call goes through.
template <class M>
class BicycleL1 final : public VehicleModel {
 public:
  BicycleL1(const VehicleParams& p, Integrator integ) : params_(p), integrator_(integ) {}

  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override;
  void step_many(VehicleState* states, const DriveInput* inputs, std::size_t count, double dt,
                 StepDiagnostics* diagnostics) const override;
  Tier tier() const override { return Tier::L1_Bicycle; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  std::size_t state_dimension() const override { return kN; }
  Maths maths() const override { return M::kMode; }

 private:
  enum : std::size_t { kVx = 0, kVy = 1, kR = 2, kX = 3, kY = 4, kYaw = 5, kN = 6, kNVel = 3 };

  // Computed once per step, read by every derivative evaluation.
  struct StepConstants {
    double delta = 0.0;  // [rad] clipped steer command
    double cos_delta = 0.0;
    double sin_delta = 0.0;
    double fx_drive = 0.0;      // [N] mass times the limited acceleration
    double fz_front = 0.0;      // [N] static front axle load
    double fz_rear = 0.0;       // [N] static rear axle load
    double fy_front_max = 0.0;  // [N] front lateral force limit
    double fy_rear_max = 0.0;   // [N] rear lateral force limit
  };

  // Written by every derivative evaluation.
  struct Forces {
    double alpha_f = 0.0;   // [rad]
    double alpha_r = 0.0;   // [rad]
    double fy_f = 0.0;      // [N] clipped
    double fy_r = 0.0;      // [N] clipped
    double f_resist = 0.0;  // [N] drag plus rolling resistance
    bool front_saturated = false;
    bool rear_saturated = false;
  };

  StateVec<kN> derivative(const StateVec<kN>& q, const StepConstants& c, Forces* f) const;

  VehicleParams params_;
  Integrator integrator_;
};

template <class M>
auto BicycleL1<M>::derivative(const StateVec<kN>& q, const StepConstants& c, Forces* f) const
    -> StateVec<kN> {
  const VehicleParams& p = params_;
  const double vx = q[kVx];
  const double vy = q[kVy];
  const double r = q[kR];

  // Keeps the sign of vx (a NaN vx takes the second branch), so reversing
  // measures the slip angles from the backward direction.
  double vx_safe;
  if constexpr (kAxleLanes<M>) {
    // fmax and fmin as comparisons (v_eps is a validated positive number, so
    // a NaN vx still gives -v_eps): the same value without two calls.
    vx_safe = (vx >= 0.0) ? (vx > p.v_eps ? vx : p.v_eps) : (vx < -p.v_eps ? vx : -p.v_eps);
  } else {
    vx_safe = (vx >= 0.0) ? std::fmax(vx, p.v_eps) : std::fmin(vx, -p.v_eps);
  }

  double alpha_f;
  double alpha_r;
  if constexpr (kAxleLanes<M>) {
    const AxlePair vy_axle{vy + p.lf * r, vy - p.lr * r};
    const AxlePair angles = lanes::atan2(vy_axle, AxlePair{vx_safe, vx_safe});
    alpha_f = angles[0] - c.delta;
    alpha_r = angles[1];
  } else {
    alpha_f = M::atan2(vy + p.lf * r, vx_safe) - c.delta;
    alpha_r = M::atan2(vy - p.lr * r, vx_safe);
  }

  const double fy_f_linear = (-p.c_alpha_f) * alpha_f;
  const double fy_r_linear = (-p.c_alpha_r) * alpha_r;
  const double fy_f = clamp(fy_f_linear, -c.fy_front_max, c.fy_front_max);
  const double fy_r = clamp(fy_r_linear, -c.fy_rear_max, c.fy_rear_max);

  // tanh gives a smooth, odd rolling resistance that vanishes at rest.
  const double f_drag = (p.drag_coeff * vx) * std::fabs(vx);
  const double f_roll = ((p.roll_resist * p.mass) * kGravity) * M::tanh(vx / p.v_eps);
  const double f_resist = f_drag + f_roll;

  const double yaw = q[kYaw];
  const SinCos yaw_sin_cos = M::sincos(yaw);
  const double cos_yaw = yaw_sin_cos.cos;
  const double sin_yaw = yaw_sin_cos.sin;

  StateVec<kN> d;
  d[kVx] = ((c.fx_drive - c.sin_delta * fy_f) - f_resist) / p.mass + vy * r;
  d[kVy] = (c.cos_delta * fy_f + fy_r) / p.mass - vx * r;
  d[kR] = ((p.lf * fy_f) * c.cos_delta - p.lr * fy_r) / p.izz;
  d[kX] = vx * cos_yaw - vy * sin_yaw;
  d[kY] = vx * sin_yaw + vy * cos_yaw;
  d[kYaw] = r;

  f->alpha_f = alpha_f;
  f->alpha_r = alpha_r;
  f->fy_f = fy_f;
  f->fy_r = fy_r;
  f->f_resist = f_resist;
  f->front_saturated = (fy_f_linear != fy_f);
  f->rear_saturated = (fy_r_linear != fy_r);
  return d;
}

template <class M>
void BicycleL1<M>::step(VehicleState& s, const DriveInput& u, double dt,
                        StepDiagnostics* out) const {
  const VehicleParams& p = params_;
  const double delta = clamp(u.steer_cmd, -p.steer_max, p.steer_max);
  const bool steer_sat = (u.steer_cmd != delta);
  double a = clamp(u.accel_cmd, -p.decel_max, p.accel_max);
  const bool accel_sat = (u.accel_cmd != a);

  // Forward only, judged on the forward velocity component.
  bool speed_sat = false;
  if (s.vel_body.x >= p.v_max && a > 0.0) {
    a = 0.0;
    speed_sat = true;
  }

  StepConstants c;
  c.delta = delta;
  const SinCos delta_sin_cos = M::sincos(delta);
  c.cos_delta = delta_sin_cos.cos;
  c.sin_delta = delta_sin_cos.sin;
  c.fx_drive = p.mass * a;
  const double weight = kGravity * p.mass;
  // Not static_loads(p): it multiplies by the inverse wheelbase, which differs
  // from this division in the last bit on an axle for about a quarter of
  // parameter sets, and would change L1's reference hashes.
  c.fz_front = (weight * p.lr) / (p.lf + p.lr);
  c.fz_rear = (weight * p.lf) / (p.lf + p.lr);
  c.fy_front_max = c.fz_front * p.mu_clip;
  c.fy_rear_max = c.fz_rear * p.mu_clip;

  StateVec<kN> y{s.vel_body.x, s.vel_body.y, s.rates.z, s.pos.x, s.pos.y, s.yaw};
  Forces forces;
  integrate(integrator_, y, dt, kNVel,
            [&](const StateVec<kN>& q) { return derivative(q, c, &forces); });

  s.vel_body = {y[kVx], y[kVy], 0.0};
  s.rates = {0.0, 0.0, y[kR]};
  s.pos.x = y[kX];
  s.pos.y = y[kY];
  s.yaw = kernels::wrap_to_pi<M>(y[kYaw]);
  s.steer = delta;
  s.steer_rate = 0.0;

  if (out != nullptr) {
    // One more evaluation at the integrated (unwrapped) end state; it only
    // reports and never touches the state.
    Forces final_forces;
    const StateVec<kN> d = derivative(y, c, &final_forces);
    reset_diagnostics(*out, Tier::L1_Bicycle);
    out->alpha_front = final_forces.alpha_f;
    out->alpha_rear = final_forces.alpha_r;
    out->fy_front = final_forces.fy_f;
    out->fy_rear = final_forces.fy_r;
    out->fz_front = c.fz_front;
    out->fz_rear = c.fz_rear;
    out->ax = d[kVx] - y[kVy] * y[kR];
    out->ay = d[kVy] + y[kVx] * y[kR];
    out->tyre_saturated = {final_forces.front_saturated, final_forces.front_saturated,
                           final_forces.rear_saturated, final_forces.rear_saturated};
    out->steer_saturated = steer_sat;
    out->accel_saturated = accel_sat;
    out->speed_saturated = speed_sat;
  }
}

// The C library is called one value at a time: a loop over step (and so is
// the per-axle reference form).
template <class M>
void BicycleL1<M>::step_many(VehicleState* states, const DriveInput* inputs, std::size_t count,
                             double dt, StepDiagnostics* diagnostics) const {
  step_rows(*this, states, inputs, count, dt, diagnostics);
}

// The portable maths runs lane-wise: cars in vector blocks, the same bits.
template <>
void BicycleL1<PortableMaths>::step_many(VehicleState* states, const DriveInput* inputs,
                                         std::size_t count, double dt,
                                         StepDiagnostics* diagnostics) const {
  step_l1_portable_rows(params_, integrator_, states, inputs, count, dt, diagnostics);
}

}  // namespace

std::unique_ptr<VehicleModel> make_l1(const VehicleParams& p, Integrator integ, Maths maths) {
  return make_in_maths<BicycleL1>(p, integ, maths);
}

std::unique_ptr<VehicleModel> make_l1_portable_per_axle(const VehicleParams& p, Integrator integ) {
  return std::make_unique<BicycleL1<PortableMathsPerAxle>>(p, integ);
}

}  // namespace velqo::internal
