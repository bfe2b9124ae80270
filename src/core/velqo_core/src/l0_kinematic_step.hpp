// The kinematic tier's formulas, written once over the value type T: the
// model's own step instantiates them with double, its derivative with dual
// numbers (velqo/dual.hpp). Every comparison that picks a branch gives a
// mask, every maths call goes through the policy M (velqo/maths.hpp) on T.
// The parameters' number type P is double, or T itself when the step is
// differentiated with respect to them. Private to the core.
#pragma once

#include <array>
#include <cstddef>

#include "command_limits.hpp"
#include "tier_values.hpp"
#include "velqo/integrator.hpp"
#include "velqo/maths.hpp"
#include "velqo/params.hpp"
#include "velqo/sin_cos.hpp"

namespace velqo::internal::l0 {

enum : std::size_t { kV = 0, kX = 1, kY = 2, kYaw = 3, kN = 4, kNVel = 1 };

template <class T>
using State = std::array<T, kN>;

// The state a step reads: vel_body.x and .y give the signed planar speed.
template <class T>
struct Start {
  T vx;   // [m/s] vel_body.x
  T vy;   // [m/s] vel_body.y
  T x;    // [m]
  T y;    // [m]
  T yaw;  // [rad]
};

// What a step writes.
template <class T>
struct End {
  T vx;        // [m/s] vel_body.x = v cos(beta)
  T vy;        // [m/s] vel_body.y = v sin(beta)
  T x;         // [m]
  T y;         // [m]
  T yaw;       // [rad] unwrapped: the step wraps it
  T v;         // [m/s] signed planar speed
  T yaw_rate;  // [rad/s]
  T delta;     // [rad] clipped steer command
  T accel;     // [m/s^2] the limited acceleration
  Mask<T> steer_saturated;
  Mask<T> accel_saturated;
  Mask<T> speed_saturated;
};

// The signed planar speed [m/s] of vel_body: the sign bit of vel_body.x
// decides, so -0.0 reverses.
template <class M, class T>
T signed_speed(T vx, T vy) {
  return with_sign_of(M::hypot(vx, vy), vx);
}

// What the clipped steer angle sets for a whole step: geometry is constant
// over the step, so it stays out of the derivative.
template <class T, class P>
struct Geometry {
  T tan_delta;
  T beta;  // [rad] slip angle of the CoG
  T cos_beta;
  T sin_beta;
  P inv_wheelbase;  // [1/m]
};

template <class M, class T, class P>
Geometry<T, P> geometry(const BasicVehicleParams<P>& p, T delta) {
  Geometry<T, P> g;
  g.tan_delta = M::tan(delta);
  g.beta = M::atan2(p.lr * g.tan_delta, splat_param<T>(p.lf + p.lr));
  const SinCos<T> beta_sin_cos = M::sincos(g.beta);
  g.cos_beta = beta_sin_cos.cos;
  g.sin_beta = beta_sin_cos.sin;
  g.inv_wheelbase = 1.0 / (p.lf + p.lr);
  return g;
}

// (integrated vector, the limited acceleration [m/s^2]) => its rates.
template <class M, class T, class P>
State<T> rates(const Geometry<T, P>& g, T accel, const State<T>& q) {
  State<T> d;
  d[kV] = accel;
  const SinCos<T> heading = M::sincos(q[kYaw] + g.beta);
  d[kX] = q[kV] * heading.cos;
  d[kY] = q[kV] * heading.sin;
  d[kYaw] = ((q[kV] * g.cos_beta) * g.tan_delta) * g.inv_wheelbase;
  return d;
}

// (start, steer_cmd, accel_cmd) => end, one step of dt.
template <class M, class T, class P>
End<T> step(const BasicVehicleParams<P>& p, Integrator integrator, const Start<T>& s, T steer_cmd,
            T accel_cmd, double dt) {
  End<T> e;
  const T v_in = signed_speed<M>(s.vx, s.vy);
  const LimitedCommands<T> c = limit_commands<SpeedLimit::kBothWays>(p, steer_cmd, accel_cmd, v_in);
  e.delta = c.delta;
  e.steer_saturated = c.steer_saturated;
  e.accel_saturated = c.accel_saturated;
  e.speed_saturated = c.speed_saturated;
  e.accel = c.accel;
  const T accel = c.accel;
  const Geometry<T, P> g = geometry<M>(p, e.delta);

  State<T> y{v_in, s.x, s.y, s.yaw};
  integrate(integrator, y, dt, kNVel, [&](const State<T>& q) { return rates<M>(g, accel, q); });

  const T v = y[kV];
  e.yaw_rate = ((v * g.cos_beta) * g.tan_delta) * g.inv_wheelbase;
  e.x = y[kX];
  e.y = y[kY];
  e.yaw = y[kYaw];
  e.v = v;
  e.vx = v * g.cos_beta;
  e.vy = v * g.sin_beta;
  return e;
}

}  // namespace velqo::internal::l0
