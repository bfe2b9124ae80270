// The single-track tier's formulas, written once over the value type T: the
// model's own step instantiates them with double (one car), the block kernel
// with lanes (several cars side by side, l1_bicycle_rows.cpp). Every
// comparison that picks a branch goes through select on a mask, every maths
// call through the policy M (velqo/maths.hpp) on T. The parameters' number
// type P is double, or T itself when the step is differentiated with respect
// to the parameters (the constants derived from them then carry their
// derivatives too). Private to the core.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

#include "command_limits.hpp"
#include "l1_axle_tyres.hpp"
#include "low_speed.hpp"
#include "models_internal.hpp"
#include "resistance.hpp"
#include "tier_values.hpp"
#include "velqo/conventions.hpp"
#include "velqo/integrator.hpp"
#include "velqo/maths.hpp"
#include "velqo/params.hpp"
#include "velqo/portable/lanes.hpp"
#include "velqo/revision.hpp"
#include "velqo/state.hpp"

namespace velqo::internal::l1 {

enum : std::size_t { kVx = 0, kVy = 1, kR = 2, kX = 3, kY = 4, kYaw = 5, kN = 6, kNVel = 3 };

template <class T>
using State = std::array<T, kN>;

// How the portable scalar step computes the two axles' slip angles: side by
// side in one two-lane atan2 (the model's own step; each lane gives the
// scalar routine's bits), or one axle at a time as written (the reference
// form the tests hold it to). Both give the same bits.
enum class AxleLayout { kPaired, kOneByOne };

// The same for every car of one parameter set.
template <class P>
struct BasicSharedConstants {
  P fz_front;    // [N] static front axle load
  P fz_rear;     // [N] static rear axle load
  P roll_force;  // [N] rolling resistance at full tanh
  Revision revision;
  Tyres tyres;
  BasicAxleTyres<P> axle;  // front, rear
  // R2 only.
  BasicLowSpeedBand<P> band;
  P f_max;          // [N] the whole car's friction limit: the axles' fy_max summed
  P f_max_squared;  // [N^2]
};

using SharedConstants = BasicSharedConstants<double>;

template <class M, class P>
BasicSharedConstants<P> shared_constants(const BasicVehicleParams<P>& p, Revision revision,
                                         Tyres tyres) {
  BasicSharedConstants<P> sc;
  const P weight = kGravity * p.mass;
  // Not static_loads(p): it multiplies by the inverse wheelbase, which differs
  // from this division in the last bit on an axle for about a quarter of
  // parameter sets, and would change L1's reference hashes.
  sc.fz_front = (weight * p.lr) / (p.lf + p.lr);
  sc.fz_rear = (weight * p.lf) / (p.lf + p.lr);
  sc.axle[0] = axle_tyre<M>(tyres, p.tyre_front, p.c_alpha_f, p.mu_clip, sc.fz_front);
  sc.axle[1] = axle_tyre<M>(tyres, p.tyre_rear, p.c_alpha_r, p.mu_clip, sc.fz_rear);
  sc.roll_force = rolling_force(p);
  sc.revision = revision;
  sc.tyres = tyres;
  sc.band = low_speed_band(p.v_eps, p.lf, p.lr);
  sc.f_max = sc.axle[0].fy_max + sc.axle[1].fy_max;
  sc.f_max_squared = sc.f_max * sc.f_max;
  return sc;
}

// The commands after their limits, per car, computed once per step and read
// by every derivative evaluation.
template <class T>
struct Commands {
  T delta;  // [rad] clipped steer command
  T cos_delta;
  T sin_delta;
  T fx_drive;  // [N] mass times the limited acceleration
  Mask<T> steer_saturated;
  Mask<T> accel_saturated;
  Mask<T> speed_saturated;
};

// (steer_cmd, accel_cmd, vx at the start) => Commands, limited as the
// revision limits them.
template <class M, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE Commands<T> limit_commands(const BasicVehicleParams<P>& p,
                                                        const BasicSharedConstants<P>& sc,
                                                        T steer_cmd, T accel_cmd, T vx) {
  const LimitedCommands<T> limited =
      internal::limit_body_commands(p, sc.revision, steer_cmd, accel_cmd, vx);
  Commands<T> c;
  c.delta = limited.delta;
  c.steer_saturated = limited.steer_saturated;
  c.accel_saturated = limited.accel_saturated;
  c.speed_saturated = limited.speed_saturated;
  const SinCos<T> delta_sin_cos = M::sincos(c.delta);
  c.cos_delta = delta_sin_cos.cos;
  c.sin_delta = delta_sin_cos.sin;
  c.fx_drive = p.mass * limited.accel;
  return c;
}

// Written by a derivative evaluation that reports.
template <class T>
struct Forces {
  T alpha_f;  // [rad]
  T alpha_r;  // [rad]
  T fy_f;     // [N] clipped
  T fy_r;     // [N] clipped
  Mask<T> front_saturated;
  Mask<T> rear_saturated;
};

// The two slip angles before the steer angle is taken off the front one.
template <class M, AxleLayout kLayout, class T>
VELQO_PORTABLE_ALWAYS_INLINE std::array<T, 2> axle_angles(T vy_front, T vy_rear, T vx_safe) {
#if defined(VELQO_VECTOR_LANES)
  if constexpr (kLayout == AxleLayout::kPaired && std::is_same_v<T, double> &&
                std::is_same_v<M, PortableMaths>) {
    using AxlePair = portable::Lanes<2>::D;
    const AxlePair angles = M::atan2(AxlePair{vy_front, vy_rear}, AxlePair{vx_safe, vx_safe});
    return {angles[0], angles[1]};
  }
#endif
  return {M::atan2(vy_front, vx_safe), M::atan2(vy_rear, vx_safe)};
}

// The two axles' lateral tyre forces [N] in the model's tyres.
template <class T>
struct AxleLateral {
  AxleForce<T> front;
  AxleForce<T> rear;
};

template <class M, class Tyre, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE AxleLateral<T> axle_lateral(const BasicSharedConstants<P>& sc,
                                                         T alpha_f, T alpha_r) {
  return {Tyre::template lateral<M>(sc.tyres, sc.axle[0], alpha_f),
          Tyre::template lateral<M>(sc.tyres, sc.axle[1], alpha_r)};
}

// Newton-Euler in the body frame, and the world-frame position rates.
template <class M, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE State<T> planar_rates(const BasicVehicleParams<P>& p,
                                                   const Commands<T>& c, const State<T>& q, T fx,
                                                   T fy_f, T fy_r, T f_resist) {
  const T vx = q[kVx];
  const T vy = q[kVy];
  const T r = q[kR];
  const SinCos<T> yaw_sin_cos = M::sincos(q[kYaw]);
  const T cos_yaw = yaw_sin_cos.cos;
  const T sin_yaw = yaw_sin_cos.sin;

  State<T> d;
  d[kVx] = ((fx - c.sin_delta * fy_f) - f_resist) / p.mass + vy * r;
  d[kVy] = (c.cos_delta * fy_f + fy_r) / p.mass - vx * r;
  d[kR] = ((p.lf * fy_f) * c.cos_delta - p.lr * fy_r) / p.izz;
  d[kX] = vx * cos_yaw - vy * sin_yaw;
  d[kY] = vx * sin_yaw + vy * cos_yaw;
  d[kYaw] = r;
  return d;
}

template <class T>
VELQO_PORTABLE_ALWAYS_INLINE void report_forces(T alpha_f, T alpha_r, const AxleLateral<T>& lateral,
                                                Forces<T>* f) {
  if (f != nullptr) {
    f->alpha_f = alpha_f;
    f->alpha_r = alpha_r;
    f->fy_f = lateral.front.fy;
    f->fy_r = lateral.rear.fy;
    f->front_saturated = lateral.front.saturated;
    f->rear_saturated = lateral.rear.saturated;
  }
}

// R1: (q, commands) => dq/dt, and the forces when f is not null.
template <class M, AxleLayout kLayout, class Tyre, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE State<T> derivative_r1(const BasicVehicleParams<P>& p,
                                                    const BasicSharedConstants<P>& sc,
                                                    const Commands<T>& c, const State<T>& q,
                                                    Forces<T>* f) {
  const T vx = q[kVx];
  const T vy = q[kVy];
  const T r = q[kR];

  // Keeps the sign of vx, so reversing measures the slip angles from the
  // forward direction.
  const T vx_safe = speed_floor(vx, p.v_eps);
  const std::array<T, 2> angles = axle_angles<M, kLayout>(vy + p.lf * r, vy - p.lr * r, vx_safe);
  const T alpha_f = angles[0] - c.delta;
  const T alpha_r = angles[1];
  const AxleLateral<T> lateral = axle_lateral<M, Tyre>(sc, alpha_f, alpha_r);
  const T f_resist = resistance<M>(p, sc.roll_force, vx);

  report_forces(alpha_f, alpha_r, lateral, f);
  return planar_rates<M>(p, c, q, c.fx_drive, lateral.front.fy, lateral.rear.fy, f_resist);
}

// R2's drive force [N] within the friction circle of the whole car, the
// lateral forces first. The tyres' total force in the body frame is
// (fx - sin(delta) fy_f, cos(delta) fy_f + fy_r); its magnitude is kept
// within f_max = mu_clip (fz_front + fz_rear) by limiting fx alone. Each
// axle's lateral force is within its own limit, so the lateral forces alone
// fit and the interval contains 0: no force appears where none was
// commanded (0 is kept in it against rounding).
template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE T friction_limited_drive(const BasicSharedConstants<P>& sc,
                                                      const Commands<T>& c, T fy_f, T fy_r) {
  const T lateral_along_x = c.sin_delta * fy_f;
  const T lateral_across = c.cos_delta * fy_f + fy_r;
  const T room = sc.f_max_squared - lateral_across * lateral_across;
  const T budget = square_root(select(room > 0.0, room, splat<T>(0.0)));
  const T low = lateral_along_x - budget;
  const T high = lateral_along_x + budget;
  const T fx_low = select(low > 0.0, splat<T>(0.0), low);
  const T fx_high = select(high < 0.0, splat<T>(0.0), high);
  return select(c.fx_drive < fx_low, fx_low, select(fx_high < c.fx_drive, fx_high, c.fx_drive));
}

// R2: R1 made sound at rest, at low speed and in reverse (low_speed.hpp),
// with the drive force limited by the friction circle. The dynamic
// derivative is R1's wherever |vx| >= v_hi and the friction limit is idle.
template <class M, class Tyre, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE State<T> derivative_r2(const BasicVehicleParams<P>& p,
                                                    const BasicSharedConstants<P>& sc,
                                                    const Commands<T>& c, const State<T>& q,
                                                    Forces<T>* f) {
  const BasicLowSpeedBand<P>& band = sc.band;
  const T vx = q[kVx];
  const T vy = q[kVy];
  const T r = q[kR];

  const T alpha_f = travel_angle<M>(vy + p.lf * r, vx, band.v_lo) - steer_from_travel(vx, c.delta);
  const T alpha_r = travel_angle<M>(vy - p.lr * r, vx, band.v_lo);
  const AxleLateral<T> lateral = axle_lateral<M, Tyre>(sc, alpha_f, alpha_r);
  const T f_resist = resistance<M>(p, sc.roll_force, vx);
  const T fx = friction_limited_drive(sc, c, lateral.front.fy, lateral.rear.fy);
  State<T> d = planar_rates<M>(p, c, q, fx, lateral.front.fy, lateral.rear.fy, f_resist);

  // The kinematic model: no lateral tyre force, the drive force within the
  // whole car's friction limit, the steer constant within the step.
  const T ax_kinematic = (clamp_value(c.fx_drive, -sc.f_max, sc.f_max) - f_resist) / p.mass;
  const T tan_delta = c.sin_delta / c.cos_delta;
  const KinematicRates<T> kinematic =
      kinematic_rates(band, vx, vy, r, tan_delta, tan_delta * ax_kinematic);
  const T w = dynamic_weight(band, vx);
  d[kVx] = blend(w, d[kVx], ax_kinematic);
  d[kVy] = blend(w, d[kVy], kinematic.vy);
  d[kR] = blend(w, d[kR], kinematic.r);

  report_forces(alpha_f, alpha_r, lateral, f);
  return d;
}

// (q, commands) => dq/dt in the model's revision, and the forces when f is
// not null.
template <class M, AxleLayout kLayout, class Tyre = ChosenAxleTyre, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE State<T> derivative(const BasicVehicleParams<P>& p,
                                                 const BasicSharedConstants<P>& sc,
                                                 const Commands<T>& c, const State<T>& q,
                                                 Forces<T>* f) {
  if (sc.revision == Revision::kR2) return derivative_r2<M, Tyre>(p, sc, c, q, f);
  return derivative_r1<M, kLayout, Tyre>(p, sc, c, q, f);
}

// derivative, out of line for a type carrying derivatives: inlined into
// every stage of the integrator, both revisions of the dual-number step take
// most of a minute to compile. double and lanes keep it inline, for the
// speed of the step and the block kernels, but for MF-lite lanes: their
// arctangents and sines inlined into every stage would triple the block
// kernels' compile time (a kernel compiled for a wider instruction set
// specialises it with its own target).
template <class T, class Tyre>
inline constexpr bool kOutlineDerivative =
    !std::is_same_v<T, double> &&
    (!portable::detail::kIsLanes<T> || std::is_same_v<Tyre, MfLiteAxleTyre>);

template <class M, AxleLayout kLayout, class Tyre, class T, class P>
VELQO_PORTABLE_NOINLINE State<T> derivative_outlined(const BasicVehicleParams<P>& p,
                                                     const BasicSharedConstants<P>& sc,
                                                     const Commands<T>& c, const State<T>& q) {
  return derivative<M, kLayout, Tyre>(p, sc, c, q, static_cast<Forces<T>*>(nullptr));
}

// (y at the start, commands) => y at the end, unwrapped.
template <class M, AxleLayout kLayout, class Tyre = ChosenAxleTyre, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE void integrate_step(const BasicVehicleParams<P>& p,
                                                 const BasicSharedConstants<P>& sc,
                                                 const Commands<T>& c, Integrator scheme,
                                                 State<T>& y, double dt) {
  integrate(scheme, y, dt, kNVel, [&](const State<T>& q) VELQO_PORTABLE_LAMBDA_INLINE {
    if constexpr (kOutlineDerivative<T, Tyre>) {
      return derivative_outlined<M, kLayout, Tyre>(p, sc, c, q);
    } else {
      return derivative<M, kLayout, Tyre>(p, sc, c, q, static_cast<Forces<T>*>(nullptr));
    }
  });
}

// What the diagnostics report, from one more evaluation at the integrated
// (unwrapped) end state; it never touches the state.
template <class T>
struct Report {
  Forces<T> forces;
  T ax;  // [m/s^2] body-frame acceleration
  T ay;  // [m/s^2]
};

template <class M, AxleLayout kLayout, class Tyre = ChosenAxleTyre, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE Report<T> report(const BasicVehicleParams<P>& p,
                                              const BasicSharedConstants<P>& sc,
                                              const Commands<T>& c, const State<T>& y) {
  Report<T> out;
  const State<T> d = derivative<M, kLayout, Tyre>(p, sc, c, y, &out.forces);
  out.ax = d[kVx] - y[kVy] * y[kR];
  out.ay = d[kVy] + y[kVx] * y[kR];
  return out;
}

// Lane i of a report into one car's diagnostics record (i = 0 for double).
template <class T, class P>
void write_diagnostics(const BasicSharedConstants<P>& sc, const Commands<T>& c, const Report<T>& r,
                       std::size_t i, StepDiagnostics& out) {
  reset_diagnostics(out, Tier::L1_Bicycle);
  out.alpha_front = lane(r.forces.alpha_f, i);
  out.alpha_rear = lane(r.forces.alpha_r, i);
  out.fy_front = lane(r.forces.fy_f, i);
  out.fy_rear = lane(r.forces.fy_r, i);
  out.fz_front = lane(sc.fz_front, i);
  out.fz_rear = lane(sc.fz_rear, i);
  out.ax = lane(r.ax, i);
  out.ay = lane(r.ay, i);
  const bool front = lane(r.forces.front_saturated, i) != 0;
  const bool rear = lane(r.forces.rear_saturated, i) != 0;
  out.tyre_saturated = {front, front, rear, rear};
  out.steer_saturated = lane(c.steer_saturated, i) != 0;
  out.accel_saturated = lane(c.accel_saturated, i) != 0;
  out.speed_saturated = lane(c.speed_saturated, i) != 0;
}

}  // namespace velqo::internal::l1
