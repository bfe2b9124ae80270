// The double-track tier's formulas, written once over the value type T: the
// model's own step instantiates them with double (one car; in portable maths
// its four wheels' maths runs as lanes, l2_wheel_lanes.hpp), the block kernel
// with lanes of cars (l2_double_track_rows.cpp), the Jacobians with dual
// numbers (l2_jacobians_body.hpp). Every comparison that picks a branch goes
// through select on a mask, every maths call through the policy M
// (velqo/maths.hpp) on T. The parameters' number type P is double, or T
// itself when the step is differentiated with respect to them (the
// constants derived from them then carry their derivatives too). Private to
// the core.
//
// Four contact patches with quasi-static load transfer, MF-lite tyres with
// combined slip and relaxation, an electric drivetrain (ESC curve, current and
// regen limits, pack sag, differential) and a slew-limited second-order
// steering servo; no wheel rotational dynamics. A step is a sequence of
// stages, each headed by what it reads and what it writes. Per-wheel arrays
// are indexed by WheelIndex, per-axle ones by AxleIndex.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

#include "command_limits.hpp"
#include "l2_wheel_formulas.hpp"
#include "l2_wheel_lanes.hpp"
#include "low_speed.hpp"
#include "models_internal.hpp"
#include "resistance.hpp"
#include "tier_values.hpp"
#include "velqo/conventions.hpp"
#include "velqo/integrator.hpp"
#include "velqo/load_transfer.hpp"
#include "velqo/maths.hpp"
#include "velqo/params.hpp"
#include "velqo/relaxation.hpp"
#include "velqo/revision.hpp"
#include "velqo/state.hpp"
#include "velqo/tyre.hpp"
#include "velqo/vectors.hpp"

namespace velqo::internal::l2 {

// The integrated vector. Velocity-like entries come first: semi-implicit
// Euler advances them before the rest.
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

template <class T>
using State = std::array<T, kN>;
template <class T>
using PerWheel = std::array<T, kWheelCount>;

// How the portable scalar step computes its per-wheel maths: the four wheels
// side by side in lanes (the model's own step; each lane gives the scalar
// routine's bits), or one wheel at a time as written (the reference form the
// tests hold it to, and every other value type). Both give the same bits.
enum class WheelLayout { kLanes, kOneByOne };

template <class M, WheelLayout kLayout, class T>
inline constexpr bool kWheelLanes =
    kLayout == WheelLayout::kLanes && std::is_same_v<T, double> && std::is_same_v<M, PortableMaths>;

// A mask of one truth value for every lane.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE Mask<T> splat_mask(bool b) {
  return splat<T>(b ? 1.0 : 0.0) > 0.5;
}

// What depends on the parameters alone, computed once per model by the very
// expressions a step would otherwise evaluate, so results are bit-identical.
// Everything per wheel is in the one table wheels.
template <class P>
struct BasicConstants {
  Revision revision;
  BasicLowSpeedBand<P> band;                               // read in R2
  BasicWheelLoads<P> statics;                              // static_loads(p)
  std::array<TyreLoadTerms<P>, kWheelCount> static_terms;  // each tyre at its static load
  std::array<double, kAxleCount> drive_share;              // [-] fraction of the torque per axle
  BasicWheelConstants<P> wheels;                           // what each wheel reads
  const WheelLaneKernels* lanes;                           // the wheel lanes' width
};

using Constants = BasicConstants<double>;

// (wheel, load fz [N]) => its tyre's peaks and slip stiffness.
template <class M, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE TyreLoadTerms<T> load_terms(const BasicWheelConstants<P>& w,
                                                         std::size_t wheel, T fz) {
  return tyre_load_terms<M>(fz, splat_param<T>(w.exponent[wheel]),
                            splat_param<T>(w.long_scale[wheel]), splat_param<T>(w.lat_scale[wheel]),
                            w.c_kappa, splat_param<T>(w.fz_nom[wheel]));
}

// A contact patch from the CoG [m], body frame.
template <class P>
struct PatchOffset {
  P x;
  P y;
};

// (wheel) => its contact patch.
template <class P>
PatchOffset<P> wheel_offset(const BasicVehicleParams<P>& p, std::size_t wheel) {
  const bool front = axle_of(wheel) == kFrontAxle;
  const P track = front ? p.track_front : p.track_rear;
  return {front ? p.lf : -p.lr, is_left(wheel) ? 0.5 * track : -0.5 * track};
}

// The per-wheel table: each wheel's patch and relaxation length, and its
// axle's MF-lite tyre built for the static load of one tyre (the axle
// stiffness halved). Both tyres of an axle carry the same bits.
template <class M, class P>
BasicWheelConstants<P> wheel_constants(const BasicVehicleParams<P>& p, Revision revision,
                                       const BasicLowSpeedBand<P>& band,
                                       const BasicWheelLoads<P>& statics) {
  const std::array<BasicMfLite<P>, kAxleCount> tyre{
      make_mf_lite(p.tyre_front, 0.5 * p.c_alpha_f, statics.fz[kFrontLeft]),
      make_mf_lite(p.tyre_rear, 0.5 * p.c_alpha_r, statics.fz[kRearLeft])};
  std::array<BasicMfLiteLoadScales<P>, kAxleCount> scales;
  for (const AxleIndex axle : {kFrontAxle, kRearAxle}) {
    scales[axle] = kernels::mf_lite_load_scales<M>(tyre[axle]);
  }
  BasicWheelConstants<P> w;
  w.v_eps = p.v_eps;
  w.revision = revision;
  w.v_floor = band.v_lo;
  w.c_kappa = p.c_kappa;
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    const AxleIndex axle = axle_of(i);
    const PatchOffset<P> offset = wheel_offset(p, i);
    w.offset_x[i] = offset.x;
    w.offset_y[i] = offset.y;
    w.relax_length[i] = (axle == kFrontAxle) ? p.tyre_front.relax_length : p.tyre_rear.relax_length;
    w.b[i] = tyre[axle].b;
    w.c[i] = tyre[axle].c;
    w.e[i] = tyre[axle].e;
    w.exponent[i] = scales[axle].exponent;
    w.long_scale[i] = scales[axle].long_scale;
    w.lat_scale[i] = scales[axle].lat_scale;
    w.fz_nom[i] = tyre[axle].fz_nom;
  }
  return w;
}

template <class M, class P>
BasicConstants<P> constants(const BasicVehicleParams<P>& p, Revision revision,
                            const WheelLaneKernels& lanes) {
  BasicConstants<P> k{};
  k.revision = revision;
  k.band = low_speed_band(p.v_eps, p.lf, p.lr);
  k.statics = static_loads(p);
  k.wheels = wheel_constants<M>(p, revision, k.band, k.statics);
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    k.static_terms[i] = load_terms<M, P>(k.wheels, i, k.wheels.fz_nom[i]);
  }
  // Listed front, rear. Any other layout value drives no axle.
  switch (p.layout) {
    case DriveLayout::kRearWheelDrive: k.drive_share = {0.0, 1.0}; break;
    case DriveLayout::kFrontWheelDrive: k.drive_share = {1.0, 0.0}; break;
    // Locked 50/50 centre.
    case DriveLayout::kAllWheelDrive: k.drive_share = {0.5, 0.5}; break;
  }
  k.lanes = &lanes;
  return k;
}

// ---------------------------------------------------------------------------
// The start of a step: the commands after their limits, and what the ESC
// delivers over the step, decided from the start-of-step state.

// The commands after their limits: the servo target and the acceleration.
template <class T>
using Commands = LimitedCommands<T>;

template <class T>
struct DriveBudget {
  T soc;                  // [-] start-of-step charge, within [0, 1]
  T v_pack;               // [V] terminal voltage after sag
  T torque;               // [N m] total wheel torque delivered; negative braking
  T pack_current;         // [A] positive discharging
  Mask<T> esc_saturated;  // the ESC curve, current or regen limit clipped the torque
};

// Torque the ESC delivers [N m] for the demand t_cmd at pack voltage v [V].
// Stall torque and free speed both scale with the voltage; braking is limited
// only by the regen current.
template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE T esc_torque(const BasicVehicleParams<P>& p, T t_cmd, T omega_mean,
                                          T v) {
  const T scale = v / p.pack_nominal_v;
  T curve = (p.torque_stall * scale) * (1.0 - omega_mean / (p.omega_free * scale));
  curve = select(curve < 0.0, splat<T>(0.0), curve);
  const auto drive_cap = p.current_max * p.torque_per_amp;
  const auto regen_cap = p.regen_current_max * p.torque_per_amp;
  // fmin(drive_cap, curve): a NaN curve gives drive_cap.
  const T upper = select(curve < drive_cap, curve, splat_param<T>(drive_cap));
  return select(t_cmd < -regen_cap, splat_param<T>(-regen_cap),
                select(upper < t_cmd, upper, t_cmd));
}

// Battery-terminal power [W]; the efficiency loses power in both directions.
template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE T electrical_power(const BasicVehicleParams<P>& p, T torque,
                                                T omega_mean) {
  const T p_mech = torque * omega_mean;
  return select(p_mech >= 0.0, p_mech / p.drive_efficiency, p_mech * p.drive_efficiency);
}

// (acceleration command, start-of-step wheel speeds and charge) => (drive budget)
template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE DriveBudget<T> drive_budget(const BasicVehicleParams<P>& p, T accel,
                                                         const PerWheel<T>& omega_w, T soc) {
  const auto axle_mean = [&omega_w](AxleIndex axle) {
    return (omega_w[left_wheel(axle)] + omega_w[right_wheel(axle)]) * 0.5;
  };
  T omega_mean = splat<T>(0.0);  // [rad/s] mean driven wheel speed
  switch (p.layout) {
    case DriveLayout::kRearWheelDrive: omega_mean = axle_mean(kRearAxle); break;
    case DriveLayout::kFrontWheelDrive: omega_mean = axle_mean(kFrontAxle); break;
    case DriveLayout::kAllWheelDrive:
      omega_mean = (axle_mean(kFrontAxle) + axle_mean(kRearAxle)) * 0.5;
      break;
  }
  DriveBudget<T> budget;
  const T t_cmd = accel * p.mass * p.wheel_radius;
  budget.soc = clamp_value(soc, 0.0, 1.0);
  const T ocv = (p.pack_v_full - p.pack_v_empty) * budget.soc + p.pack_v_empty;
  const T p1 = electrical_power(p, esc_torque(p, t_cmd, omega_mean, ocv), omega_mean);
  // V = ocv - I R with P = V I gives V^2 - ocv V + P R = 0; the upper root is
  // the working point. Past the pack's maximum power the voltage settles at
  // half the open-circuit voltage.
  const T rp = p1 * p.pack_internal_resistance;
  const T disc = ocv * ocv - 4.0 * rp;
  const Mask<T> real_root = disc >= 0.0;
  const T root = square_root(select(real_root, disc, splat<T>(0.0)));
  const T sagged = select(real_root, (root + ocv) * 0.5, ocv * 0.5);
  budget.v_pack = select(rp != 0.0, sagged, ocv);
  // One pass at the sagged voltage, no fixed-point iteration.
  budget.torque = esc_torque(p, t_cmd, omega_mean, budget.v_pack);
  budget.pack_current = electrical_power(p, budget.torque, omega_mean) / budget.v_pack;
  budget.esc_saturated = budget.torque != t_cmd;
  return budget;
}

// Read by every derivative evaluation of one step.
template <class T>
struct StepInputs {
  T delta_cmd;  // [rad] servo target, within +-steer_max
  T fx_demand;  // [N] total force the ESC delivers at the patches
  T soc_rate;   // [1/s]
};

template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE StepInputs<T> step_inputs(const BasicVehicleParams<P>& p,
                                                       const Commands<T>& commands,
                                                       const DriveBudget<T>& budget) {
  StepInputs<T> in;
  in.delta_cmd = commands.delta;
  in.fx_demand = budget.torque / p.wheel_radius;
  in.soc_rate = -budget.pack_current / (3600.0 * p.pack_capacity_ah);
  return in;
}

// ---------------------------------------------------------------------------
// The derivative and its parts.

// What both force passes of one derivative evaluation share: everything
// that depends on the state alone and not on the loads.
template <class T>
struct Kinematics {
  T cos_delta;
  T sin_delta;
  T cos_yaw;  // set only in the wheel lanes
  T sin_yaw;
  PerWheel<T> vxw;      // [m/s] wheel centre, body x
  PerWheel<T> vx_safe;  // [m/s] signed, magnitude at least v_eps
  PerWheel<T> alpha;    // [rad] kinematic slip angle
  PerWheel<T> shape;    // [-] MF shape value at the lagged slip angle
  T f_resist;           // [N] drag plus rolling resistance
};

// One force evaluation; forces in the wheel frame.
template <class T>
struct Forces {
  PerWheel<T> alpha;     // [rad] kinematic, not lagged
  PerWheel<T> kappa;     // [-] implied by the delivered fx
  PerWheel<T> fx;        // [N]
  PerWheel<T> fy;        // [N] positive left
  PerWheel<T> fz;        // [N] load used
  PerWheel<T> vx_wheel;  // [m/s] wheel centre, before the v_eps floor
  std::array<Mask<T>, kWheelCount> saturated;
  T ax;             // [m/s^2] external forces over mass, body x
  T fx_long;        // [N] the wheels' longitudinal forces along body x, no lateral
  T ay;             // [m/s^2] body y
  T mz;             // [N m] yaw moment about the CoG, CCW positive
  T transfer_long;  // [N] of the loads used
  T transfer_lat;   // [N]
};

// A wheel's tyre budget at its load: the inputs of the axle split.
template <class T>
struct TyreBudget {
  T fy_pure;              // [N] pure-slip lateral force at the lagged slip angle
  TyreLoadTerms<T> load;  // peaks and slip stiffness at this wheel's load
  T vx_safe;              // [m/s] signed, magnitude at least v_eps
};
template <class T>
using TyreBudgets = std::array<TyreBudget<T>, kWheelCount>;

// Longitudinal force demands [N] on the two wheels of an axle.
template <class T>
struct AxleDemand {
  T left;
  T right;
};

// The two wheels of an axle after the friction budget.
template <class T>
struct AxleForces {
  BasicCombinedForce<T> left;
  BasicCombinedForce<T> right;
};

template <class T>
using Delivered = std::array<BasicCombinedForce<T>, kWheelCount>;

// The wheel lanes' part of kinematics, and both angles' sine and cosine from
// one two-lane sincos: one portable car.
inline void wheel_kinematics_lanes(const Constants& k, const State<double>& q,
                                   Kinematics<double>* kin) {
#if defined(VELQO_VECTOR_LANES)
  using Pair = portable::Lanes<2>::D;
  const SinCos<Pair> angles = PortableMaths::sincos(Pair{q[kSteer], q[kYaw]});
  kin->cos_delta = angles.cos[0];
  kin->sin_delta = angles.sin[0];
  kin->cos_yaw = angles.cos[1];
  kin->sin_yaw = angles.sin[1];
#else
  const SinCos<> delta = PortableMaths::sincos(q[kSteer]);
  const SinCos<> yaw = PortableMaths::sincos(q[kYaw]);
  kin->cos_delta = delta.cos;
  kin->sin_delta = delta.sin;
  kin->cos_yaw = yaw.cos;
  kin->sin_yaw = yaw.sin;
#endif
  const WheelSlipIn in{
      q[kVx], q[kVy], q[kR], q[kSteer], {q[kLag0], q[kLag0 + 1], q[kLag0 + 2], q[kLag0 + 3]}};
  WheelSlipOut out;
  k.lanes->slip(k.wheels, in, &out);
  kin->vxw = out.vxw;
  kin->vx_safe = out.vx_safe;
  kin->alpha = out.alpha;
  kin->shape = out.shape;
}

// (vector) => (kinematics)
template <class M, WheelLayout kLayout, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE Kinematics<T> kinematics(const BasicVehicleParams<P>& p,
                                                      const BasicConstants<P>& k,
                                                      const State<T>& q) {
  const T vx = q[kVx];
  const T vy = q[kVy];
  const T r = q[kR];
  const T delta = q[kSteer];
  Kinematics<T> kin;
  if constexpr (kWheelLanes<M, kLayout, T>) {
    wheel_kinematics_lanes(k, q, &kin);
  } else {
    const SinCos<T> delta_sin_cos = M::sincos(delta);
    kin.cos_delta = delta_sin_cos.cos;
    kin.sin_delta = delta_sin_cos.sin;
    const auto& w = k.wheels;
    for (std::size_t i = 0; i < kWheelCount; ++i) {
      const WheelSlip<T> slip = wheel_slip<M>(
          vx, vy, r, delta, splat_mask<T>(axle_of(i) == kFrontAxle), splat_param<T>(w.offset_x[i]),
          splat_param<T>(w.offset_y[i]), w.v_eps, w.revision, w.v_floor);
      kin.vxw[i] = slip.vxw;
      kin.vx_safe[i] = slip.vx_safe;
      kin.alpha[i] = slip.alpha;
      // The lateral force follows the lagged slip angle, not alpha.
      kin.shape[i] = kernels::mf_shape<M, T>(splat_param<T>(w.b[i]), splat_param<T>(w.c[i]),
                                             splat_param<T>(w.e[i]), q[kLag0 + i]);
    }
  }
  kin.f_resist = resistance<M>(p, rolling_force(p), vx);
  return kin;
}

// (kinematics, loads) => (each wheel's tyre budget; f's alpha, fz and
// vx_wheel). static_pass: the loads are the static ones, whose terms k holds.
template <class M, WheelLayout kLayout, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE TyreBudgets<T> tyre_budgets(const BasicConstants<P>& k,
                                                         const Kinematics<T>& kin,
                                                         const BasicWheelLoads<T>& loads,
                                                         bool static_pass, Forces<T>* f) {
  TyreBudgets<T> budgets;
  if constexpr (kWheelLanes<M, kLayout, T>) {
    if (!static_pass) {
      WheelLoadOut out;
      k.lanes->load(k.wheels, loads.fz, &out);
      for (std::size_t i = 0; i < kWheelCount; ++i) {
        budgets[i].load = {out.fx_max[i], out.fy_max[i], out.c_kappa[i]};
      }
    }
  }
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    const T fz = loads.fz[i];
    if (static_pass) {
      const auto& s = k.static_terms[i];
      budgets[i].load = {splat_param<T>(s.fx_max), splat_param<T>(s.fy_max),
                         splat_param<T>(s.c_kappa)};
    } else if constexpr (!kWheelLanes<M, kLayout, T>) {
      budgets[i].load = load_terms<M, T>(k.wheels, i, fz);
    }
    budgets[i].fy_pure = kernels::pure_lateral_force(budgets[i].load.fy_max, kin.shape[i]);
    budgets[i].vx_safe = kin.vx_safe[i];
    f->alpha[i] = kin.alpha[i];
    f->fz[i] = fz;
    f->vx_wheel[i] = kin.vxw[i];
  }
  return budgets;
}

// One wheel's friction ellipse for the demand fx [N].
template <class M, class T>
VELQO_PORTABLE_ALWAYS_INLINE BasicCombinedForce<T> wheel_ellipse(const TyreBudget<T>& b, T fx) {
  return kernels::friction_ellipse<M, T>(fx, b.fy_pure, b.load.fx_max, b.load.fy_max);
}

template <class T>
VELQO_PORTABLE_ALWAYS_INLINE BasicCombinedForce<T> select_force(Mask<T> m,
                                                                const BasicCombinedForce<T>& a,
                                                                const BasicCombinedForce<T>& b) {
  return {select(m, a.fx, b.fx), select(m, a.fy, b.fy), select(m, a.saturated, b.saturated)};
}

// (axle, its longitudinal demand f_axle [N], per-wheel inputs) => (the
// demands [N] on its two wheels' friction ellipses, first round)
template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE AxleDemand<T> axle_demand(const BasicVehicleParams<P>& p,
                                                       AxleIndex axle, T f_axle,
                                                       const TyreBudgets<T>& budgets) {
  const TyreBudget<T>& l = budgets[left_wheel(axle)];
  const TyreBudget<T>& r = budgets[right_wheel(axle)];
  // Both wheels at one shared rim speed with linear slip: each delivers
  // c_kappa * (omega_r / vx_safe - 1), and the two sum to f_axle.
  const auto spool_demand = [&l, &r, f_axle]() -> AxleDemand<T> {
    const T al = l.load.c_kappa / l.vx_safe;
    const T ar = r.load.c_kappa / r.vx_safe;
    const T denom = al + ar;
    const T omega_r = ((l.load.c_kappa + r.load.c_kappa) + f_axle) / denom;
    // No slip stiffness, or both wheels rolling backwards: no solution.
    const Mask<T> none = denom <= 0.0;
    return {select(none, splat<T>(0.0), al * omega_r - l.load.c_kappa),
            select(none, splat<T>(0.0), ar * omega_r - r.load.c_kappa)};
  };

  switch (p.differential) {
    case Differential::kOpen: {
      // Equal torque first; settle_axle caps it by the weaker wheel.
      const T half = 0.5 * f_axle;
      return {half, half};
    }
    case Differential::kSpool: return spool_demand();
    case Differential::kLsd: {
      const AxleDemand<T> locked = spool_demand();
      // Past its preload the clutch slips and biases a fixed torque to the
      // slower wheel (signed speed).
      const Mask<T> slipping =
          mask_not(magnitude(locked.left - locked.right) * p.wheel_radius <= p.lsd_preload);
      const T half = 0.5 * f_axle;
      const auto bias = 0.5 * p.lsd_preload / p.wheel_radius;
      const Mask<T> left_slower = l.vx_safe < r.vx_safe;
      const Mask<T> left_faster = l.vx_safe > r.vx_safe;
      const T biased_left =
          select(left_slower, half + bias, select(left_faster, half - bias, half));
      const T biased_right =
          select(left_slower, half - bias, select(left_faster, half + bias, half));
      return {select(slipping, biased_left, locked.left),
              select(slipping, biased_right, locked.right)};
    }
  }
  return {splat<T>(0.0), splat<T>(0.0)};
}

// (axle, what its wheels' ellipses delivered for axle_demand, per-wheel
// inputs) => (the axle's two wheel forces)
template <class M, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE AxleForces<T> settle_axle(const BasicVehicleParams<P>& p,
                                                       AxleIndex axle, const AxleForces<T>& first,
                                                       const TyreBudgets<T>& budgets) {
  switch (p.differential) {
    case Differential::kOpen: {
      // Equal torque; the wheel that can take less caps the other.
      AxleForces<T> out = first;
      const Mask<T> left_weaker = magnitude(first.left.fx) < magnitude(first.right.fx);
      const Mask<T> right_weaker = magnitude(first.right.fx) < magnitude(first.left.fx);
      if (any(left_weaker)) {
        out.right = select_force<T>(
            left_weaker, wheel_ellipse<M>(budgets[right_wheel(axle)], first.left.fx), out.right);
      }
      if (any(right_weaker)) {
        out.left = select_force<T>(
            right_weaker, wheel_ellipse<M>(budgets[left_wheel(axle)], first.right.fx), out.left);
      }
      return out;
    }
    case Differential::kSpool:
    case Differential::kLsd: return first;
  }
  // Any other value delivers nothing.
  const BasicCombinedForce<T> nothing{splat<T>(0.0), splat<T>(0.0), splat_mask<T>(false)};
  return {nothing, nothing};
}

// (tyre budgets) => (what each wheel delivers): the four wheels' first
// ellipses as lanes, then each driven axle's differential settles its pair.
// The same bits as deliver_forces_one_by_one.
template <class M>
Delivered<double> deliver_forces_lanes(const VehicleParams& p, const Constants& k,
                                       const StepInputs<double>& in,
                                       const TyreBudgets<double>& budgets) {
  WheelEllipseIn demand;
  for (const AxleIndex axle : {kFrontAxle, kRearAxle}) {
    const AxleDemand<double> d =
        (k.drive_share[axle] != 0.0)
            ? axle_demand(p, axle, k.drive_share[axle] * in.fx_demand, budgets)
            : AxleDemand<double>{0.0, 0.0};
    demand.fx[left_wheel(axle)] = d.left;
    demand.fx[right_wheel(axle)] = d.right;
  }
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    demand.fy[i] = budgets[i].fy_pure;
    demand.fx_max[i] = budgets[i].load.fx_max;
    demand.fy_max[i] = budgets[i].load.fy_max;
  }
  WheelEllipseOut first;
  k.lanes->ellipse(demand, &first);
  Delivered<double> delivered;
  for (const AxleIndex axle : {kFrontAxle, kRearAxle}) {
    const WheelIndex left = left_wheel(axle);
    const WheelIndex right = right_wheel(axle);
    AxleForces<double> split{{first.fx[left], first.fy[left], first.saturated[left]},
                             {first.fx[right], first.fy[right], first.saturated[right]}};
    if (k.drive_share[axle] != 0.0) split = settle_axle<M>(p, axle, split, budgets);
    delivered[left] = split.left;
    delivered[right] = split.right;
  }
  return delivered;
}

// (tyre budgets) => (what each wheel delivers), one wheel at a time.
template <class M, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE Delivered<T> deliver_forces_one_by_one(const BasicVehicleParams<P>& p,
                                                                    const BasicConstants<P>& k,
                                                                    const StepInputs<T>& in,
                                                                    const TyreBudgets<T>& budgets) {
  Delivered<T> delivered;
  for (const AxleIndex axle : {kFrontAxle, kRearAxle}) {
    const WheelIndex left = left_wheel(axle);
    const WheelIndex right = right_wheel(axle);
    // Regeneration is the only brake, so an undriven axle has no longitudinal demand.
    if (k.drive_share[axle] != 0.0) {
      const AxleDemand<T> demand =
          axle_demand(p, axle, k.drive_share[axle] * in.fx_demand, budgets);
      const AxleForces<T> first{wheel_ellipse<M>(budgets[left], demand.left),
                                wheel_ellipse<M>(budgets[right], demand.right)};
      const AxleForces<T> split = settle_axle<M>(p, axle, first, budgets);
      delivered[left] = split.left;
      delivered[right] = split.right;
    } else {
      for (const WheelIndex i : {left, right}) {
        delivered[i] = wheel_ellipse<M>(budgets[i], splat<T>(0.0));
      }
    }
  }
  return delivered;
}

// (kinematics, loads, tyre budgets, delivered forces) => (f's body-frame
// totals and per-wheel fx, fy, kappa, saturated)
template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE void sum_body_forces(const BasicVehicleParams<P>& p,
                                                  const BasicConstants<P>& k,
                                                  const Kinematics<T>& kin,
                                                  const BasicWheelLoads<T>& loads,
                                                  const TyreBudgets<T>& budgets,
                                                  const Delivered<T>& delivered, Forces<T>* f) {
  PerWheel<T> fx_b;
  PerWheel<T> fy_b;
  PerWheel<T> mz_w;
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    // Parallel steer: both front wheels turn by delta; rear wheels use (1, 0).
    const bool front = axle_of(i) == kFrontAxle;
    const T cos_i = front ? kin.cos_delta : splat<T>(1.0);
    const T sin_i = front ? kin.sin_delta : splat<T>(0.0);
    const T fx = delivered[i].fx;
    const T fy = delivered[i].fy;
    fx_b[i] = fx * cos_i - fy * sin_i;
    fy_b[i] = fx * sin_i + fy * cos_i;
    f->fx[i] = fx;
    f->fy[i] = fy;
    f->saturated[i] = delivered[i].saturated;
    mz_w[i] = k.wheels.offset_x[i] * fy_b[i] - k.wheels.offset_y[i] * fx_b[i];
    const T c_kappa = budgets[i].load.c_kappa;
    f->kappa[i] = select(c_kappa > 0.0, fx / c_kappa, splat<T>(0.0));
  }
  // Paired by axle; the pairing is part of the result's bits.
  const auto axle_paired_sum = [](const PerWheel<T>& v) {
    return (v[kFrontLeft] + v[kFrontRight]) + (v[kRearLeft] + v[kRearRight]);
  };
  const T fx_body = axle_paired_sum(fx_b);
  const T fy_body = axle_paired_sum(fy_b);
  const T mz = axle_paired_sum(mz_w);

  f->fx_long = (f->fx[kFrontLeft] * kin.cos_delta + f->fx[kFrontRight] * kin.cos_delta) +
               (f->fx[kRearLeft] + f->fx[kRearRight]);
  f->ax = (fx_body - kin.f_resist) / p.mass;
  f->ay = fy_body / p.mass;
  f->mz = mz;
  f->transfer_long = loads.transfer_long;
  f->transfer_lat = loads.transfer_lat;
}

// (kinematics, loads) => (forces, every field). Three stages: each wheel's
// tyre budget at its load, what the friction ellipses deliver after the
// differentials, and the body-frame totals.
template <class M, WheelLayout kLayout, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE void evaluate_forces(const BasicVehicleParams<P>& p,
                                                  const BasicConstants<P>& k,
                                                  const StepInputs<T>& in, const Kinematics<T>& kin,
                                                  const BasicWheelLoads<T>& loads, bool static_pass,
                                                  Forces<T>* f) {
  const TyreBudgets<T> budgets = tyre_budgets<M, kLayout>(k, kin, loads, static_pass, f);
  Delivered<T> delivered;
  if constexpr (kWheelLanes<M, kLayout, T>) {
    delivered = deliver_forces_lanes<M>(p, k, in, budgets);
  } else {
    delivered = deliver_forces_one_by_one<M>(p, k, in, budgets);
  }
  sum_body_forces(p, k, kin, loads, budgets, delivered, f);
}

// The static loads as values of T.
template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE BasicWheelLoads<T> static_loads_of(const BasicWheelLoads<P>& s) {
  BasicWheelLoads<T> out;
  for (std::size_t i = 0; i < kWheelCount; ++i) out.fz[i] = splat_param<T>(s.fz[i]);
  out.fz_front = splat_param<T>(s.fz_front);
  out.fz_rear = splat_param<T>(s.fz_rear);
  out.transfer_long = splat_param<T>(s.transfer_long);
  out.transfer_lat = splat_param<T>(s.transfer_lat);
  if constexpr (std::is_same_v<T, P>) {
    out.wheel_lifted = s.wheel_lifted;  // each car's own
  } else {
    out.wheel_lifted = splat_mask<T>(s.wheel_lifted);
  }
  return out;
}

// R2: (vector, kinematics, forces of the evaluation) => (d's velocity rows
// blended with the kinematic model's, and the lags' rates), below the
// low-speed band (low_speed.hpp).
template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE void blend_low_speed(const BasicVehicleParams<P>& p,
                                                  const BasicConstants<P>& k, const State<T>& q,
                                                  const Kinematics<T>& kin, const Forces<T>& f,
                                                  State<T>* d) {
  const auto& band = k.band;
  const T vx = q[kVx];
  const T w = dynamic_weight(band, vx);
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    (*d)[kLag0 + i] = blended_relaxation_rate(band, w, f.alpha[i], q[kLag0 + i], f.vx_wheel[i],
                                              k.wheels.relax_length[i]);
  }
  // The kinematic model: the wheels' longitudinal forces without any lateral
  // force, and the servo's steer rate in the curvature's rate.
  const T ax_kinematic = (f.fx_long - kin.f_resist) / p.mass;
  const T tan_delta = kin.sin_delta / kin.cos_delta;
  const T steer_rate = clamp_value(q[kSteerRate], -p.steer_rate_max, p.steer_rate_max);
  const T curvature_rate =
      tan_delta * ax_kinematic + (vx * steer_rate) / (kin.cos_delta * kin.cos_delta);
  const KinematicRates<T> kinematic =
      kinematic_rates(band, vx, q[kVy], q[kR], tan_delta, curvature_rate);
  (*d)[kVx] = blend(w, (*d)[kVx], ax_kinematic);
  (*d)[kVy] = blend(w, (*d)[kVy], kinematic.vy);
  (*d)[kR] = blend(w, (*d)[kR], kinematic.r);
}

// (vector, step inputs) => (its derivative, the forces of the evaluation)
template <class M, WheelLayout kLayout, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE State<T> derivative(const BasicVehicleParams<P>& p,
                                                 const BasicConstants<P>& k,
                                                 const StepInputs<T>& in, const State<T>& q,
                                                 Forces<T>* f) {
  const T vx = q[kVx];
  const T vy = q[kVy];
  const T r = q[kR];

  // One pass from the static loads closes the load-transfer loop; nothing is
  // carried over from an earlier evaluation.
  const Kinematics<T> kin = kinematics<M, kLayout>(p, k, q);
  Forces<T> first;
  evaluate_forces<M, kLayout>(p, k, in, kin, static_loads_of<T>(k.statics), true, &first);
  const BasicWheelLoads<T> loads = kernels::quasi_static_loads(p, first.ax, first.ay);
  evaluate_forces<M, kLayout>(p, k, in, kin, loads, false, f);

  State<T> d;
  d[kVx] = f->ax + r * vy;
  d[kVy] = f->ay - vx * r;
  d[kR] = f->mz / p.izz;
  if (k.revision == Revision::kR2) {
    blend_low_speed(p, k, q, kin, *f, &d);
  } else {
    for (std::size_t i = 0; i < kWheelCount; ++i) {
      d[kLag0 + i] = kernels::relaxation_rate(f->alpha[i], q[kLag0 + i], f->vx_wheel[i],
                                              k.wheels.relax_length[i]);
    }
  }
  // Servo: delta'' = wn^2 (delta_cmd - delta) - 2 zeta wn delta', a damped
  // oscillator settling at delta_cmd that overshoots for zeta < 1. Its velocity
  // is unbounded; only the angle's rate is slew-limited below.
  const auto wn = p.steer_bandwidth;
  d[kSteerRate] =
      (in.delta_cmd - q[kSteer]) * (wn * wn) - ((2.0 * p.steer_damping) * wn) * q[kSteerRate];
  d[kSoc] = in.soc_rate;
  T cos_yaw;
  T sin_yaw;
  if constexpr (kWheelLanes<M, kLayout, T>) {
    cos_yaw = kin.cos_yaw;
    sin_yaw = kin.sin_yaw;
  } else {
    const SinCos<T> yaw_sin_cos = M::sincos(q[kYaw]);
    cos_yaw = yaw_sin_cos.cos;
    sin_yaw = yaw_sin_cos.sin;
  }
  d[kX] = cos_yaw * vx - sin_yaw * vy;
  d[kY] = sin_yaw * vx + cos_yaw * vy;
  d[kYaw] = r;
  d[kSteer] = clamp_value(q[kSteerRate], -p.steer_rate_max, p.steer_rate_max);
  return d;
}

// derivative, out of line but for double: inlined into every stage of the
// integrator, the function grows too large for the instruction cache (lanes)
// and to compile in reasonable time (dual numbers). A block kernel compiled
// for a wider instruction set specialises it with its own target.
template <class T>
inline constexpr bool kOutlineDerivative = !std::is_same_v<T, double>;

template <class M, WheelLayout kLayout, class T, class P>
VELQO_PORTABLE_NOINLINE State<T> derivative_outlined(const BasicVehicleParams<P>& p,
                                                     const BasicConstants<P>& k,
                                                     const StepInputs<T>& in, const State<T>& q,
                                                     Forces<T>* f) {
  return derivative<M, kLayout>(p, k, in, q, f);
}

template <class M, WheelLayout kLayout, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE State<T> evaluate_derivative(const BasicVehicleParams<P>& p,
                                                          const BasicConstants<P>& k,
                                                          const StepInputs<T>& in,
                                                          const State<T>& q, Forces<T>* f) {
  if constexpr (kOutlineDerivative<T>) {
    return derivative_outlined<M, kLayout>(p, k, in, q, f);
  } else {
    return derivative<M, kLayout>(p, k, in, q, f);
  }
}

// ---------------------------------------------------------------------------
// A whole step.

// What the start of a step decided.
template <class T>
struct StepStart {
  Commands<T> commands;
  DriveBudget<T> budget;
  StepInputs<T> inputs;
};

// (y at the start, the start-of-step wheel speeds, the commands) => what
// the start of the step decides; y[kSoc] leaves within [0, 1].
template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE StepStart<T> start_step(const BasicVehicleParams<P>& p,
                                                     Revision revision, const PerWheel<T>& omega_w,
                                                     T steer_cmd, T accel_cmd, State<T>& y) {
  StepStart<T> start;
  start.commands = limit_body_commands(p, revision, steer_cmd, accel_cmd, y[kVx]);
  start.budget = drive_budget(p, start.commands.accel, omega_w, y[kSoc]);
  start.inputs = step_inputs(p, start.commands, start.budget);
  y[kSoc] = start.budget.soc;
  return start;
}

// (y at the start, the start-of-step wheel speeds, the commands) => y at the
// end within its limits, yaw unwrapped. y[kSoc] enters as the state holds it
// and leaves within [0, 1].
template <class M, WheelLayout kLayout, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE StepStart<T> integrate_step(const BasicVehicleParams<P>& p,
                                                         const BasicConstants<P>& k,
                                                         Integrator scheme,
                                                         const PerWheel<T>& omega_w, T steer_cmd,
                                                         T accel_cmd, State<T>& y, double dt) {
  const StepStart<T> start = start_step(p, k.revision, omega_w, steer_cmd, accel_cmd, y);
  integrate(scheme, y, dt, kNVel, [&](const State<T>& q) VELQO_PORTABLE_LAMBDA_INLINE {
    Forces<T> scratch;
    return evaluate_derivative<M, kLayout>(p, k, start.inputs, q, &scratch);
  });
  // Travel limit once per step; within the stages the angle is free.
  const Mask<T> above = y[kSteer] > p.steer_max;
  const Mask<T> below = y[kSteer] < -p.steer_max;
  y[kSteerRate] = select(either(above, below), splat<T>(0.0), y[kSteerRate]);
  y[kSteer] = select(above, splat_param<T>(p.steer_max),
                     select(below, splat_param<T>(-p.steer_max), y[kSteer]));
  y[kSoc] = clamp_value(y[kSoc], 0.0, 1.0);
  return start;
}

// One more evaluation at the end state (yaw unwrapped): the wheel speeds, the
// loads and the diagnostics come from it.
template <class T>
struct StepEnd {
  Forces<T> forces;
  State<T> rates;  // the derivative at the end state
};

template <class M, WheelLayout kLayout, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE StepEnd<T> end_of_step(const BasicVehicleParams<P>& p,
                                                    const BasicConstants<P>& k,
                                                    const StepInputs<T>& in, const State<T>& y) {
  StepEnd<T> end;
  end.rates = evaluate_derivative<M, kLayout>(p, k, in, y, &end.forces);
  return end;
}

// (the derivative at the end state, the end state) => the specific forces
// [m/s^2] (ax, ay): the velocity derivative less its rotating-frame term.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE std::array<T, 2> specific_forces(const State<T>& rates,
                                                              const State<T>& y) {
  return {rates[kVx] - y[kVy] * y[kR], rates[kVy] + y[kVx] * y[kR]};
}

// The rolling speed [rad/s] the slip ratio implies: omega r = (1 + kappa) vx.
template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE PerWheel<T> wheel_speeds(const BasicVehicleParams<P>& p,
                                                      const Forces<T>& f) {
  PerWheel<T> omega_w;
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    omega_w[i] = ((1.0 + f.kappa[i]) * f.vx_wheel[i]) / p.wheel_radius;
  }
  return omega_w;
}

// Lane i of the end of a step into one car's state (i = 0 for double); yaw
// already wrapped. Lanes by reference: a copy out of line, compiled without
// the kernel's instruction set, would take wide lanes by value in other
// registers than the kernel passes them in.
template <class T>
void write_state(const State<T>& y, const T& yaw, const PerWheel<T>& omega_w, const Forces<T>& f,
                 const T& v_pack, std::size_t i, VehicleState& s) {
  s.vel_body = {lane(y[kVx], i), lane(y[kVy], i), 0.0};
  s.rates = {0.0, 0.0, lane(y[kR], i)};
  for (std::size_t w = 0; w < kWheelCount; ++w) s.alpha_lag[w] = lane(y[kLag0 + w], i);
  s.pos.x = lane(y[kX], i);
  s.pos.y = lane(y[kY], i);
  s.yaw = lane(yaw, i);
  s.steer = lane(y[kSteer], i);
  s.steer_rate = lane(y[kSteerRate], i);
  s.soc = lane(y[kSoc], i);
  s.pack_v = lane(v_pack, i);
  for (std::size_t w = 0; w < kWheelCount; ++w) {
    s.omega_w[w] = lane(omega_w[w], i);
    s.Fz[w] = lane(f.fz[w], i);
  }
}

// Lane i into one car's diagnostics: end-state forces and loads; drive
// torque, current and flags describe the start of the step.
template <class T>
void write_diagnostics(const StepStart<T>& start, const State<T>& y, const StepEnd<T>& end,
                       std::size_t i, StepDiagnostics& out) {
  const Forces<T>& f = end.forces;
  reset_diagnostics(out, Tier::L2_DoubleTrack);
  for (std::size_t w = 0; w < kWheelCount; ++w) {
    out.alpha[w] = lane(f.alpha[w], i);
    out.kappa[w] = lane(f.kappa[w], i);
    out.fx[w] = lane(f.fx[w], i);
    out.fy[w] = lane(f.fy[w], i);
    out.fz[w] = lane(f.fz[w], i);
    out.tyre_saturated[w] = lane(f.saturated[w], i) != 0;
  }
  out.alpha_front = (out.alpha[kFrontLeft] + out.alpha[kFrontRight]) * 0.5;
  out.alpha_rear = (out.alpha[kRearLeft] + out.alpha[kRearRight]) * 0.5;
  out.fy_front = out.fy[kFrontLeft] + out.fy[kFrontRight];
  out.fy_rear = out.fy[kRearLeft] + out.fy[kRearRight];
  out.fz_front = out.fz[kFrontLeft] + out.fz[kFrontRight];
  out.fz_rear = out.fz[kRearLeft] + out.fz[kRearRight];
  const std::array<T, 2> specific = specific_forces(end.rates, y);
  out.ax = lane(specific[0], i);
  out.ay = lane(specific[1], i);
  out.load_transfer_long = lane(f.transfer_long, i);
  out.load_transfer_lat = lane(f.transfer_lat, i);
  out.drive_torque = lane(start.budget.torque, i);
  out.pack_current = lane(start.budget.pack_current, i);
  out.steer_saturated = lane(start.commands.steer_saturated, i) != 0;
  out.accel_saturated = lane(start.commands.accel_saturated, i) != 0;
  out.speed_saturated = lane(start.commands.speed_saturated, i) != 0;
  out.esc_saturated = lane(start.budget.esc_saturated, i) != 0;
}

// The integrated vector of one car's state, as values of T (constants for a
// type carrying derivatives).
template <class T>
State<T> state_vector(const VehicleState& s) {
  State<T> y;
  y[kVx] = T(s.vel_body.x);
  y[kVy] = T(s.vel_body.y);
  y[kR] = T(s.rates.z);
  for (std::size_t i = 0; i < kWheelCount; ++i) y[kLag0 + i] = T(s.alpha_lag[i]);
  y[kSteerRate] = T(s.steer_rate);
  y[kSoc] = T(s.soc);
  y[kX] = T(s.pos.x);
  y[kY] = T(s.pos.y);
  y[kYaw] = T(s.yaw);
  y[kSteer] = T(s.steer);
  return y;
}

// One car's whole step: (state, input, dt) => (state, diagnostics when out
// is not null).
template <class M, WheelLayout kLayout>
void step_one_car(const VehicleParams& p, const Constants& k, Integrator scheme, VehicleState& s,
                  const DriveInput& u, double dt, StepDiagnostics* out) {
  State<double> y = state_vector<double>(s);
  const PerWheel<double> omega_w = s.omega_w;
  const StepStart<double> start =
      integrate_step<M, kLayout>(p, k, scheme, omega_w, u.steer_cmd, u.accel_cmd, y, dt);
  // Wheel speeds and loads come from one more evaluation at the end state
  // (yaw unwrapped); it runs with or without diagnostics.
  const StepEnd<double> end = end_of_step<M, kLayout>(p, k, start.inputs, y);
  write_state(y, kernels::wrap_to_pi<M>(y[kYaw]), wheel_speeds(p, end.forces), end.forces,
              start.budget.v_pack, 0, s);
  if (out != nullptr) write_diagnostics(start, y, end, 0, *out);
}

}  // namespace velqo::internal::l2
