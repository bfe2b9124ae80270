// Lane versions of the portable atan2, atan, tanh, pow, hypot and sincos (and
// the angle wrap)
// for stepping many cars at once: each lane of a small vector gives exactly the
// bits of the scalar routine in velqo/portable/*.hpp for its argument. The
// common path is the scalar routine's formulas, operation for operation in the
// same order, with its branches turned into selects (every IEEE operation
// rounds the same in a lane as in a scalar register); arguments that take a
// rare path (non-finite, huge or tiny denominators, large-angle reduction) are
// recomputed per lane by the scalar routine itself. GCC/Clang vector
// extensions: baseline SSE2 on x86-64, NEON on aarch64, AVX2 in a clone.
// Private to the core; allocation-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "velqo/portable/arctangent.hpp"
#include "velqo/portable/exp_log_tables.hpp"
#include "velqo/portable/exponential.hpp"
#include "velqo/portable/hypot.hpp"
#include "velqo/portable/sine_cosine.hpp"

#if defined(__GNUC__) || defined(__clang__)
#define VELQO_LANES_INLINE inline __attribute__((always_inline))
#else
#error "portable_lanes.hpp needs the GCC/Clang vector extensions"
#endif

namespace velqo::internal::lanes {

// W doubles side by side, their bit patterns, and comparison masks (all ones
// or all zeros per lane).
template <std::size_t W>
struct Lanes {
  typedef double D __attribute__((vector_size(8 * W)));
  typedef std::uint64_t U __attribute__((vector_size(8 * W)));
  typedef std::int64_t I __attribute__((vector_size(8 * W)));
};

#define VELQO_LANE_TYPES(D)                                    \
  static constexpr std::size_t W = sizeof(D) / sizeof(double); \
  using U [[maybe_unused]] = typename Lanes<W>::U;             \
  using I [[maybe_unused]] = typename Lanes<W>::I

template <class D>
VELQO_LANES_INLINE auto bits(D x) {
  VELQO_LANE_TYPES(D);
  return __builtin_bit_cast(U, x);
}

template <class D, class U>
VELQO_LANES_INLINE D from_bits(U u) {
  return __builtin_bit_cast(D, u);
}

// m ? a : b per lane for a comparison mask m (a blend or and/or of bits:
// exact for every value, NaNs included).
template <class D, class M>
VELQO_LANES_INLINE D select(M m, D a, D b) {
  return m ? a : b;
}

// select for a mask not made by a comparison (all ones or all zeros per lane),
// as bit operations: a ternary would compare it with zero first.
template <class D, class M>
VELQO_LANES_INLINE D select_by_bits(M m, D a, D b) {
  const auto um = __builtin_bit_cast(decltype(bits(a)), m);
  return from_bits<D>((bits(a) & um) | (bits(b) & ~um));
}

// Whether any lane of a mask is set: the halves or'ed together in registers
// down to one lane (a loop over the lanes goes through memory).
template <class M>
VELQO_LANES_INLINE bool any(M m) {
  constexpr std::size_t w = sizeof(M) / sizeof(std::int64_t);
  static_assert(w == 2 || w == 4, "two or four lanes");
  if constexpr (w == 4) {
    return any(__builtin_shufflevector(m, m, 0, 1) | __builtin_shufflevector(m, m, 2, 3));
  } else {
    const M folded = m | __builtin_shufflevector(m, m, 1, 0);
    return folded[0] != 0;
  }
}

// Whether every lane of a mask is set.
template <class M>
VELQO_LANES_INLINE bool all(M m) {
  return !any(~m);
}

// The vector of f(0), ..., f(W - 1), built in one go (writing lanes one by one
// makes compilers go through memory).
template <class D, class F, std::size_t... L>
VELQO_LANES_INLINE D gather_lanes(F&& f, std::index_sequence<L...>) {
  return D{f(L)...};
}

template <class D, class F>
VELQO_LANES_INLINE D gather(F&& f) {
  return gather_lanes<D>(f, std::make_index_sequence<sizeof(D) / sizeof(double)>{});
}

// v in every lane (exactly, -0 included).
template <class D>
VELQO_LANES_INLINE D splat(double v) {
  return gather<D>([v](std::size_t) { return v; });
}

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

template <class D>
VELQO_LANES_INLINE D magnitude(D x) {
  return from_bits<D>(bits(x) & ~kSignBit);
}

// -x where flip is set: a flip of the sign bit, as scalar negation is.
template <class D, class M>
VELQO_LANES_INLINE D flip_sign_if(D x, M flip) {
  VELQO_LANE_TYPES(D);
  return from_bits<D>(bits(x) ^ (__builtin_bit_cast(U, flip) & kSignBit));
}

template <class D>
VELQO_LANES_INLINE D with_sign_of(D x, D s) {
  return from_bits<D>((bits(x) & ~kSignBit) | (bits(s) & kSignBit));
}

template <class D>
struct DD {
  D hi;
  D lo;
};

template <class D>
VELQO_LANES_INLINE DD<D> two_sum(D a, D b) {
  const D s = a + b;
  const D b_virtual = s - a;
  const D a_virtual = s - b_virtual;
  const D b_round = b - b_virtual;
  const D a_round = a - a_virtual;
  return {s, a_round + b_round};
}

template <class D>
VELQO_LANES_INLINE DD<D> fast_two_sum(D a, D b) {
  const D s = a + b;
  const D z = s - a;
  return {s, b - z};
}

template <class D>
VELQO_LANES_INLINE DD<D> split(D a) {
  constexpr double kSplitter = 134217729.0;  // 2^27 + 1
  const D c = kSplitter * a;
  const D hi = c - (c - a);
  return {hi, a - hi};
}

template <class D>
VELQO_LANES_INLINE DD<D> split_truncated(D a) {
  const D hi = from_bits<D>(bits(a) & std::uint64_t{0xfffffffff8000000u});
  return {hi, a - hi};
}

template <class D>
VELQO_LANES_INLINE DD<D> two_prod_truncated(D a, D b) {
  const D p = a * b;
  const DD<D> as = split_truncated(a);
  const DD<D> bs = split_truncated(b);
  const D err = ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo;
  return {p, err};
}

// The per-lane recomputations of rare arguments by the scalar routines, out
// of line and cold: the common path keeps its registers. Lanes by reference,
// so no vector passes by value between differently compiled functions.
#define VELQO_LANES_COLD __attribute__((noinline, cold))

template <class D, class I>
VELQO_LANES_COLD void atan2_rare_lanes(D& result, const D& y, const D& x, const I& rare) {
  for (std::size_t i = 0; i < sizeof(D) / sizeof(double); ++i) {
    if (rare[i] != 0) result[i] = portable::atan2(y[i], x[i]);
  }
}

template <class D, class I>
VELQO_LANES_COLD void atan_rare_lanes(D& result, const D& x, const I& rare) {
  for (std::size_t i = 0; i < sizeof(D) / sizeof(double); ++i) {
    if (rare[i] != 0) result[i] = portable::atan(x[i]);
  }
}

template <class D, class I>
VELQO_LANES_COLD void pow_rare_lanes(D& result, const D& x, const D& y, const I& rare) {
  for (std::size_t i = 0; i < sizeof(D) / sizeof(double); ++i) {
    if (rare[i] != 0) result[i] = portable::pow(x[i], y[i]);
  }
}

template <class D, class I>
VELQO_LANES_COLD void hypot_rare_lanes(D& result, const D& x, const D& y, const I& rare) {
  for (std::size_t i = 0; i < sizeof(D) / sizeof(double); ++i) {
    if (rare[i] != 0) result[i] = portable::hypot(x[i], y[i]);
  }
}

template <class D, class I>
VELQO_LANES_COLD void tanh_rare_lanes(D& result, const D& x, const I& rare) {
  for (std::size_t i = 0; i < sizeof(D) / sizeof(double); ++i) {
    if (rare[i] != 0) result[i] = portable::tanh(x[i]);
  }
}

template <class D, class I>
VELQO_LANES_COLD void sincos_rare_lanes(D& sin_x, D& cos_x, const D& x, const I& rare) {
  for (std::size_t i = 0; i < sizeof(D) / sizeof(double); ++i) {
    if (rare[i] != 0) {
      double s;
      double c;
      portable::sincos(x[i], &s, &c);
      sin_x[i] = s;
      cos_x[i] = c;
    }
  }
}

// ---------------------------------------------------------------------------
// atan2

template <class D>
VELQO_LANES_INLINE D atan_cubic_tail(D u, D z) {
  const double* a = portable::detail::kAtanTail;
  const D z2 = z * z;
  const D z4 = z2 * z2;
  const D uz = u * z;
  const D q0 = (a[0] + z * a[1]) + z2 * (a[2] + z * a[3]);
  const D q1 = (a[4] + z * a[5]) + z2 * (a[6] + z * a[7]);
  return uz * q0 + (uz * z4) * q1;
}

template <class D>
VELQO_LANES_INLINE D quotient_error(D num, DD<D> den, D u, D inverse) {
  const DD<D> us = split(u);
  const DD<D> ds = split(den.hi);
  const D residual =
      ((num - us.hi * ds.hi) - (us.hi * ds.lo + us.lo * ds.hi)) - (us.lo * ds.lo + u * den.lo);
  return residual * inverse;
}

// The scalar atan2's common path for every lane: the general reduction (which
// equals the small-ratio shortcut for its arguments, bar that shortcut's
// select of tiny quotients, repeated here). common_lanes: set where the
// result is the scalar routine's; the others need it recomputed.
template <class D, class I>
VELQO_LANES_INLINE D atan2_common(D y, D x, I& common_lanes) {
  using portable::detail::kAtanBase;
  const D ax = magnitude(x);
  const D ay = magnitude(y);
  const I swapped = ay > ax;
  const D n = select(swapped, ax, ay);
  const D d = select(swapped, ay, ax);
  // Outside: the scalar routine's rare range, and NaN quotients (sent there
  // too, so their bits are its own).
  const I common = (d >= portable::detail::kRatioMinDenominator) &
                   (d <= portable::detail::kRatioMaxDenominator) & (n == n);
  common_lanes = common;
  // The sign bit as a mask by a double comparison (-0 and NaNs included):
  // 64-bit integer comparisons need SSE4.2.
  const I x_negative = with_sign_of(splat<D>(1.0), x) < 0.0;

  const I above_quarter = n >= 0.25 * d;
  // The scalar routine's shortcut, when it serves the whole block: x > 0 and
  // |y| < |x| / 4, as slip angles mostly are.
  const I small_ratio = ~(x_negative | swapped | above_quarter);
  if (all(common & small_ratio)) {
    const D u = n / d;
    const D inverse = 1.0 / d;
    const D u_lo = quotient_error(n, DD<D>{d, D{}}, u, inverse);
    const D z = u * u;
    const D angle = u + ((0.0 + (u_lo - z * u_lo)) + atan_cubic_tail(u, z));
    return with_sign_of(select(u < 0x1p-40, u, angle), y);
  }
  const I above_middle = n >= 0.71875 * d;
  const D c = select(above_middle, splat<D>(1.0), select(above_quarter, splat<D>(0.5), D{}));
  const D num = n - c * d;
  const DD<D> den = fast_two_sum(d, c * n);
  const D u = num / den.hi;
  const D inverse = 1.0 / den.hi;
  const D u_lo = quotient_error(num, den, u, inverse);
  const D z = u * u;
  const D cubic_tail = atan_cubic_tail(u, z);

  // octant = 2 (x < 0) + swapped and j = above_quarter + above_middle, from
  // masks that are -1 where true.
  const I octant = -(2 * x_negative + swapped);
  const I j = -(above_quarter + above_middle);
  const I index = 3 * octant + j;
  const D base_hi = gather<D>([&](std::size_t i) { return kAtanBase[index[i]].hi; });
  const D base_lo = gather<D>([&](std::size_t i) { return kAtanBase[index[i]].lo; });
  const I minus = x_negative ^ swapped;  // octant 1 or 2
  const DD<D> head = fast_two_sum(base_hi, flip_sign_if(u, minus));
  const D small = (head.lo + base_lo) + flip_sign_if(u_lo - z * u_lo, minus);
  D angle = head.hi + (small + flip_sign_if(cubic_tail, minus));
  angle = select(small_ratio & (u < 0x1p-40), u, angle);
  return with_sign_of(angle, y);
}

template <class D>
VELQO_LANES_INLINE D atan2(D y, D x) {
  VELQO_LANE_TYPES(D);
  I common;
  D result = atan2_common(y, x, common);
  if (__builtin_expect(!all(common), 0)) {
    atan2_rare_lanes(result, y, x, ~common);
  }
  return result;
}

// The scalar atan(x) is atan2(x, 1) operation for operation: n = min(|x|, 1),
// d = max(|x|, 1), octant 1 where |x| > 1, the sign of x; only beyond 2^990
// (where the scalar atan clamps d) and for NaN do the two part, and those
// lanes are recomputed by the scalar atan.
template <class D>
VELQO_LANES_INLINE D atan(D x) {
  VELQO_LANE_TYPES(D);
  I common;
  D result = atan2_common(x, splat<D>(1.0), common);
  if (__builtin_expect(!all(common), 0)) {
    atan_rare_lanes(result, x, ~common);
  }
  return result;
}

// ---------------------------------------------------------------------------
// tanh

template <class D>
VELQO_LANES_INLINE D tanh(D x) {
  VELQO_LANE_TYPES(D);
  namespace pd = portable::detail;
  const D a = magnitude(x);
  // +-1 beyond 19.1 (and the start of every other lane's result).
  D result = with_sign_of(splat<D>(1.0), x);

  // The common case of a block, told apart with one test: every lane at or
  // beyond 1.25 (so none small, moderate or NaN).
  const bool beyond_moderate = all(a >= 1.25);

  const I small = a < 0.125;
  if (!beyond_moderate && any(small)) {
    const double* c = pd::kTanhPoly;
    const D t = x * x;
    const D t2 = t * t;
    const D p = (c[0] + t * c[1]) + t2 * ((c[2] + t * c[3]) + t2 * (c[4] + t * c[5]));
    const D poly = select(a < 0x1.0p-27, x, x + (x * t) * p);
    result = select(small, poly, result);
  }

  const I middle = (a >= 0.125) & (a < 19.1);
  if (any(middle)) {
    // e^(-2a) as scaled (1 + q): the scalar exp_reduce and exp_scaled_head.
    const D z = -2.0 * a;
    constexpr double kShifter = 0x1.8p52;
    const D t = z * pd::kExpInvLn2N + kShifter;
    const U k = bits(t) - pd::to_bits(kShifter);
    const D kd = t - kShifter;
    const D r = (z - kd * pd::kExpLn2NHi) - kd * pd::kExpLn2NLo;
    const U j = k & ((1u << pd::kExpTableBits) - 1);
    const D head = gather<D>([&](std::size_t i) { return pd::kExp2Table[j[i]][0]; });
    const D table_tail = gather<D>([&](std::size_t i) { return pd::kExp2Table[j[i]][1]; });
    const D r2 = r * r;
    const double* e = pd::kExpPoly;
    const D q = (r + table_tail) + r2 * ((e[0] + r * e[1]) + r2 * (e[2] + r * e[3]));
    const U k_aligned = k - j;
    const D scaled = from_bits<D>(bits(head) + (k_aligned << (52 - pd::kExpTableBits)));

    // [1/8, 1.25): (1 - E) / (1 + E) as a corrected double-double quotient.
    const I moderate = middle & (a < 1.25);
    if (!beyond_moderate && any(moderate)) {
      const DD<D> em = fast_two_sum(scaled, scaled * q);
      const DD<D> nm = fast_two_sum(splat<D>(1.0), -em.hi);
      const DD<D> dn = fast_two_sum(splat<D>(1.0), em.hi);
      const D inv = 1.0 / dn.hi;
      const D q0 = nm.hi * inv;
      const DD<D> qd = two_prod_truncated(q0, dn.hi);
      const D residual = ((nm.hi - qd.hi) - qd.lo) + ((nm.lo - em.lo) - q0 * (dn.lo + em.lo));
      result = select(moderate, with_sign_of(q0 + residual * inv, x), result);
    }

    // [1.25, 19.1): 1 - 2E / (1 + E).
    const I upper = middle & (a >= 1.25);
    if (beyond_moderate || any(upper)) {
      const D em_hi = scaled;
      const D em_lo = em_hi * q;
      const D em_sum = em_hi + em_lo;
      const D w0 = (2.0 * em_sum) / (1.0 + em_sum);
      const DD<D> one_minus = fast_two_sum(splat<D>(1.0), -2.0 * em_hi);
      const D value = one_minus.hi + (one_minus.lo - (2.0 * em_lo - em_sum * w0));
      result = select(upper, with_sign_of(value, x), result);
    }
  }

  const I nan = a != a;
  if (__builtin_expect(!beyond_moderate && any(nan), 0)) {
    tanh_rare_lanes(result, x, nan);
  }
  return result;
}

// ---------------------------------------------------------------------------
// sincos

template <class D>
struct SinCos {
  D sin;
  D cos;
};

template <class D>
VELQO_LANES_INLINE SinCos<D> sincos(D x) {
  VELQO_LANE_TYPES(D);
  namespace pd = portable::detail;
  const I large = ~(magnitude(x) < pd::kCodyWaiteLimit);

  // Cody-Waite: x = k pi/2 + r.
  constexpr double kShifter = 0x1.8p52;
  const D shifted = x * pd::kTwoOverPi + kShifter;
  const D k = shifted - kShifter;
  const U quadrant = bits(shifted) & std::uint64_t{3};
  const D y1 = x - k * pd::kHalfPi1;
  const DD<D> y2 = two_sum(y1, -(k * pd::kHalfPi2));
  const D r_hi = y2.hi;
  const D r_lo = y2.lo - k * pd::kHalfPi3;

  // sin_cos_parts
  const double* s = pd::kSinTail;
  const double* cc = pd::kCosTail;
  const D xr = r_hi;
  const D z = xr * xr;
  const D z2 = z * z;
  const D z4 = z2 * z2;
  const D sin_rest = ((s[1] + z * s[2]) + z2 * (s[3] + z * s[4])) + z4 * (s[5] + z * s[6]);
  const D cos_poly = ((cc[0] + z * cc[1]) + z2 * (cc[2] + z * cc[3])) + z4 * (cc[4] + z * cc[5]);
  const D half_z = 0.5 * z;
  const D cos_head = 1.0 - half_z;
  const D head_err = (1.0 - cos_head) - half_z;
  const D sin_tail = (xr * z) * (s[0] + z * sin_rest) + r_lo * cos_head;
  const D cos_tail = (head_err - xr * r_lo) + (z * z) * cos_poly;

  // sin_cos_of: the quadrant turns (sin r, cos r).
  const D sin_r = xr + sin_tail;
  const D cos_r = cos_head + cos_tail;
  // Masks from the quadrant's bits by shifts and a negation (64-bit integer
  // comparisons need SSE4.1): all ones where odd; the sign bit where a value
  // changes sign, all flip_sign_if reads.
  const I odd = -__builtin_bit_cast(I, quadrant & std::uint64_t{1});
  const I flip_sin = __builtin_bit_cast(I, quadrant << 62);
  const I flip_cos = __builtin_bit_cast(I, (quadrant + std::uint64_t{1}) << 62);
  SinCos<D> out;
  out.sin = select(magnitude(x) < pd::kTinyAngle, x,
                   flip_sign_if(select_by_bits(odd, cos_r, sin_r), flip_sin));
  out.cos = flip_sign_if(select_by_bits(odd, sin_r, cos_r), flip_cos);

  if (__builtin_expect(any(large), 0)) {
    sincos_rare_lanes(out.sin, out.cos, x, large);
  }
  return out;
}

// kernels::wrap_to_pi: the angle of (cos, sin) of the angle.
template <class D>
VELQO_LANES_INLINE D wrap_to_pi(D angle) {
  const SinCos<D> both = sincos(angle);
  return atan2(both.sin, both.cos);
}

// ---------------------------------------------------------------------------
// pow

// The scalar pow's common path (x positive, normal and finite, |y| < 2^63,
// y log x well inside the exponential's range) for every lane; the other
// lanes are recomputed by the scalar pow.
template <class D>
VELQO_LANES_INLINE D pow(D x, D y) {
  VELQO_LANE_TYPES(D);
  namespace pd = portable::detail;
  const U ix = bits(x);
  // The scalar routine's tests on the exponent fields, as double comparisons
  // (64-bit integer comparisons need SSE4.2): x positive, normal and finite;
  // |y| below 2^63. NaNs fail both.
  I rare = ~((x >= 0x1p-1022) & (x <= 0x1.fffffffffffffp1023) & (magnitude(y) < 0x1p63));

  // log_reduce: x = 2^e m, r = m c - 1 exactly, c from m's table row.
  const U tmp = ix - pd::kLogOffset;
  const U row = (tmp >> (52 - pd::kLogTableBits)) & std::uint64_t{(1u << pd::kLogTableBits) - 1};
  // The exponent e, |e| < 1100, is the signed top 12 bits of tmp; offset by
  // 2048 (the sign bit flipped) it is their unsigned value, turned into a
  // double exactly through the 1.5 * 2^52 shifter.
  constexpr double kShifter = 0x1.8p52;
  const U e_offset = (tmp >> 52) ^ std::uint64_t{0x800};
  const D e = from_bits<D>(e_offset + pd::to_bits(kShifter)) - (kShifter + 2048.0);
  const U m_bits = ix - (tmp & std::uint64_t{0xfff0000000000000u});
  const D m = from_bits<D>(m_bits);
  const D m_hi = from_bits<D>(m_bits & ~std::uint64_t{0x3ff});
  const D m_lo = m - m_hi;
  const D c = gather<D>([&](std::size_t i) { return pd::kLogTable[row[i]].c; });
  const D neg_log_c_hi =
      gather<D>([&](std::size_t i) { return pd::kLogTable[row[i]].neg_log_c_hi; });
  const D neg_log_c_lo =
      gather<D>([&](std::size_t i) { return pd::kLogTable[row[i]].neg_log_c_lo; });
  const D r_head = m_hi * c - 1.0;
  const D r = r_head + m_lo * c;

  // log_dd: log x = l_hi + l_lo.
  const DD<D> s = fast_two_sum(e * pd::kLogLn2Hi + neg_log_c_hi, r);
  const D rh = from_bits<D>(bits(r_head) & std::uint64_t{0xfffffffff8000000u});
  const DD<D> rs{rh, r - rh};
  const DD<D> u = fast_two_sum(s.hi, -0.5 * (rs.hi * rs.hi));
  const D r2 = r * r;
  const double* lp = pd::kLogPoly;
  const D cubic =
      ((lp[0] + r * lp[1]) + r2 * (lp[2] + r * lp[3])) + (r2 * r2) * (lp[4] + r * lp[5]);
  const D small = (r2 * r) * cubic - rs.lo * (rs.hi + 0.5 * rs.lo);
  const D l_lo = ((e * pd::kLogLn2Lo + neg_log_c_lo) + small) + (s.lo + u.lo);
  const D l_hi = u.hi;

  // exp_of_product: e^(y l).
  const DD<D> ys = split_truncated(y);
  const DD<D> ls = split_truncated(l_hi);
  const D ll = ls.lo + l_lo;
  const D p1 = ys.hi * ls.hi;
  const D p2 = ys.lo * ls.hi;
  rare |= ~((p1 > -700.0) & (p1 < 708.0));
  const D t = (p1 + p2) * pd::kExpInvLn2N + kShifter;
  const U k = bits(t) - pd::to_bits(kShifter);
  const D kd = t - kShifter;
  const D rr = (((p1 - kd * pd::kExpLn2NHi) + p2) - kd * pd::kExpLn2NLo) + y * ll;
  const U j = k & std::uint64_t{(1u << pd::kExpTableBits) - 1};
  const D head = gather<D>([&](std::size_t i) { return pd::kExp2Table[j[i]][0]; });
  const D table_tail = gather<D>([&](std::size_t i) { return pd::kExp2Table[j[i]][1]; });
  const D rr2 = rr * rr;
  const double* ep = pd::kExpPoly;
  const D q = (rr + table_tail) + rr2 * ((ep[0] + rr * ep[1]) + rr2 * (ep[2] + rr * ep[3]));
  const D scaled = from_bits<D>(bits(head) + ((k - j) << (52 - pd::kExpTableBits)));
  D result = scaled + scaled * q;

  if (__builtin_expect(any(rare), 0)) {
    pow_rare_lanes(result, x, y, rare);
  }
  return result;
}

// ---------------------------------------------------------------------------
// hypot

template <class D>
VELQO_LANES_INLINE DD<D> square_exact(D a) {
  const D p = a * a;
  const DD<D> s = split(a);
  return {p, ((s.hi * s.hi - p) + 2.0 * (s.hi * s.lo)) + s.lo * s.lo};
}

// The scalar hypot's common path (the larger magnitude within [2^-450,
// 2^450]) for every lane; the other lanes are recomputed by the scalar hypot.
template <class D>
VELQO_LANES_INLINE D hypot(D x, D y) {
  VELQO_LANE_TYPES(D);
  namespace pd = portable::detail;
  const D ax = magnitude(x);
  const D ay = magnitude(y);
  const I y_larger = ax < ay;
  const D a = select(y_larger, ay, ax);
  const D b = select(y_larger, ax, ay);
  const I rare = ~((a >= pd::kHypotMin) & (a <= pd::kHypotMax));
  const DD<D> a2 = square_exact(a);
  const DD<D> b2 = square_exact(b);
  const DD<D> sum = fast_two_sum(a2.hi, b2.hi);
  const D sum_lo = sum.lo + (a2.lo + b2.lo);
  // Correctly rounded in every lane as in the scalar routine.
  const D h = gather<D>([&](std::size_t i) { return std::sqrt(sum.hi[i]); });
  const DD<D> h2 = square_exact(h);
  const D residual = ((sum.hi - h2.hi) - h2.lo) + sum_lo;
  D result = h + residual / (h + h);
  if (__builtin_expect(any(rare), 0)) {
    hypot_rare_lanes(result, x, y, rare);
  }
  return result;
}

#undef VELQO_LANE_TYPES

}  // namespace velqo::internal::lanes
