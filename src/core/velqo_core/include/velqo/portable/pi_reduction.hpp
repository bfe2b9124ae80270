// Exact reduction of an angle to the quadrant: x = k * pi/2 + r with
// |r| <= pi/4 (up to a rounding of the quotient that picks k), r returned as a
// double-double with a relative error below 2^-68 for every finite double,
// however close x lies to a multiple of pi/2 (the closest double,
// 6381956970095103 * 2^797, leaves |r| ~ 2^-61) and however large x is.
//
// Two methods, both exact-integer or error-free in their critical steps:
//  - |x| < 2^10: Cody-Waite with pi/2 in three parts, the first two short
//    enough that k * part is exact. Below 2^10 no double lies closer than
//    2^-60.5 to a multiple of pi/2 (the doubles closest to multiples, from the
//    continued fraction of 2/pi, are among scripts/maths_accuracy.py's
//    arguments), and the parts carry pi/2 to 2^-142: r is off by < 2^-129.
//  - otherwise: Payne-Hanek, the fraction of x * 2/pi taken from a 192-bit
//    window of a table of 2/pi's bits by 64-bit integer arithmetic, out of line.
// Constants: scripts/maths_coefficients.py prints them (mpmath).
#pragma once

#include <cstdint>

#include "velqo/portable/compiler.hpp"
#include "velqo/portable/double_double.hpp"
#include "velqo/portable/lanes.hpp"

namespace velqo::portable::detail {

// x = quadrant * pi/2 + r (mod 2 pi).
template <class T>
struct QuadrantReductionOf {
  DD<T> r;           // [rad] |r.hi| <= pi/4 (+ a few ulps), |r.lo| <= ulp(r.hi) + 2^-78
  Bits<T> quadrant;  // k mod 4
};
using QuadrantReduction = QuadrantReductionOf<double>;

// pi/2 = kHalfPi1 + kHalfPi2 + kHalfPi3 + O(2^-142); kHalfPi1 and kHalfPi2 have
// 43 significant bits, so k * kHalfPi1 and k * kHalfPi2 are exact for |k| < 2^10.
constexpr double kHalfPi1 = 0x1.921fb54442c00p+0;
constexpr double kHalfPi2 = 0x1.18469898cc400p-44;
constexpr double kHalfPi3 = 0x1.1701b839a2520p-88;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr DoubleDouble kHalfPiDD = {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54};

// Below this magnitude the Cody-Waite reduction is exact enough.
constexpr double kCodyWaiteLimit = 0x1p10;

// floor(2/pi * 2^1280) in 64-bit words, most significant first, after one zero
// word that stands for the (zero) bits before the binary point. Printed by
// scripts/maths_coefficients.py: int(mpmath.floor(2 / mp.pi * 2**1280)) at
// 1408 bits of working precision.
constexpr std::uint64_t kTwoOverPiBits[21] = {
    0x0000000000000000, 0xa2f9836e4e441529, 0xfc2757d1f534ddc0, 0xdb6295993c439041,
    0xfe5163abdebbc561, 0xb7246e3a424dd2e0, 0x06492eea09d1921c, 0xfe1deb1cb129a73e,
    0xe88235f52ebb4484, 0xe99c7026b45f7e41, 0x3991d639835339f4, 0x9c845f8bbdf9283b,
    0x1ff897ffde05980f, 0xef2f118b5a0a6d1f, 0x6d367ecf27cb09b7, 0x4f463f669e5fea2d,
    0x7527bac7ebe5f17b, 0x3d0739f78a5292ea, 0x6bfb5fb11f8d5d08, 0x56033046fc7b6bab,
    0xf0cfbc209af4361d,
};

// Cody-Waite, for |x| < kCodyWaiteLimit.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE QuadrantReductionOf<T> reduce_half_pi_small(T x) {
  // Adding 1.5 * 2^52 rounds x * 2/pi to an integer k held in the low
  // mantissa bits (two's complement, so k mod 4 is the low two bits).
  constexpr double kShifter = 0x1.8p52;
  const T shifted = x * kTwoOverPi + kShifter;
  const T k = shifted - kShifter;
  const Bits<T> quadrant = to_bits(shifted) & std::uint64_t{3};
  // x - k*P1 is exact (Sterbenz); the next step's rounding error is kept.
  const T y1 = x - k * kHalfPi1;
  const DD<T> y2 = two_sum(y1, -(k * kHalfPi2));
  // Left unnormalised (|lo| may reach ulp(hi)): the kernels only need hi + lo
  // to be r and lo to be small against hi.
  return {{y2.hi, y2.lo - k * kHalfPi3}, quadrant};
}

// 64 x 64 -> 128-bit product from 32-bit halves (no compiler extension).
struct U128 {
  std::uint64_t hi;
  std::uint64_t lo;
};

inline U128 multiply_u64(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kLow32 = 0xffffffffu;
  const std::uint64_t a0 = a & kLow32;
  const std::uint64_t a1 = a >> 32;
  const std::uint64_t b0 = b & kLow32;
  const std::uint64_t b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0;
  const std::uint64_t p01 = a0 * b1;
  const std::uint64_t p10 = a1 * b0;
  const std::uint64_t p11 = a1 * b1;
  const std::uint64_t middle = (p00 >> 32) + (p01 & kLow32) + (p10 & kLow32);
  return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | (p00 & kLow32)};
}

// 64 bits of 2/pi starting at bit `position` of kTwoOverPiBits (0 = the most
// significant bit of the padding word).
inline std::uint64_t two_over_pi_bits(int position) {
  const int word = position >> 6;
  const int shift = position & 63;
  if (shift == 0) return kTwoOverPiBits[word];
  return (kTwoOverPiBits[word] << shift) | (kTwoOverPiBits[word + 1] >> (64 - shift));
}

// 2^e for -1022 <= e <= 1023, exactly.
inline double power_of_two(int e) { return from_bits(static_cast<std::uint64_t>(e + 1023) << 52); }

// Payne-Hanek, for |x| >= kCodyWaiteLimit, infinities and NaNs (which give a
// NaN r). Out of line: the common path stays small.
VELQO_PORTABLE_NOINLINE inline QuadrantReduction reduce_half_pi_large(double x) {
  const std::uint64_t bits = to_bits(x);
  const int biased_exponent = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased_exponent == 0x7ff) return {{x - x, x - x}, 0};

  // |x| = m * 2^e with a 53-bit integer m; e >= -42 here.
  const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int e = biased_exponent - 1075;

  // Bits of 2/pi at indices i <= e - 2 after the binary point contribute
  // multiples of 4 to m * 2^e * 2/pi, which do not change the quadrant: the
  // window starts at index e - 1, i.e. table position 64 + (e - 1) - 1.
  // With W the window's 192 bits, |x| * 2/pi = m * W * 2^-190 (mod 4) up to
  // m * 2^-190 < 2^-137: the low 192 bits of m * W hold (|x| * 2/pi mod 4)
  // with 2 integer and 190 fraction bits.
  const int position = e + 62;
  const std::uint64_t w0 = two_over_pi_bits(position);
  const std::uint64_t w1 = two_over_pi_bits(position + 64);
  const std::uint64_t w2 = two_over_pi_bits(position + 128);
  const U128 p2 = multiply_u64(m, w2);
  const U128 p1 = multiply_u64(m, w1);
  const std::uint64_t limb0 = p2.lo;
  const std::uint64_t limb1 = p2.hi + p1.lo;
  const std::uint64_t carry = limb1 < p1.lo ? 1 : 0;
  // Adding 1/2 (2^189) rounds to the nearest quadrant.
  const std::uint64_t limb2 = p1.hi + m * w0 + carry + (std::uint64_t{1} << 61);
  auto quadrant = static_cast<std::uint32_t>(limb2 >> 62);

  // The remaining 190 bits, minus 1/2, as a signed fraction f in [-1/2, 1/2)
  // scaled by 2^192: shift out the quadrant and flip the top bit.
  std::uint64_t f2 = ((limb2 << 2) | (limb1 >> 62)) ^ (std::uint64_t{1} << 63);
  std::uint64_t f1 = (limb1 << 2) | (limb0 >> 62);
  std::uint64_t f0 = limb0 << 2;
  const bool negative = (f2 >> 63) != 0;
  if (negative) {  // two's complement negation of the 192-bit value
    f0 = ~f0 + 1;
    f1 = ~f1 + (f0 == 0 ? 1 : 0);
    f2 = ~f2 + ((f0 == 0 && f1 == 0) ? 1 : 0);
  }
  // Normalise: the closest any double comes to a multiple of pi/2 leaves
  // |f| > 2^-63, so at most one whole word is zero.
  int leading_zeros = 0;
  while (f2 == 0) {
    f2 = f1;
    f1 = f0;
    f0 = 0;
    leading_zeros += 64;
  }
  int shift = 0;
  while ((f2 >> (63 - shift)) == 0) ++shift;
  if (shift != 0) {
    f2 = (f2 << shift) | (f1 >> (64 - shift));
    f1 = (f1 << shift) | (f0 >> (64 - shift));
  }
  leading_zeros += shift;
  // Top 106 bits as two doubles, each exactly: f = (hi * 2^-53 + lo * 2^-106) * 2^-zeros.
  const auto top53 = static_cast<double>(f2 >> 11);
  const auto next53 = static_cast<double>(((f2 & 0x7ff) << 42) | (f1 >> 22));
  const DoubleDouble fraction = {top53 * power_of_two(-53 - leading_zeros),
                                 next53 * power_of_two(-106 - leading_zeros)};
  DoubleDouble r = dd_mul(fraction, kHalfPiDD);

  if (negative != (bits >> 63 != 0)) r = {-r.hi, -r.lo};
  if (bits >> 63 != 0) quadrant = (4u - quadrant) & 3u;
  return {r, quadrant};
}

// Whether x needs the Payne-Hanek reduction (or is not finite).
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE Mask<T> needs_large_reduction(T x) {
  return mask_not(magnitude(x) < kCodyWaiteLimit);
}

// For double, every x; for lanes, the lanes below kCodyWaiteLimit only (the
// caller recomputes the others with the scalar routine).
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE QuadrantReductionOf<T> reduce_half_pi(T x) {
  if constexpr (!kIsLanes<T>) {
    if (VELQO_PORTABLE_UNLIKELY(needs_large_reduction(x))) return reduce_half_pi_large(x);
  }
  return reduce_half_pi_small(x);
}

}  // namespace velqo::portable::detail
