// The commands within the car's limits, written once for every tier and
// value type (double, lanes of cars, dual numbers). Private to the core.
#pragma once

#include "tier_values.hpp"
#include "velqo/params.hpp"
#include "velqo/revision.hpp"

namespace velqo::internal {

template <class T>
struct LimitedCommands {
  T delta;  // [rad] steer command within +-steer_max
  T accel;  // [m/s^2] within [-decel_max, accel_max]; 0 where the speed limit cut it
  Mask<T> steer_saturated;  // the travel limit changed the steer command (a NaN too)
  Mask<T> accel_saturated;  // the bounds changed the acceleration command
  Mask<T> speed_saturated;  // the speed limit cut the acceleration
};

// Where the speed limit applies: forwards only (the single-track and
// double-track tiers in R1: there is no reverse limit), or both ways (those
// tiers in R2, and the kinematic tier), judged on the speed the caller
// passes: the forward velocity component for L1 and L2, the signed planar
// speed for L0. A command back towards zero speed is never cut; a NaN speed
// never cuts.
enum class SpeedLimit { kForwardOnly, kBothWays };

// (steer and acceleration commands, the start-of-step speed [m/s]) => the
// commands within the limits. The saturation flags compare each command
// with its clamped value, before the speed limit.
template <SpeedLimit kLimit, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE LimitedCommands<T> limit_commands(const BasicVehicleParams<P>& p,
                                                               T steer_cmd, T accel_cmd, T speed) {
  LimitedCommands<T> c;
  c.delta = clamp_value(steer_cmd, -p.steer_max, p.steer_max);
  c.steer_saturated = steer_cmd != c.delta;
  const T accel = clamp_value(accel_cmd, -p.decel_max, p.accel_max);
  c.accel_saturated = accel_cmd != accel;
  const Mask<T> forward_cut = both<Mask<T>>(speed >= p.v_max, accel > 0.0);
  if constexpr (kLimit == SpeedLimit::kBothWays) {
    const Mask<T> backward_cut = both<Mask<T>>(speed <= -p.v_max, accel < 0.0);
    c.speed_saturated = either(forward_cut, backward_cut);
  } else {
    c.speed_saturated = forward_cut;
  }
  c.accel = select(c.speed_saturated, splat<T>(0.0), accel);
  return c;
}

// The single-track and double-track tiers' limits, judged on vx: R1 limits
// forward speed only (its published results reverse without limit), R2 both
// ways. The revision is one for all lanes, so the branch is not per car.
template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE LimitedCommands<T> limit_body_commands(const BasicVehicleParams<P>& p,
                                                                    Revision revision, T steer_cmd,
                                                                    T accel_cmd, T vx) {
  if (revision == Revision::kR1) {
    return limit_commands<SpeedLimit::kForwardOnly>(p, steer_cmd, accel_cmd, vx);
  }
  return limit_commands<SpeedLimit::kBothWays>(p, steer_cmd, accel_cmd, vx);
}

}  // namespace velqo::internal
