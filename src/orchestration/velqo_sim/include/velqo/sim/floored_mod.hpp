// floored_mod(a, b): a modulo a positive period, in [0, b), bit for bit the
// same everywhere, without a call into the C library for the values a car's
// bookkeeping meets (arc lengths, angles a few periods from their range).
// Inline, as following calls it several times per car and the common case
// costs two comparisons.
#pragma once

#include <cmath>
#include <cstdint>

#include "velqo/portable/compiler.hpp"

namespace velqo::sim {
namespace detail {

inline constexpr double kTwoTo52 = 4503599627370496.0;  // doubles of this magnitude are whole

// floor(x), bit for bit, without a call into the C library: x86-64's baseline
// instruction set has no rounding instruction, and following floors several
// numbers per car. Truncation toward zero is exact below 2^52 in magnitude;
// copysign keeps the zero of floor(-0.0) negative. Other values go to the C
// library.
inline double exact_floor(double x) {
  if (!(std::fabs(x) < kTwoTo52)) return std::floor(x);
  const double truncated = static_cast<double>(static_cast<std::int64_t>(x));
  return std::copysign(truncated > x ? truncated - 1.0 : truncated, x);
}

}  // namespace detail

// a - floor(a / b) * b for b > 0, kept in [0, b). Not fmod, which costs tens
// of nanoseconds: a few periods at most separate a from [0, b) here, and the
// guards keep the result inside it after rounding.
VELQO_PORTABLE_ALWAYS_INLINE double floored_mod(double a, double b) {
  // Most values already lie inside, where the quotient's floor is 0 and the
  // result is a itself; 0.99 keeps a / b from rounding up to 1.
  if (a > 0.0 && a < 0.99 * b) return a;
  double r = a - detail::exact_floor(a / b) * b;
  if (r >= b) r -= b;
  if (r < 0.0) r += b;
  return r;
}

}  // namespace velqo::sim
