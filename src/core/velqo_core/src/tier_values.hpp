// The operations the tier formulas use beside + - * / and the maths policy,
// for every value type they are written over: double, lanes of cars
// (velqo/portable/lanes.hpp), and any type that brings its own select, splat
// and comparisons (found by argument-dependent lookup), such as one that
// carries derivatives on its value. Private to the core.
#pragma once

#include "velqo/portable/lanes.hpp"

namespace velqo::internal {

using portable::detail::any;
using portable::detail::lane;
using portable::detail::magnitude;
using portable::detail::Mask;
using portable::detail::mask_not;
using portable::detail::select;
using portable::detail::splat;
using portable::detail::splat_param;
using portable::detail::square_root;
using portable::detail::with_sign_of;

// a and b, a or b of two masks: of values already computed, so that a
// comparison that is a function call (a type carrying derivatives) is made
// as every other.
template <class MaskT>
VELQO_PORTABLE_ALWAYS_INLINE MaskT both(MaskT a, MaskT b) {
  return a & b;
}
template <class MaskT>
VELQO_PORTABLE_ALWAYS_INLINE MaskT either(MaskT a, MaskT b) {
  return a | b;
}

// lo where v < lo, else hi where hi < v, else v (a NaN passes): clamp() of
// velqo/vectors.hpp for any value type, the same bits. The bounds are
// doubles or of type T.
template <class T, class Lo, class Hi>
VELQO_PORTABLE_ALWAYS_INLINE T clamp_value(T v, Lo lo, Hi hi) {
  return select(v < lo, splat_param<T>(lo), select(hi < v, splat_param<T>(hi), v));
}

// The speed floor of the slip angles: vx kept at least v_eps away from zero
// with its sign (-0 counts as forward; a NaN gives -v_eps). The same bits as
// (vx >= 0) ? fmax(vx, v_eps) : fmin(vx, -v_eps) for a positive v_eps, the
// validated case.
template <class T, class P>
VELQO_PORTABLE_ALWAYS_INLINE T speed_floor(T vx, P v_eps) {
  return select(vx >= 0.0, select(vx > v_eps, vx, splat_param<T>(v_eps)),
                select(vx < -v_eps, vx, splat_param<T>(-v_eps)));
}

}  // namespace velqo::internal
