// Portable exponential, logarithm, power and hyperbolic tangent: exp, expm1,
// log, pow and tanh, named like their C counterparts. Built only from + - * /
// and exact bit manipulation, so every processor returns the same bits; the
// error stays below 1 ulp over the whole double domain (about 0.5 ulp plus a
// few hundredths) and every special value of C99 Annex F is exact.
// Header-only, allocation-free, thread-safe.
//
// Methods (see J.-M. Muller, "Elementary Functions", 3rd ed., 2016):
//   exp   e^x = 2^(k/128) e^r, |r| <= ln2/256, 2^(j/128) from a table
//         (P. T. P. Tang, ACM TOMS 15(2), 1989), e^r - 1 a minimax polynomial.
//   log   x = 2^e m, m c_i = 1 + r with a table of reciprocals c_i, |r| < 2^-8,
//         log x = e ln2 - log c_i + log1p(r) (Tang, ACM TOMS 16(4), 1990).
//   pow   x^y = e^(y log x) with log x in double-double (relative error about
//         2^-70) and the exponential of a double-double argument.
//   expm1 a polynomial near 0, e^x - 1 in double-double elsewhere.
//   tanh  a polynomial below 1/8; (1 - E) / (1 + E), E = e^-2|x|, as a
//         double-double quotient below 1.25 and as 1 - 2E / (1 + E) with a
//         corrected quotient above; +-1 beyond 19.1.
// No FMA anywhere: exact products come from splitting into 26-bit halves.
// The tables and coefficients come from scripts/fit_exponential_coefficients.py.
#pragma once

#include <cstdint>
#include <limits>

#include "velqo/portable/compiler.hpp"
#include "velqo/portable/double_double.hpp"
#include "velqo/portable/exp_log_tables.hpp"
#include "velqo/portable/lanes.hpp"

namespace velqo::portable {
namespace detail {

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Exponential core

// e^(z_hi + z_lo) = 2^(k/128) e^r = 2^(k div 128) 2^(j/128) e^r, where
// k = round(z_hi 128/ln2) and j = k mod 128; 2^(j/128) e^r = head (1 + q)
// with head the rounded 2^(j/128), to a relative error below 2^-60. Needs
// |z_hi| < 1400, so that k times the head of ln2/128 is exact; the polynomial
// covers |r| up to 0.0036, which leaves room for |z_lo| up to 2^-19.5 |z_hi|
// (pow's tail).
template <class T>
struct ExpReducedOf {
  Bits<T> k;  // two's complement
  T head;     // in [1, 2)
  T q;        // |q| < 0.0037
};
using ExpReduced = ExpReducedOf<double>;

// k = round(z 128/ln2) and k as a double.
template <class T>
struct ExpIndex {
  Bits<T> k;  // two's complement
  T kd;
};

template <class T>
VELQO_PORTABLE_ALWAYS_INLINE ExpIndex<T> exp_index(T z) {
  // Adding 1.5 * 2^52 rounds to an integer that sits in the low bits.
  constexpr double kShifter = 0x1.8p52;
  const T t = z * kExpInvLn2N + kShifter;
  return {to_bits(t) - to_bits(kShifter), t - kShifter};
}

// The table lookup and e^r - 1 for the reduced argument r of index k.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE ExpReducedOf<T> exp_from_reduced(Bits<T> k, T r) {
  const Bits<T> j = k & std::uint64_t{(1u << kExpTableBits) - 1};
  const T head = gather<T>([&](std::size_t i) { return kExp2Table[lane(j, i)][0]; });
  const T table_tail = gather<T>([&](std::size_t i) { return kExp2Table[lane(j, i)][1]; });
  const T r2 = r * r;
  // head (1 + t)(1 + p), p = e^r - 1, is head (1 + (r + t) + (p - r)) up to
  // t p, below 2^-61.5 for |r| <= ln2/256. Grouped for a short chain.
  const T q = (r + table_tail) +
              r2 * ((kExpPoly[0] + r * kExpPoly[1]) + r2 * (kExpPoly[2] + r * kExpPoly[3]));
  return {k, head, q};
}

// z - kd * head is exact: the product fits in 53 bits and is within a factor
// 2 of z (Sterbenz) unless k = 0.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE ExpReducedOf<T> exp_reduce(T z) {
  const ExpIndex<T> i = exp_index(z);
  return exp_from_reduced(i.k, (z - i.kd * kExpLn2NHi) - i.kd * kExpLn2NLo);
}

inline ExpReduced exp_reduce(double z_hi, double z_lo) {
  const ExpIndex<double> i = exp_index(z_hi);
  return exp_from_reduced(i.k, ((z_hi - i.kd * kExpLn2NHi) - i.kd * kExpLn2NLo) + z_lo);
}

// head 2^(k div 128), exact when it is normal: (k - j) << 45 is
// (k div 128) << 52 in two's complement, added to head's exponent field.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T exp_scaled_head(const ExpReducedOf<T>& e) {
  const Bits<T> k_aligned = e.k - (e.k & std::uint64_t{(1u << kExpTableBits) - 1});
  return from_bits<T>(to_bits(e.head) + (k_aligned << (52 - kExpTableBits)));
}

// The same times 2^extra.
inline double exp_scaled_head(const ExpReduced& e, std::int64_t extra) {
  const std::uint64_t k_aligned = e.k - (e.k & ((1u << kExpTableBits) - 1));
  return from_bits(to_bits(e.head) + (k_aligned << (52 - kExpTableBits)) +
                   (static_cast<std::uint64_t>(extra) << 52));
}

// e^(z_hi + z_lo) where the result may overflow or come near the subnormals.
VELQO_PORTABLE_NOINLINE inline double exp_rare(double z_hi, double z_lo) {
  if (z_hi != z_hi) return z_hi + z_hi;
  if (z_hi > 709.8) return kInfinity;  // e^709.79 > the largest double
  if (z_hi < -745.2) return 0.0;       // below half the smallest subnormal
  const ExpReduced e = exp_reduce(z_hi, z_lo);
  if (z_hi > 0.0) {
    // Scale by half first: 2^1024 is not a double. The doubling is exact or
    // overflows exactly when the rounded result does.
    const double half = exp_scaled_head(e, -1);
    return (half + half * e.q) * 2.0;
  }
  // Result near or below 2^-1022: y = result * 2^1022 holds it in the normal
  // range.
  const double y_hi = exp_scaled_head(e, 1022);
  const double y_lo = y_hi * e.q;
  if (y_hi + y_lo >= 1.0) return (y_hi + y_lo) * 0x1.0p-1022;
  // Subnormal: 1 + y has the subnormal spacing 2^-1074 / 2^-1022 = 2^-52, so
  // rounding 1 + y once rounds the result once.
  const DoubleDouble b = two_sum(1.0, y_hi);
  const double u = b.hi + (b.lo + y_lo);
  return (u - 1.0) * 0x1.0p-1022;
}

// e^(z_hi + z_lo) for any z.
inline double exp_dd(double z_hi, double z_lo) {
  // In (-700, 708) the result is normal and so is scaled q, to 2^-12 ulp.
  if (VELQO_PORTABLE_UNLIKELY(!(z_hi > -700.0 && z_hi < 708.0))) return exp_rare(z_hi, z_lo);
  const ExpReduced e = exp_reduce(z_hi, z_lo);
  const double scaled = exp_scaled_head(e);
  return scaled + scaled * e.q;
}

// ---------------------------------------------------------------------------
// Logarithm core

// x = 2^e m with m in [0.7001953125, 1.400390625) and r = m c - 1 exactly,
// c from the row of m's interval.
template <class T>
struct LogReducedOf {
  T e;
  T r;             // |r| < 2^-8; -2^-10 <= r < 2^-9 when c = 1 (m near 1)
  T r_head;        // m_hi c - 1, r to within 2^-41, available earlier
  T neg_log_c_hi;  // the row's -log c
  T neg_log_c_lo;
};
using LogReduced = LogReducedOf<double>;

// ix: the bits of a positive normal double.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE LogReducedOf<T> log_reduce(Bits<T> ix) {
  const Bits<T> tmp = ix - kLogOffset;
  const Bits<T> i = (tmp >> (52 - kLogTableBits)) & std::uint64_t{(1u << kLogTableBits) - 1};
  // The exponent e, |e| < 1100, is the signed top 12 bits of tmp; offset by
  // 2048 (the sign bit flipped) it is their unsigned value, turned into a
  // double exactly through the 1.5 * 2^52 shifter.
  constexpr double kShifter = 0x1.8p52;
  const Bits<T> e_offset = (tmp >> 52) ^ std::uint64_t{0x800};
  const T e = from_bits<T>(e_offset + to_bits(kShifter)) - (kShifter + 2048.0);
  const Bits<T> m_bits = ix - (tmp & std::uint64_t{0xfff0000000000000u});
  const T m = from_bits<T>(m_bits);
  // c has at most 10 significant bits and m_hi 43, so m_hi c is exact, and
  // so is m_hi c - 1 (Sterbenz); m_lo c has at most 20 bits. The generator
  // picks each c so that m c - 1 itself fits in a double: the sum is exact.
  const T m_hi = from_bits<T>(m_bits & ~std::uint64_t{0x3ff});
  const T m_lo = m - m_hi;
  const T c = gather<T>([&](std::size_t k) { return kLogTable[lane(i, k)].c; });
  const T neg_log_c_hi =
      gather<T>([&](std::size_t k) { return kLogTable[lane(i, k)].neg_log_c_hi; });
  const T neg_log_c_lo =
      gather<T>([&](std::size_t k) { return kLogTable[lane(i, k)].neg_log_c_lo; });
  const T r_head = m_hi * c - 1.0;
  return {e, r_head + m_lo * c, r_head, neg_log_c_hi, neg_log_c_lo};
}

// The reduction of a positive finite nonzero x, subnormal or not.
inline LogReduced log_reduce_any(double x) {
  if (x >= 0x1.0p-1022) return log_reduce<double>(to_bits(x));
  LogReduced lr = log_reduce<double>(to_bits(x * 0x1.0p52));
  lr.e -= 52.0;
  return lr;
}

// (log1p(r) - r + r^2/2) / r^3 = c0 + c1 r + ... + c5 r^5.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T log1p_cubic_factor(T r, T r2) {
  return ((kLogPoly[0] + r * kLogPoly[1]) + r2 * (kLogPoly[2] + r * kLogPoly[3])) +
         (r2 * r2) * (kLogPoly[4] + r * kLogPoly[5]);
}

// e ln2 - log c: exact in a double, both terms on the 2^-42 grid below 2^10.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T log_table_head(const LogReducedOf<T>& lr) {
  return lr.e * kLogLn2Hi + lr.neg_log_c_hi;
}

// log x = e ln2 - log c + log1p(r), rounded once: the rounding of r^2 costs
// at most 2^-54 r, below 2^-62 of the result.
inline double log_from_reduced(const LogReduced& lr) {
  const double r = lr.r;
  // Exact: the table's generator checks that -log c is 0 or has an exponent
  // at least that of r.
  const DoubleDouble s = fast_two_sum(log_table_head(lr), r);
  const double r2 = r * r;
  const double lo =
      ((lr.e * kLogLn2Lo + lr.neg_log_c_lo) + s.lo) + r2 * (r * log1p_cubic_factor(r, r2) - 0.5);
  return s.hi + lo;
}

// log x = e ln2 - log c + log1p(r) as an unevaluated sum hi + lo (|lo| below
// 2^-19.5 |hi|), relative error about 2^-70: enough for e^(y log x) to stay
// within a few hundredths of an ulp for every y.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE DD<T> log_dd(const LogReducedOf<T>& lr) {
  const T r = lr.r;
  // Exact: the table's generator checks that -log c is 0 or has an exponent
  // at least that of r.
  const DD<T> s = fast_two_sum(log_table_head(lr), r);
  // r^2/2 exactly from a 26-bit head rh of r: r^2 = rh^2 + rl (2 rh + rl).
  // Taking rh from r_head shortens the chain; rl = r - rh stays exact (it is
  // below 2^-33 and r lies on the 2^-63 grid).
  const T rh = truncate_to_26_bits(lr.r_head);
  const DD<T> rs = {rh, r - rh};
  const DD<T> u = fast_two_sum(s.hi, -0.5 * (rs.hi * rs.hi));
  const T r2 = r * r;
  const T small = (r2 * r) * log1p_cubic_factor(r, r2) - rs.lo * (rs.hi + 0.5 * rs.lo);
  const T lo = ((lr.e * kLogLn2Lo + lr.neg_log_c_lo) + small) + (s.lo + u.lo);
  return {u.hi, lo};
}

VELQO_PORTABLE_NOINLINE inline double log_rare(double x) {
  if (x != x) return x + x;
  if (x == 0.0) return -kInfinity;
  if (x < 0.0) return (x - x) / (x - x);  // NaN, also for -inf
  if (x == kInfinity) return x;
  return log_from_reduced(log_reduce_any(x));  // subnormal
}

// ---------------------------------------------------------------------------
// Power

// e^(y l) for l = log x in double-double (from log_dd) and |y| < 2^63. Where
// y l is beyond the common range the exponential's rare path takes over for
// double; for lanes such lanes are marked in `rare`.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T exp_of_product(T y, DD<T> l, Mask<T>& rare) {
  // y l = y_hi lh + y_lo lh + y ll, where lh keeps the top 26 bits of l.hi:
  // both head products are exact. The index comes from their rounded sum;
  // y ll (below 2^-19.5 |y l| with l's tail) stays within what the
  // exponential's polynomial allows beyond ln2/256.
  const DD<T> ys = split_truncated(y);
  const DD<T> ls = split_truncated(l.hi);
  const T ll = ls.lo + l.lo;
  const T p1 = ys.hi * ls.hi;
  const T p2 = ys.lo * ls.hi;
  const Mask<T> beyond = mask_not((p1 > -700.0) & (p1 < 708.0));
  if constexpr (kIsLanes<T>) {
    rare = rare | beyond;
  } else if (VELQO_PORTABLE_UNLIKELY(beyond)) {
    return exp_rare(p1, p2 + y * ll);
  }
  const ExpIndex<T> i = exp_index(p1 + p2);
  // p1 - kd head is exact (Sterbenz, as in exp_reduce).
  const T r = (((p1 - i.kd * kExpLn2NHi) + p2) - i.kd * kExpLn2NLo) + y * ll;
  const ExpReducedOf<T> e = exp_from_reduced(i.k, r);
  const T scaled = exp_scaled_head(e);
  return scaled + scaled * e.q;
}

// 0 when y is not an integer, 1 when it is an odd integer, 2 when even.
// y finite and nonzero.
inline int integer_class(double y) {
  const std::uint64_t iy = to_bits(y);
  const int exponent = static_cast<int>((iy >> 52) & 0x7ff) - 1023;
  if (exponent < 0) return 0;
  if (exponent > 52) return 2;
  // The bits below the unit bit must be clear; the unit bit is the implicit
  // leading 1 when the exponent is 0, a fraction bit otherwise.
  const int unit_bit = 52 - exponent;
  if ((iy & ((std::uint64_t{1} << unit_bit) - 1)) != 0) return 0;
  if (exponent == 0) return 1;
  return ((iy >> unit_bit) & 1) != 0 ? 1 : 2;
}

// pow off the common path: zeros, infinities, NaN, negative or subnormal x,
// |y| >= 2^63. The order follows the precedence of the C99 Annex F cases.
VELQO_PORTABLE_NOINLINE inline double pow_rare(double x, double y) {
  if (y == 0.0) return 1.0;  // even for NaN x
  if (x == 1.0) return 1.0;  // even for NaN y
  if (x != x || y != y) return x + y;
  const double ax = magnitude(x);
  const double ay = magnitude(y);
  if (ay == kInfinity) {
    if (ax == 1.0) return 1.0;  // (-1)^(+-inf)
    return ((ax < 1.0) == (y < 0.0)) ? kInfinity : 0.0;
  }
  const int y_class = integer_class(y);
  const bool x_negative = sign_bit(x);
  // A negative finite nonzero x has no real power of non-integer order.
  if (x_negative && y_class == 0 && ax != 0.0 && ax != kInfinity) return (x - x) / (x - x);
  const double sign = (x_negative && y_class == 1) ? -1.0 : 1.0;
  if (ax == 0.0) return sign * (y < 0.0 ? kInfinity : 0.0);
  if (ax == kInfinity) return sign * (y < 0.0 ? 0.0 : kInfinity);
  if (ax == 1.0) return sign;
  if (ay >= 0x1.0p63) {
    // |y log|x|| > 1024 for every |x| != 1: certain overflow or underflow.
    return sign * (((ax > 1.0) == (y > 0.0)) ? kInfinity : 0.0);
  }
  bool rare = false;
  return sign * exp_of_product(y, log_dd(log_reduce_any(ax)), rare);
}

// tanh x = x - x^3/3 + ... for |x| < 1/8; it rounds to x below 2^-27 (also
// +-0, subnormals).
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T tanh_small(T x, T a) {
  const T t = x * x;
  const T t2 = t * t;
  const double* c = kTanhPoly;
  const T p = (c[0] + t * c[1]) + t2 * ((c[2] + t * c[3]) + t2 * (c[4] + t * c[5]));
  return select(a < 0x1.0p-27, x, x + (x * t) * p);
}

// tanh a for a in [1/8, 1.25): (1 - E) / (1 + E), E = e^(-2a) = scaled (1 + q)
// in (0.08, 0.78], with numerator and denominator as double-doubles and one
// correction step, which gives the quotient to about 2^-100 before the final
// rounding. An error of E is amplified at most 1 / sinh(2a) < 4 times.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T tanh_moderate(T scaled, T q) {
  // The tail is up to 2^-8 of the head: normalise.
  const DD<T> em = fast_two_sum(scaled, scaled * q);
  const DD<T> n = fast_two_sum(splat<T>(1.0), -em.hi);
  const DD<T> d = fast_two_sum(splat<T>(1.0), em.hi);
  const T inv = 1.0 / d.hi;
  const T q0 = n.hi * inv;
  // n.hi - q0 d.hi is exact: q0 d.hi is within a few ulps of n.hi.
  const DD<T> qd = two_prod_truncated(q0, d.hi);
  const T residual = ((n.hi - qd.hi) - qd.lo) + ((n.lo - em.lo) - q0 * (d.lo + em.lo));
  return q0 + residual * inv;
}

// tanh a for a in [1.25, 19.1): 1 - w, w = 2E / (1 + E), E = e^(-2a) =
// scaled (1 + q) < 0.083. With w = 2E - E w, only the small E w needs the
// quotient, so an approximate w0 (relative error 3 * 2^-53) costs below
// 2^-58 of the result.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T tanh_upper(T scaled, T q) {
  const T em_hi = scaled;
  const T em_lo = em_hi * q;
  const T em = em_hi + em_lo;
  const T w0 = (2.0 * em) / (1.0 + em);
  const DD<T> one_minus = fast_two_sum(splat<T>(1.0), -2.0 * em_hi);
  return one_minus.hi + (one_minus.lo - (2.0 * em_lo - em * w0));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Public routines

inline double exp(double x) {
  // See exp_dd; NaN fails both comparisons and joins the rare path.
  if (VELQO_PORTABLE_UNLIKELY(!(x > -700.0 && x < 708.0))) return detail::exp_rare(x, 0.0);
  const detail::ExpReduced e = detail::exp_reduce(x);
  const double scaled = detail::exp_scaled_head(e);
  return scaled + scaled * e.q;
}

inline double expm1(double x) {
  const double a = detail::magnitude(x);
  if (a < 0.125) {
    // expm1(x) = x + x^2/2 + ... rounds to x below 2^-54 (also +-0, subnormals).
    if (VELQO_PORTABLE_UNLIKELY(a < 0x1.0p-54)) return x;
    // x + x^2/2 in double-double: a rounding of anything of the size of x^2/2
    // (up to 1/16 of the result) would cost a tenth of an ulp.
    const detail::DoubleDouble sq = detail::two_prod_truncated(x, x);
    const double x2 = sq.hi;
    const double x4 = x2 * x2;
    const double* c = detail::kExpm1Poly;
    const double p = ((c[0] + x * c[1]) + x2 * (c[2] + x * c[3])) +
                     x4 * ((c[4] + x * c[5]) + x2 * (c[6] + x * c[7]));
    const detail::DoubleDouble head = detail::fast_two_sum(x, 0.5 * x2);
    return head.hi + (head.lo + (0.5 * sq.lo + (x2 * x) * p));
  }
  if (VELQO_PORTABLE_UNLIKELY(!(a < 708.0))) {
    if (x != x) return x + x;
    // e^x < 2^-1021 is far below half an ulp of -1; above 708, e^x - 1 = e^x.
    return x < 0.0 ? -1.0 : detail::exp_rare(x, 0.0);
  }
  // e^x = scaled (1 + q); the sum of scaled and -1 as a double-double keeps
  // the cancellation for negative x exact.
  const detail::ExpReduced e = detail::exp_reduce(x);
  const double scaled = detail::exp_scaled_head(e);
  const detail::DoubleDouble d = detail::two_sum(scaled, -1.0);
  return d.hi + (d.lo + scaled * e.q);
}

inline double log(double x) {
  const std::uint64_t ix = detail::to_bits(x);
  // Positive normal finite x only: 1 <= biased exponent <= 2046, sign clear.
  if (VELQO_PORTABLE_UNLIKELY((ix >> 52) - 1 >= 0x7fe)) return detail::log_rare(x);
  return detail::log_from_reduced(detail::log_reduce<double>(ix));
}

// T: double or lanes (velqo/portable/lanes.hpp).
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T pow(T x, T y) {
  using namespace detail;
  // Common path: x positive, normal and finite; |y| below 2^63 (so finite).
  // NaNs fail both.
  Mask<T> rare =
      mask_not((x >= 0x1p-1022) & (x <= 0x1.fffffffffffffp1023) & (magnitude(y) < 0x1p63));
  if constexpr (!kIsLanes<T>) {
    if (VELQO_PORTABLE_UNLIKELY(rare)) return pow_rare(x, y);
  }
  T result = exp_of_product(y, log_dd(log_reduce<T>(to_bits(x))), rare);
  recompute_rare_lanes(
      result, rare, [](double a, double b) { return ::velqo::portable::pow(a, b); }, x, y);
  return result;
}

// Regions of |x|: [0, 1/8) a polynomial, [1/8, 1.25) and [1.25, 19.1) from
// e^(-2|x|), +-1 beyond. Double branches to its region; lanes compute each
// region a block touches for the whole block and select, and NaN lanes are
// recomputed. The formulas of each region are the same for both.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T tanh(T x) {
  using namespace detail;
  const T a = magnitude(x);
  if constexpr (!kIsLanes<T>) {
    if (a < 0.125) {
      if (VELQO_PORTABLE_UNLIKELY(a < 0x1.0p-27)) return x;
      return tanh_small(x, a);
    }
    if (a < 19.1) {
      const ExpReduced e = exp_reduce(-2.0 * a);
      const double scaled = exp_scaled_head(e);
      const double t = a < 1.25 ? tanh_moderate(scaled, e.q) : tanh_upper(scaled, e.q);
      return with_sign_of(t, x);
    }
    if (a != a) return x + x;
    // 1 - tanh a < 2e^(-2a) < 2^-54 beyond 19.06: rounds to 1.
    return with_sign_of(1.0, x);
  } else {
    // +-1 beyond 19.1 (and the start of every other lane's result).
    T result = with_sign_of(splat<T>(1.0), x);
    // The common case of a block, told apart with one test: every lane at or
    // beyond 1.25 (so none small, moderate or NaN).
    const bool beyond_moderate = all(a >= 1.25);
    const Mask<T> small = a < 0.125;
    if (!beyond_moderate && any(small)) result = select(small, tanh_small(x, a), result);
    const Mask<T> middle = (a >= 0.125) & (a < 19.1);
    if (any(middle)) {
      const ExpReducedOf<T> e = exp_reduce(-2.0 * a);
      const T scaled = exp_scaled_head(e);
      const Mask<T> moderate = middle & (a < 1.25);
      if (!beyond_moderate && any(moderate)) {
        result = select(moderate, with_sign_of(tanh_moderate(scaled, e.q), x), result);
      }
      const Mask<T> upper = middle & (a >= 1.25);
      if (beyond_moderate || any(upper)) {
        result = select(upper, with_sign_of(tanh_upper(scaled, e.q), x), result);
      }
    }
    if (!beyond_moderate) {
      recompute_rare_lanes(result, a != a, [](double b) { return ::velqo::portable::tanh(b); }, x);
    }
    return result;
  }
}

// The scalar routines for any arithmetic arguments (pow(x, 3)).
inline double pow(double x, double y) { return pow<double>(x, y); }
inline double tanh(double x) { return tanh<double>(x); }

}  // namespace velqo::portable
