// Portable sine, cosine (one reduction for both in sincos) and tangent.
// Error below 1 ulp over the whole double range (measured with
// scripts/maths_accuracy.py: about 0.76 for sin and cos, 0.73 for tan); the
// C99 special cases exactly: sin(+-0) = +-0, cos(+-0) = 1, tan(+-0) = +-0, NaN
// for +-inf and NaN.
//
// x = k pi/2 + r (velqo/portable/pi_reduction.hpp), then on |r| <= pi/4
//   sin r = r + r^3 S(r^2)             S: minimax, degree 6
//   cos r = 1 - r^2/2 + r^4 C(r^2)     C: minimax, degree 5
// (scripts/maths_coefficients.py). The leading terms are kept apart from the
// small tails until the last addition: r.hi + tail for the sine, and for the
// cosine 1 - r^2/2 with the subtraction's rounding error recovered. The
// tangent takes both with more care (x^3 and x^2 exact) and divides them as
// double-doubles. The quadrant picks roles and signs by plain conditional
// expressions: the compiler may make them jumps or selects, the bits are the
// same either way.
#pragma once

#include <cstdint>

#include "velqo/portable/double_double.hpp"
#include "velqo/portable/lanes.hpp"
#include "velqo/portable/pi_reduction.hpp"
#include "velqo/sin_cos.hpp"

namespace velqo::portable {
namespace detail {

// Minimax coefficients, highest accuracy first; relative error of the
// function with these doubles: sine 2^-63.2, cosine 2^-63.9.
constexpr double kSinTail[7] = {
    -0x1.5555555555555p-3,  0x1.1111111111068p-7,  -0x1.a01a019ffe08bp-13, 0x1.71de3a332c261p-19,
    -0x1.ae642b992adb5p-26, 0x1.61093a096404cp-33, -0x1.9fb673e46fc8cp-41,
};
constexpr double kCosTail[6] = {
    0x1.555555555554bp-5,   -0x1.6c16c16c15015p-10, 0x1.a01a019c8f254p-16,
    -0x1.27e4f7f191490p-22, 0x1.1ee9dbcefc6e8p-29,  -0x1.8fa68487c07a8p-37,
};

// Below this magnitude sin x and tan x round to x, and cos x to 1.
constexpr double kTinyAngle = 0x1p-27;

// sin r = sin_head + sin_tail and cos r = cos_head + cos_tail, each tail
// small against its head (|tail| < 0.11 |head|), for r = r.hi + r.lo.
template <class T>
struct SinCosParts {
  T sin_head;
  T sin_tail;
  T cos_head;
  T cos_tail;
};

// The polynomial tails S(z) and C(z) (Estrin's scheme: shorter dependency
// chains than Horner, and the same bits everywhere since the order is fixed).
template <class T>
struct TailPolynomials {
  T sin_rest;  // (S(z) - s0) / z
  T cos;       // C(z)
};

template <class T>
VELQO_PORTABLE_ALWAYS_INLINE TailPolynomials<T> tail_polynomials(T z) {
  const T z2 = z * z;
  const T z4 = z2 * z2;
  const double* s = kSinTail;
  const double* c = kCosTail;
  return {((s[1] + z * s[2]) + z2 * (s[3] + z * s[4])) + z4 * (s[5] + z * s[6]),
          ((c[0] + z * c[1]) + z2 * (c[2] + z * c[3])) + z4 * (c[4] + z * c[5])};
}

// 1 - x^2/2 as head + tail with x^2 split exactly: x = xh + xl with 26-bit xh
// makes xh^2 exact, and the subtraction's rounding error is recovered
// (|x^2/2| < 1), so only xh xl + xl^2/2 (~2^-26 x^2) is rounded.
inline DoubleDouble one_minus_half_square(double x) {
  const DoubleDouble xs = split(x);
  const double half_xh2 = 0.5 * (xs.hi * xs.hi);
  const double head = 1.0 - half_xh2;
  const double head_err = (1.0 - head) - half_xh2;
  return {head, head_err - (xs.hi * xs.lo + 0.5 * (xs.lo * xs.lo))};
}

// Error of the sums head + tail: the sine's tail x^3 S(z) is rounded a few
// times, at most ~2.5 ulp of a tail below 0.081 |sin r|: sin r within
// 0.5 + 0.21 ulp. The cosine's 1 - z/2 is exact, but z = x^2 is rounded:
// half its error, at most 2^-55, is 0.25 ulp of cos r >= 0.7; with the tail's
// roundings cos r is within 0.5 + 0.31 ulp.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE SinCosParts<T> sin_cos_parts(DD<T> r) {
  const T x = r.hi;
  const T z = x * x;
  const TailPolynomials<T> poly = tail_polynomials(z);
  // 1 - z/2 = head + head_err exactly (|z/2| < 1).
  const T half_z = 0.5 * z;
  const T cos_head = 1.0 - half_z;
  const T head_err = (1.0 - cos_head) - half_z;
  // sin(x + lo) = sin x + lo cos x, cos x ~ 1 - z/2 suffices for lo.
  const T sin_tail = (x * z) * (kSinTail[0] + z * poly.sin_rest) + r.lo * cos_head;
  // cos(x + lo) = cos x - lo sin x, sin x ~ x suffices for lo.
  const T cos_tail = (head_err - x * r.lo) + (z * z) * poly.cos;
  return {x, sin_tail, cos_head, cos_tail};
}

// As sin_cos_parts, with the sine's dominant tail term x^3 s0 (s0 ~ -1/6)
// rounded once: x^3 as a double-double (x z exactly, plus x times z's
// rounding error). Sine within 0.5 + 0.08 ulp; for the tangent, which
// divides the two.
inline SinCosParts<double> sin_cos_parts_precise(DoubleDouble r) {
  const double x = r.hi;
  const double z = x * x;
  const TailPolynomials<double> poly = tail_polynomials(z);
  const DoubleDouble xs = split(x);
  const double z_err = ((xs.hi * xs.hi - z) + 2.0 * (xs.hi * xs.lo)) + xs.lo * xs.lo;
  const DoubleDouble xz = two_prod(x, z);
  const double x3_lo = xz.lo + x * z_err;
  const double sin_tail =
      xz.hi * kSinTail[0] +
      ((x3_lo * kSinTail[0] + (xz.hi * z) * poly.sin_rest) + r.lo * (1.0 - 0.5 * z));
  const DoubleDouble cos_head = one_minus_half_square(x);
  const double cos_tail = (cos_head.lo - x * r.lo) + (z * z) * poly.cos;
  return {x, sin_tail, cos_head.hi, cos_tail};
}

// Both values of a reduced angle: quadrant q turns (sin r, cos r) by q * 90
// deg. The quadrant's bits pick roles and signs: bit 0 swaps the two, bit 1
// (of q, and of q + 1) flips the sine's (and the cosine's) sign; for lanes by
// bit operations (64-bit integer comparisons need SSE4.1).
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE SinCos<T> sin_cos_of(const QuadrantReductionOf<T>& reduced) {
  const SinCosParts<T> p = sin_cos_parts(reduced.r);
  const T sin_r = p.sin_head + p.sin_tail;
  const T cos_r = p.cos_head + p.cos_tail;
  const Bits<T> q = reduced.quadrant;
  const T sin_x = flip_sign_if(select_low_bit(q, cos_r, sin_r), sign_mask_of_bits(q << 62));
  const T cos_x = flip_sign_if(select_low_bit(q, sin_r, cos_r),
                               sign_mask_of_bits((q + std::uint64_t{1}) << 62));
  return {sin_x, cos_x};
}

}  // namespace detail

// sin x and cos x from one reduction; each bit-identical to sin(x) and
// cos(x). T: double or lanes (velqo/portable/lanes.hpp).
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE SinCos<T> sincos(T x) {
  using namespace detail;
  SinCos<T> both = sin_cos_of(reduce_half_pi(x));
  // Keeps the sign of zero and the exact x of tiny arguments.
  both.sin = select(magnitude(x) < kTinyAngle, x, both.sin);
  const Mask<T> large = needs_large_reduction(x);
  recompute_rare_lanes(
      both.sin, large, [](double a) { return ::velqo::portable::sincos(a).sin; }, x);
  recompute_rare_lanes(
      both.cos, large, [](double a) { return ::velqo::portable::sincos(a).cos; }, x);
  return both;
}

inline double sin(double x) { return sincos(x).sin; }

inline double cos(double x) { return detail::sin_cos_of(detail::reduce_half_pi(x)).cos; }

inline void sincos(double x, double* sin_x, double* cos_x) {
  const SinCos<double> both = sincos(x);
  *sin_x = both.sin;
  *cos_x = both.cos;
}

inline double tan(double x) {
  using detail::DoubleDouble;
  const detail::QuadrantReduction reduced = detail::reduce_half_pi(x);
  const detail::SinCosParts<double> p = detail::sin_cos_parts_precise(reduced.r);
  const DoubleDouble sin_r = detail::fast_two_sum(p.sin_head, p.sin_tail);
  const DoubleDouble cos_r = detail::fast_two_sum(p.cos_head, p.cos_tail);
  // tan x = sin r / cos r in even quadrants, -cos r / sin r in odd ones.
  const bool odd = (reduced.quadrant & 1u) != 0;
  const DoubleDouble num = {odd ? cos_r.hi : sin_r.hi, odd ? cos_r.lo : sin_r.lo};
  const DoubleDouble den = {odd ? -sin_r.hi : cos_r.hi, odd ? -sin_r.lo : cos_r.lo};
  // num / den as a double-double division: a first quotient, then the exact
  // residual num - q den (num.hi - q den.hi is exact: Sterbenz) divided once
  // more, so only the final addition rounds noticeably.
  const double inverse = 1.0 / den.hi;
  const double q = num.hi * inverse;
  const DoubleDouble q_den = detail::two_prod(q, den.hi);
  const double residual = (((num.hi - q_den.hi) - q_den.lo) + num.lo) - q * den.lo;
  const double result = q + residual * inverse;
  return detail::magnitude(x) < detail::kTinyAngle ? x : result;
}

}  // namespace velqo::portable
