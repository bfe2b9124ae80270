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
#include "velqo/portable/float_bits.hpp"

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
VELQO_PORTABLE_ALWAYS_INLINE double atan_cubic_tail(double u, double z) {
  const double z2 = z * z;
  const double z4 = z2 * z2;
  const double uz = u * z;
  const double* a = kAtanTail;
  const double q0 = (a[0] + z * a[1]) + z2 * (a[2] + z * a[3]);
  const double q1 = (a[4] + z * a[5]) + z2 * (a[6] + z * a[7]);
  return uz * q0 + (uz * z4) * q1;
}

// The rounding error of u = RN(num / den.hi) against num / (den.hi + den.lo),
// from the residual num - u den formed with Dekker's halves of u and den.hi:
// num - uh dh is exact (Sterbenz: uh dh is within 2^-25 of num), the other
// partial products are exact or tiny, and their sums round at ~2^-78 |num|,
// far below the residual's ~2^-53 |num|. inverse ~ 1/den.hi.
VELQO_PORTABLE_ALWAYS_INLINE double quotient_error(double num, DoubleDouble den, double u,
                                                   double inverse) {
  const DoubleDouble us = split(u);
  const DoubleDouble ds = split(den.hi);
  const double residual =
      ((num - us.hi * ds.hi) - (us.hi * ds.lo + us.lo * ds.hi)) - (us.lo * ds.lo + u * den.lo);
  return residual * inverse;
}

// atan(n / d) for 0 <= n < d/4: no reduction and no base angle, the common
// case of slip angles (x > 0, |y| well below x). Bit-identical to the general
// path below for these arguments.
VELQO_PORTABLE_ALWAYS_INLINE double atan_of_small_ratio(double n, double d) {
  const double u = n / d;
  const double inverse = 1.0 / d;
  const double u_lo = quotient_error(n, {d, 0.0}, u, inverse);
  const double z = u * u;
  const double angle = u + ((0.0 + (u_lo - z * u_lo)) + atan_cubic_tail(u, z));
  // Below 2^-40, atan t = t (1 - t^2/3) is within 2^-80 of t, and u is the
  // correctly rounded t = n/d; it also stays exact where the residual above
  // would underflow (subnormal results).
  return u < 0x1p-40 ? u : angle;
}

// B + sigma * atan(n / d) >= 0 for 0 <= n <= d, d within the range above
// (n may be NaN: the result is then NaN). octant as in kAtanBase.
VELQO_PORTABLE_ALWAYS_INLINE double atan_of_ratio(double n, double d, std::uint32_t octant) {
  // Interval of t = n/d: [0, 1/4) -> c = 0, [1/4, 23/32) -> 1/2, [23/32, 1] -> 1.
  const bool above_quarter = n >= 0.25 * d;
  if (octant == 0 && !above_quarter) return atan_of_small_ratio(n, d);
  const bool above_middle = n >= 0.71875 * d;
  const double c = above_middle ? 1.0 : (above_quarter ? 0.5 : 0.0);
  const std::uint32_t j =
      static_cast<std::uint32_t>(above_quarter) + static_cast<std::uint32_t>(above_middle);

  // u = num / den with num exact (c = 1/2: n in [d/4, d]; c = 1: n in [d/2, d])
  // and den = d + c n exact as a double-double (c n is exact, d >= c n).
  const double num = n - c * d;
  const DoubleDouble den = fast_two_sum(d, c * n);
  const double u = num / den.hi;
  const double inverse = 1.0 / den.hi;  // in parallel with u, for its correction
  const double u_lo = quotient_error(num, den, u, inverse);
  const double z = u * u;
  const double cubic_tail = atan_cubic_tail(u, z);

  // base + sigma (u + u_lo / (1 + u^2) + u^3 A): the exact head first (|base.hi|
  // >= |u|), the small terms summed before the polynomial's.
  const DoubleDouble base = kAtanBase[3 * octant + j];
  const bool minus = octant == 1 || octant == 2;
  const DoubleDouble head = fast_two_sum(base.hi, flip_sign_if(u, minus));
  const double small = (head.lo + base.lo) + flip_sign_if(u_lo - z * u_lo, minus);
  return head.hi + (small + flip_sign_if(cubic_tail, minus));
}

// atan2 outside the common range: zeros, infinities, NaNs, and denominators
// so large or small that they are first scaled by a power of two.
VELQO_PORTABLE_NOINLINE inline double atan2_rare(double y, double x) {
  if (y != y || x != x) return x + y;
  const double ax = magnitude(x);
  const double ay = magnitude(y);
  const bool swapped = ay > ax;
  const bool x_negative = sign_bit(x);
  const double n = swapped ? ax : ay;
  const double d = swapped ? ay : ax;
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  double angle;
  if (d == 0.0) {
    angle = x_negative ? kAtanBase[6].hi : 0.0;  // pi or 0
  } else if (d == kInfinity) {
    // n / d is 1 or 0 in the limit.
    angle = atan_of_ratio(n == kInfinity ? 1.0 : 0.0, 1.0, 2u * x_negative + swapped);
  } else {
    // Exact scaling; n may lose bits only when n/d < 2^-1900 and rounds to 0.
    const double scale = d > kRatioMaxDenominator ? 0x1p-64 : 0x1p600;
    angle = atan_of_ratio(n * scale, d * scale, 2u * x_negative + swapped);
  }
  return with_sign_of(angle, y);
}

}  // namespace detail

inline double atan2(double y, double x) {
  const double ax = detail::magnitude(x);
  const double ay = detail::magnitude(y);
  const bool swapped = ay > ax;
  const double n = swapped ? ax : ay;
  const double d = swapped ? ay : ax;
  if (VELQO_PORTABLE_UNLIKELY(
          !(d >= detail::kRatioMinDenominator && d <= detail::kRatioMaxDenominator))) {
    return detail::atan2_rare(y, x);
  }
  const std::uint32_t octant =
      2u * static_cast<std::uint32_t>(detail::sign_bit(x)) + static_cast<std::uint32_t>(swapped);
  return detail::with_sign_of(detail::atan_of_ratio(n, d, octant), y);
}

inline double atan(double x) {
  const double ax = detail::magnitude(x);
  // Two copies of the kernel, each with one of n, d the constant 1 (the
  // divisions by 1 fold away). Beyond 2^990, atan x rounds to pi/2, as
  // atan 2^990 does. A NaN takes the first copy and stays NaN.
  const double angle =
      ax > 1.0 ? detail::atan_of_ratio(
                     1.0, ax < detail::kRatioMaxDenominator ? ax : detail::kRatioMaxDenominator, 1u)
               : detail::atan_of_ratio(ax, 1.0, 0u);
  return detail::with_sign_of(angle, x);
}

}  // namespace velqo::portable
