// L2: double-track model. Four contact patches with quasi-static load
// transfer, MF-lite tyres with combined slip and relaxation, an electric
// drivetrain (ESC curve, current and regen limits, pack sag, differential) and
// a slew-limited second-order steering servo. No wheel rotational dynamics.
//
// A step is a sequence of stages, each headed by what it reads and what it
// writes. Per-wheel arrays are indexed by WheelIndex, per-axle ones by
// AxleIndex. A function returns what it builds; what it fills in a record its
// caller holds (load terms, forces, the state, diagnostics) goes through a
// pointer, as step's diagnostics do.
#include <array>
#include <cmath>
#include <memory>
#include <type_traits>

#include "l2_per_wheel.hpp"
#include "l2_wheel_formulas.hpp"
#include "l2_wheel_lanes.hpp"
#include "low_speed.hpp"
#include "models_internal.hpp"
#include "tier_values.hpp"
#include "velqo/conventions.hpp"
#include "velqo/load_transfer.hpp"
#include "velqo/relaxation.hpp"
#include "velqo/tyre.hpp"

namespace velqo::internal {
namespace {

// The portable routines, called one wheel at a time: the reference form of
// the portable step, which the lane form below must match bit for bit.
struct PortableMathsPerWheel : PortableMaths {};

// In the portable maths, the per-wheel maths (slip angles, tyre shapes, load
// terms, the first friction ellipses) runs for the four wheels as lanes
// (l2_wheel_lanes.hpp), each lane giving the scalar routines' bits, and the
// angles of steer and yaw share one two-lane sincos. Every other policy calls
// its routines one value at a time, in the order the formulas are written.
template <class M>
constexpr bool kWheelLanes = std::is_same_v<M, PortableMaths>;

// M: the maths policy (velqo/maths.hpp) every maths call goes through.
template <class M>
class DoubleTrackL2 final : public VehicleModel {
 public:
  // lane_kernels: the width of the wheel lanes, where kWheelLanes<M>.
  DoubleTrackL2(const VehicleParams& p, Integrator integ, Revision revision,
                const WheelLaneKernels& lane_kernels = wheel_lane_kernels())
      : params_(p),
        integrator_(integ),
        revision_(revision),
        band_(low_speed_band(p.v_eps, p.lf, p.lr)),
        fixed_(parameter_constants()),
        wheel_constants_(wheel_constants()),
        lane_kernels_(&lane_kernels) {}

  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override;
  void step_many(VehicleState* states, const DriveInput* inputs, std::size_t count, double dt,
                 StepDiagnostics* diagnostics) const override {
    step_car_by_car(*this, states, inputs, count, dt, diagnostics);
  }
  Tier tier() const override { return Tier::L2_DoubleTrack; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  std::size_t state_dimension() const override { return kN; }
  Maths maths() const override { return M::kMode; }
  Revision revision() const override { return revision_; }

 private:
  // The integrated vector. Velocity-like entries come first: semi-implicit
  // Euler advances them before the rest. to_vector and write_back map it from
  // and to the state.
  enum : std::size_t {
    kVx,                               // [m/s] body x velocity
    kVy,                               // [m/s] body y velocity
    kR,                                // [rad/s] yaw rate
    kLag0,                             // [rad] lagged slip angles, kLag0 + WheelIndex
    kSteerRate = kLag0 + kWheelCount,  // [rad/s] servo velocity
    kSoc,                              // [-] state of charge
    kX,                                // [m] world position of the CoG
    kY,                                // [m]
    kYaw,                              // [rad] heading, unwrapped within a step
    kSteer,                            // [rad] achieved road-wheel angle
    kN,                                // length
    kNVel = kX,                        // number of velocity-like entries
  };

  // The commands of one step after their limits.
  struct Commands {
    double delta = 0.0;            // [rad] servo target, within +-steer_max
    double accel = 0.0;            // [m/s^2] within [-decel_max, accel_max]; 0 past v_max
    bool steer_saturated = false;  // the travel limit changed the steer command
    bool accel_saturated = false;  // the bounds changed the acceleration command
    bool speed_saturated = false;  // the speed limit cut a positive acceleration
  };

  // What the ESC delivers over the step, decided from the start-of-step state.
  struct DriveBudget {
    std::array<double, kAxleCount> drive_share{};  // [-] fraction of the torque per axle
    double soc = 0.0;                              // [-] start-of-step charge, within [0, 1]
    double v_pack = 0.0;                           // [V] terminal voltage after sag
    double torque = 0.0;         // [N m] total wheel torque delivered; negative braking
    double pack_current = 0.0;   // [A] positive discharging
    bool esc_saturated = false;  // the ESC curve, current or regen limit clipped the torque
  };

  // One tyre's load-dependent terms.
  struct LoadTerms {
    double fx_max = 0.0;   // [N] longitudinal peak at this load
    double fy_max = 0.0;   // [N] lateral peak at this load
    double c_kappa = 0.0;  // [N per unit slip] at this load
  };

  // Computed once per step, read by every evaluation within it.
  struct StepConstants {
    double delta_cmd = 0.0;  // [rad] servo target, within +-steer_max
    double fx_demand = 0.0;  // [N] total force the ESC delivers at the patches
    std::array<double, kAxleCount> drive_share{};  // [-] fraction of fx_demand per axle
    double soc_rate = 0.0;                         // [1/s]
    std::array<MfLite, kAxleCount> tyre;           // built for the static load of one tyre

    // Derived once, when the model is built, so that no step or force pass
    // recomputes them. Each is the very expression a pass would otherwise
    // evaluate, so results are bit-identical.
    WheelLoads statics;                                // static_loads(params_)
    std::array<double, kAxleCount> lat_scale{};        // mu_y0 * pow(fz_nom, k_mu)
    std::array<double, kAxleCount> long_scale{};       // mu_x0 * pow(fz_nom, k_mu)
    std::array<double, kAxleCount> load_exponent{};    // 1 - k_mu
    std::array<LoadTerms, kAxleCount> static_terms{};  // one tyre at its static load
  };

  // What both force passes of one derivative evaluation share: everything
  // that depends on the state alone and not on the loads.
  struct Kinematics {
    double cos_delta = 0.0;
    double sin_delta = 0.0;
    double cos_yaw = 0.0;  // set only where kWheelLanes<M>
    double sin_yaw = 0.0;
    std::array<Vec2, kWheelCount> offset{};     // [m] contact patch from the CoG, body frame
    std::array<double, kWheelCount> vxw{};      // [m/s] wheel centre, body x
    std::array<double, kWheelCount> vx_safe{};  // [m/s] signed, magnitude at least v_eps
    std::array<double, kWheelCount> alpha{};    // [rad] kinematic slip angle
    std::array<double, kWheelCount> shape{};    // [-] MF shape value at the lagged slip angle
    double f_resist = 0.0;                      // [N] drag plus rolling resistance
  };

  // One force evaluation; forces in the wheel frame.
  struct Forces {
    std::array<double, kWheelCount> alpha{};     // [rad] kinematic, not lagged
    std::array<double, kWheelCount> kappa{};     // [-] implied by the delivered fx
    std::array<double, kWheelCount> fx{};        // [N]
    std::array<double, kWheelCount> fy{};        // [N] positive left
    std::array<double, kWheelCount> fz{};        // [N] load used
    std::array<double, kWheelCount> vx_wheel{};  // [m/s] wheel centre, before the v_eps floor
    std::array<bool, kWheelCount> saturated{};
    double ax = 0.0;             // [m/s^2] external forces over mass, body x
    double fx_long = 0.0;        // [N] the wheels' longitudinal forces along body x, no lateral
    double ay = 0.0;             // [m/s^2] body y
    double mz = 0.0;             // [N m] yaw moment about the CoG, CCW positive
    double transfer_long = 0.0;  // [N] of the loads used
    double transfer_lat = 0.0;   // [N]
  };

  // A wheel's tyre budget at its load: the inputs of the axle split.
  struct TyreBudget {
    double fy_pure = 0.0;  // [N] pure-slip lateral force at the lagged slip angle
    LoadTerms load;        // peaks and slip stiffness at this wheel's load
    double vx_safe = 0.0;  // [m/s] signed, magnitude at least v_eps
  };
  using TyreBudgets = std::array<TyreBudget, kWheelCount>;

  // Longitudinal force demands [N] on the two wheels of an axle.
  struct AxleDemand {
    double left = 0.0;
    double right = 0.0;
  };

  // The two wheels of an axle after the friction budget.
  struct AxleForces {
    CombinedForce left;
    CombinedForce right;
  };

  // The stages of step, in order.
  Commands clamp_commands(const DriveInput& u, double vx) const;
  DriveBudget drive_budget(double accel, const std::array<double, kWheelCount>& omega_w,
                           double soc) const;
  StepConstants step_constants(const Commands& commands, const DriveBudget& budget) const;
  // The step constants that depend on the parameters alone: the tyres at
  // their static loads and the terms derived from them.
  StepConstants parameter_constants() const;
  static StateVec<kN> to_vector(const VehicleState& s, double soc);
  StateVec<kN> integrate_with_limits(const StateVec<kN>& start, const StepConstants& c,
                                     double dt) const;
  void write_back(const StateVec<kN>& y, const Forces& f, double v_pack, VehicleState* s) const;
  void write_diagnostics(const Commands& commands, const DriveBudget& budget, const StateVec<kN>& y,
                         const StateVec<kN>& d, const Forces& f, StepDiagnostics* out) const;

  // Parts of the drive budget.
  double esc_torque(double t_cmd, double omega_mean, double v) const;
  double electrical_power(double torque, double omega_mean) const;

  // The derivative of the integrated vector, and its parts.
  StateVec<kN> derivative(const StateVec<kN>& q, const StepConstants& c, Forces* f) const;
  // R2: blends d's velocity rows into the kinematic model's and relaxes the
  // lags towards it, below the low-speed band (low_speed.hpp).
  void blend_low_speed(const StateVec<kN>& q, const Kinematics& k, const Forces& f,
                       StateVec<kN>* d) const;
  Kinematics kinematics(const StateVec<kN>& q, const StepConstants& c) const;
  void evaluate_forces(const StepConstants& c, const Kinematics& k, const WheelLoads& loads,
                       bool static_pass, Forces* f) const;
  // evaluate_forces's stages.
  TyreBudgets tyre_budgets(const StepConstants& c, const Kinematics& k, const WheelLoads& loads,
                           bool static_pass, Forces* f) const;
  std::array<CombinedForce, kWheelCount> deliver_forces_lanes(const StepConstants& c,
                                                              const TyreBudgets& budgets) const;
  std::array<CombinedForce, kWheelCount> deliver_forces_one_by_one(
      const StepConstants& c, const TyreBudgets& budgets) const;
  void sum_body_forces(const Kinematics& k, const WheelLoads& loads, const TyreBudgets& budgets,
                       const std::array<CombinedForce, kWheelCount>& delivered, Forces* f) const;
  void load_terms(const StepConstants& c, AxleIndex axle, double fz, LoadTerms* terms) const;
  // The lane forms, where kWheelLanes<M>.
  void wheel_kinematics_lanes(const StateVec<kN>& q, Kinematics* k) const;
  void load_terms_of_wheels(const WheelLoads& loads, TyreBudgets* budgets) const;
  WheelConstants wheel_constants() const;
  AxleForces split_axle(AxleIndex axle, double f_axle, const TyreBudgets& budgets) const;
  // split_axle's two stages: the demands the differential puts to the
  // friction ellipses first, and the axle's forces from what they delivered.
  AxleDemand axle_demand(AxleIndex axle, double f_axle, const TyreBudgets& budgets) const;
  AxleForces settle_axle(AxleIndex axle, const AxleForces& first, const TyreBudgets& budgets) const;
  Vec2 wheel_offset(std::size_t wheel) const;
  const TyreCoefficients& tyre_coefficients(AxleIndex axle) const;

  VehicleParams params_;
  Integrator integrator_;
  Revision revision_;
  LowSpeedBand band_;  // read in R2
  // Computed once, at construction, by the very expressions a step would
  // evaluate: every step starts from a copy, with bit-identical values.
  StepConstants fixed_;
  // What the wheel lanes read from the parameters, from fixed_'s terms.
  WheelConstants wheel_constants_;
  const WheelLaneKernels* lane_kernels_;
};

// ---------------------------------------------------------------------------
// The step and its stages.

// (state, input, dt) => (state, diagnostics)
template <class M>
void DoubleTrackL2<M>::step(VehicleState& s, const DriveInput& u, double dt,
                            StepDiagnostics* out) const {
  const Commands commands = clamp_commands(u, s.vel_body.x);
  const DriveBudget budget = drive_budget(commands.accel, s.omega_w, s.soc);
  const StepConstants c = step_constants(commands, budget);
  const StateVec<kN> y = integrate_with_limits(to_vector(s, budget.soc), c, dt);
  // Wheel speeds and loads come from one more evaluation at the end state
  // (yaw unwrapped); it runs with or without diagnostics.
  Forces f{};
  const StateVec<kN> d = derivative(y, c, &f);
  write_back(y, f, budget.v_pack, &s);
  if (out != nullptr) write_diagnostics(commands, budget, y, d, f, out);
}

// (input, start-of-step vx) => (commands)
template <class M>
auto DoubleTrackL2<M>::clamp_commands(const DriveInput& u, double vx) const -> Commands {
  const VehicleParams& p = params_;
  Commands commands;
  // The saturation flags compare against the clamped values.
  commands.delta = clamp(u.steer_cmd, -p.steer_max, p.steer_max);
  commands.accel = clamp(u.accel_cmd, -p.decel_max, p.accel_max);
  commands.steer_saturated = (commands.delta != u.steer_cmd);
  commands.accel_saturated = (u.accel_cmd != commands.accel);
  // Forwards only: there is no reverse speed limit; a NaN speed never triggers.
  if (vx >= p.v_max && commands.accel > 0.0) {
    commands.accel = 0.0;
    commands.speed_saturated = true;
  }
  return commands;
}

// (acceleration command, start-of-step wheel speeds and charge) => (drive budget)
template <class M>
auto DoubleTrackL2<M>::drive_budget(double accel, const std::array<double, kWheelCount>& omega_w,
                                    double soc) const -> DriveBudget {
  const VehicleParams& p = params_;
  DriveBudget budget;
  const auto axle_mean = [&omega_w](AxleIndex axle) {
    return (omega_w[left_wheel(axle)] + omega_w[right_wheel(axle)]) * 0.5;
  };
  // Shares are listed front, rear. Any other layout value drives no axle.
  double omega_mean = 0.0;  // [rad/s] mean driven wheel speed
  switch (p.layout) {
    case DriveLayout::kRearWheelDrive:
      budget.drive_share = {0.0, 1.0};
      omega_mean = axle_mean(kRearAxle);
      break;
    case DriveLayout::kFrontWheelDrive:
      budget.drive_share = {1.0, 0.0};
      omega_mean = axle_mean(kFrontAxle);
      break;
    case DriveLayout::kAllWheelDrive:
      // Locked 50/50 centre.
      budget.drive_share = {0.5, 0.5};
      omega_mean = (axle_mean(kFrontAxle) + axle_mean(kRearAxle)) * 0.5;
      break;
  }
  const double t_cmd = accel * p.mass * p.wheel_radius;
  budget.soc = clamp(soc, 0.0, 1.0);
  const double ocv = (p.pack_v_full - p.pack_v_empty) * budget.soc + p.pack_v_empty;
  const double p1 = electrical_power(esc_torque(t_cmd, omega_mean, ocv), omega_mean);
  // V = ocv - I R with P = V I gives V^2 - ocv V + P R = 0; the upper root is
  // the working point. Past the pack's maximum power the voltage settles at
  // half the open-circuit voltage.
  budget.v_pack = ocv;
  const double rp = p1 * p.pack_internal_resistance;
  if (rp != 0.0) {
    const double disc = ocv * ocv - 4.0 * rp;
    budget.v_pack = (disc >= 0.0) ? (std::sqrt(disc) + ocv) * 0.5 : ocv * 0.5;
  }
  // One pass at the sagged voltage, no fixed-point iteration.
  budget.torque = esc_torque(t_cmd, omega_mean, budget.v_pack);
  budget.pack_current = electrical_power(budget.torque, omega_mean) / budget.v_pack;
  budget.esc_saturated = (budget.torque != t_cmd);
  return budget;
}

// (commands, drive budget) => (step constants)
template <class M>
auto DoubleTrackL2<M>::step_constants(const Commands& commands, const DriveBudget& budget) const
    -> StepConstants {
  const VehicleParams& p = params_;
  StepConstants c = fixed_;
  c.delta_cmd = commands.delta;
  c.fx_demand = budget.torque / p.wheel_radius;
  c.drive_share = budget.drive_share;
  c.soc_rate = -budget.pack_current / (3600.0 * p.pack_capacity_ah);
  return c;
}

// (parameters) => (the step constants that depend on nothing else)
template <class M>
auto DoubleTrackL2<M>::parameter_constants() const -> StepConstants {
  const VehicleParams& p = params_;
  StepConstants c{};
  // Tyres built for the static load of one tyre; the axle stiffness is halved.
  c.statics = static_loads(p);
  c.tyre[kFrontAxle] = make_mf_lite(p.tyre_front, 0.5 * p.c_alpha_f, c.statics.fz[kFrontLeft]);
  c.tyre[kRearAxle] = make_mf_lite(p.tyre_rear, 0.5 * p.c_alpha_r, c.statics.fz[kRearLeft]);
  for (const AxleIndex axle : {kFrontAxle, kRearAxle}) {
    const MfLite& t = c.tyre[axle];
    const double nom_term = M::pow(t.fz_nom, t.k_mu);
    c.lat_scale[axle] = t.mu_y0 * nom_term;
    c.long_scale[axle] = t.mu_x0 * nom_term;
    c.load_exponent[axle] = 1.0 - t.k_mu;
    // Both tyres of an axle carry the same static load, bit for bit.
    load_terms(c, axle, t.fz_nom, &c.static_terms[axle]);
  }
  return c;
}

// (state, start-of-step charge) => (integrated vector)
template <class M>
auto DoubleTrackL2<M>::to_vector(const VehicleState& s, double soc) -> StateVec<kN> {
  StateVec<kN> y{};
  y[kVx] = s.vel_body.x;
  y[kVy] = s.vel_body.y;
  y[kR] = s.rates.z;
  for (std::size_t i = 0; i < kWheelCount; ++i) y[kLag0 + i] = s.alpha_lag[i];
  y[kSteerRate] = s.steer_rate;
  y[kSoc] = soc;
  y[kX] = s.pos.x;
  y[kY] = s.pos.y;
  y[kYaw] = s.yaw;
  y[kSteer] = s.steer;
  return y;
}

// (start-of-step vector, step constants, dt) => (end-of-step vector within its limits)
template <class M>
auto DoubleTrackL2<M>::integrate_with_limits(const StateVec<kN>& start, const StepConstants& c,
                                             double dt) const -> StateVec<kN> {
  const VehicleParams& p = params_;
  StateVec<kN> y = start;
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
  return y;
}

// (end-of-step vector, end-state forces, pack voltage) => (state)
template <class M>
void DoubleTrackL2<M>::write_back(const StateVec<kN>& y, const Forces& f, double v_pack,
                                  VehicleState* s) const {
  s->vel_body = {y[kVx], y[kVy], 0.0};
  s->rates = {0.0, 0.0, y[kR]};
  for (std::size_t i = 0; i < kWheelCount; ++i) s->alpha_lag[i] = y[kLag0 + i];
  s->pos.x = y[kX];
  s->pos.y = y[kY];
  s->yaw = kernels::wrap_to_pi<M>(y[kYaw]);
  s->steer = y[kSteer];
  s->steer_rate = y[kSteerRate];
  s->soc = y[kSoc];
  s->pack_v = v_pack;
  // The rolling speed the slip ratio implies: omega r = (1 + kappa) vx.
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    s->omega_w[i] = ((1.0 + f.kappa[i]) * f.vx_wheel[i]) / params_.wheel_radius;
    s->Fz[i] = f.fz[i];
  }
}

// (commands, drive budget, end-of-step vector and derivative, end forces) => (diagnostics)
template <class M>
void DoubleTrackL2<M>::write_diagnostics(const Commands& commands, const DriveBudget& budget,
                                         const StateVec<kN>& y, const StateVec<kN>& d,
                                         const Forces& f, StepDiagnostics* out) const {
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
  // Specific force: the velocity derivative less its rotating-frame term.
  out->ax = d[kVx] - y[kVy] * y[kR];
  out->ay = d[kVy] + y[kVx] * y[kR];
  out->load_transfer_long = f.transfer_long;
  out->load_transfer_lat = f.transfer_lat;
  out->drive_torque = budget.torque;
  out->pack_current = budget.pack_current;
  out->steer_saturated = commands.steer_saturated;
  out->accel_saturated = commands.accel_saturated;
  out->speed_saturated = commands.speed_saturated;
  out->esc_saturated = budget.esc_saturated;
}

// ---------------------------------------------------------------------------
// Parts of the drive budget.

// Torque the ESC delivers [N m] for the demand t_cmd at pack voltage v [V].
// Stall torque and free speed both scale with the voltage; braking is limited
// only by the regen current.
template <class M>
double DoubleTrackL2<M>::esc_torque(double t_cmd, double omega_mean, double v) const {
  const VehicleParams& p = params_;
  const double scale = v / p.pack_nominal_v;
  double curve = (p.torque_stall * scale) * (1.0 - omega_mean / (p.omega_free * scale));
  if (curve < 0.0) curve = 0.0;
  const double drive_cap = p.current_max * p.torque_per_amp;
  const double regen_cap = p.regen_current_max * p.torque_per_amp;
  return clamp(t_cmd, -regen_cap, std::fmin(drive_cap, curve));
}

// Battery-terminal power [W]; the efficiency loses power in both directions.
template <class M>
double DoubleTrackL2<M>::electrical_power(double torque, double omega_mean) const {
  const double p_mech = torque * omega_mean;
  return (p_mech >= 0.0) ? p_mech / params_.drive_efficiency : p_mech * params_.drive_efficiency;
}

// ---------------------------------------------------------------------------
// The derivative and its parts.

// (vector, step constants) => (its derivative, the forces of the evaluation)
template <class M>
auto DoubleTrackL2<M>::derivative(const StateVec<kN>& q, const StepConstants& c, Forces* f) const
    -> StateVec<kN> {
  const VehicleParams& p = params_;
  const double vx = q[kVx];
  const double vy = q[kVy];
  const double r = q[kR];

  // One pass from the static loads closes the load-transfer loop; nothing is
  // carried over from an earlier evaluation.
  const Kinematics k = kinematics(q, c);
  Forces first{};
  evaluate_forces(c, k, c.statics, true, &first);
  const WheelLoads loads = quasi_static_loads(p, first.ax, first.ay);
  evaluate_forces(c, k, loads, false, f);

  StateVec<kN> d;
  d[kVx] = f->ax + r * vy;
  d[kVy] = f->ay - vx * r;
  d[kR] = f->mz / p.izz;
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    const double sigma = tyre_coefficients(axle_of(i)).relax_length;
    d[kLag0 + i] = relaxation_rate(f->alpha[i], q[kLag0 + i], f->vx_wheel[i], sigma);
  }
  if (revision_ == Revision::kR2) blend_low_speed(q, k, *f, &d);
  // Servo: delta'' = wn^2 (delta_cmd - delta) - 2 zeta wn delta', a damped
  // oscillator settling at delta_cmd that overshoots for zeta < 1. Its velocity
  // is unbounded; only the angle's rate is slew-limited below.
  const double wn = p.steer_bandwidth;
  d[kSteerRate] =
      (c.delta_cmd - q[kSteer]) * (wn * wn) - ((2.0 * p.steer_damping) * wn) * q[kSteerRate];
  d[kSoc] = c.soc_rate;
  const double yaw = q[kYaw];
  SinCos<> yaw_sin_cos;
  if constexpr (kWheelLanes<M>) {
    yaw_sin_cos = {k.sin_yaw, k.cos_yaw};
  } else {
    yaw_sin_cos = M::sincos(yaw);
  }
  const double cos_yaw = yaw_sin_cos.cos;
  const double sin_yaw = yaw_sin_cos.sin;
  d[kX] = cos_yaw * vx - sin_yaw * vy;
  d[kY] = sin_yaw * vx + cos_yaw * vy;
  d[kYaw] = r;
  d[kSteer] = clamp(q[kSteerRate], -p.steer_rate_max, p.steer_rate_max);
  return d;
}

// R2: (vector, kinematics, forces of the evaluation) => (d's velocity rows
// blended with the kinematic model's, and the lags' rates)
template <class M>
void DoubleTrackL2<M>::blend_low_speed(const StateVec<kN>& q, const Kinematics& k, const Forces& f,
                                       StateVec<kN>* d) const {
  const VehicleParams& p = params_;
  const double vx = q[kVx];
  const double w = dynamic_weight(band_, vx);
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    const double sigma = tyre_coefficients(axle_of(i)).relax_length;
    (*d)[kLag0 + i] =
        blended_relaxation_rate(band_, w, f.alpha[i], q[kLag0 + i], f.vx_wheel[i], sigma);
  }
  // The kinematic model: the wheels' longitudinal forces without any lateral
  // force, and the servo's steer rate in the curvature's rate.
  const double ax_kinematic = (f.fx_long - k.f_resist) / p.mass;
  const double tan_delta = k.sin_delta / k.cos_delta;
  const double steer_rate = clamp(q[kSteerRate], -p.steer_rate_max, p.steer_rate_max);
  const double curvature_rate =
      tan_delta * ax_kinematic + (vx * steer_rate) / (k.cos_delta * k.cos_delta);
  const KinematicRates<double> kinematic =
      kinematic_rates(band_, vx, q[kVy], q[kR], tan_delta, curvature_rate);
  (*d)[kVx] = blend(w, (*d)[kVx], ax_kinematic);
  (*d)[kVy] = blend(w, (*d)[kVy], kinematic.vy);
  (*d)[kR] = blend(w, (*d)[kR], kinematic.r);
}

// (vector, step constants) => (kinematics)
template <class M>
auto DoubleTrackL2<M>::kinematics(const StateVec<kN>& q, const StepConstants& c) const
    -> Kinematics {
  const VehicleParams& p = params_;
  const double vx = q[kVx];
  const double vy = q[kVy];
  const double r = q[kR];
  const double delta = q[kSteer];
  Kinematics k;
  if constexpr (kWheelLanes<M>) {
    wheel_kinematics_lanes(q, &k);
  } else {
    const SinCos delta_sin_cos = M::sincos(delta);
    k.cos_delta = delta_sin_cos.cos;
    k.sin_delta = delta_sin_cos.sin;
    for (std::size_t i = 0; i < kWheelCount; ++i) {
      const AxleIndex axle = axle_of(i);
      k.offset[i] = wheel_offset(i);
      const WheelSlip<double> slip =
          wheel_slip<M>(vx, vy, r, delta, axle == kFrontAxle, k.offset[i].x, k.offset[i].y, p.v_eps,
                        revision_, band_.v_lo);
      k.vxw[i] = slip.vxw;
      k.vx_safe[i] = slip.vx_safe;
      k.alpha[i] = slip.alpha;
      // The lateral force follows the lagged slip angle, not alpha.
      const MfLite& tyre = c.tyre[axle];
      k.shape[i] = kernels::mf_shape<M>(tyre.b, tyre.c, tyre.e, q[kLag0 + i]);
    }
  }
  // Along body x only, from the body vx; tanh is a smooth sign of vx.
  const double f_drag = p.drag_coeff * vx * std::fabs(vx);
  const double f_roll = p.roll_resist * p.mass * kGravity * M::tanh(vx / p.v_eps);
  k.f_resist = f_drag + f_roll;
  return k;
}

// (step constants, kinematics, loads) => (forces, every field). static_pass:
// loads are c.statics, whose load terms c holds ready. Three stages: each
// wheel's tyre budget at its load, what the friction ellipses deliver after
// the differentials, and the body-frame totals.
template <class M>
void DoubleTrackL2<M>::evaluate_forces(const StepConstants& c, const Kinematics& k,
                                       const WheelLoads& loads, bool static_pass, Forces* f) const {
  const TyreBudgets budgets = tyre_budgets(c, k, loads, static_pass, f);
  std::array<CombinedForce, kWheelCount> delivered;
  if constexpr (kWheelLanes<M>) {
    delivered = deliver_forces_lanes(c, budgets);
  } else {
    delivered = deliver_forces_one_by_one(c, budgets);
  }
  sum_body_forces(k, loads, budgets, delivered, f);
}

// (step constants, kinematics, loads) => (each wheel's tyre budget; f's alpha,
// fz and vx_wheel)
template <class M>
auto DoubleTrackL2<M>::tyre_budgets(const StepConstants& c, const Kinematics& k,
                                    const WheelLoads& loads, bool static_pass, Forces* f) const
    -> TyreBudgets {
  TyreBudgets budgets{};
  if constexpr (kWheelLanes<M>) {
    if (!static_pass) {
      load_terms_of_wheels(loads, &budgets);
    }
  }
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    const AxleIndex axle = axle_of(i);
    const double fz = loads.fz[i];
    if (static_pass) {
      budgets[i].load = c.static_terms[axle];
    } else if constexpr (!kWheelLanes<M>) {
      load_terms(c, axle, fz, &budgets[i].load);
    }
    budgets[i].fy_pure = -budgets[i].load.fy_max * k.shape[i];
    budgets[i].vx_safe = k.vx_safe[i];
    f->alpha[i] = k.alpha[i];
    f->fz[i] = fz;
    f->vx_wheel[i] = k.vxw[i];
  }
  return budgets;
}

// (step constants, tyre budgets) => (what each wheel delivers): the four
// wheels' first ellipses as lanes, then each driven axle's differential
// settles its pair. The same bits as deliver_forces_one_by_one.
template <class M>
auto DoubleTrackL2<M>::deliver_forces_lanes(const StepConstants& c,
                                            const TyreBudgets& budgets) const
    -> std::array<CombinedForce, kWheelCount> {
  WheelEllipseIn demand;
  for (const AxleIndex axle : {kFrontAxle, kRearAxle}) {
    const WheelIndex left = left_wheel(axle);
    const WheelIndex right = right_wheel(axle);
    const AxleDemand d = (c.drive_share[axle] != 0.0)
                             ? axle_demand(axle, c.drive_share[axle] * c.fx_demand, budgets)
                             : AxleDemand{0.0, 0.0};
    demand.fx[left] = d.left;
    demand.fx[right] = d.right;
  }
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    demand.fy[i] = budgets[i].fy_pure;
    demand.fx_max[i] = budgets[i].load.fx_max;
    demand.fy_max[i] = budgets[i].load.fy_max;
  }
  WheelEllipseOut first;
  lane_kernels_->ellipse(demand, &first);
  std::array<CombinedForce, kWheelCount> delivered{};
  for (const AxleIndex axle : {kFrontAxle, kRearAxle}) {
    const WheelIndex left = left_wheel(axle);
    const WheelIndex right = right_wheel(axle);
    AxleForces split{{first.fx[left], first.fy[left], first.saturated[left]},
                     {first.fx[right], first.fy[right], first.saturated[right]}};
    if (c.drive_share[axle] != 0.0) split = settle_axle(axle, split, budgets);
    delivered[left] = split.left;
    delivered[right] = split.right;
  }
  return delivered;
}

// (step constants, tyre budgets) => (what each wheel delivers), one wheel at
// a time.
template <class M>
auto DoubleTrackL2<M>::deliver_forces_one_by_one(const StepConstants& c,
                                                 const TyreBudgets& budgets) const
    -> std::array<CombinedForce, kWheelCount> {
  std::array<CombinedForce, kWheelCount> delivered{};
  for (const AxleIndex axle : {kFrontAxle, kRearAxle}) {
    const WheelIndex left = left_wheel(axle);
    const WheelIndex right = right_wheel(axle);
    // Regeneration is the only brake, so an undriven axle has no longitudinal demand.
    if (c.drive_share[axle] != 0.0) {
      const AxleForces split = split_axle(axle, c.drive_share[axle] * c.fx_demand, budgets);
      delivered[left] = split.left;
      delivered[right] = split.right;
    } else {
      for (const WheelIndex i : {left, right}) {
        delivered[i] = kernels::friction_ellipse<M>(0.0, budgets[i].fy_pure, budgets[i].load.fx_max,
                                                    budgets[i].load.fy_max);
      }
    }
  }
  return delivered;
}

// (kinematics, loads, tyre budgets, delivered forces) => (f's body-frame
// totals and per-wheel fx, fy, kappa, saturated)
template <class M>
void DoubleTrackL2<M>::sum_body_forces(const Kinematics& k, const WheelLoads& loads,
                                       const TyreBudgets& budgets,
                                       const std::array<CombinedForce, kWheelCount>& delivered,
                                       Forces* f) const {
  std::array<double, kWheelCount> fx_b{};
  std::array<double, kWheelCount> fy_b{};
  std::array<double, kWheelCount> mz_w{};
  std::array<double, kWheelCount> fx_w{};
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    // Parallel steer: both front wheels turn by delta; rear wheels use (1, 0).
    const bool front = axle_of(i) == kFrontAxle;
    const double cos_i = front ? k.cos_delta : 1.0;
    const double sin_i = front ? k.sin_delta : 0.0;
    const double fx = delivered[i].fx;
    const double fy = delivered[i].fy;
    fx_b[i] = fx * cos_i - fy * sin_i;
    fy_b[i] = fx * sin_i + fy * cos_i;
    fx_w[i] = fx;
    f->fx[i] = fx;
    f->fy[i] = fy;
    f->saturated[i] = delivered[i].saturated;
    mz_w[i] = k.offset[i].x * fy_b[i] - k.offset[i].y * fx_b[i];
    f->kappa[i] = (budgets[i].load.c_kappa > 0.0) ? fx / budgets[i].load.c_kappa : 0.0;
  }
  // Paired by axle; the pairing is part of the result's bits.
  const auto axle_paired_sum = [](const std::array<double, kWheelCount>& v) {
    return (v[kFrontLeft] + v[kFrontRight]) + (v[kRearLeft] + v[kRearRight]);
  };
  const double fx_body = axle_paired_sum(fx_b);
  const double fy_body = axle_paired_sum(fy_b);
  const double mz = axle_paired_sum(mz_w);

  f->fx_long = (fx_w[kFrontLeft] * k.cos_delta + fx_w[kFrontRight] * k.cos_delta) +
               (fx_w[kRearLeft] + fx_w[kRearRight]);
  f->ax = (fx_body - k.f_resist) / params_.mass;
  f->ay = fy_body / params_.mass;
  f->mz = mz;
  f->transfer_long = loads.transfer_long;
  f->transfer_lat = loads.transfer_lat;
}

// (step constants, axle, load fz [N]) => (one tyre's peaks and slip stiffness)
template <class M>
void DoubleTrackL2<M>::load_terms(const StepConstants& c, AxleIndex axle, double fz,
                                  LoadTerms* terms) const {
  const TyreLoadTerms<double> t =
      tyre_load_terms<M>(fz, c.load_exponent[axle], c.long_scale[axle], c.lat_scale[axle],
                         params_.c_kappa, c.tyre[axle].fz_nom);
  *terms = {t.fx_max, t.fy_max, t.c_kappa};
}

// kinematics' per-wheel part, the wheels as lanes, and both angles' sine and
// cosine from one two-lane sincos.
template <class M>
void DoubleTrackL2<M>::wheel_kinematics_lanes(const StateVec<kN>& q, Kinematics* k) const {
#if defined(VELQO_VECTOR_LANES)
  using Pair = portable::Lanes<2>::D;
  const SinCos<Pair> angles = PortableMaths::sincos(Pair{q[kSteer], q[kYaw]});
  k->cos_delta = angles.cos[0];
  k->sin_delta = angles.sin[0];
  k->cos_yaw = angles.cos[1];
  k->sin_yaw = angles.sin[1];
#else
  const SinCos<> delta = PortableMaths::sincos(q[kSteer]);
  const SinCos<> yaw = PortableMaths::sincos(q[kYaw]);
  k->cos_delta = delta.cos;
  k->sin_delta = delta.sin;
  k->cos_yaw = yaw.cos;
  k->sin_yaw = yaw.sin;
#endif
  const WheelSlipIn in{
      q[kVx], q[kVy], q[kR], q[kSteer], {q[kLag0], q[kLag0 + 1], q[kLag0 + 2], q[kLag0 + 3]}};
  WheelSlipOut out;
  lane_kernels_->slip(wheel_constants_, in, &out);
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    k->offset[i] = {wheel_constants_.offset_x[i], wheel_constants_.offset_y[i]};
  }
  k->vxw = out.vxw;
  k->vx_safe = out.vx_safe;
  k->alpha = out.alpha;
  k->shape = out.shape;
}

// load_terms for the four wheels as lanes.
template <class M>
void DoubleTrackL2<M>::load_terms_of_wheels(const WheelLoads& loads, TyreBudgets* budgets) const {
  WheelLoadOut out;
  lane_kernels_->load(wheel_constants_, loads.fz, &out);
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    (*budgets)[i].load = {out.fx_max[i], out.fy_max[i], out.c_kappa[i]};
  }
}

// (parameters) => (what the wheel lanes read), from the very terms the
// per-wheel step reads.
template <class M>
WheelConstants DoubleTrackL2<M>::wheel_constants() const {
  const StepConstants& c = fixed_;
  WheelConstants w{};
  w.v_eps = params_.v_eps;
  w.revision = revision_;
  w.v_floor = band_.v_lo;
  w.c_kappa = params_.c_kappa;
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    const AxleIndex axle = axle_of(i);
    const Vec2 offset = wheel_offset(i);
    w.offset_x[i] = offset.x;
    w.offset_y[i] = offset.y;
    w.b[i] = c.tyre[axle].b;
    w.c[i] = c.tyre[axle].c;
    w.e[i] = c.tyre[axle].e;
    w.exponent[i] = c.load_exponent[axle];
    w.long_scale[i] = c.long_scale[axle];
    w.lat_scale[i] = c.lat_scale[axle];
    w.fz_nom[i] = c.tyre[axle].fz_nom;
  }
  return w;
}

// (axle, its longitudinal demand f_axle [N], per-wheel inputs) => (the axle's
// two wheel forces, after the differential and the friction budget)
template <class M>
auto DoubleTrackL2<M>::split_axle(AxleIndex axle, double f_axle, const TyreBudgets& budgets) const
    -> AxleForces {
  const WheelIndex l = left_wheel(axle);
  const WheelIndex r = right_wheel(axle);
  const AxleDemand demand = axle_demand(axle, f_axle, budgets);
  const AxleForces first{
      kernels::friction_ellipse<M>(demand.left, budgets[l].fy_pure, budgets[l].load.fx_max,
                                   budgets[l].load.fy_max),
      kernels::friction_ellipse<M>(demand.right, budgets[r].fy_pure, budgets[r].load.fx_max,
                                   budgets[r].load.fy_max)};
  return settle_axle(axle, first, budgets);
}

// (axle, its longitudinal demand f_axle [N], per-wheel inputs) => (the
// demands [N] on its two wheels' friction ellipses, first round)
template <class M>
auto DoubleTrackL2<M>::axle_demand(AxleIndex axle, double f_axle, const TyreBudgets& budgets) const
    -> AxleDemand {
  const VehicleParams& p = params_;
  const WheelIndex l = left_wheel(axle);
  const WheelIndex r = right_wheel(axle);
  // Both wheels at one shared rim speed with linear slip: each delivers
  // c_kappa * (omega_r / vx_safe - 1), and the two sum to f_axle.
  const auto spool_demand = [&budgets, l, r, f_axle]() -> AxleDemand {
    const double al = budgets[l].load.c_kappa / budgets[l].vx_safe;
    const double ar = budgets[r].load.c_kappa / budgets[r].vx_safe;
    const double denom = al + ar;
    // No slip stiffness, or both wheels rolling backwards: no solution.
    if (denom <= 0.0) return {0.0, 0.0};
    const double omega_r = ((budgets[l].load.c_kappa + budgets[r].load.c_kappa) + f_axle) / denom;
    return {al * omega_r - budgets[l].load.c_kappa, ar * omega_r - budgets[r].load.c_kappa};
  };

  switch (p.differential) {
    case Differential::kOpen: {
      // Equal torque first; settle_axle caps it by the weaker wheel.
      const double half = 0.5 * f_axle;
      return {half, half};
    }
    case Differential::kSpool: return spool_demand();
    case Differential::kLsd: {
      AxleDemand demand = spool_demand();
      // Past its preload the clutch slips and biases a fixed torque to the
      // slower wheel (signed speed).
      if (!(std::fabs(demand.left - demand.right) * p.wheel_radius <= p.lsd_preload)) {
        const double half = 0.5 * f_axle;
        const double bias = 0.5 * p.lsd_preload / p.wheel_radius;
        if (budgets[l].vx_safe < budgets[r].vx_safe) {
          demand = {half + bias, half - bias};
        } else if (budgets[l].vx_safe > budgets[r].vx_safe) {
          demand = {half - bias, half + bias};
        } else {
          demand = {half, half};
        }
      }
      return demand;
    }
  }
  return {0.0, 0.0};
}

// (axle, what its wheels' ellipses delivered for axle_demand, per-wheel
// inputs) => (the axle's two wheel forces)
template <class M>
auto DoubleTrackL2<M>::settle_axle(AxleIndex axle, const AxleForces& first,
                                   const TyreBudgets& budgets) const -> AxleForces {
  const WheelIndex l = left_wheel(axle);
  const WheelIndex r = right_wheel(axle);
  const auto ellipse = [&budgets](std::size_t i, double fx) {
    return kernels::friction_ellipse<M>(fx, budgets[i].fy_pure, budgets[i].load.fx_max,
                                        budgets[i].load.fy_max);
  };
  switch (params_.differential) {
    case Differential::kOpen: {
      // Equal torque; the wheel that can take less caps the other.
      CombinedForce dl = first.left;
      CombinedForce dr = first.right;
      const double mag_l = std::fabs(dl.fx);
      const double mag_r = std::fabs(dr.fx);
      if (mag_l < mag_r) {
        dr = ellipse(r, dl.fx);
      } else if (mag_r < mag_l) {
        dl = ellipse(l, dr.fx);
      }
      return {dl, dr};
    }
    case Differential::kSpool:
    case Differential::kLsd: return first;
  }
  // Any other value delivers nothing.
  return {};
}

// (wheel) => (its contact patch from the CoG [m], body frame)
template <class M>
Vec2 DoubleTrackL2<M>::wheel_offset(std::size_t wheel) const {
  const VehicleParams& p = params_;
  const bool front = axle_of(wheel) == kFrontAxle;
  const double track = front ? p.track_front : p.track_rear;
  return {front ? p.lf : -p.lr, is_left(wheel) ? 0.5 * track : -0.5 * track};
}

template <class M>
const TyreCoefficients& DoubleTrackL2<M>::tyre_coefficients(AxleIndex axle) const {
  return (axle == kFrontAxle) ? params_.tyre_front : params_.tyre_rear;
}

}  // namespace

std::unique_ptr<VehicleModel> make_l2(const VehicleParams& p, Integrator integ, Maths maths,
                                      Revision revision) {
  return make_in_maths<DoubleTrackL2>(p, integ, maths, revision);
}

std::unique_ptr<VehicleModel> make_l2_portable_per_wheel(const VehicleParams& p, Integrator integ,
                                                         Revision revision) {
  return std::make_unique<DoubleTrackL2<PortableMathsPerWheel>>(p, integ, revision);
}

std::unique_ptr<VehicleModel> make_l2_portable_two_lanes(const VehicleParams& p, Integrator integ,
                                                         Revision revision) {
  return std::make_unique<DoubleTrackL2<PortableMaths>>(p, integ, revision,
                                                        wheel_lane_kernels_two_lanes());
}

}  // namespace velqo::internal
