// Exact sign manipulations on binary64 values, done on the bit pattern so
// they behave the same for zeros, infinities and NaNs on every processor.
#pragma once

#include <cstdint>

#include "velqo/portable/double_double.hpp"

namespace velqo::portable::detail {

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// |x|, also for -0 and NaN.
inline double magnitude(double x) { return from_bits(to_bits(x) & ~kSignBit); }

// True for -0, negative numbers and NaNs with the sign bit set.
inline bool sign_bit(double x) { return (to_bits(x) >> 63) != 0; }

// x with its sign flipped when `flip` is true.
inline double flip_sign_if(double x, bool flip) {
  return from_bits(to_bits(x) ^ (static_cast<std::uint64_t>(flip) << 63));
}

// x >= 0 (or +0) carrying the sign of s.
inline double with_sign_of(double x, double s) {
  return from_bits(to_bits(x) | (to_bits(s) & kSignBit));
}

}  // namespace velqo::portable::detail
