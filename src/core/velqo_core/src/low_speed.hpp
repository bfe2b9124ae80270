// The low-speed terms of model revision R2, written once over the value type
// (double, lanes of cars, or a type carrying derivatives) and shared by the
// single-track and double-track tiers. Private to the core.
//
// Below a speed band the tyre formulas have nothing sound to say: slip
// angles divide by a vanishing speed, so R1 floors the speed at v_eps and a
// parked car with its wheels steered feels a slip angle of -steer. R2 blends
// the dynamic derivative into that of the kinematic single-track model
// (Rajamani, Vehicle Dynamics and Control, 2nd ed., sec. 2.2; the blend as in
// Kong et al., "Kinematic and dynamic vehicle models for autonomous driving
// control design", IV 2015) with a weight that is 0 below the band, 1 above
// it, and continuously differentiable in between, so Jacobians stay finite.
#pragma once

#include "tier_values.hpp"

namespace velqo::internal {

// The band [m/s] of body speed |vx| over which R2 hands over from the
// kinematic model to the dynamic one, scaled from the slip-angle floor v_eps
// (0.3 to 1.0 m/s for the default 0.5 m/s). At v_hi = 2 v_eps the floor is
// long inactive, so above the band the dynamic formulas are R1's.
// P: the parameters' number type (velqo/params.hpp).
template <class P>
struct BasicLowSpeedBand {
  P v_lo;       // [m/s] 0.6 v_eps: kinematic at and below
  P v_hi;       // [m/s] 2 v_eps: dynamic at and above
  P inv_width;  // [s/m] 1 / (v_hi - v_lo)
  P tau;        // [s] time constant pulling vy and r onto their kinematic values
  P lr_over_l;  // [-] lr / wheelbase
  P lr;         // [m] CoG to rear axle
  P wheelbase;  // [m]
};

using LowSpeedBand = BasicLowSpeedBand<double>;

template <class P>
BasicLowSpeedBand<P> low_speed_band(P v_eps, P lf, P lr) {
  BasicLowSpeedBand<P> band;
  band.v_lo = 0.6 * v_eps;
  band.v_hi = 2.0 * v_eps;
  band.inv_width = 1.0 / (band.v_hi - band.v_lo);
  band.wheelbase = lf + lr;
  // One wheelbase travelled at the top of the band: slow against the tyre
  // dynamics it blends with, quick against a manoeuvre.
  band.tau = band.wheelbase / band.v_hi;
  band.lr_over_l = lr / band.wheelbase;
  band.lr = lr;
  return band;
}

// The dynamic model's weight w(|vx|) in [0, 1]: the smoothstep s^2 (3 - 2 s)
// of the position s in the band, whose slope vanishes at both ends. Exactly
// 0 below the band and exactly 1 above it (a NaN speed gives NaN).
template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE T dynamic_weight(const BasicLowSpeedBand<P>& band, T vx) {
  const T s = clamp_value((magnitude(vx) - band.v_lo) * band.inv_width, 0.0, 1.0);
  return (s * s) * (3.0 - 2.0 * s);
}

// w dynamic + (1 - w) kinematic; exactly one of them where w is 0 or 1, so
// above the band R2's derivative carries R1's bits, zero signs included.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T blend(T w, T dynamic, T kinematic) {
  return select(w == 1.0, dynamic,
                select(w == 0.0, kinematic, w * dynamic + (1.0 - w) * kinematic));
}

// The angle [rad] of a velocity (v_long, v_lat) from the direction of
// travel, forwards or backwards: atan2(v_lat, |v_long|) with |v_long| floored
// at v_floor (the bottom of the band, where the weight of what reads it is 0).
// A car reversing with a lateral velocity to the left slides left, as one
// driving forwards does, so the tyre pushes back the same way; R1's floor
// keeps the sign of vx and measures from the forward direction, near pi.
template <class M, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE T travel_angle(T v_lat, T v_long, P v_floor) {
  const T speed = magnitude(v_long);
  return M::atan2(v_lat, select(speed < v_floor, splat_param<T>(v_floor), speed));
}

// The road-wheel angle seen from the direction of travel: delta forwards,
// -delta backwards (a wheel steered left and rolling backwards points right
// of its path). Subtracted from travel_angle, it gives a steered wheel's slip
// angle.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T steer_from_travel(T v_long, T delta) {
  return select(v_long < 0.0, -delta, delta);
}

// The kinematic single-track model's (vy', r'): with vy_k = vx tan(delta) lr/L
// and r_k = vx tan(delta)/L, the derivatives of those targets plus a pull of
// the state onto them over tau. curvature_rate = d/dt (vx tan delta)
// = tan(delta) ax + vx delta' / cos^2(delta) [m/s^2].
template <class T>
struct KinematicRates {
  T vy;  // [m/s^2]
  T r;   // [rad/s^2]
};

template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE KinematicRates<T> kinematic_rates(const BasicLowSpeedBand<P>& band,
                                                               T vx, T vy, T r, T tan_delta,
                                                               T curvature_rate) {
  const T r_target = (vx * tan_delta) / band.wheelbase;
  const T vy_target = r_target * band.lr;
  KinematicRates<T> out;
  out.vy = (band.lr_over_l * curvature_rate) + (vy_target - vy) / band.tau;
  out.r = curvature_rate / band.wheelbase + (r_target - r) / band.tau;
  return out;
}

// A tyre's lagged slip angle [rad/s] in R2 (velqo/relaxation.hpp's first-order
// lag over the relaxation length sigma [m]): towards w alpha, since the
// kinematic model has no slip, at the rate (|vx| + (1 - w) v_hi) / sigma,
// which stays positive at rest so that a lag left over decays there instead
// of holding a force. At w = 1 it is R1's relaxation_rate, bit for bit.
template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE T blended_relaxation_rate(const BasicLowSpeedBand<P>& band, T w,
                                                       T alpha, T alpha_lag, T vx, P sigma) {
  return ((magnitude(vx) + (1.0 - w) * band.v_hi) / sigma) * (w * alpha - alpha_lag);
}

}  // namespace velqo::internal
