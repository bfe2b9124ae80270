// Portable hypot(x, y) = sqrt(x^2 + y^2) without undue overflow or underflow.
// Error below 1 ulp (measured with scripts/maths_accuracy.py); the C99
// special cases exactly: hypot(+-inf, y) = +inf even for a NaN y,
// hypot(x, +-0) = |x|.
//
// x^2 + y^2 is formed exactly as a double-double (Dekker's products), its
// square root h is corrected by one Newton step h + (s - h^2) / (2h) with
// s - h^2 exact, so only the final addition rounds. Arguments outside
// [2^-450, 2^450] are first scaled by an exact power of two.
#pragma once

#include <cmath>
#include <limits>

#include "velqo/portable/compiler.hpp"
#include "velqo/portable/double_double.hpp"
#include "velqo/portable/float_bits.hpp"

namespace velqo::portable {
namespace detail {

// a * a exactly as a double-double (Dekker), |a| < 2^996.
inline DoubleDouble square_exact(double a) {
  const double p = a * a;
  const DoubleDouble s = split(a);
  return {p, ((s.hi * s.hi - p) + 2.0 * (s.hi * s.lo)) + s.lo * s.lo};
}

constexpr double kHypotMin = 0x1p-450;
constexpr double kHypotMax = 0x1p450;

// sqrt(a^2 + b^2) = h + correction for kHypotMin <= a <= kHypotMax,
// 0 <= b <= a (b may be NaN).
struct HypotParts {
  double h;           // the rounded square root of the leading part
  double correction;  // below 1 ulp of h
};

inline HypotParts hypot_parts(double a, double b) {
  const DoubleDouble a2 = square_exact(a);
  const DoubleDouble b2 = square_exact(b);
  const DoubleDouble sum = fast_two_sum(a2.hi, b2.hi);
  const double sum_lo = sum.lo + (a2.lo + b2.lo);
  // std::sqrt is correctly rounded (IEEE-754) on every conforming processor.
  const double h = std::sqrt(sum.hi);
  const DoubleDouble h2 = square_exact(h);
  // sum.hi - h2.hi is exact: h^2 lies within 2^-52 of sum.hi (Sterbenz).
  const double residual = ((sum.hi - h2.hi) - h2.lo) + sum_lo;
  return {h, residual / (h + h)};
}

// Infinities, NaNs, zeros and magnitudes beyond [kHypotMin, kHypotMax].
VELQO_PORTABLE_NOINLINE inline double hypot_rare(double ax, double ay) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  if (ax == kInfinity || ay == kInfinity) return kInfinity;
  if (ax != ax || ay != ay) return ax + ay;
  const double a = ax < ay ? ay : ax;
  const double b = ax < ay ? ax : ay;
  if (b == 0.0) return a;
  if (a > kHypotMax) {
    // Exact scaling; a small b loses bits only when b/a < 2^-870, far below
    // what can change the result. Scaling back up is exact or overflows.
    const HypotParts p = hypot_parts(a * 0x1p-600, b * 0x1p-600);
    return (p.h + p.correction) * 0x1p600;
  }
  // Exact scaling up. Scaling the result back down is exact unless it lands
  // among the subnormals; there the part of the sum that does not fit is
  // rounded once, onto the subnormal grid, and added exactly.
  const HypotParts p = hypot_parts(a * 0x1p600, b * 0x1p600);
  const DoubleDouble sum = fast_two_sum(p.h, p.correction);
  const double h = sum.hi * 0x1p-600;
  if (h >= std::numeric_limits<double>::min()) return h;
  const double h_rest = sum.hi - h * 0x1p600;  // exact
  return h + (h_rest + sum.lo) * 0x1p-600;
}

}  // namespace detail

inline double hypot(double x, double y) {
  const double ax = detail::magnitude(x);
  const double ay = detail::magnitude(y);
  const double a = ax < ay ? ay : ax;
  const double b = ax < ay ? ax : ay;
  if (VELQO_PORTABLE_UNLIKELY(!(a >= detail::kHypotMin && a <= detail::kHypotMax))) {
    return detail::hypot_rare(ax, ay);
  }
  // b = 0 keeps hypot(x, 0) = |x| exact (the formula gives it too); a NaN b
  // gives NaN.
  const detail::HypotParts p = detail::hypot_parts(a, b);
  return p.h + p.correction;
}

}  // namespace velqo::portable
