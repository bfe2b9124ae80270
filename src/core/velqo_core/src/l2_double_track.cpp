// L2: double-track model. Four contact patches with quasi-static load
// transfer, MF-lite tyres with combined slip and relaxation, an electric
// drivetrain (ESC curve, current and regen limits, pack sag, differential) and
// a slew-limited second-order steering servo. No wheel rotational dynamics.
#include <array>
#include <cmath>
#include <memory>

#include "models_internal.hpp"
#include "velqo/load_transfer.hpp"
#include "velqo/relaxation.hpp"
#include "velqo/tyre.hpp"

namespace velqo::internal {
namespace {

class DoubleTrackL2 final : public VehicleModel {
 public:
  DoubleTrackL2(const VehicleParams& p, Integrator integ) : params_(p), integrator_(integ) {}

  void step(VehicleState& s, const DriveInput& u, double dt,
            StepDiagnostics* out) const override;
  Tier tier() const override { return Tier::L2_DoubleTrack; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  std::size_t state_dimension() const override { return kN; }

 private:
  enum : std::size_t {
    kVx = 0,
    kVy = 1,
    kR = 2,
    kLag0 = 3,  // lagged slip angles FL, FR, RL, RR at 3..6
    kSteerRate = 7,
    kSoc = 8,
    kX = 9,
    kY = 10,
    kYaw = 11,
    kSteer = 12,
    kN = 13,
    kNVel = 9,
  };

  // Computed once per step, read by every evaluation within it.
  struct StepConstants {
    double delta_cmd = 0.0;      // [rad] servo target, within +-steer_max
    double fx_demand = 0.0;      // [N] total force the ESC delivers at the patches
    double front_share = 0.0;    // [-] fraction of fx_demand on the front axle
    double rear_share = 0.0;     // [-] fraction on the rear axle
    double soc_rate = 0.0;       // [1/s]
    MfLite tyre_front;           // built for this step
    MfLite tyre_rear;
    double c_kappa_front = 0.0;  // [N per unit slip] one front tyre at fz_nom_front
    double c_kappa_rear = 0.0;   // [N per unit slip] one rear tyre at fz_nom_rear
    double fz_nom_front = 0.0;   // [N] static load on one front tyre
    double fz_nom_rear = 0.0;    // [N] static load on one rear tyre

    // Derived once per step so that no force pass recomputes them. Each is the
    // very expression a pass would otherwise evaluate, so results are
    // bit-identical. Axle arrays: 0 front, 1 rear.
    WheelLoads statics;                     // static_loads(params_)
    std::array<double, 2> lat_scale{};      // mu_y0 * pow(fz_nom, k_mu)
    std::array<double, 2> long_scale{};     // mu_x0 * pow(fz_nom, k_mu)
    std::array<double, 2> load_exponent{};  // 1 - k_mu
    std::array<double, 2> static_fx_max{};  // [N] one tyre's peaks at its static load
    std::array<double, 2> static_fy_max{};  // [N]
    std::array<double, 2> static_c_kappa{};  // [N per unit slip]
  };

  // What both force passes of one derivative evaluation share: everything
  // that depends on the state alone and not on the loads.
  struct Kinematics {
    double cos_delta = 0.0;
    double sin_delta = 0.0;
    std::array<double, kWheelCount> xw{};       // [m] contact patch from the CoG, body x
    std::array<double, kWheelCount> yw{};       // [m] body y
    std::array<double, kWheelCount> vxw{};      // [m/s] wheel centre, body x
    std::array<double, kWheelCount> vx_safe{};  // [m/s] signed, magnitude at least v_eps
    std::array<double, kWheelCount> alpha{};    // [rad] kinematic slip angle
    std::array<double, kWheelCount> shape{};    // [-] MF shape value at the lagged slip angle
    double f_resist = 0.0;                      // [N] drag plus rolling resistance
  };

  // One force evaluation; arrays by WheelIndex, forces in the wheel frame.
  struct Forces {
    std::array<double, kWheelCount> alpha{};     // [rad] kinematic, not lagged
    std::array<double, kWheelCount> kappa{};     // [-] implied by the delivered fx
    std::array<double, kWheelCount> fx{};        // [N]
    std::array<double, kWheelCount> fy{};        // [N] positive left
    std::array<double, kWheelCount> fz{};        // [N] load used
    std::array<double, kWheelCount> vx_wheel{};  // [m/s] wheel centre, before the v_eps floor
    std::array<bool, kWheelCount> saturated{};
    double ax = 0.0;             // [m/s^2] external forces over mass, body x
    double ay = 0.0;             // [m/s^2] body y
    double mz = 0.0;             // [N m] yaw moment about the CoG, CCW positive
    double transfer_long = 0.0;  // [N] of the loads used
    double transfer_lat = 0.0;   // [N]
  };

  // Per-wheel inputs of the axle split.
  struct WheelPre {
    double fy_pure = 0.0;  // [N] pure-slip lateral force at the lagged slip angle
    double fx_max = 0.0;   // [N] longitudinal peak at this load
    double fy_max = 0.0;   // [N] lateral peak at this load
    double c_kappa = 0.0;  // [N per unit slip] at this load
    double vx_safe = 0.0;  // [m/s] signed, magnitude at least v_eps
  };

  using Pre = std::array<WheelPre, kWheelCount>;
  using Delivered = std::array<CombinedForce, kWheelCount>;

  void wheel_offset(std::size_t i, double& x, double& y) const;
  void split_axle(std::size_t l, std::size_t r, double f_axle, const Pre& pre,
                  Delivered& delivered) const;
  void kinematics(const StateVec<kN>& q, const StepConstants& c, Kinematics* k) const;
  // Peaks and slip stiffness of one tyre of axle (0 front, 1 rear) at load fz
  // [N]: the fx_max, fy_max and c_kappa of w.
  void load_terms(const StepConstants& c, std::size_t axle, double fz, WheelPre* w) const;
  // static_pass: loads are c.statics, whose peaks and stiffnesses c holds ready.
  void evaluate_forces(const StepConstants& c, const Kinematics& k, const WheelLoads& loads,
                       bool static_pass, Forces* f) const;
  StateVec<kN> derivative(const StateVec<kN>& q, const StepConstants& c, Forces* f) const;

  VehicleParams params_;
  Integrator integrator_;
};

void DoubleTrackL2::wheel_offset(std::size_t i, double& x, double& y) const {
  const VehicleParams& p = params_;
  const bool front = i < 2;
  const bool left = (i == kFrontLeft || i == kRearLeft);
  const double track = front ? p.track_front : p.track_rear;
  x = front ? p.lf : -p.lr;
  y = left ? 0.5 * track : -0.5 * track;
}

void DoubleTrackL2::split_axle(std::size_t l, std::size_t r, double f_axle, const Pre& pre,
                               Delivered& delivered) const {
  const VehicleParams& p = params_;
  const auto ellipse = [&pre](std::size_t i, double fx) {
    return friction_ellipse(fx, pre[i].fy_pure, pre[i].fx_max, pre[i].fy_max);
  };
  // Both wheels at one shared rim speed with linear slip: each delivers
  // c_kappa * (omega_r / vx_safe - 1), and the two sum to f_axle.
  const auto spool_forces = [&pre, l, r, f_axle](double& fl, double& fr) {
    const double al = pre[l].c_kappa / pre[l].vx_safe;
    const double ar = pre[r].c_kappa / pre[r].vx_safe;
    const double denom = al + ar;
    // No slip stiffness, or both wheels rolling backwards: no solution.
    if (denom <= 0.0) {
      fl = 0.0;
      fr = 0.0;
      return;
    }
    const double omega_r = ((pre[l].c_kappa + pre[r].c_kappa) + f_axle) / denom;
    fl = al * omega_r - pre[l].c_kappa;
    fr = ar * omega_r - pre[r].c_kappa;
  };

  switch (p.differential) {
    case Differential::kOpen: {
      // Equal torque; the wheel that can take less caps the other.
      const double half = 0.5 * f_axle;
      CombinedForce dl = ellipse(l, half);
      CombinedForce dr = ellipse(r, half);
      const double mag_l = std::fabs(dl.fx);
      const double mag_r = std::fabs(dr.fx);
      if (mag_l < mag_r) {
        dr = ellipse(r, dl.fx);
      } else if (mag_r < mag_l) {
        dl = ellipse(l, dr.fx);
      }
      delivered[l] = dl;
      delivered[r] = dr;
      return;
    }
    case Differential::kSpool: {
      double fl = 0.0;
      double fr = 0.0;
      spool_forces(fl, fr);
      delivered[l] = ellipse(l, fl);
      delivered[r] = ellipse(r, fr);
      return;
    }
    case Differential::kLsd: {
      double fl = 0.0;
      double fr = 0.0;
      spool_forces(fl, fr);
      // Past its preload the clutch slips and biases a fixed torque to the
      // slower wheel (signed speed).
      if (!(std::fabs(fl - fr) * p.wheel_radius <= p.lsd_preload)) {
        const double half = 0.5 * f_axle;
        const double bias = 0.5 * p.lsd_preload / p.wheel_radius;
        if (pre[l].vx_safe < pre[r].vx_safe) {
          fl = half + bias;
          fr = half - bias;
        } else if (pre[l].vx_safe > pre[r].vx_safe) {
          fl = half - bias;
          fr = half + bias;
        } else {
          fl = half;
          fr = half;
        }
      }
      delivered[l] = ellipse(l, fl);
      delivered[r] = ellipse(r, fr);
      return;
    }
  }
  // Any other value delivers nothing: the caller's entries stay zero.
}

void DoubleTrackL2::kinematics(const StateVec<kN>& q, const StepConstants& c,
                               Kinematics* k) const {
  const VehicleParams& p = params_;
  const double vx = q[kVx];
  const double vy = q[kVy];
  const double r = q[kR];
  const double delta = q[kSteer];
  k->cos_delta = std::cos(delta);
  k->sin_delta = std::sin(delta);
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    wheel_offset(i, k->xw[i], k->yw[i]);
    const bool front = i < 2;
    const double vxw = vx - k->yw[i] * r;
    const double vyw = vy + k->xw[i] * r;
    // Keeps the sign of travel; a NaN takes the second branch.
    const double vx_safe = (vxw >= 0.0) ? std::fmax(vxw, p.v_eps) : std::fmin(-p.v_eps, vxw);
    k->vxw[i] = vxw;
    k->vx_safe[i] = vx_safe;
    k->alpha[i] = front ? std::atan2(vyw, vx_safe) - delta : std::atan2(vyw, vx_safe);
    // The lateral force follows the lagged slip angle, not alpha.
    const MfLite& tyre = front ? c.tyre_front : c.tyre_rear;
    k->shape[i] = mf_shape(tyre.b, tyre.c, tyre.e, q[kLag0 + i]);
  }
  // Along body x only, from the body vx; tanh is a smooth sign of vx.
  const double f_drag = p.drag_coeff * vx * std::fabs(vx);
  const double f_roll = p.roll_resist * p.mass * kGravity * std::tanh(vx / p.v_eps);
  k->f_resist = f_drag + f_roll;
}

void DoubleTrackL2::load_terms(const StepConstants& c, std::size_t axle, double fz,
                               WheelPre* w) const {
  // The two peaks share their load term: one pow serves both.
  if (fz <= 0.0) {
    w->fx_max = 0.0;
    w->fy_max = 0.0;
  } else {
    const double load_term = std::pow(fz, c.load_exponent[axle]);
    w->fx_max = c.long_scale[axle] * load_term;
    w->fy_max = c.lat_scale[axle] * load_term;
  }
  // Same load sensitivity as the peak forces.
  const double c_kappa_nom = (axle == 0) ? c.c_kappa_front : c.c_kappa_rear;
  const double fz_nom = (axle == 0) ? c.fz_nom_front : c.fz_nom_rear;
  w->c_kappa = c_kappa_nom * std::pow(fz / fz_nom, c.load_exponent[axle]);
}

void DoubleTrackL2::evaluate_forces(const StepConstants& c, const Kinematics& k,
                                    const WheelLoads& loads, bool static_pass,
                                    Forces* f) const {
  const VehicleParams& p = params_;

  Pre pre{};
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    const bool front = i < 2;
    const std::size_t axle = front ? 0 : 1;
    const double fz = loads.fz[i];
    if (static_pass) {
      pre[i].fx_max = c.static_fx_max[axle];
      pre[i].fy_max = c.static_fy_max[axle];
      pre[i].c_kappa = c.static_c_kappa[axle];
    } else {
      load_terms(c, axle, fz, &pre[i]);
    }
    pre[i].fy_pure = -pre[i].fy_max * k.shape[i];
    pre[i].vx_safe = k.vx_safe[i];
    f->alpha[i] = k.alpha[i];
    f->fz[i] = fz;
    f->vx_wheel[i] = k.vxw[i];
  }

  Delivered delivered{};
  // Regeneration is the only brake, so an undriven axle has no longitudinal demand.
  if (c.front_share != 0.0) {
    split_axle(kFrontLeft, kFrontRight, c.front_share * c.fx_demand, pre, delivered);
  } else {
    for (std::size_t i : {kFrontLeft, kFrontRight}) {
      delivered[i] = friction_ellipse(0.0, pre[i].fy_pure, pre[i].fx_max, pre[i].fy_max);
    }
  }
  if (c.rear_share != 0.0) {
    split_axle(kRearLeft, kRearRight, c.rear_share * c.fx_demand, pre, delivered);
  } else {
    for (std::size_t i : {kRearLeft, kRearRight}) {
      delivered[i] = friction_ellipse(0.0, pre[i].fy_pure, pre[i].fx_max, pre[i].fy_max);
    }
  }

  const double cos_delta = k.cos_delta;
  const double sin_delta = k.sin_delta;
  std::array<double, kWheelCount> fx_b{};
  std::array<double, kWheelCount> fy_b{};
  std::array<double, kWheelCount> mz_w{};
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    // Parallel steer: both front wheels turn by delta; rear wheels use (1, 0).
    const bool front = i < 2;
    const double cos_i = front ? cos_delta : 1.0;
    const double sin_i = front ? sin_delta : 0.0;
    const double fx = delivered[i].fx;
    const double fy = delivered[i].fy;
    fx_b[i] = fx * cos_i - fy * sin_i;
    fy_b[i] = fx * sin_i + fy * cos_i;
    f->fx[i] = fx;
    f->fy[i] = fy;
    f->saturated[i] = delivered[i].saturated;
    mz_w[i] = k.xw[i] * fy_b[i] - k.yw[i] * fx_b[i];
    f->kappa[i] = (pre[i].c_kappa > 0.0) ? fx / pre[i].c_kappa : 0.0;
  }
  // Paired by axle; the pairing is part of the result's bits.
  const double fx_body = (fx_b[0] + fx_b[1]) + (fx_b[2] + fx_b[3]);
  const double fy_body = (fy_b[0] + fy_b[1]) + (fy_b[2] + fy_b[3]);
  const double mz = (mz_w[0] + mz_w[1]) + (mz_w[2] + mz_w[3]);

  f->ax = (fx_body - k.f_resist) / p.mass;
  f->ay = fy_body / p.mass;
  f->mz = mz;
  f->transfer_long = loads.transfer_long;
  f->transfer_lat = loads.transfer_lat;
}

StateVec<13> DoubleTrackL2::derivative(const StateVec<kN>& q, const StepConstants& c,
                                       Forces* f) const {
  const VehicleParams& p = params_;
  const double vx = q[kVx];
  const double vy = q[kVy];
  const double r = q[kR];

  // One pass from the static loads closes the load-transfer loop; nothing is
  // carried over from an earlier evaluation.
  Kinematics k;
  kinematics(q, c, &k);
  Forces first{};
  evaluate_forces(c, k, c.statics, true, &first);
  const WheelLoads loads = quasi_static_loads(p, first.ax, first.ay);
  evaluate_forces(c, k, loads, false, f);

  StateVec<kN> d;
  d[kVx] = f->ax + r * vy;
  d[kVy] = f->ay - vx * r;
  d[kR] = f->mz / p.izz;
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    const double sigma = (i < 2) ? p.tyre_front.relax_length : p.tyre_rear.relax_length;
    d[kLag0 + i] = relaxation_rate(f->alpha[i], q[kLag0 + i], f->vx_wheel[i], sigma);
  }
  // Second-order servo on its velocity; the velocity itself is unbounded,
  // only the angle's rate is slew-limited below.
  const double wn = p.steer_bandwidth;
  d[kSteerRate] =
      (c.delta_cmd - q[kSteer]) * (wn * wn) - ((2.0 * p.steer_damping) * wn) * q[kSteerRate];
  d[kSoc] = c.soc_rate;
  const double yaw = q[kYaw];
  const double cos_yaw = std::cos(yaw);
  const double sin_yaw = std::sin(yaw);
  d[kX] = cos_yaw * vx - sin_yaw * vy;
  d[kY] = sin_yaw * vx + cos_yaw * vy;
  d[kYaw] = r;
  d[kSteer] = clamp(q[kSteerRate], -p.steer_rate_max, p.steer_rate_max);
  return d;
}

void DoubleTrackL2::step(VehicleState& s, const DriveInput& u, double dt,
                         StepDiagnostics* out) const {
  const VehicleParams& p = params_;

  // Commands. The saturation flags compare against the clamped values.
  const double delta_cmd = clamp(u.steer_cmd, -p.steer_max, p.steer_max);
  double accel = clamp(u.accel_cmd, -p.decel_max, p.accel_max);
  const bool accel_sat = (u.accel_cmd != accel);
  // Forwards only: there is no reverse speed limit; a NaN speed never triggers.
  bool speed_sat = false;
  if (s.vel_body.x >= p.v_max && accel > 0.0) {
    accel = 0.0;
    speed_sat = true;
  }

  StepConstants c{};
  c.delta_cmd = delta_cmd;

  // Drive budget, from the start-of-step state only; constant over the step.
  const std::array<double, kWheelCount>& w = s.omega_w;
  double omega_mean = 0.0;  // [rad/s] mean driven wheel speed
  switch (p.layout) {
    case DriveLayout::kRearWheelDrive:
      c.front_share = 0.0;
      c.rear_share = 1.0;
      omega_mean = (w[2] + w[3]) * 0.5;
      break;
    case DriveLayout::kFrontWheelDrive:
      c.front_share = 1.0;
      c.rear_share = 0.0;
      omega_mean = (w[0] + w[1]) * 0.5;
      break;
    case DriveLayout::kAllWheelDrive:
      // Locked 50/50 centre.
      c.front_share = 0.5;
      c.rear_share = 0.5;
      omega_mean = ((w[0] + w[1]) * 0.5 + (w[2] + w[3]) * 0.5) * 0.5;
      break;
    default:
      break;
  }
  const double t_cmd = accel * p.mass * p.wheel_radius;
  const double soc_entry = clamp(s.soc, 0.0, 1.0);
  const double ocv = (p.pack_v_full - p.pack_v_empty) * soc_entry + p.pack_v_empty;
  // Stall torque and free speed both scale with the pack voltage; braking is
  // limited only by the regen current.
  const auto esc_budget = [&p, omega_mean, t_cmd](double v) {
    const double scale = v / p.pack_nominal_v;
    double curve = (p.torque_stall * scale) * (1.0 - omega_mean / (p.omega_free * scale));
    if (curve < 0.0) curve = 0.0;
    const double drive_cap = p.current_max * p.torque_per_amp;
    const double regen_cap = p.regen_current_max * p.torque_per_amp;
    return clamp(t_cmd, -regen_cap, std::fmin(drive_cap, curve));
  };
  // Battery-terminal power [W]; the efficiency loses power in both directions.
  const auto electrical_power = [&p, omega_mean](double torque) {
    const double p_mech = torque * omega_mean;
    return (p_mech >= 0.0) ? p_mech / p.drive_efficiency : p_mech * p.drive_efficiency;
  };
  const double p1 = electrical_power(esc_budget(ocv));
  // Upper root of V^2 - ocv V + P R = 0; past the pack's maximum power the
  // voltage settles at half the open-circuit voltage.
  double v_pack = ocv;
  const double rp = p1 * p.pack_internal_resistance;
  if (rp != 0.0) {
    const double disc = ocv * ocv - 4.0 * rp;
    v_pack = (disc >= 0.0) ? (std::sqrt(disc) + ocv) * 0.5 : ocv * 0.5;
  }
  // One pass at the sagged voltage, no fixed-point iteration.
  const double t_budget = esc_budget(v_pack);
  const double p2 = electrical_power(t_budget);
  const double pack_current = p2 / v_pack;
  const bool esc_sat = (t_budget != t_cmd);
  c.fx_demand = t_budget / p.wheel_radius;
  c.soc_rate = -pack_current / (3600.0 * p.pack_capacity_ah);

  // Tyres built for the static load of one tyre; the axle stiffness is halved.
  c.statics = static_loads(p);
  c.fz_nom_front = c.statics.fz[kFrontLeft];
  c.fz_nom_rear = c.statics.fz[kRearLeft];
  c.tyre_front = make_mf_lite(p.tyre_front, 0.5 * p.c_alpha_f, c.fz_nom_front);
  c.tyre_rear = make_mf_lite(p.tyre_rear, 0.5 * p.c_alpha_r, c.fz_nom_rear);
  c.c_kappa_front = p.c_kappa;
  c.c_kappa_rear = p.c_kappa;
  for (std::size_t axle = 0; axle < 2; ++axle) {
    const MfLite& t = (axle == 0) ? c.tyre_front : c.tyre_rear;
    const double nom_term = std::pow(t.fz_nom, t.k_mu);
    c.lat_scale[axle] = t.mu_y0 * nom_term;
    c.long_scale[axle] = t.mu_x0 * nom_term;
    c.load_exponent[axle] = 1.0 - t.k_mu;
    // Both tyres of an axle carry the same static load, bit for bit.
    WheelPre at_rest;
    load_terms(c, axle, (axle == 0) ? c.fz_nom_front : c.fz_nom_rear, &at_rest);
    c.static_fx_max[axle] = at_rest.fx_max;
    c.static_fy_max[axle] = at_rest.fy_max;
    c.static_c_kappa[axle] = at_rest.c_kappa;
  }

  StateVec<kN> y{};
  y[kVx] = s.vel_body.x;
  y[kVy] = s.vel_body.y;
  y[kR] = s.rates.z;
  for (std::size_t i = 0; i < kWheelCount; ++i) y[kLag0 + i] = s.alpha_lag[i];
  y[kSteerRate] = s.steer_rate;
  y[kSoc] = soc_entry;
  y[kX] = s.pos.x;
  y[kY] = s.pos.y;
  y[kYaw] = s.yaw;
  y[kSteer] = s.steer;

  integrate(integrator_, y, dt, kNVel, [&](const StateVec<kN>& q) {
    Forces scratch{};
    return derivative(q, c, &scratch);
  });

  // Travel limit once per step; within the stages the angle is free.
  if (y[kSteer] > p.steer_max) {
    y[kSteer] = p.steer_max;
    y[kSteerRate] = 0.0;
  } else if (y[kSteer] < -p.steer_max) {
    y[kSteer] = -p.steer_max;
    y[kSteerRate] = 0.0;
  }
  y[kSoc] = clamp(y[kSoc], 0.0, 1.0);

  // Wheel speeds and loads come from one more evaluation at the end state
  // (yaw unwrapped); it runs with or without diagnostics.
  Forces f{};
  const StateVec<kN> d = derivative(y, c, &f);

  s.vel_body = {y[kVx], y[kVy], 0.0};
  s.rates = {0.0, 0.0, y[kR]};
  for (std::size_t i = 0; i < kWheelCount; ++i) s.alpha_lag[i] = y[kLag0 + i];
  s.pos.x = y[kX];
  s.pos.y = y[kY];
  s.yaw = wrap_to_pi(y[kYaw]);
  s.steer = y[kSteer];
  s.steer_rate = y[kSteerRate];
  s.soc = y[kSoc];
  s.pack_v = v_pack;
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    s.omega_w[i] = ((1.0 + f.kappa[i]) * f.vx_wheel[i]) / p.wheel_radius;
    s.Fz[i] = f.fz[i];
  }

  if (out == nullptr) return;
  // End-state forces and loads; drive torque, current and flags describe the
  // start of the step.
  reset_diagnostics(*out, Tier::L2_DoubleTrack);
  out->alpha = f.alpha;
  out->kappa = f.kappa;
  out->fx = f.fx;
  out->fy = f.fy;
  out->fz = f.fz;
  out->tyre_saturated = f.saturated;
  out->alpha_front = (f.alpha[kFrontLeft] + f.alpha[kFrontRight]) * 0.5;
  out->alpha_rear = (f.alpha[kRearLeft] + f.alpha[kRearRight]) * 0.5;
  out->fy_front = f.fy[kFrontLeft] + f.fy[kFrontRight];
  out->fy_rear = f.fy[kRearLeft] + f.fy[kRearRight];
  out->fz_front = f.fz[kFrontLeft] + f.fz[kFrontRight];
  out->fz_rear = f.fz[kRearLeft] + f.fz[kRearRight];
  out->ax = d[kVx] - y[kVy] * y[kR];
  out->ay = d[kVy] + y[kVx] * y[kR];
  out->load_transfer_long = f.transfer_long;
  out->load_transfer_lat = f.transfer_lat;
  out->drive_torque = t_budget;
  out->pack_current = pack_current;
  out->steer_saturated = (delta_cmd != u.steer_cmd);
  out->accel_saturated = accel_sat;
  out->speed_saturated = speed_sat;
  out->esc_saturated = esc_sat;
}

}  // namespace

std::unique_ptr<VehicleModel> make_l2(const VehicleParams& p, Integrator integ) {
  return std::make_unique<DoubleTrackL2>(p, integ);
}

}  // namespace velqo::internal
