// Error-free transformations and a small double-double arithmetic, the
// building blocks of the portable routines' extra precision. No FMA: the exact
// product uses Dekker's splitting, so results do not depend on the hardware.
// References: T. J. Dekker, "A floating-point technique for extending the
// available precision", Numer. Math. 18 (1971); J.-M. Muller et al.,
// "Handbook of Floating-Point Arithmetic", 2nd ed. (2018), ch. 4 and 14.
#pragma once

#include <cstdint>

#include "velqo/portable/compiler.hpp"
#include "velqo/portable/lanes.hpp"

namespace velqo::portable::detail {

// An unevaluated sum hi + lo with |lo| <= ulp(hi) / 2, of doubles or of lanes.
template <class T>
struct DD {
  T hi{};
  T lo{};
};
using DoubleDouble = DD<double>;

// a + b exactly, for any a and b (Knuth's TwoSum, 6 operations).
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE DD<T> two_sum(T a, T b) {
  const T s = a + b;
  const T b_virtual = s - a;
  const T a_virtual = s - b_virtual;
  const T b_round = b - b_virtual;
  const T a_round = a - a_virtual;
  return {s, a_round + b_round};
}

// a + b exactly, when |a| >= |b| or a == 0 (Dekker's FastTwoSum).
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE DD<T> fast_two_sum(T a, T b) {
  const T s = a + b;
  const T z = s - a;
  return {s, b - z};
}

// Splits a into hi + lo, each with at most 26 significant bits, so that the
// product of two halves is exact. Valid for |a| < 2^996.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE DD<T> split(T a) {
  constexpr double kSplitter = 134217729.0;  // 2^27 + 1
  const T c = kSplitter * a;
  const T hi = c - (c - a);
  return {hi, a - hi};
}

// a * b exactly (Dekker's TwoProduct), barring overflow and underflow of the
// partial products.
inline DoubleDouble two_prod(double a, double b) {
  const double p = a * b;
  const DoubleDouble as = split(a);
  const DoubleDouble bs = split(b);
  const double err = ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo;
  return {p, err};
}

// (a.hi + a.lo) + (b.hi + b.lo), relative error about 2^-104.
inline DoubleDouble dd_add(DoubleDouble a, DoubleDouble b) {
  const DoubleDouble s = two_sum(a.hi, b.hi);
  const DoubleDouble t = two_sum(a.lo, b.lo);
  DoubleDouble r = fast_two_sum(s.hi, s.lo + t.hi);
  r = fast_two_sum(r.hi, r.lo + t.lo);
  return r;
}

// (a.hi + a.lo) * (b.hi + b.lo), relative error about 2^-102.
inline DoubleDouble dd_mul(DoubleDouble a, DoubleDouble b) {
  const DoubleDouble p = two_prod(a.hi, b.hi);
  return fast_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

// (a.hi + a.lo) * b.
inline DoubleDouble dd_mul(DoubleDouble a, double b) {
  const DoubleDouble p = two_prod(a.hi, b);
  return fast_two_sum(p.hi, p.lo + a.lo * b);
}

// a with the low 27 bits of its fraction cleared: its top 26 significant bits.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE T truncate_to_26_bits(T a) {
  return from_bits<T>(to_bits(a) & std::uint64_t{0xfffffffff8000000u});
}

// Splits a into hi + lo exactly, hi keeping the top 26 significant bits (by
// masking the low 27 bits of the fraction) and lo at most 27. Shorter in
// latency than split(), and valid for every finite a.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE DD<T> split_truncated(T a) {
  const T hi = truncate_to_26_bits(a);
  return {hi, a - hi};
}

// a * b as hi + lo, Dekker's product on truncated halves: only the product of
// the two tails is rounded, so |hi + lo - a b| < 2^-100 |a b|, barring
// overflow and underflow of the partial products.
template <class T>
VELQO_PORTABLE_ALWAYS_INLINE DD<T> two_prod_truncated(T a, T b) {
  const T p = a * b;
  const DD<T> as = split_truncated(a);
  const DD<T> bs = split_truncated(b);
  const T err = ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo;
  return {p, err};
}

}  // namespace velqo::portable::detail
