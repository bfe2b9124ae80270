// Portable arctangent: atan(x) and atan2(y, x). Error below 1 ulp over the
// whole double range (measured with scripts/maths_accuracy.py); every C99
// special case of atan2 exactly (signed zeros, infinities, NaNs).
//
// With n = min(|y|, |x|) and d = max(|y|, |x|), the angle is
//   B + sigma * atan(n / d),   (B, sigma) by the octant: (0, +), (pi/2, -),
//                              (pi, -), (pi/2, +), then the sign of y.
// atan(t), t in [0, 1], is reduced by atan t = atan c + atan u with
// u = (t - c) / (1 + t c) = (n - c d) / (d + c n) for c in {0, 1/2, 1},
// picked so |u| <= 1/4; atan u = u + u^3 A(u^2), A minimax of degree 7
// (scripts/maths_coefficients.py). One division per call: n - c d is exact
// (Sterbenz), d + c n is kept as a double-double, and the quotient's rounding
// error is recovered from the exact residual, so u is known to ~2^-100; the
// constant B + sigma atan c is a double-double too. Only the last addition
// rounds at the 1/2-ulp level.
#pragma once

#include <cstdint>
#include <limits>

#include "velqo/portable/compiler.hpp"
#include "velqo/portable/double_double.hpp"
#include "velqo/portable/lanes.hpp"

namespace velqo::portable {
namespace detail {

// atan(u) = u + u^3 * A(u^2), |u| <= 1/4; relative error of atan u with these
// doubles 2^-57.5 (at most 0.045 ulp).
constexpr double kAtanTail[8] = {
    -0x1.55555555554c6p-2, 0x1.9999999975259p-3, -0x1.2492490b3190cp-3, 0x1.c71c60a9381fcp-4,
    -0x1.7459e37f697e2p-4, 0x1.3ab9e1fee5d91p-4, -0x1.0b4d7f021921fp-4, 0x1.7984ca7e2ffedp-5,
};

// {hi, lo} of B + sigma * atan(c) at 3 * octant + j, c = (0, 1/2, 1)[j],
// octant = 2 * (x < 0) + (|y| > |x|).
constexpr DoubleDouble kAtanBase[12] = {
    {0x0.0p+0, 0x0.0p+0},
    {0x1.dac670561bb4fp-2, 0x1.a2b7f222f65e2p-56},
    {0x1.921fb54442d18p-1, 0x1.1a62633145c07p-55},
    {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54},
    {0x1.1b6e192ebbe44p+0, 0x1.b1b466a88828ep-54},
    {0x1.921fb54442d18p-1, 0x1.1a62633145c07p-55},
    {0x1.921fb54442d18p+1, 0x1.1a62633145c07p-53},
    {0x1.56c6e7397f5aep+1, 0x1.660b64ece6f4bp-53},
    {0x1.2d97c7f3321d2p+1, 0x1.a79394c9e8a0ap-54},
    {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54},
    {0x1.0468a8ace4df6p+1, 0x1.0620bf7406affp-55},
    {0x1.2d97c7f3321d2p+1, 0x1.a79394c9e8a0ap-54},
};

// The range of d in which atan_of_ratio's error-free steps neither overflow
// (Dekker's split needs |v| < 2^996) nor lose bits to underflow.
constexpr double kRatioMinDenominator = 0x1p-800;
constexpr double kRatioMaxDenominator = 0x1p990;

// u^3 A(u^2) by Estrin's scheme with u^3 folded in, so the chain after the
// division stays short; the fixed order keeps the bits the same everywhere.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T atan_cubic_tail(T u, T z) {
  const T z2 = z * z;
  const T z4 = z2 * z2;
  const T uz = u * z;
  const double* a = kAtanTail;
  const T q0 = (a[0] + z * a[1]) + z2 * (a[2] + z * a[3]);
  const T q1 = (a[4] + z * a[5]) + z2 * (a[6] + z * a[7]);
  return uz * q0 + (uz * z4) * q1;
}

// The rounding error of u = RN(num / den.hi) against num / (den.hi + den.lo),
// from the residual num - u den formed with Dekker's halves of u and den.hi:
// num - uh dh is exact (Sterbenz: uh dh is within 2^-25 of num), the other
// partial products are exact or tiny, and their sums round at ~2^-78 |num|,
// far below the residual's ~2^-53 |num|. inverse ~ 1/den.hi.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T quotient_error(T num, DD<T> den, T u, T inverse) {
  const DD<T> us = split(u);
  const DD<T> ds = split(den.hi);
  const T residual =
      ((num - us.hi * ds.hi) - (us.hi * ds.lo + us.lo * ds.hi)) - (us.lo * ds.lo + u * den.lo);
  return residual * inverse;
}

// atan(n / d) for 0 <= n < d/4: no reduction and no base angle, the common
// case of slip angles (x > 0, |y| well below x). Bit-identical to the general
// path below for these arguments.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T atan_of_small_ratio(T n, T d) {
  const T u = n / d;
  const T inverse = 1.0 / d;
  const T u_lo = quotient_error(n, DD<T>{d, T{}}, u, inverse);
  const T z = u * u;
  const T angle = u + ((0.0 + (u_lo - z * u_lo)) + atan_cubic_tail(u, z));
  // Below 2^-40, atan t = t (1 - t^2/3) is within 2^-80 of t, and u is the
  // correctly rounded t = n/d; it also stays exact where the residual above
  // would underflow (subnormal results).
  return select(u < 0x1p-40, u, angle);
}

// The octant of (x, y) as in kAtanBase: x_negative and swapped (|y| > |x|).
template <class T>
struct Octant {
  Mask<T> x_negative;
  Mask<T> swapped;
};

// {hi, lo} of kAtanBase at 3 * octant + j: an index for double, one per lane
// for lanes (the masks are -1 where true).
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE DD<T> atan_base(const Octant<T>& o, Mask<T> above_quarter,
                                             Mask<T> above_middle) {
  if constexpr (kIsLanes<T>) {
    const Mask<T> octant = -(2 * o.x_negative + o.swapped);
    const Mask<T> j = -(above_quarter + above_middle);
    const Mask<T> index = 3 * octant + j;
    return {gather<T>([&](std::size_t i) { return kAtanBase[index[i]].hi; }),
            gather<T>([&](std::size_t i) { return kAtanBase[index[i]].lo; })};
  } else {
    const std::uint32_t octant =
        2u * static_cast<std::uint32_t>(o.x_negative) + static_cast<std::uint32_t>(o.swapped);
    const std::uint32_t j =
        static_cast<std::uint32_t>(above_quarter) + static_cast<std::uint32_t>(above_middle);
    return kAtanBase[3 * octant + j];
  }
}

// B + sigma * atan(n / d) >= 0 for 0 <= n <= d, d within the range above
// (n may be NaN: the result is then NaN; for lanes such a lane is left to the
// scalar routine).
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T atan_of_ratio(T n, T d, const Octant<T>& o) {
  // Interval of t = n/d: [0, 1/4) -> c = 0, [1/4, 23/32) -> 1/2, [23/32, 1] -> 1.
  const Mask<T> above_quarter = n >= 0.25 * d;
  const Mask<T> small_ratio = mask_not(o.x_negative | o.swapped | above_quarter);
  if (all(small_ratio)) return atan_of_small_ratio(n, d);
  const Mask<T> above_middle = n >= 0.71875 * d;
  const T c = select(above_middle, splat<T>(1.0), select(above_quarter, splat<T>(0.5), T{}));

  // u = num / den with num exact (c = 1/2: n in [d/4, d]; c = 1: n in [d/2, d])
  // and den = d + c n exact as a double-double (c n is exact, d >= c n).
  const T num = n - c * d;
  const DD<T> den = fast_two_sum(d, c * n);
  const T u = num / den.hi;
  const T inverse = 1.0 / den.hi;  // in parallel with u, for its correction
  const T u_lo = quotient_error(num, den, u, inverse);
  const T z = u * u;
  const T cubic_tail = atan_cubic_tail(u, z);

  // base + sigma (u + u_lo / (1 + u^2) + u^3 A): the exact head first (|base.hi|
  // >= |u|), the small terms summed before the polynomial's. For lanes with
  // a small ratio (c = 0, base 0) this is the shortcut's sum, bar its select
  // of tiny quotients, repeated here; for double they never get here.
  const DD<T> base = atan_base(o, above_quarter, above_middle);
  const Mask<T> minus = o.x_negative ^ o.swapped;  // octant 1 or 2
  const DD<T> head = fast_two_sum(base.hi, flip_sign_if(u, minus));
  const T small = (head.lo + base.lo) + flip_sign_if(u_lo - z * u_lo, minus);
  const T angle = head.hi + (small + flip_sign_if(cubic_tail, minus));
  if constexpr (kIsLanes<T>) return select(small_ratio & (u < 0x1p-40), u, angle);
  return angle;
}

// atan2 outside the common range: zeros, infinities, NaNs, and denominators
// so large or small that they are first scaled by a power of two.
VELQO_PORTABLE_NOINLINE inline double atan2_rare(double y, double x) {
  if (y != y || x != x) return x + y;
  const double ax = magnitude(x);
  const double ay = magnitude(y);
  const Octant<double> o{sign_bit(x), ay > ax};
  const double n = o.swapped ? ax : ay;
  const double d = o.swapped ? ay : ax;
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  double angle;
  if (d == 0.0) {
    angle = o.x_negative ? kAtanBase[6].hi : 0.0;  // pi or 0
  } else if (d == kInfinity) {
    // n / d is 1 or 0 in the limit.
    angle = atan_of_ratio(n == kInfinity ? 1.0 : 0.0, 1.0, o);
  } else {
    // Exact scaling; n may lose bits only when n/d < 2^-1900 and rounds to 0.
    const double scale = d > kRatioMaxDenominator ? 0x1p-64 : 0x1p600;
    angle = atan_of_ratio(n * scale, d * scale, o);
  }
  return with_sign_of(angle, y);
}

}  // namespace detail

// T: double or lanes (velqo/portable/lanes.hpp).
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T atan2(T y, T x) {
  using namespace detail;
  const T ax = magnitude(x);
  const T ay = magnitude(y);
  const Octant<T> o{sign_bit(x), ay > ax};
  const T n = select(o.swapped, ax, ay);
  const T d = select(o.swapped, ay, ax);
  // Outside: the rare range; for lanes NaN quotients too, so their bits are
  // the scalar routine's (it takes them on the shortcut whatever the block).
  Mask<T> rare = mask_not((d >= kRatioMinDenominator) & (d <= kRatioMaxDenominator));
  if constexpr (kIsLanes<T>) {
    rare = rare | (n != n);
  } else if (VELQO_PORTABLE_UNLIKELY(rare)) {
    return atan2_rare(y, x);
  }
  T result = with_sign_of(atan_of_ratio(n, d, o), y);
  recompute_rare_lanes(
      result, rare, [](double b, double a) { return ::velqo::portable::atan2(b, a); }, y, x);
  return result;
}

// atan(x) is atan2(x, 1) operation for operation: n = min(|x|, 1),
// d = max(|x|, 1), octant 1 where |x| > 1, the sign of x. Beyond 2^990, atan x
// rounds to pi/2, as atan 2^990 does: d is clamped there. A NaN stays NaN
// (for lanes it is recomputed by the scalar routine).
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T atan(T x) {
  using namespace detail;
  const T ax = magnitude(x);
  const Mask<T> above_one = ax > 1.0;
  const Octant<T> o{Mask<T>{}, above_one};
  if constexpr (kIsLanes<T>) {
    const T one = splat<T>(1.0);
    const T n = select(above_one, one, ax);
    const T d = select(above_one,
                       select(ax < kRatioMaxDenominator, ax, splat<T>(kRatioMaxDenominator)), one);
    T result = with_sign_of(atan_of_ratio(n, d, o), x);
    recompute_rare_lanes(result, ax != ax, [](double a) { return ::velqo::portable::atan(a); }, x);
    return result;
  } else {
    // Two copies of the kernel, each with one of n, d the constant 1 (the
    // divisions by 1 fold away). A NaN takes the first copy and stays NaN.
    const double angle =
        above_one ? atan_of_ratio(1.0, ax < kRatioMaxDenominator ? ax : kRatioMaxDenominator, o)
                  : atan_of_ratio(ax, 1.0, o);
    return with_sign_of(angle, x);
  }
}

// The scalar routines for any arithmetic arguments.
inline double atan2(double y, double x) { return atan2<double>(y, x); }
inline double atan(double x) { return atan<double>(x); }

}  // namespace velqo::portable
