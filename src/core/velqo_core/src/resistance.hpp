// Aerodynamic drag plus rolling resistance, written once for the tiers that
// model forces and for every value type. Private to the core.
#pragma once

#include "tier_values.hpp"
#include "velqo/conventions.hpp"
#include "velqo/params.hpp"

namespace velqo::internal {

// [N] rolling resistance at full tanh: roll_resist m g. Inline always: with
// parameters in lanes it returns a vector, which an out-of-line copy compiled
// for another instruction set would return elsewhere.
template <class P>
VELQO_PORTABLE_ALWAYS_INLINE P rolling_force(const BasicVehicleParams<P>& p) {
  return (p.roll_resist * p.mass) * kGravity;
}

// (body vx [m/s], rolling_force(p)) => drag plus rolling resistance [N]
// along body x. Both use the body vx, not the wheel speeds; tanh makes the
// rolling resistance a smooth, odd sign of vx that vanishes at rest.
template <class M, class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE T resistance(const BasicVehicleParams<P>& p, P roll_force, T vx) {
  const T f_drag = (p.drag_coeff * vx) * magnitude(vx);
  const T f_roll = roll_force * M::tanh(vx / p.v_eps);
  return f_drag + f_roll;
}

}  // namespace velqo::internal
