// Exact sign operations on binary64 values. They only read or write the sign
// bit (IEEE-754's quiet sign-bit operations), so they behave the same for
// zeros, infinities and NaNs on every processor, and compile to single
// register instructions.
#pragma once

#include <cmath>

namespace velqo::portable::detail {

// |x|, also for -0 and NaN.
inline double magnitude(double x) { return std::fabs(x); }

// True for -0, negative numbers and NaNs with the sign bit set.
inline bool sign_bit(double x) { return std::signbit(x); }

// x with its sign flipped when `flip` is true.
inline double flip_sign_if(double x, bool flip) { return flip ? -x : x; }

// |x| with the sign of s.
inline double with_sign_of(double x, double s) { return std::copysign(x, s); }

}  // namespace velqo::portable::detail
