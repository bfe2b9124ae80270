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
#include "velqo/portable/lanes.hpp"

namespace velqo::portable {
namespace detail {

// a * a exactly as a double-double (Dekker), |a| < 2^996.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE DD<T> square_exact(T a) {
  const T p = a * a;
  const DD<T> s = split(a);
  return {p, ((s.hi * s.hi - p) + 2.0 * (s.hi * s.lo)) + s.lo * s.lo};
}

constexpr double kHypotMin = 0x1p-450;
constexpr double kHypotMax = 0x1p450;

// sqrt(a^2 + b^2) = h + correction for kHypotMin <= a <= kHypotMax,
// 0 <= b <= a (b may be NaN).
template <class T>
struct HypotParts {
  T h;           // the rounded square root of the leading part
  T correction;  // below 1 ulp of h
};

template <class T>
VELQO_PORTABLE_ALWAYS_INLINE HypotParts<T> hypot_parts(T a, T b) {
  const DD<T> a2 = square_exact(a);
  const DD<T> b2 = square_exact(b);
  const DD<T> sum = fast_two_sum(a2.hi, b2.hi);
  const T sum_lo = sum.lo + (a2.lo + b2.lo);
  const T h = square_root(sum.hi);
  const DD<T> h2 = square_exact(h);
  // sum.hi - h2.hi is exact: h^2 lies within 2^-52 of sum.hi (Sterbenz).
  const T residual = ((sum.hi - h2.hi) - h2.lo) + sum_lo;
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
    const HypotParts<double> p = hypot_parts(a * 0x1p-600, b * 0x1p-600);
    return (p.h + p.correction) * 0x1p600;
  }
  // Exact scaling up. Scaling the result back down is exact unless it lands
  // among the subnormals; there the part of the sum that does not fit is
  // rounded once, onto the subnormal grid, and added exactly.
  const HypotParts<double> p = hypot_parts(a * 0x1p600, b * 0x1p600);
  const DoubleDouble sum = fast_two_sum(p.h, p.correction);
  const double h = sum.hi * 0x1p-600;
  if (h >= std::numeric_limits<double>::min()) return h;
  const double h_rest = sum.hi - h * 0x1p600;  // exact
  return h + (h_rest + sum.lo) * 0x1p-600;
}

}  // namespace detail

// T: double or lanes (velqo/portable/lanes.hpp).
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T hypot(T x, T y) {
  using namespace detail;
  const T ax = magnitude(x);
  const T ay = magnitude(y);
  const Mask<T> y_larger = ax < ay;
  const T a = select(y_larger, ay, ax);
  const T b = select(y_larger, ax, ay);
  const Mask<T> rare = mask_not((a >= kHypotMin) & (a <= kHypotMax));
  if constexpr (!kIsLanes<T>) {
    if (VELQO_PORTABLE_UNLIKELY(rare)) return hypot_rare(ax, ay);
  }
  // b = 0 keeps hypot(x, 0) = |x| exact (the formula gives it too); a NaN b
  // gives NaN.
  const HypotParts<T> p = hypot_parts(a, b);
  T result = p.h + p.correction;
  recompute_rare_lanes(
      result, rare, [](double u, double v) { return ::velqo::portable::hypot(u, v); }, x, y);
  return result;
}

// The scalar routine for any arithmetic arguments.
inline double hypot(double x, double y) { return hypot<double>(x, y); }

}  // namespace velqo::portable
