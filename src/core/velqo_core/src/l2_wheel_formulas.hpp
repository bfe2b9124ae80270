// The double-track tier's per-wheel formulas, written once over the value
// type: double (the scalar step, one wheel at a time), lanes of wheels
// (l2_wheel_lanes.cpp), and any type that brings its own select and
// comparisons. Each lane gives the double's bits. Private to the core.
#pragma once

#include "low_speed.hpp"
#include "tier_values.hpp"
#include "velqo/revision.hpp"
#include "velqo/tyre.hpp"

namespace velqo::internal {

// One wheel's slip kinematics.
template <class T>
struct WheelSlip {
  T vxw;      // [m/s] wheel centre, body x
  T vx_safe;  // [m/s] vxw floored at v_eps with its sign
  T alpha;    // [rad] kinematic slip angle
};

// (body velocity vx, vy [m/s] and yaw rate r [rad/s], road-wheel angle delta
// [rad], whether the wheel is steered, its contact patch offset from the CoG
// [m]) => its slip. The patch moves with the body, at v + r ez x offset; its
// slip angle is the direction of that velocity from the wheel's heading
// (delta at the front, 0 at the rear): at small angles (vy + x r) / vx -
// delta, the single-track slip angle. R1 measures it with the floored signed
// speed, R2 from the direction of travel (low_speed.hpp). ISO 8855: a
// positive angle gives a negative Fy.
template <class M, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE WheelSlip<T> wheel_slip(T vx, T vy, T r, T delta, Mask<T> steered,
                                                     T offset_x, T offset_y, P v_eps,
                                                     Revision revision, P v_floor) {
  WheelSlip<T> out;
  out.vxw = vx - offset_y * r;
  const T vyw = vy + offset_x * r;
  // Keeps the sign of travel; a NaN takes the second branch.
  out.vx_safe = speed_floor(out.vxw, v_eps);
  if (revision == Revision::kR2) {
    const T angle = travel_angle<M>(vyw, out.vxw, v_floor);
    out.alpha = select(steered, angle - steer_from_travel(out.vxw, delta), angle);
  } else {
    const T angle = M::atan2(vyw, out.vx_safe);
    out.alpha = select(steered, angle - delta, angle);
  }
  return out;
}

// One tyre's load-dependent terms.
template <class T>
struct TyreLoadTerms {
  T fx_max;   // [N] longitudinal peak at this load
  T fy_max;   // [N] lateral peak at this load
  T c_kappa;  // [N per unit slip] at this load
};

// (load fz [N], the axle's 1 - k_mu, mu_x0 fz_nom^k_mu, mu_y0 fz_nom^k_mu,
// nominal slip stiffness c_kappa and load fz_nom) => the tyre's terms: its
// MF-lite peaks (velqo/tyre.hpp), and a slip stiffness with the same load
// sensitivity.
template <class M, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE TyreLoadTerms<T> tyre_load_terms(T fz, T exponent, T long_scale,
                                                              T lat_scale, P c_kappa, T fz_nom) {
  const MfLitePeaks<T> peaks = kernels::mf_lite_peaks<M>(fz, exponent, long_scale, lat_scale);
  TyreLoadTerms<T> out;
  out.fx_max = peaks.fx_max;
  out.fy_max = peaks.fy_max;
  out.c_kappa = c_kappa * M::pow(fz / fz_nom, exponent);
  return out;
}

}  // namespace velqo::internal
